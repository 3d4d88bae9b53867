// install, list-versions and uninstall as plenk-deploy runs them, in process,
// over world hosts that start without a server: one uses dpkg, one rpm, one a
// tar install directory, one has both package programs (and is asked about on
// a terminal by the built program), and a second Debian host shares a run
// with the first; cluster-in-a-box as the built program runs it on a tar host
// itself. The packages are built here with the real dpkg-deb, rpmbuild and
// tar, and hold the world's simulated dravikctl as their version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/core/context.h"
#include "base/proc/exec.h"
#include "base/proc/run_output.h"
#include "base/text/shellquote.h"
#include "host/connection/temp_nodes.h"
#include "ops/packages/commands.h"
#include "programs/deploy/root.h"
#include "tests/support/processes.h"
#include "tests/support/program_on_terminal.h"
#include "tests/support/program_session.h"
#include "tests/support/server_packages.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_testing.h"

namespace traskel::programs::deploy::world::package {
namespace {

using namespace tests::support::world_testing;
using tests::support::Ran;

// Builds a server package of `version` in `format` (deb, rpm, tar) into `dir`.
std::string ServerPackage(const std::string& dir, const std::string& format, const std::string& version) {
  const std::string builder = std::filesystem::path(SshHosts::Get()->SimProgram()).parent_path() / "server-package";
  auto cmd = base::proc::NewCommander({base::proc::Execer})(tests::support::LongContext(), builder,
                                                            {"--format", format, "--version", version, "--out", dir});
  auto out = base::proc::RunAndGetOutput(*cmd);
  EXPECT_FALSE(out.err) << out.err.Message();
  std::string path = out.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// Runs `command` on `host` as the sudo user (an escalation is the command's
// own); its exit status.
int OnHost(const std::string& host, const std::string& command) {
  const std::string ssh =
      "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
      "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
      SshHosts::Get()->PrivateKey() + " " + tests::support::kSudoUser + "@" + SshHosts::Get()->Host(host).ipv4 + " '" +
      command + "'";
  return std::system(ssh.c_str());
}

// Runs the shell script `script` as root on `host`; its exit status.
int AsRootOnHost(const std::string& host, const std::string& script) {
  const std::string name = "root-" + std::to_string(::getpid()) + ".sh";
  std::ofstream(SshHosts::Get()->HostTmp(host) + "/" + name) << script;
  const int status = OnHost(host, "sudo -n sh /tmp/" + name);
  std::filesystem::remove(SshHosts::Get()->HostTmp(host) + "/" + name);
  return status;
}

// What list-versions --json gives for the session's hosts: version → active.
std::map<std::string, bool> Versions(tests::support::ProgramSession& s, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"--json", "list-versions"};
  args.insert(args.end(), extra.begin(), extra.end());
  Ran ran = s.Run(args);
  EXPECT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  std::map<std::string, bool> versions;
  if (ran.err) return versions;
  auto json = nlohmann::json::parse(ran.out, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << ran.out;
  for (const auto& v : json.value("versions", nlohmann::json::array())) {
    versions[v.value("version", "")] = v.value("active", false);
  }
  return versions;
}

// One user's per-user directories for the built program, with the world
// hosts `names` registered in its state file as trsudo by address. The
// runtime directory stays short for the SSH control sockets.
struct UserDirs {
  UserDirs() {
    char pattern[] = "/tmp/tpkgXXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    runtime = pattern;
  }
  ~UserDirs() { std::filesystem::remove_all(runtime); }
  void Register(const std::vector<std::string>& names) {
    const std::string data = dir.path() + "/data/quarneldb-traskel";
    std::filesystem::create_directories(data);
    std::ofstream(data + "/traskel-state.hcl").close();
    std::vector<fleet::system::HostPtr> hosts;
    for (const auto& name : names) hosts.push_back(tests::support::WorldEnv::Remote(name, tests::support::kSudoUser));
    std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
    model::config::StateManager state;
    state.LinkToDisk(fs.get(), data + "/traskel-state.hcl", base::fs::UserInfo{::getuid(), ::getgid()});
    EXPECT_FALSE(state.Transaction([&](const auto&) { return hosts; }));
  }
  std::vector<std::string> Env() {
    return {"XDG_CONFIG_HOME=" + (dir / "config"), "XDG_DATA_HOME=" + (dir / "data"),
            "XDG_CACHE_HOME=" + (dir / "cache"), "XDG_RUNTIME_DIR=" + runtime};
  }
  tests::support::TempDir dir;
  std::string runtime;
};

class PackageWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SshHosts::Get()) dir_ = new tests::support::TempDir();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    packages_.clear();
  }
  void SetUp() override { REQUIRE_SSH_HOSTS(); }

  // Built on first use, once per program.
  static std::string Package(const std::string& format, const std::string& version) {
    std::string& path = packages_[format + "-" + version];
    if (path.empty()) path = ServerPackage(dir_->path(), format, version);
    return path;
  }

  static inline tests::support::TempDir* dir_ = nullptr;
  static inline std::map<std::string, std::string> packages_;
};

// A host of each kind gets 8.1.30 from a file. On the deb and rpm hosts a
// second install is refused while a version is active, and 8.1.31 comes by
// the host's own package program, which makes it active; the tar host takes
// it inactive. A version text that only begins a version name removes
// nothing; removing 8.1.30 and then all versions leaves no server.
struct KindCase {
  const char* host;
  const char* format;
  const char* name;     // of the 8.1.30 package
  const char* manager;  // installs 8.1.31 beside it, on the host; none for tar
};

class EachKindOfHost : public PackageWorld, public ::testing::WithParamInterface<KindCase> {};

TEST_P(EachKindOfHost, InstallListAndUninstall) {
  {
    const KindCase& c = GetParam();
    tests::support::ProgramSession s("plenk-deploy", AddCommands, {c.host});
    Ran ran = s.Run({"--yes", "install", "--all", "--file-path", Package(c.format, "8.1.30")});
    ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
    EXPECT_THAT(ran.out, HasSubstr("Successfully installed on 1 host"));
    EXPECT_EQ(Versions(s), (std::map<std::string, bool>{{"8.1.30", true}}));
    Ran again = s.Run({"--yes", "install", "--all", "--file-path", Package(c.format, "8.1.31")});
    std::map<std::string, bool> expected = {{"8.1.30", true}, {"8.1.31", false}};
    if (!c.manager) {
      // A tar host takes it beside the active one, inactive.
      ASSERT_FALSE(again.err) << again.err.Message() << "\n" << again.out;
      EXPECT_THAT(again.out, HasSubstr("A new version may be installed, but it will not be set as the active version"));
      // The way out it names is a flag that upgrade has.
      EXPECT_THAT(again.out, HasSubstr("running the \"plenk-deploy upgrade --preinstalled-path\" command."));
      Ran help = s.Run({"upgrade", "--help"});
      EXPECT_THAT(help.out, HasSubstr("  --preinstalled-path")) << help.out;
    } else {
      ASSERT_TRUE(again.err) << again.out;
      EXPECT_THAT(again.err.Message(),
                  HasSubstr("An active version of Quarnel DB is already installed on this cluster"));
      const std::string file = std::filesystem::path(Package(c.format, "8.1.31")).filename();
      const std::string copy = SshHosts::Get()->HostTmp(c.host) + "/" + file;
      std::filesystem::copy_file(Package(c.format, "8.1.31"), copy);
      ASSERT_EQ(OnHost(c.host, std::string(c.manager) + " /tmp/" + file + " >/dev/null 2>&1"), 0);
      std::filesystem::remove(copy);
      expected = {{"8.1.30", false}, {"8.1.31", true}};
    }
    EXPECT_EQ(Versions(s), expected);
    Ran table = s.Run({"list-versions"});
    ASSERT_FALSE(table.err) << table.err.Message();
    EXPECT_THAT(table.out, HasSubstr(c.name));

    Ran prefix = s.Run({"--yes", "uninstall", "--all", "--version", "8.1.3"});
    ASSERT_TRUE(prefix.err) << prefix.out;
    EXPECT_THAT(prefix.err.Message(), HasSubstr("could not find version 8.1.3"));
    EXPECT_EQ(Versions(s), expected);

    // On the tar host 8.1.30 was the active one: 8.1.31 takes its place.
    Ran one = s.Run({"--yes", "uninstall", "--all", "--version", "8.1.30"});
    ASSERT_FALSE(one.err) << one.err.Message() << "\n" << one.out;
    EXPECT_THAT(one.out, HasSubstr("Successfully uninstalled quarneldb-server 8.1.30 from 1 host"));
    EXPECT_EQ(Versions(s), (std::map<std::string, bool>{{"8.1.31", true}}));
    Ran all = s.Run({"--yes", "uninstall", "--all", "--all-versions"});
    ASSERT_FALSE(all.err) << all.err.Message() << "\n" << all.out;
    EXPECT_TRUE(Versions(s).empty());
  }
  // The deb and rpm hosts have no dravikctl left, the tar host no package.
  const KindCase& c = GetParam();
  EXPECT_NE(OnHost(c.host, c.manager ? "test -e /usr/bin/dravikctl" : "test -e /var/lib/dravik-tar/quarneldb-server-8.1.31"),
            0);
}

// Each runs in a world of its own (WORLD_SHARDS): by the format's name.
INSTANTIATE_TEST_SUITE_P(Kinds, EachKindOfHost,
                         ::testing::Values(KindCase{"h1", "deb", "quarneldb-server8.1.30", "sudo -n dpkg --install"},
                                           KindCase{"h2", "rpm", "quarneldb-server8.1.30", "sudo -n rpm --install"},
                                           KindCase{"h3", "tar", "quarneldb-server-8.1.30", nullptr}),
                         [](const auto& info) { return std::string(info.param.format); });

// A tar uninstall killed once it had marked the package "deleting" (before
// or after its directory went, as a kill -9 leaves it): the next uninstall
// of that version, or of all versions, finishes it, and none says it
// succeeded while the entry stays in the host's package database.
TEST_F(PackageWorld, ATarUninstallCutShortIsFinishedByTheNext) {
  const std::string host = "h3";
  const std::string tar_dir = SshHosts::Get()->Host(host).tar_install_dir;
  ASSERT_FALSE(tar_dir.empty());
  const std::string db = tar_dir + "/packages.hcl";
  const std::string package = tar_dir + "/quarneldb-server-8.1.30";
  auto on_host = [&](const std::string& script) { return AsRootOnHost(host, script); };
  struct Cut {
    std::string name;
    bool directory_gone;
    std::vector<std::string> uninstall;
  };
  const std::vector<Cut> cuts = {
      {"directory gone, one version", true, {"--version", "8.1.30"}},
      {"directory left, one version", false, {"--version", "8.1.30"}},
      {"directory gone, all versions", true, {"--all-versions"}},
  };
  tests::support::ProgramSession s("plenk-deploy", AddCommands, {host});
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    Ran installed = s.Run({"--yes", "install", "--all", "--file-path", Package("tar", "8.1.30")});
    ASSERT_FALSE(installed.err) << installed.err.Message() << "\n" << installed.out;
    // What the killed uninstall left: its entry marked, no longer current.
    ASSERT_EQ(on_host("sed -i 's/current = true/status = \"deleting\"/' " + db +
                      (cut.directory_gone ? " && rm -rf " + package : "") + "\ngrep -q deleting " + db + "\n"),
              0);
    std::vector<std::string> args = {"--yes", "uninstall", "--all"};
    args.insert(args.end(), cut.uninstall.begin(), cut.uninstall.end());
    Ran next = s.Run(args);
    EXPECT_FALSE(next.err) << next.err.Message() << "\n" << next.out;
    EXPECT_THAT(next.out, HasSubstr("Successfully uninstalled"));
    EXPECT_NE(on_host("grep -q quarneldb-server-8.1.30 " + db), 0) << "the entry stays";
    EXPECT_NE(on_host("test -e " + package), 0) << "the directory stays";
    EXPECT_TRUE(Versions(s).empty());
  }
  // Killed after its last write, an uninstall leaves nothing: the same
  // uninstall of that version says that the host holds none, and the one
  // of all versions has nothing to remove.
  Ran installed = s.Run({"--yes", "install", "--all", "--file-path", Package("tar", "8.1.30")});
  ASSERT_FALSE(installed.err) << installed.err.Message() << "\n" << installed.out;
  ASSERT_EQ(on_host("sed -i '/^package/,/^}/d' " + db + " && rm -rf " + package + "\n! grep -q package " + db + "\n"),
            0);
  Ran one = s.Run({"--yes", "uninstall", "--all", "--version", "8.1.30"});
  ASSERT_TRUE(one.err) << one.out;
  EXPECT_EQ(one.err.Message(),
            "could not resolve quarneldb-server package on host h3: could not find version 8.1.30 (no version of "
            "quarneldb-server is installed there)");
  Ran all = s.Run({"--yes", "uninstall", "--all", "--all-versions"});
  EXPECT_FALSE(all.err) << all.err.Message() << "\n" << all.out;
}

// A tar install killed (kill -9) while its first write of the host's
// package database waits to be renamed into place (the host's mv held)
// leaves the temporary file beside the database; the next install removes
// it and installs.
TEST_F(PackageWorld, ATarDatabaseWriteKilledLeavesNothingForTheNextRun) {
  const std::string host = "h3";
  const std::string tar_dir = SshHosts::Get()->Host(host).tar_install_dir;
  const std::string leftovers = "ls -A " + tar_dir + " | grep -E \"^packages[.]hcl([0-9]+|[.].*[0-9])\$\"";
  // The held mv gives up (renames nothing) once released, as the killed
  // writer never renames.
  ASSERT_EQ(
      AsRootOnHost(
          host,
          "cp /usr/bin/mv /usr/bin/mv.real\n"
          "printf '#!/bin/sh\\ncase \"$*\" in *packages.hcl*)\\n"
          "  : >/tmp/mv-held; i=0; while [ ! -e /tmp/release-mv ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; "
          "exit 1;;\\nesac\\nexec /usr/bin/mv.real \"$@\"\\n' >/usr/bin/mv.held\n"
          "chmod 755 /usr/bin/mv.held && /usr/bin/mv.real -f /usr/bin/mv.held /usr/bin/mv\n"),
      0);
  {
    UserDirs user;
    user.Register({host});
    tests::support::StartedProgram program(tests::support::BinaryDir() + "/programs/plenk-deploy",
                                           {"--yes", "install", "--all", "--file-path", Package("tar", "8.1.30")},
                                           user.Env(), user.dir.path());
    const std::string marker = SshHosts::Get()->HostTmp(host) + "/mv-held";
    bool held = false;
    for (int i = 0; i < 600 && !held; ++i) {
      held = std::filesystem::exists(marker);
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    program.Kill();
    const tests::support::Finished killed = program.Wait();
    std::ofstream(SshHosts::Get()->HostTmp(host) + "/release-mv").close();
    EXPECT_TRUE(held) << killed.out << killed.err;
  }
  ASSERT_EQ(
      AsRootOnHost(host, "/usr/bin/mv.real -f /usr/bin/mv.real /usr/bin/mv && rm -f /tmp/release-mv /tmp/mv-held\n"),
      0);
  EXPECT_EQ(OnHost(host, leftovers + " >/dev/null"), 0) << "the killed write left no temporary file";

  tests::support::ProgramSession s("plenk-deploy", AddCommands, {host});
  Ran next = s.Run({"--yes", "install", "--all", "--file-path", Package("tar", "8.1.30")});
  ASSERT_FALSE(next.err) << next.err.Message() << "\n" << next.out;
  EXPECT_NE(OnHost(host, leftovers + " >/dev/null"), 0) << "the temporary file stays";
  EXPECT_EQ(Versions(s), (std::map<std::string, bool>{{"8.1.30", true}}));
  Ran all = s.Run({"--yes", "uninstall", "--all", "--all-versions"});
  EXPECT_FALSE(all.err) << all.err.Message() << "\n" << all.out;
}

// A tar install over two hosts killed (kill -9) on one of them (h7) at each
// of its writes, once the other (h3) is done: after the write of its
// database that marks the package "installing", of its node-control config,
// of the one that marks it installed and of the one that makes it current;
// and while the first copy of its database is sent. The same install run
// again makes the package current on both hosts and says so, and no copy of
// the killed run's writes is left on the host or in this machine's
// temporary directory.
TEST_F(PackageWorld, ATarInstallKilledAtEachWriteIsFinishedByTheSameInstall) {
  const std::vector<std::string> hosts = {"h3", "h7"};
  const std::string cut_host = "h7";
  const std::string tar_dir = SshHosts::Get()->Host(cut_host).tar_install_dir;
  ASSERT_FALSE(tar_dir.empty());
  ASSERT_EQ(SshHosts::Get()->Host("h3").tar_install_dir, tar_dir);
  const std::string held = SshHosts::Get()->HostTmp(cut_host) + "/write-held";
  const std::string release = SshHosts::Get()->HostTmp(cut_host) + "/write-release";
  struct Cut {
    std::string name;
    int rename;         // the write after whose rename h7's run is held; 0: none
    bool copy;          // h7's first database copy is held on its way instead
    bool made_current;  // the next run makes the package current on h7
  };
  const std::vector<Cut> cuts = {
      {"after the database marks it installing", 1, false, true},
      {"after the node-control config is written", 2, false, true},
      {"after the database marks it installed", 3, false, true},
      {"after the database marks it current", 4, false, false},
      {"while the first database copy is sent", 0, true, true},
  };
  auto current = [&](const std::string& host) {
    std::ifstream in(SshHosts::Get()->HostFile(host, tar_dir + "/packages.hcl"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("quarneldb-server-8.1.30") != std::string::npos &&
           text.find("current = true") != std::string::npos && text.find("status") == std::string::npos;
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    // A held mv that its ssh session's end took away leaves its mark.
    ASSERT_EQ(AsRootOnHost(cut_host, "rm -f /tmp/write-release /tmp/write-held\n"), 0);
    // h7's writes of its database and config are renamed into place by mv;
    // the one of `rename` is held once it is made. Or this machine's scp of
    // the first database copy to h7 is held, and then gives up.
    if (cut.rename > 0) {
      const std::string wrapper = fmt::format(R"(#!/bin/sh
case "$*" in *packages.hcl*|*dravikctl.hcl*)
  n=$(($(cat /tmp/write-count 2>/dev/null || echo 0) + 1)); echo $n >/tmp/write-count
  /usr/bin/mv.real "$@"; s=$?
  if [ $n = {} ]; then
    : >/tmp/write-held; i=0
    while [ ! -e /tmp/write-release ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
    rm -f /tmp/write-held
  fi
  exit $s;;
esac
exec /usr/bin/mv.real "$@"
)",
                                              cut.rename);
      std::ofstream(SshHosts::Get()->HostTmp(cut_host) + "/mv.held") << wrapper;
      ASSERT_EQ(AsRootOnHost(cut_host,
                             "cp /usr/bin/mv /usr/bin/mv.real && install -m 755 /tmp/mv.held /usr/bin/mv.new "
                             "&& /usr/bin/mv.real -f /usr/bin/mv.new /usr/bin/mv && rm -f /tmp/write-count\n"),
                0);
    }
    // Each round's install writes h7's node-control config afresh.
    ASSERT_EQ(AsRootOnHost(cut_host, "rm -f " + tar_dir + "/dravikctl.hcl\n"), 0);
    UserDirs user;
    user.Register(hosts);
    const std::string tmp = user.dir.path() + "/tmp";
    const std::string bin = user.dir.path() + "/bin";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(bin);
    std::vector<std::string> env = user.Env();
    env.push_back("TMPDIR=" + tmp);
    if (cut.copy) {
      std::ofstream(bin + "/scp") << fmt::format(R"(#!/bin/sh
case "$*" in *{}:*packages.hcl*)
  if [ ! -e {} ]; then
    : >{}; i=0
    while [ ! -e {} ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
    exit 1
  fi;;
esac
exec /usr/bin/scp "$@"
)",
                                                 cut_host, held, held, release);
      std::filesystem::permissions(bin + "/scp", std::filesystem::perms(0755));
      env.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
    }
    const std::vector<std::string> install = {"--yes", "install", "--all", "--file-path", Package("tar", "8.1.30")};
    {
      tests::support::StartedProgram program(tests::support::BinaryDir() + "/programs/plenk-deploy", install, env,
                                             user.dir.path());
      bool ready = false;
      for (int i = 0; i < 1200 && !ready; ++i) {
        ready = std::filesystem::exists(held) && current("h3");
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      program.Kill();
      const tests::support::Finished killed = program.Wait();
      std::ofstream(release).close();
      EXPECT_TRUE(ready) << killed.out << killed.err;
    }
    if (cut.rename > 0) {
      // The held mv ends once it is released.
      for (int i = 0; i < 100 && std::filesystem::exists(held); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      ASSERT_EQ(AsRootOnHost(cut_host, "/usr/bin/mv.real -f /usr/bin/mv.real /usr/bin/mv\n"), 0);
    }
    EXPECT_EQ(current(cut_host), !cut.made_current);

    tests::support::StartedProgram next(tests::support::BinaryDir() + "/programs/plenk-deploy", install, env,
                                        user.dir.path());
    const tests::support::Finished again = next.Wait();
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(again.out, AllOf(HasSubstr("Installed quarneldb-server-8.1.30 on host h7"),
                                 HasSubstr("Operation completed successfully")));
    if (cut.made_current) {
      EXPECT_THAT(again.out + again.err,
                  HasSubstr("h7 has no active version: quarneldb-server-8.1.30 becomes the active version there."));
    }
    for (const std::string& host : hosts) EXPECT_TRUE(current(host)) << host;
    EXPECT_NE(OnHost(cut_host, "ls -A " + tar_dir + " | grep -E \"^(packages|dravikctl)[.]hcl.\" >/dev/null"), 0)
        << "a temporary file of the killed run stays beside the database";
    std::vector<std::string> staged;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) staged.push_back(entry.path().filename());
    EXPECT_THAT(staged, IsEmpty()) << "copies of the killed run's writes stay in its temporary directory";

    tests::support::ProgramSession s("plenk-deploy", AddCommands, hosts);
    Ran removed = s.Run({"--yes", "uninstall", "--all", "--all-versions"});
    ASSERT_FALSE(removed.err) << removed.err.Message() << "\n" << removed.out;
  }
}

// A server tarball with a member that climbs out of its directory is
// refused before anything is unpacked, naming that member (not the warning
// tar prints when it lists it, which the host's terminal mixes into the
// listing).
TEST_F(PackageWorld, ATarballWithAMemberOutsideItsDirectoryIsRefusedNamingIt) {
  tests::support::TempDir dir;
  const std::string tarball = dir / "quarneldb-server-8.1.30.tar.gz";
  const std::string make =
      "import io, tarfile\n"
      "with tarfile.open('" +
      tarball +
      "', 'w:gz') as t:\n"
      "  d = tarfile.TarInfo('quarneldb-server-8.1.30'); d.type = tarfile.DIRTYPE; d.mode = 0o755; t.addfile(d)\n"
      "  for name in ['quarneldb-server-8.1.30/dravikctl', 'quarneldb-server-8.1.30/../../../../tmp/escaped']:\n"
      "    f = tarfile.TarInfo(name); f.size = 1; t.addfile(f, io.BytesIO(b'x'))\n";
  std::ofstream(dir / "make.py") << make;
  ASSERT_EQ(std::system(("python3 " + (dir / "make.py")).c_str()), 0);
  tests::support::ProgramSession s("plenk-deploy", AddCommands, {"h3"});
  Ran ran = s.Run({"--yes", "install", "--all", "--file-path", tarball});
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_THAT(ran.err.Message(),
              AllOf(HasSubstr("holds \"quarneldb-server-8.1.30/../../../../tmp/escaped\", which lies outside its "
                              "top-level directory quarneldb-server-8.1.30"),
                    Not(HasSubstr("Removing leading"))));
  EXPECT_THAT(ran.out, HasSubstr("Failed to install quarneldb-server-8.1.30 on host h3"));
  const std::string tar_dir = SshHosts::Get()->Host("h3").tar_install_dir;
  EXPECT_NE(OnHost("h3", "test -e " + tar_dir + "/quarneldb-server-8.1.30 || test -e /tmp/escaped"), 0);
}

// A host with both dpkg and rpm: without a terminal the run must name the
// format, and the named manager answers; on a terminal the user picks one.
TEST_F(PackageWorld, AHostWithBothPackageProgramsNeedsTheFormatNamed) {
  tests::support::ProgramSession s("plenk-deploy", AddCommands, {"h4"});
  Ran ran = s.Run({"--yes", "list-versions"});
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_THAT(ran.err.Message(), HasSubstr("both dpkg and rpm package managers found on the host. Please re-run the "
                                           "command with --force-package-format"));
  Ran install = s.Run({"--yes", "install", "--all", "--file-path", Package("rpm", "8.1.31")});
  ASSERT_FALSE(install.err) << install.err.Message() << "\n" << install.out;
  EXPECT_EQ(Versions(s, {"--force-package-format", "rpm"}), (std::map<std::string, bool>{{"8.1.31", true}}));
  EXPECT_TRUE(Versions(s, {"--force-package-format", "deb"}).empty());

  // On a user's terminal the program asks which format to use, again after
  // an answer that is none of them, and lists with the manager chosen.
  struct Choice {
    std::string answer;
    std::string listed;  // in the table; empty: no server row
  };
  for (const Choice& c : {Choice{"rpm", "quarneldb-server8.1.31"}, Choice{"deb", ""}}) {
    SCOPED_TRACE(c.answer);
    UserDirs user;
    user.Register({"h4"});
    tests::support::ProgramOnTerminal program(tests::support::BinaryDir() + "/programs/plenk-deploy", {"list-versions"},
                                              user.Env(), user.dir / "out");
    ASSERT_TRUE(program.Tty().Expect("Please select one of \"tar\", \"deb\", \"rpm\": ", std::chrono::seconds(60)))
        << program.Tty().Transcript();
    program.Tty().Type("zip\n");
    ASSERT_TRUE(program.Tty().Expect("Please select one of \"tar\", \"deb\", \"rpm\": ", std::chrono::seconds(10)))
        << program.Tty().Transcript();
    program.Tty().Type(c.answer + "\n");
    tests::support::Finished ended = program.Wait(60);
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_THAT(ended.out, HasSubstr("Multiple package managers found on the system. Please choose which format to use.\n"
                                     "\"zip\" is not a valid value\n"));
    if (c.listed.empty()) {
      EXPECT_THAT(ended.out, Not(HasSubstr("quarneldb-server"))) << ended.out;
    } else {
      EXPECT_THAT(ended.out, HasSubstr(c.listed)) << ended.out;
    }
  }
  Ran all = s.Run({"--yes", "uninstall", "--all", "--all-versions", "--force-package-format", "rpm"});
  ASSERT_FALSE(all.err) << all.err.Message() << "\n" << all.out;
}

// A package format whose programs the host lacks is named as the cause,
// with the host; the command line that failed is for -v.
TEST_F(PackageWorld, APackageProgramTheHostLacksIsNamedAsTheCause) {
  tests::support::ProgramSession s("plenk-deploy", AddCommands, {"h1"});
  Ran ran = s.Run({"-v", "--yes", "destroy-cluster", "--force-package-format", "rpm"});
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_THAT(ran.err.Message(), AllOf(HasSubstr("rpm is not installed on h1"), Not(HasSubstr("sudo")),
                                       Not(HasSubstr("exit status 127"))));
  EXPECT_THAT(ran.log, AllOf(HasSubstr("rpm"), HasSubstr("exit status 127")));
  EXPECT_EQ(s.world().env.State->Read().size(), 1u);  // nothing was destroyed
}

// The package manager fails on one host of two (another package there owns
// the server's dravikctl path): that host's line and the summary say so, the
// run fails, the other host has the package, and no copy of the package is
// left in either host's temporary directory.
TEST_F(PackageWorld, AnInstallThatFailsOnOneHostSaysWhereAndLeavesTheOtherInstalled) {
  const std::string root = SshHosts::Get()->HostTmp("h1") + "/blocker";
  std::filesystem::create_directories(root + "/DEBIAN");
  std::filesystem::create_directories(root + "/opt/quarneldb-server-8.1.31");
  std::ofstream(root + "/DEBIAN/control") << "Package: blocker\nVersion: 1\nArchitecture: all\n"
                                             "Maintainer: t <t@traskel.invalid>\nDescription: in the way\n";
  std::ofstream(root + "/opt/quarneldb-server-8.1.31/dravikctl") << "#!/bin/sh\n";
  ASSERT_EQ(std::system(("dpkg-deb --root-owner-group --build " + root + " " + root + ".deb >/dev/null").c_str()), 0);
  ASSERT_EQ(OnHost("h1", "sudo -n dpkg --install /tmp/blocker.deb >/dev/null"), 0);
  tests::support::ProgramSession s("plenk-deploy", AddCommands, {"h1", "h5"});
  Ran ran = s.Run({"--yes", "install", "--all", "--file-path", Package("deb", "8.1.31")});
  EXPECT_EQ(OnHost("h1", "sudo -n dpkg --remove blocker >/dev/null"), 0);
  std::filesystem::remove_all(root);
  std::filesystem::remove(root + ".deb");
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_THAT(ran.err.Message(), HasSubstr("dpkg --install")) << ran.out;
  // The same command would be refused now that h5 holds an active version:
  // the run names the one that finishes it.
  EXPECT_THAT(ran.err.Message(),
              ::testing::EndsWith("\nThe other hosts hold the package now. To finish the install, run 'plenk-deploy "
                                  "install --host h1 --file-path " +
                                  base::text::Shellquote(Package("deb", "8.1.31")) + "'."));
  EXPECT_THAT(ran.out, HasSubstr("Failed to install quarneldb-server8.1.31 on host h1"));
  EXPECT_THAT(ran.out, HasSubstr("Successfully installed on 1 host"));
  tests::support::ProgramSession h5("plenk-deploy", AddCommands, {"h5"});
  EXPECT_EQ(Versions(h5), (std::map<std::string, bool>{{"8.1.31", true}}));
  for (const char* host : {"h1", "h5"}) {
    for (const auto& entry : std::filesystem::directory_iterator(SshHosts::Get()->HostTmp(host))) {
      EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("tmp."))) << host;
    }
  }
  Ran all = h5.Run({"--yes", "uninstall", "--all", "--all-versions"});
  EXPECT_FALSE(all.err) << all.err.Message() << "\n" << all.out;
}

// A fault on `host` while this lives: each program of `broken` (a path in
// the host's own /usr/bin) fails with "NAME: injected failure" on standard
// error, or (`gone`) is taken off the host; with `lock_group` the host's
// /etc/group is locked (by its init) and usermod cannot change it.
class HostFault {
 public:
  HostFault(std::string host, std::vector<std::string> broken, bool gone, bool lock_group)
      : host_(std::move(host)), broken_(std::move(broken)), lock_group_(lock_group) {
    std::string place = "true";
    for (const auto& path : broken_) {
      const std::string name = std::filesystem::path(path).filename();
      std::ofstream(SshHosts::Get()->HostTmp(host_) + "/failing-" + name)
          << "#!/bin/sh\necho \"" << name << ": injected failure\" >&2\nexit 1\n";
      place += " && sudo -n mv " + path + " " + path + ".away";
      if (!gone) place += " && sudo -n install -m 755 /tmp/failing-" + name + " " + path;
    }
    if (lock_group_) place += " && echo 1 | sudo -n tee /etc/group.lock >/dev/null";
    placed_ = OnHost(host_, place) == 0;
  }
  ~HostFault() {
    std::string undo = "true";
    for (const auto& path : broken_) undo += " && sudo -n mv -f " + path + ".away " + path;
    if (lock_group_) undo += " && sudo -n rm -f /etc/group.lock";
    EXPECT_EQ(OnHost(host_, undo), 0) << undo;
  }
  bool placed() const { return placed_; }

 private:
  std::string host_;
  std::vector<std::string> broken_;
  bool lock_group_;
  bool placed_ = false;
};

// A step of the install that fails on h1 alone, and what the run says of
// it: h5 installs all the same, and the texts are those of the step run on
// its own.
struct InstallFailure {
  const char* name;
  std::vector<std::string> broken;  // programs of h1
  bool gone;
  bool lock_group;
  bool install_fails;              // on h1
  std::vector<std::string> error;  // parts of the run's error, the last its end
  std::vector<std::string> log;    // lines of its -vvv log
  bool group_failure;              // "Failed to add trsudo to the dravik group" said
  bool keeps_upload;               // h1 could not remove it
};

class InstallStepFailsOnOneHost : public PackageWorld, public ::testing::WithParamInterface<InstallFailure> {};

TEST_P(InstallStepFailsOnOneHost, OnlyThatHostSaysSo) {
  const InstallFailure& c = GetParam();
  Ran ran;
  {
    HostFault fault("h1", c.broken, c.gone, c.lock_group);
    ASSERT_TRUE(fault.placed());
    tests::support::ProgramSession s("plenk-deploy", AddCommands, {"h1", "h5"});
    ran = s.Run({"-vvv", "--yes", "install", "--all", "--file-path", Package("deb", "8.1.31")});
  }
  if (c.install_fails) {
    ASSERT_TRUE(ran.err) << ran.out;
    for (size_t i = 0; i + 1 < c.error.size(); ++i) EXPECT_THAT(ran.err.Message(), HasSubstr(c.error[i]));
    // The step's own text, then the command that finishes the install on h1.
    EXPECT_THAT(ran.err.Message(),
                EndsWith(c.error.back() +
                         "\nThe other hosts hold the package now. To finish the install, run 'plenk-deploy install "
                         "--host h1 --file-path " +
                         base::text::Shellquote(Package("deb", "8.1.31")) + "'."));
    EXPECT_THAT(ran.out, AllOf(HasSubstr("✘ Failed to install quarneldb-server8.1.31 on host h1 ("),
                               HasSubstr("✓ Installed quarneldb-server8.1.31 on host h5 ("),
                               HasSubstr("Successfully installed on 1 host\n")));
  } else {
    ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
    EXPECT_THAT(ran.out, AllOf(HasSubstr("✓ Installed quarneldb-server8.1.31 on host h1 ("),
                               HasSubstr("✓ Installed quarneldb-server8.1.31 on host h5 ("),
                               HasSubstr("Successfully installed on 2 hosts\n")));
  }
  const std::string group_failure = "✘ Failed to add trsudo to the dravik group. See " +
                                    std::string(ops::packages::kDravikGroupDocsURL) + " for more details.\n";
  EXPECT_EQ(ran.out.find(group_failure) != std::string::npos, c.group_failure) << ran.out;
  EXPECT_EQ(ran.out.find(group_failure), ran.out.rfind(group_failure)) << "one host's failure: " << ran.out;
  for (const auto& line : c.log) EXPECT_THAT(ran.log, HasSubstr(line));
  // No host keeps an upload but one that could not remove it.
  for (const char* host : {"h1", "h5"}) {
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(SshHosts::Get()->HostTmp(host))) {
      const std::string name = entry.path().filename();
      if (name.starts_with("traskel-upload-")) {
        ++kept;
        EXPECT_EQ(OnHost(host, "sudo -n rm -f /tmp/" + name), 0);
      }
    }
    EXPECT_EQ(kept, c.keeps_upload && host == std::string("h1") ? 1 : 0) << host;
  }
  tests::support::ProgramSession after("plenk-deploy", AddCommands, {"h1", "h5"});
  Ran all = after.Run({"--yes", "uninstall", "--all", "--all-versions"});
  EXPECT_FALSE(all.err) << all.err.Message() << "\n" << all.out;
}

const char* const kLockedGroup = "usermod: cannot lock /etc/group; try again later.";

INSTANTIATE_TEST_SUITE_P(
    Steps, InstallStepFailsOnOneHost,
    ::testing::Values(
        InstallFailure{"mktemp",
                       {"/usr/bin/mktemp"},
                       false,
                       false,
                       true,
                       {"&& exec mktemp --tmpdir traskel-upload-", "`: exit status 1: mktemp: injected failure"}},
        InstallFailure{"chown",
                       {"/usr/bin/chown"},
                       false,
                       false,
                       true,
                       {"&& exec chown trsudo /tmp/traskel-upload-", "`: exit status 1: chown: injected failure"}},
        InstallFailure{"noscp", {"/usr/bin/scp"}, true, false, false},
        InstallFailure{"usermod", {}, false, true, false, {}, {kLockedGroup}, true},
        InstallFailure{"getent", {"/usr/bin/getent"}, false, true, false},
        InstallFailure{"rm",
                       {"/usr/bin/rm"},
                       false,
                       false,
                       false,
                       {},
                       {" on host h1: error running command: ", "exec rm -f -- /tmp/traskel-upload-",
                        ": exit status 1: rm: injected failure"},
                       false,
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

// The remote commands of the host `name` at `address` in a -vvv log, each as
// its program and first argument (its master's own login left out).
std::vector<std::string> RemoteCommands(const std::string& log, const std::string& name, const std::string& address) {
  std::vector<std::string> entries;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Running command #") != std::string::npos) {
      entries.push_back(line);
    } else if (!entries.empty() && line.starts_with('\t')) {
      entries.back() += "\n" + line;
    }
  }
  std::vector<std::string> commands;
  for (const auto& e : entries) {
    if (e.find("-oControlMaster=yes") != std::string::npos) continue;
    if (e.find("`/usr/bin/scp ") != std::string::npos && e.find(" " + name + ":/") != std::string::npos) {
      commands.push_back("scp");
      continue;
    }
    if (e.find("`/usr/bin/ssh ") == std::string::npos || e.find(" " + address + " $1`") == std::string::npos) continue;
    size_t at = e.find("&& exec ");
    if (at == std::string::npos) at = e.find("fi; exec ");
    if (at == std::string::npos) at = e.find("}; exec ");
    if (at == std::string::npos) {
      commands.push_back("?");
      continue;
    }
    std::istringstream words(e.substr(e.find("exec ", at) + 5));
    std::string program, first;
    words >> program >> first;
    // The word as run: before the log's closing quote or the runner's own
    // redirections.
    first = first.substr(0, std::min(first.find('`'), first.find("0<&3")));
    commands.push_back(program + " " + first);
  }
  return commands;
}

// Each host's remote commands of an install, as the built program logs them
// at -vvv: the look-up of the host's dravikctl with the package program's
// listing, the questions before the copy, and those after the package
// program, go as one command each. On h1 an upload of a gone run of this
// machine goes too, before the copy; those of a live run and of another
// machine stay.
TEST_F(PackageWorld, AnInstallAsksEachHostInFewRemoteCommands) {
  const std::string tag = host::connection::MachineTag();
  const std::string gone = "traskel-upload-" + tag + "999999999.gone", live = "traskel-upload-" + tag + "1.live",
                    other = "traskel-upload-0123456789ab-42.other";
  for (const auto& name : {gone, live, other}) std::ofstream(SshHosts::Get()->HostTmp("h1") + "/" + name) << "deb";
  UserDirs user;
  user.Register({"h1", "h5"});
  tests::support::StartedProgram program(tests::support::BinaryDir() + "/programs/plenk-deploy",
                                         {"-vvv", "--yes", "install", "--all", "--file-path", Package("deb", "8.1.31")},
                                         user.Env(), user.dir.path());
  tests::support::Finished ran = program.Wait();
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  for (const char* host : {"h1", "h5"}) {
    std::vector<std::string> expected = {"sh -c", "sudo -n", "sh -c", "sh -c", "scp", "dpkg --install", "sh -c"};
    if (host == std::string("h1")) expected.insert(expected.begin() + 4, "rm -f");
    EXPECT_EQ(RemoteCommands(ran.err, host, SshHosts::Get()->Host(host).ipv4), expected) << host << "\n" << ran.err;
  }
  EXPECT_FALSE(std::filesystem::exists(SshHosts::Get()->HostTmp("h1") + "/" + gone));
  for (const auto& name : {live, other}) {
    EXPECT_TRUE(std::filesystem::exists(SshHosts::Get()->HostTmp("h1") + "/" + name)) << name;
    std::filesystem::remove(SshHosts::Get()->HostTmp("h1") + "/" + name);
  }
  tests::support::ProgramSession s("plenk-deploy", AddCommands, {"h1", "h5"});
  Ran all = s.Run({"--yes", "uninstall", "--all", "--all-versions"});
  EXPECT_FALSE(all.err) << all.err.Message() << "\n" << all.out;
}

// The package program's listing goes in one command with the look-up of the
// host's dravikctl; a listing that fails there is asked again on its own:
// the run's failure names the host with the listing's own text.
TEST_F(PackageWorld, AFailingPackageListingIsReportedForItsHost) {
  Ran ran;
  {
    HostFault fault("h1", {"/usr/bin/dpkg-query"}, false, false);
    ASSERT_TRUE(fault.placed());
    tests::support::ProgramSession s("plenk-deploy", AddCommands, {"h1", "h5"});
    ran = s.Run({"-v", "--yes", "install", "--all", "--file-path", Package("deb", "8.1.31")});
  }
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("Successfully installed on 2 hosts\n"));
  const std::string head = "Error getting installed packages for host h1: error running command: `";
  const size_t at = ran.log.find(head);
  ASSERT_NE(at, std::string::npos) << ran.log;
  const std::string line = ran.log.substr(at, ran.log.find("exit status", at) - at);
  EXPECT_THAT(line, HasSubstr("&& exec dpkg-query --show --showformat ${Package} ${Version} ${db:Status-Abbrev}\\n"));
  EXPECT_THAT(ran.log, HasSubstr("`: exit status 1\n"));
  EXPECT_THAT(ran.log, Not(HasSubstr("installed packages for host h5")));
  tests::support::ProgramSession after("plenk-deploy", AddCommands, {"h1", "h5"});
  Ran all = after.Run({"--yes", "uninstall", "--all", "--all-versions"});
  EXPECT_FALSE(all.err) << all.err.Message() << "\n" << all.out;
}

// The arguments of ssh that run `command` on `host` as `user`.
std::vector<std::string> SshToHost(const std::string& host, const std::string& command,
                                   const std::string& user = tests::support::kSudoUser) {
  return {"-F",
          "/dev/null",
          "-o",
          "BatchMode=yes",
          "-o",
          "StrictHostKeyChecking=no",
          "-o",
          "UserKnownHostsFile=/dev/null",
          "-o",
          "LogLevel=ERROR",
          "-i",
          SshHosts::Get()->PrivateKey(),
          user + "@" + SshHosts::Get()->Host(host).ipv4,
          command};
}

// What `command` run on `host` as `user` (the sudo user) printed (both
// streams), and the run's error.
base::proc::Output OnHostOutput(const std::string& host, const std::string& command,
                                const std::string& user = tests::support::kSudoUser) {
  auto cmd = base::proc::NewCommander({base::proc::Execer})(
      base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(240)).first, "/usr/bin/ssh",
      SshToHost(host, command, user));
  return base::proc::RunAndGetOutput(*cmd);
}

// A built program (plenk-deploy, plenk-admin) where a host runs it: copied
// into the host's /tmp, since the host's private /tmp hides a build tree
// that lies under this machine's /tmp.
std::string ProgramOnHost(const std::string& host, const std::string& program) {
  std::filesystem::copy_file(tests::support::BinaryDir() + "/programs/" + program,
                             SshHosts::Get()->HostTmp(host) + "/" + program,
                             std::filesystem::copy_options::overwrite_existing);
  return "/tmp/" + program;
}

std::string DeployProgramOnHost(const std::string& host) { return ProgramOnHost(host, "plenk-deploy"); }

// The per-user directories of a program's user on a host: below /tmp, left
// behind with the host.
constexpr const char* kBoxUserDirs =
    "XDG_CONFIG_HOME=/tmp/u/config XDG_DATA_HOME=/tmp/u/data XDG_CACHE_HOME=/tmp/u/cache XDG_RUNTIME_DIR=/tmp/u/run";

// Takes back, when it goes, what a cluster-in-a-box on `host` left there:
// the nodes (deleted by the server's own dravikctl), the server (its
// packages, or what the tar install directory holds), the users' per-user
// directories, the server file copied there, and the members of the
// simulated cluster, which all the world's hosts share: the next box, on
// this host or another, bootstraps a master of its own on the same ports.
class TakesTheBoxBack {
 public:
  TakesTheBoxBack(std::string host, std::string file) : host_(std::move(host)), file_(std::move(file)) {}
  ~TakesTheBoxBack() {
    const std::string tar_dir = SshHosts::Get()->Host(host_).tar_install_dir;
    tests::support::OnHost(host_, tar_dir.empty() ? tests::support::RemoveServersCommand()
                                                  : "for c in " + tar_dir +
                                                        "/*/dravikctl; do \"$c\" --yes delete-node "
                                                        "--all --stop >/dev/null 2>&1; done; rm -rf " +
                                                        tar_dir + "/* " + tar_dir + "/.[!.]*; true");
    tests::support::OnHost(host_, "sudo -n rm -rf /tmp/u /tmp/p");
    std::filesystem::remove(SshHosts::Get()->HostTmp(host_) + "/" + file_);
    Exec(SshHosts::Get()->SimProgram(), {"cluster", "--settings", SshHosts::Get()->SimSettings(host_), "patch",
                                         tests::support::kClusterWithoutMembers});
  }
  TakesTheBoxBack(const TakesTheBoxBack&) = delete;
  TakesTheBoxBack& operator=(const TakesTheBoxBack&) = delete;

 private:
  std::string host_, file_;
};

// cluster-in-a-box as a user runs it on a host of its own: the built program
// on h6, with a server tarball, sets up a master and a leaf there, on the
// host itself (127.0.0.1), in the host's empty tar install directory.
// The install leaves an empty nodes.hcl; the master, created without a
// password, brings the key its root password is then encrypted with.
TEST_F(PackageWorld, ClusterInABoxFromATarballOnTheHostItself) {
  const std::string tarball = Package("tar", "8.1.30");
  const std::string file = std::filesystem::path(tarball).filename();
  TakesTheBoxBack takes_back("h6", file);
  std::filesystem::copy_file(tarball, SshHosts::Get()->HostTmp("h6") + "/" + file);
  const std::string tar_dir = SshHosts::Get()->Host("h6").tar_install_dir;
  ASSERT_FALSE(tar_dir.empty());
  // The cluster knows the host by the address its nodes are set up with.
  auto alias = base::proc::NewCommander({base::proc::Execer})(
      tests::support::LongContext(), SshHosts::Get()->SimProgram(),
      {"set", "--settings", SshHosts::Get()->SimSettings("h6"), "aliases=[\"127.0.0.1\"]"});
  ASSERT_FALSE(base::proc::RunAndGetOutput(*alias).err);
  const std::string user_dirs = kBoxUserDirs;
  const std::string program = DeployProgramOnHost("h6");
  auto ran = OnHostOutput("h6", "mkdir -p -m 700 /tmp/u/run && env " + user_dirs + " " + program +
                                    " --yes cluster-in-a-box --file-path /tmp/" + file + " --tar-install-dir " +
                                    tar_dir + " --password secret --master-port 3306 --leaf-port 3307 2>&1");
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("Successfully installed on 1 host")) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("Created master node")) << ran.out;

  // The nodes, as the unpacked server's dravikctl lists them.
  auto listed = OnHostOutput("h6", tar_dir + "/quarneldb-server-8.1.30/dravikctl --json --yes list-nodes");
  ASSERT_FALSE(listed.err) << listed.err.Message() << "\n" << listed.out;
  auto json = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << listed.out;
  std::map<int, std::pair<std::string, std::string>> nodes;
  for (const auto& n : json.value("nodes", nlohmann::json::array())) {
    nodes[n.value("port", 0)] = {n.value("role", ""), n.value("version", "")};
  }
  EXPECT_EQ(nodes, (std::map<int, std::pair<std::string, std::string>>{{3306, {"Master", "8.1.30"}},
                                                                         {3307, {"Leaf", "8.1.30"}}}))
      << listed.out;
  // The local host is registered with its tar install directory.
  auto state = OnHostOutput("h6", "cat /tmp/u/data/quarneldb-traskel/traskel-state.hcl");
  ASSERT_FALSE(state.err) << state.err.Message() << "\n" << state.out;
  EXPECT_THAT(state.out, HasSubstr("tarInstallDir = \"" + tar_dir + "\"")) << state.out;
}

// cluster-in-a-box from a Debian package as a sudo user runs it on a host
// of its own (h8, 127.0.0.1): the install and every dravikctl call go
// through sudo on the host itself, those with a secret (the master's root
// password) handing it on sudo's standard input. The user then changes the
// nodes' root password there with plenk-admin, a secret through sudo too.
TEST_F(PackageWorld, ABoxFromAPackageAsASudoUserOnTheHostItself) {
  const std::string host = "h8";
  const std::string deb = Package("deb", "8.1.30");
  const std::string file = std::filesystem::path(deb).filename();
  TakesTheBoxBack takes_back(host, file);
  std::filesystem::copy_file(deb, SshHosts::Get()->HostTmp(host) + "/" + file,
                             std::filesystem::copy_options::overwrite_existing);
  auto alias = base::proc::NewCommander({base::proc::Execer})(
      tests::support::LongContext(), SshHosts::Get()->SimProgram(),
      {"set", "--settings", SshHosts::Get()->SimSettings(host), "aliases=[\"127.0.0.1\"]"});
  ASSERT_FALSE(base::proc::RunAndGetOutput(*alias).err);
  const std::string user_dirs = kBoxUserDirs;
  auto box = OnHostOutput(host, "mkdir -p -m 700 /tmp/u/run && env " + user_dirs + " " +
                                    ProgramOnHost(host, "plenk-deploy") + " --yes cluster-in-a-box --file-path /tmp/" +
                                    file + " --password secret --master-port 3306 --leaf-port 3307 2>&1");
  ASSERT_FALSE(box.err) << box.err.Message() << "\n" << box.out;
  EXPECT_THAT(box.out, AllOf(HasSubstr("Successfully installed on 1 host"), HasSubstr("Created master node"),
                             Not(HasSubstr("sudo: no such file"))))
      << box.out;
  auto changed = OnHostOutput(host, "env " + user_dirs + " " + ProgramOnHost(host, "plenk-admin") +
                                        " --yes change-root-password --all --password other 2>&1");
  ASSERT_FALSE(changed.err) << changed.err.Message() << "\n" << changed.out;
  EXPECT_THAT(changed.out, HasSubstr("Changed password for nodes on host 127.0.0.1")) << changed.out;
  auto listed = OnHostOutput(host, "sudo -n -u dravik dravikctl --json --yes list-nodes");
  ASSERT_FALSE(listed.err) << listed.err.Message() << "\n" << listed.out;
  EXPECT_THAT(listed.out, AllOf(HasSubstr("3306"), HasSubstr("3307"))) << listed.out;

  // A user whose sudo asks for a password, typed on a terminal there, does
  // the same with a registration of the host itself of its own.
  const std::string pw_dirs =
      "XDG_CONFIG_HOME=/tmp/p/config XDG_DATA_HOME=/tmp/p/data XDG_CACHE_HOME=/tmp/p/cache XDG_RUNTIME_DIR=/tmp/p/run";
  auto registered =
      OnHostOutput(host,
                   "mkdir -p -m 700 /tmp/p/run && env " + pw_dirs + " " + ProgramOnHost(host, "plenk-traskel-config") +
                       " --yes register-host --localhost --cluster-hostname 127.0.0.1 2>&1",
                   tests::support::kSudoPwUser);
  ASSERT_FALSE(registered.err) << registered.err.Message() << "\n" << registered.out;
  std::vector<std::string> typed_args =
      SshToHost(host, "env " + pw_dirs + " /tmp/plenk-admin change-root-password --all --password third",
                tests::support::kSudoPwUser);
  typed_args.insert(typed_args.begin(), "-tt");
  tests::support::ProgramOnTerminal typed("/usr/bin/ssh", typed_args, {});
  ASSERT_TRUE(typed.Tty().Expect("sudo password for trsudopw@127.0.0.1", std::chrono::seconds(60)))
      << typed.Tty().Transcript();
  typed.Tty().Type(SshHosts::Get()->Password(tests::support::kSudoPwUser) + "\n");
  ASSERT_TRUE(typed.Tty().Expect("Would you like to continue? [y/N]: ", std::chrono::seconds(60)))
      << typed.Tty().Transcript();
  typed.Tty().Type("y\n");
  const tests::support::Finished ended = typed.Wait(120);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_THAT(ended.err, HasSubstr("Changed password for nodes on host 127.0.0.1")) << ended.err;
}

// cluster-in-a-box interrupted on its host, as a Ctrl-C there does (SIGINT
// to its process group), while its leaf is being created: it takes back what
// it made, as a set-up does, on a context the interrupt did not end, and ends
// as interrupted. Afterwards the host has no node, no server in its tar
// install directory and no registration.
TEST_F(PackageWorld, AnInterruptedBoxTakesBackWhatItMade) {
  const std::string host = "h7";
  const std::string tarball = Package("tar", "8.1.30");
  const std::string file = std::filesystem::path(tarball).filename();
  TakesTheBoxBack takes_back(host, file);
  std::filesystem::copy_file(tarball, SshHosts::Get()->HostTmp(host) + "/" + file);
  const std::string tar_dir = SshHosts::Get()->Host(host).tar_install_dir;
  ASSERT_FALSE(tar_dir.empty());
  auto sim = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {args[0], "--settings", SshHosts::Get()->SimSettings(host)};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    auto cmd = base::proc::NewCommander({base::proc::Execer})(tests::support::LongContext(),
                                                              SshHosts::Get()->SimProgram(), argv);
    auto out = base::proc::RunAndGetOutput(*cmd);
    EXPECT_FALSE(out.err) << out.err.Message() << out.out;
  };
  sim({"set", "aliases=[\"127.0.0.1\"]"});
  // A cluster without members, whatever an earlier box left in the world's
  // shared cluster: this box bootstraps its own master.
  sim({"cluster", "patch", R"({"members": [], "databases": []})"});
  sim({"inject", R"({"match": {"subcommand": "create-node", "argvContains": ["3307"]}, "times": 1,)"
                 R"( "delaySeconds": 90})"});
  const std::string user_dirs = kBoxUserDirs;
  // The program takes the login shell's place, so that its process ID, which
  // the shell writes first, also names its process group.
  const std::string box = "mkdir -p -m 700 /tmp/u/run && echo $$ >/tmp/u/box.pid && exec env " + user_dirs + " " +
                          DeployProgramOnHost(host) + " --yes cluster-in-a-box --file-path /tmp/" + file +
                          " --tar-install-dir " + tar_dir +
                          " --password secret --master-port 3306 --leaf-port 3307 2>&1";
  tests::support::TempDir dir;
  tests::support::StartedProgram program(
      "/usr/bin/ssh",
      {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
       "-o", "LogLevel=ERROR", "-i", SshHosts::Get()->PrivateKey(),
       std::string(tests::support::kSudoUser) + "@" + SshHosts::Get()->Host(host).ipv4, box},
      {}, dir.path());
  ASSERT_TRUE(SshHosts::Get()->WaitForInjectionTaken(host)) << program.Wait().out;
  auto interrupted = OnHostOutput(host, "kill -INT -- -$(cat /tmp/u/box.pid)");
  ASSERT_FALSE(interrupted.err) << interrupted.err.Message() << interrupted.out;
  const tests::support::Finished r = program.Wait();
  sim({"clear-inject"});
  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_THAT(r.out, AllOf(HasSubstr("Created master node"), HasSubstr("Starting rollback"),
                           HasSubstr("Rollback succeeded"), EndsWith("interrupted\n")))
      << r.out;
  auto left = OnHostOutput(host, "ls -A " + tar_dir + "; cat /tmp/u/data/quarneldb-traskel/traskel-state.hcl "
                                  "2>/dev/null; true");
  EXPECT_THAT(left.out, AllOf(Not(HasSubstr("quarneldb-server")), Not(HasSubstr("127.0.0.1")))) << left.out;
  EXPECT_FALSE(tests::support::AnyProcessWith("dravikd", SshHosts::Get()->HostMounts(host)));
}

}  // namespace
}  // namespace traskel::programs::deploy::world::package

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(
      argc, argv,
      {"h1:dravikctl=later", "h2:dravikctl=later,pkg=rpm", "h3:dravikctl=tar-later", "h4:dravikctl=later,pkg=both",
       "h5:dravikctl=later", "h6:dravikctl=tar-later", "h7:dravikctl=tar-later", "h8:dravikctl=later"});
}

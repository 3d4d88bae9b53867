// install, list-versions and uninstall as plenk-deploy runs them, in process,
// over world hosts that start without a server: one uses dpkg, one rpm, one a
// tar install directory, one has both package programs, and a second Debian
// host shares a run with the first. The packages are built here with the real
// dpkg-deb, rpmbuild and tar, and hold the world's simulated dravikctl as
// their version.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "deploy/cmd/root.h"
#include "tests/support/program_session.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"
#include "util/commander/exec.h"
#include "util/commander_util/output.h"

namespace deploy::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::Ran;
using testsupport::SshHosts;

// Builds a server package of `version` in `format` (deb, rpm, tar) into `dir`.
std::string ServerPackage(const std::string& dir, const std::string& format, const std::string& version) {
  const std::string builder = std::filesystem::path(SshHosts::Get()->SimProgram()).parent_path() / "server-package";
  auto cmd = commander::NewCommander({commander::Execer})(
      testsupport::LongContext(), builder, {"--format", format, "--version", version, "--out", dir});
  auto out = commander_util::RunAndGetOutput(*cmd);
  EXPECT_FALSE(out.err) << out.err.Message();
  std::string path = out.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// Runs `command` on `host` as the sudo user (an escalation is the command's
// own); its exit status.
int OnHost(const std::string& host, const std::string& command) {
  const std::string ssh = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
                          "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
                          SshHosts::Get()->PrivateKey() + " " + testsupport::kSudoUser + "@" +
                          SshHosts::Get()->Host(host).ipv4 + " '" + command + "'";
  return std::system(ssh.c_str());
}

// What list-versions --json gives for the session's hosts: version → active.
std::map<std::string, bool> Versions(testsupport::ProgramSession& s, const std::vector<std::string>& extra = {}) {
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

class PackageWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (SshHosts::Get()) dir_ = new testsupport::TempDir();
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

  static inline testsupport::TempDir* dir_ = nullptr;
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
    testsupport::ProgramSession s("plenk-deploy", AddCommands, {c.host});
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

// A host with both dpkg and rpm: without a terminal the run must name the
// format; with it, the named manager answers.
TEST_F(PackageWorld, AHostWithBothPackageProgramsNeedsTheFormatNamed) {
  testsupport::ProgramSession s("plenk-deploy", AddCommands, {"h4"});
  Ran ran = s.Run({"--yes", "list-versions"});
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_THAT(ran.err.Message(), HasSubstr("both dpkg and rpm package managers found on the host. Please re-run the "
                                           "command with --force-package-format"));
  Ran install = s.Run({"--yes", "install", "--all", "--file-path", Package("rpm", "8.1.31")});
  ASSERT_FALSE(install.err) << install.err.Message() << "\n" << install.out;
  EXPECT_EQ(Versions(s, {"--force-package-format", "rpm"}), (std::map<std::string, bool>{{"8.1.31", true}}));
  EXPECT_TRUE(Versions(s, {"--force-package-format", "deb"}).empty());
  Ran all = s.Run({"--yes", "uninstall", "--all", "--all-versions", "--force-package-format", "rpm"});
  ASSERT_FALSE(all.err) << all.err.Message() << "\n" << all.out;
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
  testsupport::ProgramSession s("plenk-deploy", AddCommands, {"h1", "h5"});
  Ran ran = s.Run({"--yes", "install", "--all", "--file-path", Package("deb", "8.1.31")});
  EXPECT_EQ(OnHost("h1", "sudo -n dpkg --remove blocker >/dev/null"), 0);
  std::filesystem::remove_all(root);
  std::filesystem::remove(root + ".deb");
  ASSERT_TRUE(ran.err) << ran.out;
  EXPECT_THAT(ran.err.Message(), HasSubstr("dpkg --install")) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("Failed to install quarneldb-server8.1.31 on host h1"));
  EXPECT_THAT(ran.out, HasSubstr("Successfully installed on 1 host"));
  testsupport::ProgramSession h5("plenk-deploy", AddCommands, {"h5"});
  EXPECT_EQ(Versions(h5), (std::map<std::string, bool>{{"8.1.31", true}}));
  for (const char* host : {"h1", "h5"}) {
    for (const auto& entry : std::filesystem::directory_iterator(SshHosts::Get()->HostTmp(host))) {
      EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("tmp."))) << host;
    }
  }
  Ran all = h5.Run({"--yes", "uninstall", "--all", "--all-versions"});
  EXPECT_FALSE(all.err) << all.err.Message() << "\n" << all.out;
}

}  // namespace
}  // namespace deploy::cmd

int main(int argc, char** argv) {
  return testsupport::RunWithSshHosts(argc, argv,
                                      {"h1:dravikctl=later", "h2:dravikctl=later,pkg=rpm", "h3:dravikctl=tar-later",
                                       "h4:dravikctl=later,pkg=both", "h5:dravikctl=later"});
}

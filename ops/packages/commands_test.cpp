/*
 * Checks package lookup, name parsing, package manager detection, the port search and
 * installation. The two text functions run over tables of cases, while detection and installation
 * run against fake hosts whose handler function turns a command into a scripted reply. `Finds` and
 * `DebHost` build such handlers. The installs that copy a file first put it into the fake file
 * system of h1, then call `Install`, then judge it by the returned error, the recorded command
 * lines or the printed output. The port test uses real loopback sockets, so it depends on which
 * ports the machine has free.
 */
#include "ops/packages/commands.h"

#include <arpa/inet.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include "ops/package_utils/hosts_testing.h"

namespace traskel::ops::packages {
namespace {

using package_utils::testing::TestEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace pkg = fleet::pkg;

TEST(ResolvePackageByVersion, ExactVersionFirstThenAWholeVersionInTheName) {
  // 7.3.2 is also the beginning of 7.3.20, so a plain text search for it would match both
  // packages; the exact version field has to decide first.
  const std::vector<PackageInfo> both = {{"quarneldb-server7.3.2", "7.3.2", false},
                                         {"quarneldb-server7.3.20", "7.3.20", false}};
  const std::vector<PackageInfo> only20 = {{"quarneldb-server7.3.20", "7.3.20", false}};
  // The version field leaves out the build suffix, so a search for 1a2b3c can succeed only through
  // the package name.
  const std::vector<PackageInfo> suffixed = {{"quarneldb-server7.3.2-1a2b3c", "7.3.2", false},
                                             {"quarneldb-server7.1.8", "7.1.8", false}};
  // The second path has 7.3.2 in a parent directory. If parents counted, 7.3.2 would be found
  // there, and 7.3 would match two packages instead of one.
  const std::vector<PackageInfo> tar = {{"/opt/q/quarneldb-server-7.3.20", "7.3.20", false},
                                        {"/opt/7.3.2/quarneldb-server-7.1.8", "7.1.8", false}};
  struct Case {
    const std::vector<PackageInfo>* packages;
    std::string version;
    std::string want;  // a package name, or the error
  };
  // A match must not touch further version text on its left or continue a number on its right. In
  // 7.3.20, the text 7.3 is followed by a dot and counts, 7.3.2 is followed by the digit 0 and
  // does not, and 3.20 has "7." before it and does not. Two name matches are an error, not a pick
  // of the first, and an empty version finds nothing.
  const Case cases[] = {
      {&both, "7.3.2", "quarneldb-server7.3.2"},
      {&both, "7.3.20", "quarneldb-server7.3.20"},
      {&both, "7.3", "multiple packages match version 7.3"},
      // Never part of a longer version.
      {&only20, "7.3.2", "could not find version 7.3.2"},
      {&only20, "3.20", "could not find version 3.20"},
      {&only20, "7.3", "quarneldb-server7.3.20"},
      {&suffixed, "1a2b3c", "quarneldb-server7.3.2-1a2b3c"},
      {&suffixed, "7.3.2-1a2b3c", "quarneldb-server7.3.2-1a2b3c"},
      // A tar package is known by its directory's name, not its parents'.
      {&tar, "7.3.2", "could not find version 7.3.2"},
      {&tar, "7.3", "/opt/q/quarneldb-server-7.3.20"},
      {&both, "", "could not find version "},
  };
  for (const auto& c : cases) {
    auto name = resolvePackageByVersion(*c.packages, c.version);
    // The name and the error text share one `want` column, so a case that fails where it should
    // succeed shows its message in the mismatch.
    EXPECT_EQ(name.ok() ? *name : name.error().Message(), c.want) << c.version;
  }
}

TEST(NormalizeServerName, TarAndPackageForms) {
  struct Case {
    std::string path;
    bool tar;
    std::string name, version;
  };
  // The same directory gives a different name in each form, but the same version: with false the
  // hyphen between "server" and 7.3.2 goes, while the one before the suffix 1a2b stays. A trailing
  // or doubled slash must not change the result.
  const Case cases[] = {
      {"/opt/quarneldb-server-7.3.2-1a2b/", true, "quarneldb-server-7.3.2-1a2b", "7.3.2-1a2b"},
      {"/opt/quarneldb-server-7.3.2-1a2b", false, "quarneldb-server7.3.2-1a2b", "7.3.2-1a2b"},
      {"/opt//dravik-server-7.1.8", false, "dravik-server7.1.8", "7.1.8"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeServerName(c.path, c.tar);
    ASSERT_TRUE(got.ok()) << c.path;
    EXPECT_EQ(got->first, c.name);
    EXPECT_EQ(got->second, c.version);
  }
  // The directory has "server" and a version but neither product name before it, which is an
  // error; the message repeats the whole path as given.
  auto bad = NormalizeServerName("/opt/server-7.3.2", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "preinstalled path format: must be of the form 'quarneldb-server-<version>*' or "
            "'dravik-server-<version>*': /opt/server-7.3.2 is not a valid quarneldb-server or "
            "dravik-server package name");
}

// A host whose `which` finds the programs named.
base::proc::FakeCommander::Handler Finds(std::set<std::string> programs) {
  return [programs](const base::proc::FakeCall& call) {
    // `which which` succeeds on each of these hosts, even with an empty set, so a probe can tell a
    // missing dpkg or rpm from a missing `which`.
    if (call.program == "which" && (call.args[0] == "which" || programs.count(call.args[0]))) {
      return base::proc::FakeReply{"/usr/bin/" + call.args[0] + "\n"};
    }
    // The third field is the exit status; any other program, and a `which` for a name outside the
    // set, fails with 1.
    return base::proc::FakeReply{"", "", 1};
  };
}

TEST(DetectPackageManager, OneTypeForAllHosts) {
  auto ctx = base::core::Context::Background();
  Commands commands;
  {
    TestEnv t;
    // The third argument gives h1 a tar install directory. That alone makes it Tar, so its handler
    // should never be called.
    auto h1 = t.AddHost("h1", Finds({}), "/opt/q");
    auto h2 = t.AddHost("h2", Finds({"dpkg"}));
    auto type = commands.DetectPackageManager(ctx, t.env, {h1, h2});
    ASSERT_FALSE(type.ok());
    EXPECT_EQ(type.error().Message(), "multiple package types found: h1 = Tar, h2 = Dpkg");
    EXPECT_TRUE(t.fakes.at("h1").Calls().empty()) << "a tar host is never probed";
  }
  {
    TestEnv t;
    auto h1 = t.AddHost("h1", Finds({"rpm"}));
    auto h2 = t.AddHost("h2", Finds({"rpm"}));
    auto type = commands.DetectPackageManager(ctx, t.env, {h1, h2});
    ASSERT_TRUE(type.ok()) << type.error().Message();
    EXPECT_EQ(*type, pkg::RPM);
  }
  {
    TestEnv t;
    auto h1 = t.AddHost("h1", Finds({"rpm", "dpkg"}));
    // With both programs present and no one to ask, detection must fail with an error that names
    // the option to use, not choose a type by itself.
    t.env.Io->SetInteractive(false);
    auto type = commands.DetectPackageManager(ctx, t.env, {h1});
    ASSERT_FALSE(type.ok());
    EXPECT_TRUE(type.error().Is(pkg::ErrMultiplePackagesHelp)) << type.error().Message();
    EXPECT_THAT(type.error().Message(), HasSubstr("--force-package-format"));
  }
  {
    // Asked once, the answer holds for every host.
    TestEnv t("rpm\n");
    // The input above holds a single line, so there is no second answer for h2: the first must be
    // reused.
    auto h1 = t.AddHost("h1", Finds({"rpm", "dpkg"}));
    auto h2 = t.AddHost("h2", Finds({"rpm", "dpkg"}));
    auto type = commands.DetectPackageManager(ctx, t.env, {h1, h2});
    ASSERT_TRUE(type.ok()) << type.error().Message();
    EXPECT_EQ(*type, pkg::RPM);
  }
  {
    TestEnv t;
    auto h1 = t.AddHost("h1", Finds({}));
    auto type = commands.DetectPackageManager(ctx, t.env, {h1});
    ASSERT_FALSE(type.ok());
    EXPECT_THAT(type.error().Message(),
                ::testing::StartsWith("unknown package type for host h1: could not find dpkg or rpm"));
    // With no hosts there is nothing to probe, and this has its own error instead of a default
    // type.
    TestEnv none;
    EXPECT_EQ(commands.DetectPackageManager(ctx, none.env, {}).error().Message(),
              "unable to determine package type: no hosts");
  }
}

// A port that is free now, with the next `n` ports.
int FreeRange(int n) {
  Commands commands;
  // The start depends on the process id, so that test processes running side by side tend to try
  // different ports: id 12345 gives 20000 + 345 * 10 = 23450, and 12346 gives 23460. The ports are
  // only found free, not reserved, so another program can still take one before the test uses it.
  for (int base = 20000 + (getpid() % 2000) * 10; base < 60000; base += 97) {
    auto ports = commands.GetFreePorts("127.0.0.1", base, base + n, n);
    if (ports.ok()) return base;
  }
  // 0 means that no start below 60000 worked; the caller has to check for it before using the
  // result as a port.
  return 0;
}

TEST(GetFreePorts, SearchesOnFromThePortFoundBefore) {
  Commands commands;
  int base = FreeRange(4);
  ASSERT_NE(base, 0);
  auto ports = commands.GetFreePorts("127.0.0.1", base, base + 3, 3);
  ASSERT_TRUE(ports.ok()) << ports.error().Message();
  EXPECT_THAT(*ports, ElementsAre(base, base + 1, base + 2));
  // Asking for no ports is a success with an empty list, not an error.
  EXPECT_TRUE(commands.GetFreePorts("127.0.0.1", base, base + 3, 0)->empty());

  // Takes the middle port of the range with a real listener on the same loopback address that is
  // searched, leaving too few ports for a request of three.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(base + 1);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto taken = commands.GetFreePorts("127.0.0.1", base, base + 3, 3);
  // The socket must stay open during the search above, and is closed before the assertion, which
  // would leave the function on failure and keep the port taken.
  close(fd);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().Message(), "no 3 ports found");
}

// A remote deb host: mktemp names the copy, dpkg answers with `dpkg_code`,
// usermod with `usermod_code`.
base::proc::FakeCommander::Handler DebHost(int dpkg_code, int usermod_code = 0) {
  return [=](const base::proc::FakeCall& call) {
    // The order matters: USER answers alice, and the next line makes any other variable, such as
    // SUDO_USER, look unset with exit status 1.
    if (call.program == "printenv" && call.args[0] == "USER") return base::proc::FakeReply{"alice\n"};
    if (call.program == "printenv") return base::proc::FakeReply{"", "", 1};
    if (call.program == "mktemp") return base::proc::FakeReply{"/tmp/tmp.Xy12\n"};
    if (call.program == "dpkg") return base::proc::FakeReply{"", "dpkg: broken", dpkg_code};
    if (call.program == "usermod") return base::proc::FakeReply{"", "no", usermod_code};
    // Whatever is not named above, such as chown or rm, succeeds with no output.
    return base::proc::FakeReply{};
  };
}

TEST(Install, ARemoteHostGetsACopyThatIsRemovedOnEveryWayOut) {
  auto ctx = base::core::Context::Background();
  Commands commands;
  // Runs once with dpkg succeeding and once with it failing, since the removal of the copy must
  // not depend on the outcome.
  for (int dpkg_code : {0, 1}) {
    TestEnv t;
    auto host = t.AddHost("h1", DebHost(dpkg_code));
    // An error converts to true, so ASSERT_FALSE here means that the step worked.
    ASSERT_FALSE(t.files.at("h1")->MkdirAll("/pkgs", 0755));
  // The fake mktemp only names /tmp/tmp.Xy12 and creates nothing, so the directory for the copy is
  // made here.
  ASSERT_FALSE(t.files.at("h1")->MkdirAll("/tmp", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*t.files.at("h1"), "/pkgs/server.deb", "deb", 0644));
  auto err = commands.Install(ctx, t.env, host, pkg::Dpkg, "/pkgs/server.deb", false, true);
  EXPECT_EQ(static_cast<bool>(err), dpkg_code != 0);
  auto lines = t.fakes.at("h1").CommandLines();
  // The owner comes from the scripted USER answer, and the path from the mktemp reply.
  EXPECT_THAT(lines, ::testing::Contains("chown alice /tmp/tmp.Xy12"));
  EXPECT_THAT(lines, ::testing::Contains("dpkg --install /tmp/tmp.Xy12"));
  EXPECT_THAT(lines, ::testing::Contains("rm -f -- /tmp/tmp.Xy12")) << "dpkg exit " << dpkg_code;
  for (const auto& call : t.fakes.at("h1").Calls()) {
    if (call.program == "dpkg" || call.program == "rm") EXPECT_TRUE(call.binary_output);
    }
  }
}

// A command on the host that fails as one whose ssh child ended with the
// signal that ends the run (before the run noted it): the host may still make
// or write the copy afterwards, so the run's uploads go the careful way, by
// their tag, again once no process holds them open.
TEST(Install, ACopyWhoseCommandsFailGoesByTheRunsTagOnceNothingHoldsIt) {
  const auto ctx = base::core::Context::Background();
  Commands commands;
  // The user's questions too: the questions before the copy, asked as one
  // command, may have made the copy before the user could not be told.
  const std::vector<std::vector<std::string>> cases = {{"mktemp"}, {"chown"}, {"rm"}, {"printenv", "whoami"}};
  // 255 is the status ssh itself ends with on an error, so it does not tell whether the remote
  // command ran. The last case fails whoami as well, because it is asked when printenv gives no
  // user.
  for (const auto& programs : cases) {
    const std::string failing = programs[0];
    TestEnv t;
    auto deb = DebHost(0);
    auto host = t.AddHost("h1", [&](const base::proc::FakeCall& call) {
      if (std::find(programs.begin(), programs.end(), call.program) != programs.end()) {
        return base::proc::FakeReply{"", "", 255};
      }
      return deb(call);
    });
    ASSERT_FALSE(t.files.at("h1")->MkdirAll("/pkgs", 0755));
    ASSERT_FALSE(t.files.at("h1")->MkdirAll("/tmp", 0755));
    ASSERT_FALSE(base::fs::WriteFile(*t.files.at("h1"), "/pkgs/server.deb", "deb", 0644));
    auto err = commands.Install(ctx, t.env, host, pkg::Dpkg, "/pkgs/server.deb", false, true);
    // A failed rm comes after dpkg has done its work, so the installation still counts as a
    // success; a failure of mktemp, chown or the user questions comes before dpkg and ends it with
    // an error.
    EXPECT_EQ(static_cast<bool>(err), failing != "rm") << failing;
    const auto lines = t.fakes.at("h1").CommandLines();
    // The expected command looks through the open files of the processes under /proc and selects
    // by the upload tag, not by the path from mktemp, which may never have come back.
    EXPECT_THAT(lines, ::testing::Contains(::testing::AllOf(HasSubstr("sh -c rm -f -- "), HasSubstr("/proc/[0-9]*/fd/"),
                                                            HasSubstr(" traskel-upload-"))))
        << failing << ": " << ::testing::PrintToString(lines);
  }
}

// A host that answers none of the questions of who runs there (one that
// stopped answering): the cause comes back as it is, as the install's
// failure line, which names the host, goes before it.
TEST(Install, AUserThatCannotBeDeterminedIsTheCauseUnchanged) {
  TestEnv t;
  Commands commands;
  auto deb = DebHost(0);
  auto host = t.AddHost("h1", [deb](const base::proc::FakeCall& call) {
    if (call.program == "printenv" || call.program == "whoami") return base::proc::FakeReply{"", "", 255};
    return deb(call);
  });
  ASSERT_FALSE(t.files.at("h1")->MkdirAll("/pkgs", 0755));
  ASSERT_FALSE(t.files.at("h1")->MkdirAll("/tmp", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*t.files.at("h1"), "/pkgs/server.deb", "deb", 0644));
  base::core::Error err =
      commands.Install(base::core::Context::Background(), t.env, host, pkg::Dpkg, "/pkgs/server.deb", false, true);
  ASSERT_TRUE(err);
  // The text is that of whoami, the last question tried, and has no host name in front; adding one
  // here would name the host twice in the final failure line.
  EXPECT_EQ(err.Message(), "could not determine current user: error running command: `whoami `: exit status 255");
}

// The questions before the copy go as one command; when that command fails
// as a whole (the connection dropped it), each is asked on its own as
// before, after the removal of any file of this run that it may have made.
TEST(Install, ABatchThatFailsAsAWholeAsksEachStepOnItsOwn) {
  TestEnv t;
  Commands commands;
  auto deb = DebHost(0);
  auto host = t.AddHost("h1", [deb](const base::proc::FakeCall& call) {
    // The argument after -c is the script, and SUDO_USER in it marks the batch of questions. Other
    // sh commands, such as the tagged removal, still reach `deb`. The size check comes first so
    // that the index is valid.
    if (call.program == "sh" && call.args.size() > 1 && call.args[1].find("SUDO_USER") != std::string::npos) {
      return base::proc::FakeReply{"", "Connection closed", 255};
    }
    return deb(call);
  });
  ASSERT_FALSE(t.files.at("h1")->MkdirAll("/pkgs", 0755));
  ASSERT_FALSE(t.files.at("h1")->MkdirAll("/tmp", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*t.files.at("h1"), "/pkgs/server.deb", "deb", 0644));
  ASSERT_FALSE(
      commands.Install(base::core::Context::Background(), t.env, host, pkg::Dpkg, "/pkgs/server.deb", false, true));
  std::vector<std::string> steps;
  for (const auto& line : t.fakes.at("h1").CommandLines()) {
    // These are prefixes, so the changing rest of a line, such as a tag or path, does not matter,
    // and no line can match two of them.
    for (const char* step : {"printenv SUDO_USER", "sh -c for f in", "sh -c rm -f -- \"${TMPDIR:-/tmp}\"/\"$1\"* sh ",
                             "mktemp --tmpdir", "chown alice", "dpkg --install"}) {
      if (line.starts_with(step)) steps.push_back(step);
    }
  }
  // Each step must appear exactly once and in this order. The tagged removal has to come before
  // mktemp: run later, it could delete the new copy as well as the leftover of the failed batch.
  EXPECT_THAT(steps, ::testing::ElementsAre("printenv SUDO_USER", "sh -c for f in",
                                            "sh -c rm -f -- \"${TMPDIR:-/tmp}\"/\"$1\"* sh ", "mktemp --tmpdir",
                                            "chown alice", "dpkg --install"));
}

TEST(Install, AFailedUsermodPrintsTheLineAndTheInstallSucceeds) {
  TestEnv t;
  Commands commands;
  auto host = t.AddHost("h1", DebHost(0, 6));
  ASSERT_FALSE(t.files.at("h1")->MkdirAll("/pkgs", 0755));
  ASSERT_FALSE(t.files.at("h1")->MkdirAll("/tmp", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*t.files.at("h1"), "/pkgs/server.deb", "deb", 0644));
  ASSERT_FALSE(
      commands.Install(base::core::Context::Background(), t.env, host, pkg::Dpkg, "/pkgs/server.deb", false, true));
  // The group is an extra: a nonzero usermod status becomes a printed line with the user's name,
  // and `Install` still returns no error.
  EXPECT_THAT(t.Out(), HasSubstr("Failed to add alice to the dravik group. See "));
  // The -a matters: without it, -G would replace the user's other supplementary groups instead of
  // adding one.
  EXPECT_THAT(t.fakes.at("h1").CommandLines(),
              ::testing::Contains("usermod -a -G dravik alice"));
}

TEST(Install, APreinstalledPackageRunsNoPackageProgramAndBecomesTheHostsDravikctl) {
  TestEnv t;
  Commands commands;
  // dpkg would fail on this host, so a success also shows that the installation did not depend on
  // it.
  auto host = t.AddHost("h1", DebHost(1));
  ASSERT_FALSE(commands.Install(base::core::Context::Background(), t.env, host, pkg::RPM,
                                "/opt/quarneldb-server-7.3.10", true, true));
  // The path is the preinstalled directory with /dravikctl added, and is read from the same host
  // object that was passed in.
  EXPECT_EQ(host->DravikctlPath(), "/opt/quarneldb-server-7.3.10/dravikctl");
  // No copy may be made and no rpm run, as the files are already in place on the host.
  for (const auto& line : t.fakes.at("h1").CommandLines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::AnyOf(HasSubstr("mktemp"), HasSubstr("rpm"))));
  }
}

}  // namespace
}  // namespace traskel::ops::packages

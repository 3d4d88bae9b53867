/*
 * Pins down the systemd units generated for dravikctl and the place they are put. The first tests
 * are pure text checks: they compare both units with hand-written copies, read the user back out
 * of them, and try paths and users that must be refused. The later ones run against FakeHost,
 * which answers the host's commands, and an in-memory file system, so no real tool or directory is
 * involved. There the work has two stages: GetServiceFile settles the directory and parameters,
 * and InNewPrivateDirectory later calls mktemp and moves the service into the result.
 */
#include "fleet/system/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/io/noop.h"
#include "base/proc/fake_commander_testing.h"
#include "host/connection/connection.h"

namespace traskel::fleet::system {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

base::core::ContextPtr Bg() { return base::core::Context::Background(); }

// The written units for dravikctl in /usr/bin and its config in /etc/dravik,
// with `user_line` ("User=1001\n" or nothing) last in [Service].
std::string MainUnit(const std::string& user_line) {
  // With an empty `user_line` the blank line before [Install] follows TasksMax directly. A
  // non-empty one must bring its own newline, or it would swallow that separator and the golden
  // comparison would fail.
  return "[Unit]\n"
         "Description=Quarnel\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "RemainAfterExit=yes\n"
         "ExecStart=/usr/bin/dravikctl start-node --config /etc/dravik/dravikctl.hcl --yes --all\n"
         "ExecStop=/usr/bin/dravikctl stop-node --config /etc/dravik/dravikctl.hcl --yes --all\n"
         "Slice=system-dravik.slice\n"
         "TasksMax=128000\n" +
         user_line +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// systemd replaces %i with the instance name, so dravik@ABC runs with `--dravik-id ABC`. The "-"
// before the EnvironmentFile path makes a missing file acceptable, in which case $ARGS expands to
// nothing. The stop command takes no $ARGS.
std::string TemplateUnit(const std::string& user_line) {
  return "[Unit]\n"
         "Description=Quarnel Node %I\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "RemainAfterExit=yes\n"
         "ExecStart=/usr/bin/dravikctl start-node --config /etc/dravik/dravikctl.hcl --yes "
         "--dravik-id %i $ARGS\n"
         "ExecStop=/usr/bin/dravikctl stop-node --config /etc/dravik/dravikctl.hcl --yes "
         "--dravik-id %i\n"
         "Slice=system-dravik.slice\n"
         "TasksMax=128000\n"
         "EnvironmentFile=-/etc/dravik/dravik_node_service_%i.args\n" +
         user_line +
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// The initializer is positional: binary path, config path, user. The first two have the same type,
// so swapping them would still compile.
ServiceParams Params(std::string user) {
  return {"/usr/bin/dravikctl", "/etc/dravik/dravikctl.hcl", std::move(user)};
}

TEST(ServiceUnitTest, GoldenTexts) {
  // User "0" is a real value and must give `User=0`. Leaving the line out is reserved for the
  // empty string.
  struct Case {
    std::string user;
    std::string user_line;
  } cases[] = {{"", ""}, {"1001", "User=1001\n"}, {"0", "User=0\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("user " + c.user);
    auto content = GetDravikServiceFileContent(Params(c.user));
    // An ASSERT rather than an EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(content.ok()) << content.error().Message();
    EXPECT_EQ(content->main_unit, MainUnit(c.user_line));
    EXPECT_EQ(content->template_unit, TemplateUnit(c.user_line));
  }
}

TEST(ServiceUnitTest, DravikServicePathsAndContent) {
  DravikService service = NewDravikService("/opt/q", "/usr/bin/dravikctl",
                                           "/etc/dravik/dravikctl.hcl", "7");
  EXPECT_EQ(service.GetServicePath(), "/opt/q/dravik.service");
  EXPECT_EQ(service.GetTemplatePath(), "/opt/q/dravik@.service");
  // This directory ends in a slash and "/opt/q" above does not. Both must give exactly one slash
  // before the file name.
  DravikService system_dir = NewDravikService("/lib/systemd/system/", "/usr/bin/dravikctl",
                                              "/etc/dravik/dravikctl.hcl", "");
  EXPECT_EQ(system_dir.GetTemplatePath(), "/lib/systemd/system/dravik@.service");
  auto content = service.GetContent();
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content->main_unit, MainUnit("User=7\n"));
}

TEST(ServiceUnitTest, UserOption) {
  // Reads back what the generator wrote, from both units. The "?" fallback is no possible user ID,
  // so a failed lookup shows up as a plain mismatch.
  auto root = GetDravikServiceFileContent(Params("0"));
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(GetUserOption(root->main_unit).value_or("?"), "0");
  EXPECT_EQ(GetUserOption(root->template_unit).value_or("?"), "0");

  auto none = GetDravikServiceFileContent(Params(""));
  ASSERT_TRUE(none.ok());
  // A unit without the option gives an error and not an empty string, so a caller can tell the two
  // apart.
  auto missing = GetUserOption(none->template_unit);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "service user is not specified");

  // Hand-edited units: the first option named exactly "User", in any section,
  // blanks around it dropped; comments and look-alike names are not options.
  const char* edited =
      "# User=commented\n"
      "[Unit]\n"
      "Users = many\n"
      "[Service]\n"
      "  User =  dravik  \n"
      "[Install]\n"
      "User=later\n";
  // "Users" is passed over because the whole name has to match, the blanks around "dravik" are
  // dropped, and "later" loses because an earlier User was found.
  EXPECT_EQ(GetUserOption(edited).value_or("?"), "dravik");
  // A semicolon starts a comment just as "#" does, and option names are case-sensitive, so neither
  // line counts as a User option.
  EXPECT_FALSE(GetUserOption("; User=x\n[Service]\nuser=lower\n").ok());
}

TEST(ServiceUnitTest, RefusesPathsThatSystemdWouldReadOtherwise) {
  // These characters have a meaning of their own in a unit file: whitespace splits arguments, a
  // newline begins another directive, "%" starts a specifier and "$" a variable. A tab is reported
  // as a control character, not as whitespace, so the order of the checks matters to the message.
  // The last row shows that bytes outside ASCII are accepted.
  struct Case {
    const char* path;
    const char* why;  // empty: accepted
  } cases[] = {
      {"relative/dravikctl", "it is not an absolute path"},
      {"", "it is not an absolute path"},
      {"~/dravikctl", "it is not an absolute path"},
      {"/opt/quarnel db/dravikctl", "it contains whitespace"},
      {"/opt/q\tdb/dravikctl", "it contains a control character"},
      {"/opt/q/dravikctl\nExecStartPre=/bin/sh", "it contains a control character"},
      {"/opt/q\r/dravikctl", "it contains a control character"},
      {"/opt/q\x7f/dravikctl", "it contains a control character"},
      {"/opt/\"q\"/dravikctl", "it contains a quote"},
      {"/opt/q'/dravikctl", "it contains a quote"},
      {"/opt/q\\x20/dravikctl", "it contains a backslash"},
      {"/opt/%h/dravikctl", "it contains \"%\""},
      {"/opt/$HOME/dravikctl", "it contains \"$\""},
      {"/opt/q-8.1.2_b+c/bin/dravikctl", ""},
      {"/opt/qü/dravikctl", ""},
  };
  for (const auto& c : cases) {
    // Both paths end up on the same command lines, so each row is tried once as the binary and
    // once as the config, with the other path left valid.
    for (bool as_config : {false, true}) {
      SCOPED_TRACE(std::string(as_config ? "config " : "binary ") + c.path);
      ServiceParams params = Params("1");
      (as_config ? params.dravikctl_config_path : params.dravikctl_binary_path) = c.path;
      auto content = GetDravikServiceFileContent(params);
      if (*c.why == '\0') {
        ASSERT_TRUE(content.ok()) << content.error().Message();
        // In the template a space follows both paths, so including it in the search shows that the
        // path was written unchanged to its last character.
        EXPECT_THAT(content->template_unit, HasSubstr(std::string(c.path) + " "));
        continue;
      }
      ASSERT_FALSE(content.ok());
      // The message has to name the offending parameter, since the reason alone would not tell
      // which of the two paths to correct.
      std::string what = as_config ? "dravikctl config path" : "dravikctl path";
      EXPECT_EQ(content.error().Message(),
                "cannot write " + what + " " + base::core::Quote(c.path) + " into a service unit: " + c.why);
    }
  }
}

// The user has to be a numeric ID, so even an ordinary account name is refused. The third value
// would otherwise add an ExecStartPre line to the unit, and "-1" shows that a sign is not allowed.
// The empty string is absent here because it is valid and means no User line.
TEST(ServiceUnitTest, RefusesAUserThatIsNotAnID) {
  for (const char* user : {"dravik", "10 01", "1001\nExecStartPre=/bin/sh", "-1"}) {
    SCOPED_TRACE(user);
    auto content = GetDravikServiceFileContent(Params(user));
    ASSERT_FALSE(content.ok());
    EXPECT_THAT(content.error().Message(), HasSubstr("it is not a user ID"));
  }
}

// A host's tools for GetServicePath and GetServiceFile: `readlink`, `printenv
// TMPDIR`, `mktemp` and `dravikctl env`, each with a settable answer.
struct FakeHost {
  // The uid is what reaches the unit: with this text the tests expect user "1001", not the name
  // "dravik".
  std::string env_json =
      R"({"dravikctlConfig": "/etc/dravik/dravikctl.hcl", "defaultInstallDir": "/var/lib/dravik",)"
      R"( "userInfo": {"uid": 1001, "gid": 1002}, "user": "dravik"})";
  int readlink_code = 0;
  int tmpdir_code = 0;
  std::string tmpdir = "/tmp";
  // Ends in a newline, as the real tool's output does. The expected paths have none, so the code
  // under test must strip it.
  std::string mktemp_out = "/tmp/tmp.Xy12Ab\n";

  // The handler captures `this` and reads the fields when a command runs, so a test may change an
  // answer after construction. For the same reason a FakeHost must stay where it was built: the
  // handler of a copy would still read the original's fields.
  base::proc::FakeCommander fake{[this](const base::proc::FakeCall& call) -> base::proc::FakeReply {
    if (call.program == "readlink") return {"/usr/bin/dravikctl", "", readlink_code};
    if (call.program == "printenv") return {tmpdir + "\n", "", tmpdir_code};
    if (call.program == "mktemp") return {mktemp_out, "", 0};
    // dravikctl is recognised by its last argument, because its program path differs between the
    // package and tar hosts.
    if (!call.args.empty() && call.args.back() == "env") return {env_json, "", 0};
    if (!call.args.empty() && call.args.back() == "api-version") return {R"({"version": 18})"};
    // A command that no branch foresees fails with code 99 instead of passing as an empty success.
    return {"", "unexpected command", 99};
  }};
};

TEST(ServiceUnitTest, DravikServicePath) {
  FakeHost host;
  EXPECT_EQ(GetDravikServicePath(Bg(), host.fake.Get(), "/usr/bin/dravikctl", "").value_or("?"),
            "/lib/systemd/system/");
  EXPECT_EQ(GetDravikServicePath(Bg(), host.fake.Get(), "/opt/q/dravikctl", "/opt/q")
                .value_or("?"),
            "/opt/q");
  // The link is resolved even when an install directory is given.
  EXPECT_THAT(host.fake.CommandLines(),
              Contains("readlink --canonicalize --no-newline /opt/q/dravikctl"));
  // When the binary's path cannot be resolved the result is an error; there is no fallback to the
  // system directory.
  host.readlink_code = 1;
  EXPECT_FALSE(GetDravikServicePath(Bg(), host.fake.Get(), "/gone/dravikctl", "").ok());
}

using host::connection::LocalConnection;

class ServiceFileTest : public ::testing::Test {
 protected:
  // GetServiceFile in create-only mode refuses a missing temporary directory, so /tmp has to exist
  // up front. EXPECT is used because gtest's ASSERT macros return from the function and do not
  // compile in a constructor.
  ServiceFileTest() : fs_(base::fs::NewMemFs()) { EXPECT_TRUE(fs_->MkdirAll("/tmp", 01777).ok()); }

  base::core::Result<DravikService> Get(const HostPtr& host, bool create_only) {
    // The connection is new for each call, but the fake and the file system behind it are shared,
    // so files and recorded commands carry over from one call to the next.
    LocalConnection conn(host_.fake.Get(), fs_);
    return GetServiceFile(Bg(), conn, host, &io_, create_only);
  }

  // Picks the mktemp calls out of the recorded commands, in order. An empty result is how the
  // tests show that no private directory was requested.
  std::vector<std::string> Mktemps() const {
    std::vector<std::string> lines;
    for (const auto& line : host_.fake.CommandLines()) {
      if (line.starts_with("mktemp")) lines.push_back(line);
    }
    return lines;
  }

  FakeHost host_;
  std::shared_ptr<base::fs::Fs> fs_;
  base::io::NoOp io_;
  // The empty fourth argument leaves this host without an install directory, so its units go to
  // the systemd directory. The tar host below passes "/opt/q" there and gets its units in that
  // directory.
  HostPtr package_host_ =
      NewLocalHost("db1", "/usr/bin/dravikctl", "/etc/dravik/dravikctl.hcl", "", "");
  HostPtr tar_host_ = NewLocalHost("db1", "/opt/q/8.1/dravikctl", "/opt/q/dravikctl.hcl",
                                   "/opt/q", "");
};

TEST_F(ServiceFileTest, UnitDirectoryByInstallKind) {
  auto package = Get(package_host_, false);
  ASSERT_TRUE(package.ok()) << package.error().Message();
  EXPECT_EQ(package->ServicePath(), "/lib/systemd/system/");
  EXPECT_EQ(package->Params().dravikctl_binary_path, "/usr/bin/dravikctl");
  EXPECT_EQ(package->Params().dravikctl_config_path, "/etc/dravik/dravikctl.hcl");
  EXPECT_EQ(package->Params().user, "1001");

  auto tar = Get(tar_host_, false);
  ASSERT_TRUE(tar.ok()) << tar.error().Message();
  EXPECT_EQ(tar->ServicePath(), "/opt/q");
  EXPECT_EQ(tar->Params().dravikctl_binary_path, "/opt/q/8.1/dravikctl");
  EXPECT_TRUE(Mktemps().empty());
}

// The private directory is made only when the units are about to be
// written (InNewPrivateDirectory), never while the plan is prepared.
TEST_F(ServiceFileTest, CreateOnlyGetsAPrivateDirectoryInTheTemporaryDirectory) {
  auto service = Get(package_host_, true);
  ASSERT_TRUE(service.ok()) << service.error().Message();
  // At this stage the path is just the parent directory. The private one replaces it in the second
  // step, and the other parameters are carried over unchanged.
  EXPECT_EQ(service->ServicePath(), "/tmp");
  EXPECT_TRUE(Mktemps().empty()) << "nothing made before the confirmation";
  LocalConnection conn(host_.fake.Get(), fs_);
  auto placed = InNewPrivateDirectory(Bg(), conn, *service);
  ASSERT_TRUE(placed.ok()) << placed.error().Message();
  EXPECT_EQ(placed->ServicePath(), "/tmp/tmp.Xy12Ab");
  EXPECT_EQ(placed->GetServicePath(), "/tmp/tmp.Xy12Ab/dravik.service");
  EXPECT_EQ(placed->Params().dravikctl_binary_path, "/usr/bin/dravikctl");
  EXPECT_THAT(Mktemps(), ::testing::ElementsAre("mktemp --directory --tmpdir=/tmp"));
}

TEST_F(ServiceFileTest, CreateOnlyUsesTheHostsTMPDIR) {
  host_.tmpdir = "/scratch";
  // The directory must exist in the memory file system as well, since naming it in TMPDIR is not
  // enough to pass the existence check.
  ASSERT_TRUE(fs_->MkdirAll("/scratch", 0755).ok());
  host_.mktemp_out = "/scratch/tmp.1\n";
  auto service = Get(package_host_, true);
  ASSERT_TRUE(service.ok()) << service.error().Message();
  EXPECT_EQ(service->ServicePath(), "/scratch");
  LocalConnection conn(host_.fake.Get(), fs_);
  auto placed = InNewPrivateDirectory(Bg(), conn, *service);
  ASSERT_TRUE(placed.ok()) << placed.error().Message();
  EXPECT_EQ(placed->ServicePath(), "/scratch/tmp.1");
  EXPECT_THAT(Mktemps(), ::testing::ElementsAre("mktemp --directory --tmpdir=/scratch"));
}

TEST_F(ServiceFileTest, CreateOnlyWithoutATemporaryDirectory) {
  ASSERT_TRUE(fs_->RemoveAll("/tmp").ok());
  auto service = Get(package_host_, true);
  ASSERT_FALSE(service.ok());
  EXPECT_EQ(service.error().Message(),
            "Please create `/tmp` dir to proceed with creating service file");
  EXPECT_TRUE(Mktemps().empty());
}

TEST_F(ServiceFileTest, EnvWithoutUserInfoGivesNoUser) {
  // Without "userInfo" the call still succeeds, and the empty user then produces units with no
  // User line.
  host_.env_json = R"({"dravikctlConfig": "/etc/dravik/dravikctl.hcl"})";
  auto service = Get(package_host_, false);
  ASSERT_TRUE(service.ok()) << service.error().Message();
  EXPECT_EQ(service->Params().user, "");
}

TEST_F(ServiceFileTest, UnsafePathsAreRefusedBeforeTheDirectoryIsMade) {
  // package_host_ was built with a valid config path, yet the error names this one, so the path
  // reported by `dravikctl env` is the one that goes into the unit.
  host_.env_json = R"({"dravikctlConfig": "/etc/my dravik/dravikctl.hcl"})";
  auto service = Get(package_host_, true);
  ASSERT_FALSE(service.ok());
  EXPECT_EQ(service.error().Message(),
            "cannot write dravikctl config path \"/etc/my dravik/dravikctl.hcl\" into a service "
            "unit: it contains whitespace");
  EXPECT_TRUE(Mktemps().empty());
}

TEST_F(ServiceFileTest, FailuresOfTheHost) {
  host_.readlink_code = 1;
  EXPECT_FALSE(Get(package_host_, false).ok());

  // A second host with a working readlink is needed here. On host_ the failure set above could
  // hide whether bad JSON is refused.
  FakeHost broken;
  broken.env_json = "not json";
  LocalConnection conn(broken.fake.Get(), fs_);
  EXPECT_FALSE(GetServiceFile(Bg(), conn, package_host_, &io_, false).ok());
}

}  // namespace
}  // namespace traskel::fleet::system

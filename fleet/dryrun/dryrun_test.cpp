/*
 * Checks the rendered plan text for dravikctl commands and host settings against literal strings.
 * Most tests fill a table of Case rows and pass it to ExpectLines, which renders and compares each
 * tree; a few also look at Argv(), at size() or at a tree nested in another. The expected strings
 * pin the flag order, which values are left out, and the six marks that stand for a password.
 */
#include "fleet/dryrun/dryrun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace traskel::fleet::dryrun {
namespace {

using namespace db::dravikctl::client;

struct Case {
  const char* name;
  base::text::outline::Tree tree;
  std::string want;
};

// Every plan line is one string element; the table compares the rendered text.
void ExpectLines(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Names the row in a failure message. Together with EXPECT_EQ, which does not stop the loop,
    // one run reports every row that differs.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.tree.Render(), c.want);
  }
}

// For an aggregator the host flag is written even when the host is empty, which leaves a blank
// before the closing quote, while port, user and password vanish when not given. A password shows
// without a user too.
TEST(DryRunTest, HostFlagsOfAggregatorsAndLeaves) {
  ExpectLines({
      {"leaf with everything",
       AddLeafMessage({.Host = "leaf1", .Port = 3307, .User = "root", .Password = "s3cret",
                       .AvailabilityGroup = 2}),
       "Run 'dravikctl add-leaf --host leaf1 --port 3307 --user root --password ●●●●●● "
       "--availability-group 2'"},
      {"leaf with only a host", AddLeafMessage({.Host = "leaf1"}),
       "Run 'dravikctl add-leaf --host leaf1'"},
      {"aggregator with only a host", AddAggregatorMessage({.Host = "agg1"}),
       "Run 'dravikctl add-aggregator --host agg1'"},
      {"aggregator with an empty host", AddAggregatorMessage({}),
       "Run 'dravikctl add-aggregator --host '"},
      {"aggregator without user", AddAggregatorMessage({.Host = "a", .Port = 3306, .Password = "p"}),
       "Run 'dravikctl add-aggregator --host a --port 3306 --password ●●●●●●'"},
      {"bootstrap", BootstrapAggregatorMessage({.Host = "10.0.0.1", .DravikID = "ABC"}),
       "Run 'dravikctl bootstrap-aggregator --host 10.0.0.1 --dravik-id ABC'"},
  });
}

// Flags come in the order fixed by each subcommand, not in the order the fields are set:
// create-node writes --port first although `full` sets Port after DataDir, and update-node-basedir
// writes --target-path before --rename-to.
TEST(DryRunTest, NodeCommandsInFlagOrder) {
  // Password is given but empty, which differs from leaving it out: the row with
  // CreateNodeMessage({}) expects no --password at all.
  CreateNodeArgs full{.AuditlogsDir = "/a", .BaseInstallDir = "/b", .ConfigPath = "/c.cnf",
                      .DataDir = "/d", .NoStart = true, .DisableAutoRestart = true,
                      .Password = "", .PlancacheDir = "/p", .Port = 3306, .TracelogsDir = "/t",
                      .BindAddress = "0.0.0.0", .SslFipsMode = "ON", .Timeout = 30};
  RegisterNodeArgs reg{.ConfigPath = "/c.cnf", .AuditlogsDir = "/a", .DataDir = "/d",
                       .PlancacheDir = "/p", .TracelogsDir = "/t", .Port = 3308,
                       .PidFile = "/run/x.pid", .SslFipsMode = "OFF", .Password = "pw",
                       .Force = true, .ReadOnlyCnf = true};
  ExpectLines({
      {"create-node, nothing set", CreateNodeMessage({}), "Run 'dravikctl create-node'"},
      {"create-node, port and no-start", CreateNodeMessage({.NoStart = true, .Port = 3306}),
       "Run 'dravikctl create-node --port 3306 --no-start'"},
      {"create-node, everything (an empty password is still shown, the time-out never)",
       CreateNodeMessage(full),
       "Run 'dravikctl create-node --port 3306 --bind-address 0.0.0.0 --auditlogsdir /a "
       "--base-install-dir /b --dravik-config /c.cnf --datadir /d --plancachedir /p "
       "--tracelogsdir /t --no-start --disable-auto-restart --password ●●●●●● "
       "--ssl-fips-mode ON'"},
      {"register-node, everything but read-only-cnf", RegisterNodeMessage(reg),
       "Run 'dravikctl register-node --dravik-config /c.cnf --auditlogsdir /a --datadir /d "
       "--plancachedir /p --tracelogsdir /t --port 3308 --pid-file /run/x.pid "
       "--password ●●●●●● --ssl-fips-mode OFF --force'"},
      {"register-node, empty password not shown", RegisterNodeMessage({.ConfigPath = "/c"}),
       "Run 'dravikctl register-node --dravik-config /c'"},
      {"update-node-basedir, only the ID", UpdateNodeBasedirCommitMessage({.DravikID = "X"}),
       "Run 'dravikctl update-node-basedir --dravik-id X'"},
      {"update-node-basedir, everything",
       UpdateNodeBasedirCommitMessage({.DravikID = "X", .RenameTo = "n", .TargetPath = "/t",
                                       .DisableAutoRestart = true, .Force = true}),
       "Run 'dravikctl update-node-basedir --target-path /t --rename-to n --dravik-id X "
       "--disable-auto-restart --force'"},
      {"update-node-basedir, empty ID still written", UpdateNodeBasedirCommitMessage({}),
       "Run 'dravikctl update-node-basedir --dravik-id '"},
  });
}

// ID lists are joined with commas and no blanks, so {"A", "B", "C"} becomes A,B,C in a single
// --dravik-id.
TEST(DryRunTest, NodeSelections) {
  // For change-root-password a given empty password and no password are two cases: the first shows
  // the mask, the second drops the flag.
  ExpectLines({
      {"update-config", UpdateConfigMessage({.DravikIDs = {"A", "B"}, .Key = "K", .Value = "V"}),
       "Run 'dravikctl update-config --dravik-id A,B --key K --value V'"},
      {"update-config, all switches", UpdateConfigMessage({.All = true, .Key = "K", .Global = true, .Reset = true}),
       "Run 'dravikctl update-config --all --key K --global --reset'"},
      {"start-node, role not shown",
       StartNodeMessage({.DravikIDs = {"A"}, .Role = db::dravik::Role::Leaf, .DisableAutoRestart = true}),
       "Run 'dravikctl start-node --dravik-id A --disable-auto-restart'"},
      {"start-node, all", StartNodeMessage({.All = true}), "Run 'dravikctl start-node --all'"},
      {"change-root-password, empty password shown",
       ChangeRootPasswordMessage({.DravikIDs = {"A", "B", "C"}, .Password = ""}),
       "Run 'dravikctl change-root-password --dravik-id A,B,C --password ●●●●●●'"},
      {"change-root-password, no password", ChangeRootPasswordMessage({.All = true, .FixSecureKey = true}),
       "Run 'dravikctl change-root-password --all --fix-secure-key'"},
  });
}

// A list given but empty still names the flag, with an empty value; a list
// never given names nothing. The run never sends an empty ID list.
TEST(DryRunTest, GivenButEmptyNodeList) {
  // A named empty vector is needed: NodeIDs built from it is a list without entries, while plain
  // {} leaves the field without a list, as one of the rows below shows.
  const NodeIDs none = std::vector<std::string>{};
  // Two blanks after --dravik-id are intended: one separates the flag from its empty value, the
  // next separates that value from the following flag.
  ExpectLines({
      {"update-config, empty list", UpdateConfigMessage({.DravikIDs = none, .Key = "K", .Value = "V"}),
       "Run 'dravikctl update-config --dravik-id  --key K --value V'"},
      {"update-config, no list", UpdateConfigMessage({.Key = "K", .Value = "V"}),
       "Run 'dravikctl update-config --key K --value V'"},
      {"update-config, empty braces are no list", UpdateConfigMessage({.DravikIDs = {}, .Key = "K", .Value = "V"}),
       "Run 'dravikctl update-config --key K --value V'"},
      {"start-node, empty list", StartNodeMessage({.DravikIDs = none}), "Run 'dravikctl start-node --dravik-id '"},
      {"start-node, empty list and all", StartNodeMessage({.DravikIDs = none, .All = true}),
       "Run 'dravikctl start-node --dravik-id  --all'"},
      {"change-root-password, empty list", ChangeRootPasswordMessage({.DravikIDs = none, .Password = "x"}),
       "Run 'dravikctl change-root-password --dravik-id  --password ●●●●●●'"},
      {"change-root-password, no list", ChangeRootPasswordMessage({.Password = "x"}),
       "Run 'dravikctl change-root-password --password ●●●●●●'"},
  });
  // Argv() comes from the same kind of invocation but drops the flag together with its empty
  // value, so plan and run differ here. The other arguments keep their order.
  EXPECT_EQ(UpdateConfigLine({.DravikIDs = none, .Key = "K", .Value = "V"}).Argv(),
            (std::vector<std::string>{"update-config", "--key", "K", "--value", "V"}));
  EXPECT_EQ(StartNodeLine({.DravikIDs = none, .All = true}).Argv(), (std::vector<std::string>{"start-node", "--all"}));
}

// Ordinary values pass through with blanks and quotes untouched. The mask must not give away the
// length either: 300 characters and one character both come out as six marks.
TEST(DryRunTest, ValuesAreInsertedAsTheyAreAndPasswordsNever) {
  // Holds "pass word" with a blank, since the search below would otherwise hit the flag name
  // --password in the add-leaf line. Keep this text and the searched one in step.
  const std::string hostile = "it's \"a\" pass word with ' quotes";
  ExpectLines({
      {"value with blanks and quotes", UpdateConfigMessage({.Key = "k", .Value = "a 'b' c"}),
       "Run 'dravikctl update-config --key k --value a 'b' c'"},
      {"long password", AddAggregatorMessage({.Host = "h", .Password = std::string(300, 'x')}),
       "Run 'dravikctl add-aggregator --host h --password ●●●●●●'"},
      {"hostile password", AddLeafMessage({.Host = "h", .Password = hostile}),
       "Run 'dravikctl add-leaf --host h --password ●●●●●●'"},
      {"one-character password", CreateNodeMessage({.Password = "x"}),
       "Run 'dravikctl create-node --password ●●●●●●'"},
  });
  // The first two trees get their mask from the invocation's plan text, the third from the nested
  // line that GetEnableHighAvailabilityCommitMessage formats itself, so both places are covered.
  for (const auto& tree : {AddLeafMessage({.Host = "h", .Password = hostile}),
                           RegisterNodeMessage({.Password = hostile}),
                           GetEnableHighAvailabilityCommitMessage({.User = "u", .Password = hostile})}) {
    EXPECT_EQ(tree.Render().find("pass word"), std::string::npos) << tree.Render();
  }
}

TEST(DryRunTest, EnableHighAvailability) {
  // Both switches set here are absent from the expected command, and without a password there is
  // no nested line, so the tree counts one.
  base::text::outline::Tree bare =
      GetEnableHighAvailabilityCommitMessage({.SkipColocateCheck = true, .LoadBalancedMode = true});
  EXPECT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare.Render(), "Run 'dravikctl enable-high-availability'");

  // User and Password do not become flags; they surface in the nested line alone, while
  // SkipDiskCheck does become --skip-disk-check.
  base::text::outline::Tree with_password =
      GetEnableHighAvailabilityCommitMessage({.User = "admin", .Password = "pw", .SkipDiskCheck = true});
  // size() takes in nested lines: the Run line and the one below it make two.
  EXPECT_EQ(with_password.size(), 2u);
  EXPECT_EQ(with_password.Render(),
            "Run 'dravikctl enable-high-availability --skip-disk-check'\n"
            "  · Use \"admin\" user with password \"●●●●●●\" to re-add the leaves to the new "
            "availability group");
  // Nested under a caller's heading, the second line stays one level deeper.
  EXPECT_EQ(base::text::outline::Outline({"Plan", with_password}).Render(),
            "Plan\n"
            "  · Run 'dravikctl enable-high-availability --skip-disk-check'\n"
            "    - Use \"admin\" user with password \"●●●●●●\" to re-add the leaves to the new "
            "availability group");
}

TEST(DryRunTest, HostInfoTree) {
  auto local = system::NewLocalHost("db1", "", "", "", "");
  // The last argument, the install state, is empty, yet a Tar Install State line is expected: it
  // comes out as packages.hcl inside the install directory /opt/q.
  auto tar_local = system::NewLocalHost("db1", "/opt/q/dravikctl", "/opt/q/dravikctl.hcl",
                                        "/opt/q", "");
  // The reverse case: a state file without an install directory shows its own line and no Tar
  // Install Dir.
  auto remote = system::NewRemoteHost(
      "db2", "", "", "", "/var/q/packages.hcl",
      system::Credentials{.Port = 2222, .Username = "ops", .Host = "10.0.0.2",
                          .IdentityFile = "/home/ops/.ssh/id"});
  // Sets Host alone; the remaining fields keep their defaults, which must count as not set.
  auto remote_defaults = system::NewRemoteHost("db3", "", "", "", "",
                                               system::Credentials{.Host = "db3"});
  auto remote_bare = system::NewRemoteHost("db4", "/usr/bin/dravikctl", "", "", "", std::nullopt);
  ExpectLines({
      {"local host without settings", HostInfoTree(*local), "Localhost: true"},
      {"local tar host", HostInfoTree(*tar_local),
       "Localhost: true\n"
       "Dravikctl Path: /opt/q/dravikctl\n"
       "Dravikctl Config Path: /opt/q/dravikctl.hcl\n"
       "Tar Install Dir: /opt/q\n"
       "Tar Install State: /opt/q/packages.hcl"},
      {"remote host with full credentials", HostInfoTree(*remote),
       "Localhost: false\n"
       "Port: 2222\n"
       "Username: ops\n"
       "Identity File: /home/ops/.ssh/id\n"
       "Tar Install State: /var/q/packages.hcl"},
      {"remote host with default credentials", HostInfoTree(*remote_defaults),
       "Localhost: false"},
      {"remote host without credentials", HostInfoTree(*remote_bare),
       "Localhost: false\n"
       "Dravikctl Path: /usr/bin/dravikctl"},
  });
}

}  // namespace
}  // namespace traskel::fleet::dryrun

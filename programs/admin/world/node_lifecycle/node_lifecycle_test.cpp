// The node lifecycle commands parsed and run as plenk-admin runs them, in
// process over an environment of the test world's hosts: flags, pre-run
// checks, plans, the simulated dravikctl's calls and the printed records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/host_selection/connectors.h"
#include "programs/admin/world_testing.h"

namespace traskel::programs::admin::world::node_lifecycle {
namespace {

using namespace ops::set_role::world_testing;

// Runs node lifecycle command lines in process and checks the error text, the printed output and
// the calls that reach each host's simulated dravikctl. One test feeds in command lines that have
// to be refused. The other builds a small cluster on h1, h2 and h3 step by step, so its order
// matters: the master comes first because add-leaf runs on it, and nodes made in one step are
// moved, restarted or deleted in later ones. Call logs keep growing between commands, so a check
// on a single command takes the host's call count beforehand and reads only the calls after it.
const std::vector<std::string> kHosts = {"h1", "h2", "h3"};

// Fills in kHosts as the registered hosts. Code that needs other hosts calls the qualified
// admin::Admin, and the second test hides this function behind a lambda of the same name.
Ran Admin(const std::vector<std::string>& args) { return admin::Admin(kHosts, args); }

TEST(NodeLifecycleWorld, RefusedFlags) {
  REQUIRE_SSH_HOSTS();
  // The error is compared whole, so the command name in front counts too: some messages carry it
  // and others do not, and snapshot-database even reports as "snapshot-databases".
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Where a row breaks two rules, it also fixes which check wins: --no-start with both --password
  // and --role reports the password. The role is echoed in lower case, UNKNOWN as unknown. An
  // empty -p counts as a password given, while the row with --yes and no -p gets the missing
  // password message.
  const std::vector<Case> cases = {
      {{"create-node", "--no-start", "--password", "x", "--role", "leaf"},
       "create-node: --password and --no-start may not be used together"},
      {{"create-node", "--no-start", "--disable-auto-restart"},
       "create-node: --disable-auto-restart and --no-start may not be used together"},
      {{"create-node", "--no-start", "--role", "leaf"},
       "create-node: --role and --no-start may not be used together"},
      {{"create-node", "--role", "UNKNOWN", "-p", ""}, "--role unknown is not a valid role"},
      {{"create-node", "--role", "master", "--user", "u", "-p", ""},
       "--user can only be set with --role LEAF or --role AGGREGATOR"},
      {{"create-node", "--role", "leaf", "--user", "u", "-p", ""}, "--user-password must be set with --user"},
      {{"create-node", "--user-password", "x", "-p", ""}, "--user-password must only be set with --user"},
      {{"create-node", "--availability-group", "1", "-p", ""},
       "--availability-group can only be set with --role LEAF"},
      {{"create-node", "--force-master", "-p", ""}, "--force-master can only be used with --role MASTER"},
      {{"create-node", "--yes"},
       "--password must be set if --no-start is not set. See 'plenk-admin create-node --help' for details"},
      {{"delete-node"}, "delete-node: one of --dravik-id or --all is required"},
      {{"delete-node", "--all", "--dravik-id", "0123456789"},
       "delete-node: --dravik-id and --all may not be used together"},
      {{"delete-node", "--all", "--ctl-host", "h1"}, "delete-node: --ctl-host and --all may not be used together"},
      {{"unregister-node"}, "one of --dravik-id or --all or --all-on-host is required"},
      {{"unregister-node", "--all", "--all-on-host", "h1"},
       "unregister-node: --all and --all-on-host may not be used together"},
      {{"unregister-node", "--all-on-host", "h1", "--ctl-host", "h1"},
       "unregister-node: --ctl-host and --all-on-host may not be used together"},
      {{"update-node-basedir", "--dravik-id", "0123456789"}, "one of --rename-to or --target-path is required"},
      {{"update-node-basedir", "--target-path", "/t"}, "required flag(s) \"dravik-id\" not set"},
      {{"register-node"}, "required flag(s) \"dravik-config\", \"host\" not set"},
      {{"register-node", "--host", "h1"}, "required flag(s) \"dravik-config\" not set"},
      {{"restart-node", "--yes", "--ctl-host", "h1"}, "restart-node: one of --dravik-id or --all is required"},
      {{"restart-node", "--yes", "--ctl-host", "h1", "--all"},
       "restart-node: --ctl-host and --all may not be used together (use --dravik-id instead)"},
      {{"restart-node", "--yes", "--dravik-id", "A", "--online"},
       "restart-node: --dravik-id and --online may not be used together"},
      // Under --yes nobody picks the nodes: the flags that name them are needed.
      {{"stop-node", "--yes"}, "--dravik-id or --all is required"},
      {{"start-node", "--yes"}, "--dravik-id or --all is required"},
      {{"restart-node", "--yes"}, "--dravik-id or --all is required"},
      {{"snapshot-database", "--all", "--database-names", "db"},
       "snapshot-databases: --all and --database-names may not be used together"},
      {{"snapshot-database"}, "one of --all or --database-names must be set"},
  };
  for (const Case& c : cases) {
    // The label shows the command and its first flag. Rows such as {"delete-node"} have one
    // element only, so the size is tested before args[1] is read.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Ran ran = Admin(c.args);
    // A command that unexpectedly succeeds ends the whole test here, and the remaining rows are
    // not run; a wrong message below only marks the failure and the loop goes on.
    ASSERT_TRUE(ran.err);
    EXPECT_EQ(ran.err.Message(), c.error);
  }

  // The host of a new node: a name that is not registered, or no host at
  // all, ends the command before any plan or node.
  const std::vector<std::vector<std::string>> hosts = {kHosts, {}};
  // Two rounds: three registered hosts with the unknown name h9, then an empty list. The trace
  // shows which one failed, as 3 or 0.
  for (const auto& registered : hosts) {
    SCOPED_TRACE(registered.size());
    std::vector<std::string> args = {"create-node", "--yes", "-p", ""};
    // Without registered hosts no --host is given, so the error is about the empty list and not
    // about a name that was not found.
    if (!registered.empty()) args.insert(args.end(), {"--host", "h9"});
    size_t h1_before = ops::set_role::CallCount("h1");
    Ran ran = admin::Admin(registered, args);
    ASSERT_TRUE(ran.err);
    EXPECT_EQ(ran.err.Message(), registered.empty() ? "no hosts available" : "no host found with hostname h9");
    EXPECT_THAT(ran.out, Not(HasSubstr("Run 'dravikctl create-node")));
    // Only calls after h1_before count, so create-node calls logged earlier on h1 cannot fail this
    // check.
    EXPECT_THAT(ops::set_role::Calls("h1", h1_before), Not(Contains(StartsWith("create-node"))));
  }
}

TEST(NodeLifecycleWorld, CreateWithRolesRollBackAndDelete) {
  REQUIRE_SSH_HOSTS();
  // The first ten characters differ for each node ID in this test, because later commands name
  // nodes by such a prefix, C2LEAF0000 for example, and it has to match one node.
  const std::string master = "C1MASTER00000000000000000000000000000000";
  const std::string leaf = "C2LEAF0000000000000000000000000000000000";
  const std::string refused = "C3LEAF0000000000000000000000000000000000";
  // One command line after the other over the same SSH connections.
  admin::AdminSession session(kHosts);
  // Hides the file's Admin so that the commands below share one session. It takes no input text,
  // which is why the step that answers questions calls session.Run itself.
  auto Admin = [&session](const std::vector<std::string>& args) { return session.Run(args); };

  // The ID is set before the command runs, so that the output and the later steps can be checked
  // against a known value.
  ops::set_role::NextID("h1", master);
  Ran made = Admin({"create-node", "--yes", "--host", "h1", "-P", "3306", "--password", "",
                  "--ssl-fips-mode", "OFF", "--role", "MASTER"});
  ASSERT_FALSE(made.err) << made.err.Message() << made.out;
  // The empty password is masked like any other; the FIPS mode is passed on
  // but not shown.
  EXPECT_THAT(made.out, AllOf(HasSubstr("Traskel is about to perform the following actions on host h1:\n"
                                        "  · Run 'dravikctl create-node --port 3306 --password ●●●●●●'"),
                              HasSubstr(master), HasSubstr("Successfully ran 'dravikctl bootstrap-aggregator'")));
  EXPECT_THAT(ops::set_role::Calls("h1"),
              Contains(AllOf(StartsWith("create-node --port 3306"), HasSubstr("--ssl-fips-mode OFF"))));

  ops::set_role::NextID("h2", leaf);
  made = Admin({"create-node", "--yes", "--json", "--host", "h2", "-P", "3307", "-p", "", "--role", "leaf"});
  ASSERT_FALSE(made.err) << made.err.Message() << made.out;
  EXPECT_THAT(made.out, HasSubstr("\"dravikId\": \"" + leaf + "\",\n  \"host\": \"h2\""));
  // The call is looked for on h1 although the node is on h2, because the master is what adds a
  // leaf. With no --user on the command line, root is passed.
  EXPECT_THAT(ops::set_role::Calls("h1"), Contains(StartsWith("add-leaf --host h2 --port 3307 --user root")));

  // The master refuses an unknown SQL user: the new node is deleted again.
  ops::set_role::NextID("h3", refused);
  size_t h3_before = ops::set_role::CallCount("h3");
  Ran rolled = Admin({"create-node", "--yes", "--host", "h3", "-P", "3308", "-p", "pw", "--role", "leaf",
                    "--user", "nobody", "--user-password", "x"});
  ASSERT_TRUE(rolled.err);
  // When the rollback works, the command still fails with the reason the role could not be given,
  // not with anything about the deletion.
  EXPECT_THAT(rolled.err.Message(), HasSubstr("Failed to add the leaf node to the cluster."));
  EXPECT_THAT(rolled.out, AllOf(HasSubstr("Traskel is about to stop and then delete the following nodes:\n"
                                          "  · On host h3:\n    - " + refused),
                                HasSubstr("✓ Rollback succeeded")));
  // The rollback names the node by its full ID and passes --stop, since the new node is already
  // running by then.
  EXPECT_THAT(ops::set_role::Calls("h3", h3_before), Contains("delete-node --dravik-id " + refused + " --stop"));

  // The role's plan refused (the node's own was confirmed): the node is
  // deleted again after the deletion's own question, and the refusal is the
  // command's error.
  const std::string declined = "C3DECLINED000000000000000000000000000000";
  ops::set_role::NextID("h3", declined);
  // h1 is watched as well as h3, since add-leaf would run there if the refusal were ignored.
  size_t h1_declined = ops::set_role::CallCount("h1");
  h3_before = ops::set_role::CallCount("h3");
  // There is no --yes here, so the three lines are read as answers: y to creating the node, n to
  // the add-leaf plan, y to deleting the node again.
  Ran refusal = session.Run({"create-node", "--host", "h3", "-P", "3313", "-p", "pw", "--role", "leaf"}, "y\nn\ny\n");
  ASSERT_TRUE(refusal.err) << refusal.out;
  EXPECT_EQ(refusal.err.Message(), "Changes aborted");
  EXPECT_THAT(refusal.out, AllOf(HasSubstr("Run 'dravikctl add-leaf --host h3 --port 3313 --user root"),
                                 HasSubstr("Traskel is about to stop and then delete the following nodes:\n"
                                           "  · On host h3:\n    - " +
                                           declined),
                                 HasSubstr("✓ Rollback succeeded")));
  EXPECT_THAT(ops::set_role::Calls("h3", h3_before),
              AllOf(Contains(StartsWith("create-node --port 3313")),
                    Contains("delete-node --dravik-id " + declined + " --stop")));
  EXPECT_THAT(ops::set_role::Calls("h1", h1_declined), Not(Contains(StartsWith("add-leaf --host h3 --port 3313"))));

  // A rollback that fails too: the role's failure line, then "Rollback
  // failed", and the rollback's own error; the node stays and is deleted by
  // hand.
  const std::string stuck = "C3STUCK000000000000000000000000000000000";
  ops::set_role::NextID("h3", stuck);
  // The fault hits one delete-node call on h3, which is the rollback's. With times at 1 it is used
  // up by then, so the deletion by hand below gets through.
  ops::set_role::Sim(
      "inject", "h3",
      {R"({"match": {"subcommand": "delete-node"}, "times": 1, "exitStatus": 1, "stderr": "Error: injected\n"})"});
  Ran stuck_run = Admin({"create-node", "--yes", "--host", "h3", "-P", "3309", "-p", "pw", "--role", "leaf", "--user",
                         "nobody", "--user-password", "x"});
  ASSERT_TRUE(stuck_run.err);
  EXPECT_THAT(stuck_run.err.Message(), AllOf(HasSubstr("injected"), Not(HasSubstr("Failed to add the leaf node"))));
  EXPECT_THAT(stuck_run.out, AllOf(HasSubstr("\nFailed to add the leaf node to the cluster."),
                                   HasSubstr("✘ Rollback failed\n"), Not(HasSubstr("Rollback succeeded"))));
  // The failed rollback left the node running, hence --stop.
  Ran cleaned = Admin({"delete-node", "--yes", "--stop", "--dravik-id", stuck.substr(0, 10)});
  ASSERT_FALSE(cleaned.err) << cleaned.err.Message() << cleaned.out;

  // h3's dravikctl is too old to move a base directory.
  const std::string stopped = "C3STOPPED0000000000000000000000000000000";
  {
    // Within this block the variable admin hides the namespace of the same name; the braces end
    // that before the next command.
    World admin(tests::support::kSudoUser, kHosts);
    // The node is left stopped on purpose: the move below is tried on it, and the rolling restart
    // after that is refused because of it.
    ops::set_role::MakeNode(admin, "h3", stopped, 3311, "", /*start=*/false);
  }
  Ran moved = Admin({"update-node-basedir", "--yes", "--dravik-id", "C3STOPPED0", "--rename-to", "b"});
  ASSERT_TRUE(moved.err);
  EXPECT_EQ(moved.err.Message(),
            "current version of dravikctl on host h3 does not support update-node-basedir: target "
            "version of dravikctl does not support this feature. Please upgrade to a newer version "
            "of quarneldb-server.");
  // The plan is printed even though the command then fails, and it shows the ID prefix as typed.
  EXPECT_THAT(moved.out, HasSubstr("Run 'dravikctl update-node-basedir --rename-to b --dravik-id C3STOPPED0'"));

  // A rolling restart needs every node running.
  Ran online = Admin({"restart-node", "--yes", "--online"});
  ASSERT_TRUE(online.err);
  // Only the stopped node is listed, by its full ID; the master on h1 and the leaf on h2 are
  // running. Deleting or starting that node earlier would change this result.
  EXPECT_EQ(online.err.Message(),
            "all nodes must be running to perform an online restart. Please check the following "
            "nodes:\n  · " + stopped);

  // A single leaf leaves the cluster on the master before it is deleted.
  size_t h1_before = ops::set_role::CallCount("h1");
  Ran deleted = Admin({"delete-node", "--yes", "--stop", "--dravik-id", "C2LEAF0000"});
  ASSERT_FALSE(deleted.err) << deleted.err.Message() << deleted.out;
  EXPECT_THAT(deleted.out, AllOf(HasSubstr("Traskel is about to remove the following nodes:\n"
                                           "  · Run dravikctl remove-leaf --host h2 --port 3307\n"),
                                 HasSubstr("✓ Successfully deleted the nodes\nOperation completed successfully\n")));
  // The master is told the leaf's host and port, not its ID, and the call is made on h1.
  EXPECT_THAT(ops::set_role::Calls("h1", h1_before), Contains("remove-leaf --host h2 --port 3307"));

  // A node that dravikctl forgot is registered again from its config file;
  // --read-only-cnf goes to dravikctl but not into the plan, and no password
  // is asked for or shown.
  std::string cnf;
  {
    World admin(tests::support::kSudoUser, kHosts);
    ops::set_role::MakeNode(admin, "h2", "C2REG00000000000000000000000000000000000", 3312, "",
                            /*start=*/false);
    auto ctl = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), admin.env, admin.Host("h2"),
                                                             host::privilege::UserDravik);
    ASSERT_TRUE(ctl.ok());
    // The path of the config file is read while dravikctl still lists the node, because the next
    // step makes it forget the node and register-node needs that path.
    auto described = (*ctl)->DescribeNode(ops::set_role::Long(), {"C2REG00000", {}});
    ASSERT_TRUE(described.ok()) << described.error().Message();
    cnf = described->DravikConfig;
    ASSERT_FALSE((*ctl)->UnregisterNode(ops::set_role::Long(), {{"C2REG00000"}, false}));
  }
  size_t h2_before = ops::set_role::CallCount("h2");
  Ran registered = Admin({"register-node", "--yes", "--host", "h2", "--dravik-config", cnf, "--force",
                          "--read-only-cnf"});
  ASSERT_FALSE(registered.err) << registered.err.Message() << registered.out;
  EXPECT_THAT(registered.out, AllOf(HasSubstr("  · Run 'dravikctl register-node --dravik-config " + cnf +
                                              " --force'\n"),
                                    HasSubstr("Dravik ID"), HasSubstr("h2")));
  EXPECT_THAT(ops::set_role::Calls("h2", h2_before),
              Contains(AllOf(StartsWith("register-node --dravik-config " + cnf), HasSubstr("--read-only-cnf"),
                             Not(HasSubstr("password")))));

  // Left by now are the master on h1, the node registered again on h2 and the stopped one on h3.
  // None of them was added as a leaf, and no remove-leaf plan is shown.
  Ran all = Admin({"delete-node", "--yes", "--all", "--stop"});
  ASSERT_FALSE(all.err) << all.err.Message() << all.out;
  EXPECT_THAT(all.out, Not(HasSubstr("remove the following nodes")));
  Ran none = Admin({"delete-node", "--yes", "--all"});
  ASSERT_FALSE(none.err);
  // Having nothing to delete is a success, and the whole output is this one line: no plan and no
  // question.
  EXPECT_EQ(none.out, "There are no nodes to delete\n");
  Ran none_registered = Admin({"unregister-node", "--yes", "--all"});
  ASSERT_FALSE(none_registered.err) << none_registered.err.Message();
  EXPECT_EQ(none_registered.out, "There are no nodes to unregister\n");

  // A rolling restart of a cluster without a master aggregator stops in its
  // pre-checks, with nothing done.
  online = Admin({"restart-node", "--yes", "--online"});
  // With no nodes left, none can be found stopped, so the command gets past the refusal seen
  // earlier and reaches the checks that need a master.
  ASSERT_TRUE(online.err);
  // The three checks each report the missing master, so one failing does not keep the others from
  // running.
  EXPECT_EQ(
      online.err.Message(),
      "the restart cannot be started. No operations performed.\n"
      "  · Cluster health checks\n    - failed to find host with master: no master aggregator found in this cluster\n"
      "  · Check that there are no pending rebalance operations\n"
      "    - failed to find host with master: no master aggregator found in this cluster\n"
      "  · Take snapshots of all databases\n"
      "    - failed to find host with master: no master aggregator found in this cluster");
  EXPECT_THAT(online.out, HasSubstr("✘ Some of the checks failed"));
}

}  // namespace
}  // namespace traskel::programs::admin::world::node_lifecycle

int main(int argc, char** argv) {
  // The names have to cover kHosts. The api=14 setting gives h3 the older dravikctl that the
  // refused update-node-basedir step relies on.
  return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2", "h3:api=14"});
}

// start-node and stop-node: one node (by ID prefix, optionally on a named
// host), the nodes of one role, or every node of the cluster.
#include <CLI/CLI.hpp>

#include "base/concurrency/warning_tracker.h"
#include "base/core/errors.h"
#include "base/flags/value.h"
#include "base/io/action_with_plan.h"
#include "db/dravik/enum_names.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/dryrun/dryrun.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/common.h"
#include "ops/cluster_checks/cluster_checks.h"
#include "ops/snapshot/snapshot.h"
#include "ops/start_stop/start_stop.h"
#include "programs/admin/nodes.h"
#include "programs/admin/selection.h"

namespace traskel::programs::admin::nodes {

using model::cluster::RoleMap;
using model::env::Env;
namespace cm = fleet::connection_manager;

namespace {

// Heading for plans that span the cluster or a role. Plans for a single node name their host
// through HostHeading instead.
constexpr const char* kStartStopPlanHeading = "Traskel is about to perform the following actions:";
constexpr const char* kSnapshotWarningsTitle =
    "snapshot succeeded, but some operations did not complete successfully";

// The target flags that start-node and stop-node share.
struct StartStopTargets {
  const std::string& name;
  const std::string& ctl_host;
  const base::flags::PflagDravikID& dravik_id;
  bool all;
  // Tells whether --role was given, not which role; the rules need no more than that.
  bool role;
};

// Checks the pairs one by one and reports the first conflict. No target at all is accepted, since
// the run functions then ask for one interactively.
base::core::Error CheckStartStopTargets(const StartStopTargets& t) {
  auto incompatible = [&](const char* a, const char* b, const char* hint = "") {
    return base::core::Make<base::core::IncompatibleFlagsError>(t.name, a, b, hint);
  };
  const bool id = t.dravik_id.IsSet();
  const bool ctl_host = !t.ctl_host.empty();
  if (id && t.all) return incompatible("--dravik-id", "--all");
  if (id && t.role) return incompatible("--dravik-id", "--role");
  if (t.all && t.role) return incompatible("--all", "--role");
  // These two come before the general --ctl-host rule so that the user gets the more precise
  // message with its hint.
  if (ctl_host && t.all) return incompatible("--ctl-host", "--all", "use --dravik-id instead");
  if (ctl_host && t.role) return incompatible("--ctl-host", "--role", "use --dravik-id instead");
  // By now --all and --role are ruled out next to --ctl-host, so this catches a host named on its
  // own: "--ctl-host h1" fails, "--ctl-host h1 --dravik-id A" passes.
  if (ctl_host && !id) {
    return base::core::Errorf("{}: argument --ctl-host must be used with argument --dravik-id", t.name);
  }
  return base::core::Error();
}

// Shows the plan and asks for agreement. Callers must return the error when there is one, because
// that is the only thing that keeps the action from going ahead.
base::core::Error CommitStartStopPlan(Env& env, const std::string& heading, base::text::outline::Tree actions) {
  return env.Io->CommitChanges(base::io::DryRunMessage(heading, actions));
}

std::string HostHeading(const HostPtr& host) {
  return "Traskel is about to perform the following actions on host " + host->Hostname() + ":";
}

// The host of the one-node scope: the named host, else the node's.
base::core::Result<HostPtr> OneNodeHost(Env& env, const std::string& ctl_host, const std::string& id) {
  if (!ctl_host.empty()) return env.Snapshot->LookupHost(ctl_host);
  return env.Snapshot->LookupHostByNode(env.BackgroundCtx, id);
}

// Connects every registered host and raises it to its node-state-control
// privilege, in the host state's order; the first failure ends it.
base::core::Error ConnectAndEscalateAll(Env& env) {
  return cm::EachHostAtPrivilege(
      env.BackgroundCtx, *env.ConnectionManager, *env.Io, env.State->Read(),
      [&env](const HostPtr& host) { return model::host_selection::GetNodeStateControlPrivilege(env, host); },
      {.LoginsFirst = true});
}

RoleMap EmptyRoleMap() {
  RoleMap roles;
  for (auto role :
       {db::dravik::Role::Master, db::dravik::Role::Aggregator, db::dravik::Role::Leaf, db::dravik::Role::Unknown}) {
    // Indexing is what creates the entry, with no hosts in it. Without this statement the map
    // would come back without its role keys.
    roles[role];
  }
  return roles;
}

// Copies one group and leaves the rest empty. The source map is const, so it is searched with
// find; a role that is missing there gives a map with four empty groups, not an error.
RoleMap OnlyRole(const RoleMap& roles, db::dravik::Role role) {
  RoleMap only = EmptyRoleMap();
  if (auto it = roles.find(role); it != roles.end()) only[role] = it->second;
  return only;
}

// The node's role is not looked up for this scope, so it is filed under Unknown. With a single
// node there is no order between groups to keep.
RoleMap OneNode(const HostPtr& host, const std::string& id) {
  RoleMap roles = EmptyRoleMap();
  roles[db::dravik::Role::Unknown][host] = {id};
  return roles;
}

// The full ID of the node that `typed` names, so that the wait for
// connections after the start knows which listed node to wait for. With a
// named host: its one node whose ID begins with `typed`, byte-wise; none or
// several keep `typed` (dravikctl then reports it).
std::string FullID(Env& env, const std::string& ctl_host, const HostPtr& host,
                   const std::string& typed) {
  if (ctl_host.empty()) {
    base::core::Result<model::cluster::Node> node = env.Snapshot->LookupNodeByDravikID(env.BackgroundCtx, typed);
    // Without a named host the lookup does the matching, and a failed lookup falls back to the
    // typed text.
    return node.ok() ? node->DravikID : typed;
  }
  base::core::Result<std::vector<model::cluster::Node>> nodes = env.Snapshot->ListNodesOnHost(env.BackgroundCtx, host);
  if (!nodes.ok()) return typed;
  std::string found;
  int matches = 0;
  for (const model::cluster::Node& node : *nodes) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test and an ID that holds the text further in does not count.
    if (node.DravikID.rfind(typed, 0) == 0) {
      found = node.DravikID;
      ++matches;
    }
  }
  // found holds the last match, so it may be used only when the count is exactly one.
  return matches == 1 ? found : typed;
}

// Prints nothing if no warning was collected, and never affects the result of the stop.
void WarnSnapshot(Env& env, const base::concurrency::WarningTracker& warnings) {
  if (warnings.HasWarnings()) env.Io->Warn(warnings.Render(kSnapshotWarningsTitle)).Ignore();
}

base::core::Error Succeeded(Env& env) { return env.Io->Output(model::outputv1::Success()); }

// The leading space lets callers append the result straight to the plan sentence; without the
// option it adds nothing.
std::string AutoRestartSuffix(bool disable) {
  return disable ? " (with --disable-auto-restart)" : "";
}

// Handles the three scopes in the order all, role, one node. In each of them the plan is agreed to
// before rights are raised and before any node is started, and a success is printed once at the
// end for whichever branch ran.
base::core::Error RunStartNode(Env& env, StartNodeOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  if (!o.DravikID.IsSet() && !o.All && !o.Role.IsSet()) {
    // The answer goes into the options themselves, so the branches below treat it just like a
    // flag.
    if (base::core::Error err = FillMultinodeInteractively(ctx, env, o.DravikID, o.All)) return err;
  }

  if (o.All) {
    if (base::core::Error err =
            CommitStartStopPlan(env, kStartStopPlanHeading,
                                base::text::outline::Tree().Add("Start all nodes in the cluster" +
                                                                AutoRestartSuffix(o.DisableAutoRestart)))) {
      return err;
    }
    HostSplit split = model::host_selection::ConnectAllHostsNodeStateControl(ctx, env);
    // With --force the unavailable hosts are passed over: the role map below covers only
    // split.Available, so their nodes are not started.
    if (!split.Unavailable.empty() && !o.Force) {
      return base::core::Errorf(
          "Failed to start all nodes because the following hosts are unavailable:\n{}\nIf you "
          "would like to ignore unavailable hosts, re-run this command with the --force flag",
          model::host_selection::HostListString(split.Unavailable));
    }
    base::core::Result<RoleMap> roles = env.Snapshot->GetRoleMapOnHosts(ctx, split.Available);
    if (!roles.ok()) return roles.error();
    if (base::core::Error err = ops::start_stop::StartCluster(ctx, env.Io.get(), env.ConnectionManager.get(), *roles,
                                                              env.Parallelism, o.DisableAutoRestart)) {
      return err;
    }
  } else if (o.Role.IsSet()) {
    if (base::core::Error err = CommitStartStopPlan(
            env, kStartStopPlanHeading,
            base::text::outline::Tree().Add("Start all " + db::dravik::String(o.Role.Role) + " nodes in the cluster" +
                                            AutoRestartSuffix(o.DisableAutoRestart)))) {
      return err;
    }
    // The role scope needs every registered host, because the full role map is read next; the
    // first host that fails ends the command.
    if (base::core::Error err = ConnectAndEscalateAll(env)) return err;
    base::core::Result<RoleMap> roles = env.Snapshot->GetRoleMap(ctx);
    if (!roles.ok()) return roles.error();
    // The map of the whole cluster is cut down to the chosen role, so nodes of other roles are
    // left as they are.
    if (base::core::Error err =
            ops::start_stop::StartCluster(ctx, env.Io.get(), env.ConnectionManager.get(), OnlyRole(*roles, o.Role.Role),
                                          env.Parallelism, o.DisableAutoRestart)) {
      return err;
    }
  } else {
    const std::string& typed = o.DravikID.ID();
    base::core::Result<HostPtr> host = OneNodeHost(env, o.CtlHost, typed);
    if (!host.ok()) return host.error();
    // Before the escalation: a listing raises the host only to the group.
    std::string id = FullID(env, o.CtlHost, *host, typed);
    db::dravikctl::client::StartNodeArgs args;
    // The plan shows the ID as typed, while the start further down gets the full ID. When no
    // single node was found the two are the same text.
    args.DravikIDs = {typed};
    args.DisableAutoRestart = o.DisableAutoRestart;
    if (base::core::Error err = CommitStartStopPlan(env, HostHeading(*host), fleet::dryrun::StartNodeMessage(args))) {
      return err;
    }
    // Rights are raised only now, after the agreement, and only on this one host.
    if (base::core::Error err =
            model::host_selection::ConnectAtNodeStateControlPrivilege(env.BackgroundCtx, env, *host)) {
      return err;
    }
    if (base::core::Error err =
            ops::start_stop::StartCluster(ctx, env.Io.get(), env.ConnectionManager.get(), OneNode(*host, id),
                                          env.Parallelism, o.DisableAutoRestart)) {
      return err;
    }
  }
  return Succeeded(env);
}

// Order matters here: the snapshot is taken before anything is stopped, then hosts and cluster
// view are checked, then the node states decide whether there is anything to do. The user is asked
// to agree only if some node is not stopped yet.
base::core::Error StopAll(Env& env, StopNodeOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  // The true with an empty list asks for all databases. Trouble is collected in the tracker and
  // shown as a warning, after which the stop goes on.
  if (o.Snapshot) {
    base::concurrency::WarningTracker warnings;
    ops::snapshot::TakeSnapshots(ctx, *env.Io, model::host_selection::ClusterAccessOf(env), warnings, "before stop",
                                 true, {});
    WarnSnapshot(env, warnings);
  }
  HostSplit split = model::host_selection::ConnectAllHostsNodeStateControl(ctx, env);
  // --force skips both the host check and the cluster view check, and the stop then covers the
  // available hosts only.
  if (!o.Force) {
    if (!split.Unavailable.empty()) {
      return base::core::Errorf(
          "Operation failed because some hosts are not available:\n{}\nTo ignore these hosts and "
          "continue the operation, re-run this command with the '--force' flag",
          model::host_selection::HostListString(split.Unavailable));
    }
    base::core::Error view = ops::cluster_checks::CheckMAClusterView(ctx, ops::cluster_checks::ClusterEnvOf(env));
    // This test must stand before the general one: the unsupported-version case is an error too,
    // and would otherwise end the command instead of leaving a log line.
    if (view.Is(db::dravikctl::client::ErrDravikctlAPIVersionNotSupported)) {
      env.Io->Logf(
          "Failed to check that all nodes in the cluster are visible because the target version "
          "of dravikctl does not support this feature\n");
    } else if (view) {
      return base::core::Errorf("{}\nTo ignore the error and continue, re-run this command with the --force flag",
                                view.Message());
    }
  }
  // Built from the reachable hosts, and this map, not the node list below, decides what is
  // stopped. The list only serves the "already stopped" test.
  base::core::Result<RoleMap> roles = env.Snapshot->GetRoleMapOnHosts(ctx, split.Available);
  if (!roles.ok()) return roles.error();
  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes); err && !o.Force) {
    env.Io->Fail("Failed to list nodes on all hosts").Ignore();
    return base::core::Errorf("{}\nIf you would like to ignore the error, re-run this command with the --force flag",
                              err.Message());
  }
  bool all_stopped = true;
  for (const model::cluster::Node& node : nodes) {
    // One node in any state other than Stopped is enough to clear the flag; Running is not the
    // only state that counts as work to do.
    all_stopped = all_stopped && node.ProcessState == db::dravik::ProcessState::Stopped;
  }
  // Nothing left to do is a success, reported without asking for agreement.
  if (all_stopped) {
    env.Io->Succeed("All nodes are already stopped").Ignore();
    return Succeeded(env);
  }
  if (base::core::Error err = CommitStartStopPlan(env, kStartStopPlanHeading,
                                                  base::text::outline::Tree().Add("Stop all nodes in the cluster"))) {
    return err;
  }
  if (base::core::Error err =
          ops::start_stop::StopCluster(ctx, env.Io.get(), env.ConnectionManager.get(), *roles, env.Parallelism)) {
    return err;
  }
  return Succeeded(env);
}

// Connects all hosts, finds out whether the role still has nodes to stop, and only then asks. Both
// listings must succeed, since this scope has no way to go on with part of the cluster.
base::core::Error StopRole(Env& env, StopNodeOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  if (base::core::Error err = ConnectAndEscalateAll(env)) return err;
  base::core::Result<RoleMap> roles = env.Snapshot->GetRoleMap(ctx);
  if (!roles.ok()) return roles.error();
  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) {
    env.Io->Fail("Failed to list nodes on all hosts").Ignore();
    return err;
  }
  const std::string role = db::dravik::String(o.Role.Role);
  bool all_stopped = true;
  for (const model::cluster::Node& node : nodes) {
    // Nodes of other roles are ignored. If the cluster has no node of this role the flag stays
    // true and the command ends as already stopped.
    if (node.Role == o.Role.Role && node.ProcessState != db::dravik::ProcessState::Stopped) all_stopped = false;
  }
  if (all_stopped) {
    env.Io->Succeed("All " + role + " nodes are already stopped").Ignore();
    return Succeeded(env);
  }
  if (base::core::Error err = CommitStartStopPlan(
          env, kStartStopPlanHeading, base::text::outline::Tree().Add("Stop all " + role + " nodes in the cluster"))) {
    return err;
  }
  // The map is reduced to the chosen role at the last moment, so nothing of another role can reach
  // StopCluster.
  if (base::core::Error err = ops::start_stop::StopCluster(ctx, env.Io.get(), env.ConnectionManager.get(),
                                                           OnlyRole(*roles, o.Role.Role), env.Parallelism)) {
    return err;
  }
  return Succeeded(env);
}

// Lists the host's nodes to see whether the stop is needed, asks for agreement, connects with the
// rights for stopping, takes the optional snapshot and stops the node. A failure at any of these
// steps returns before the stop.
base::core::Error StopOne(Env& env, StopNodeOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  const std::string& id = o.DravikID.ID();
  base::core::Result<HostPtr> host = OneNodeHost(env, o.CtlHost, id);
  if (!host.ok()) return host.error();
  base::core::Result<std::vector<model::cluster::Node>> nodes = env.Snapshot->ListNodesOnHost(ctx, *host);
  if (!nodes.ok()) {
    env.Io->Fail("Failed to list nodes on " + (*host)->Hostname()).Ignore();
    return nodes.error();
  }
  for (const model::cluster::Node& node : *nodes) {
    // Compares the whole ID, so this shortcut is taken only when the full ID was given. A shorter
    // ID goes on to the plan.
    if (node.DravikID == id && node.ProcessState == db::dravik::ProcessState::Stopped) {
      env.Io->Succeed("Node " + id + " is already stopped").Ignore();
      return Succeeded(env);
    }
  }
  db::dravikctl::client::StopNodeArgs args;
  args.DravikIDs = {id};
  if (base::core::Error err = CommitStartStopPlan(env, HostHeading(*host), fleet::dryrun::StopNodeMessage(args))) {
    return err;
  }
  // The level needed is worked out for this host and then used to open the client, which also
  // serves to read the database names below.
  PrivilegeWithReason level = model::host_selection::GetNodeStateControlPrivilege(env, *host);
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, level.Level);
  if (!client.ok()) return client.error();
  if (o.Snapshot) {
    base::core::Result<std::vector<std::string>> databases = GetDatabaseNames(ctx, **client, id);
    // Stricter than the restart of one node, which warns and goes on: if the names cannot be read
    // here, the node is not stopped.
    if (!databases.ok()) return databases.error();
    base::concurrency::WarningTracker warnings;
    // The false with the names just read limits the snapshot to this node's databases.
    ops::snapshot::TakeSnapshots(ctx, *env.Io, model::host_selection::ClusterAccessOf(env), warnings,
                                 "before nodes are stopped", false, *databases);
    WarnSnapshot(env, warnings);
  }
  env.Io->Spin("Stopping node on " + (*host)->Hostname()).Ignore();
  // The ID goes in as given on the command line, filed under Unknown by OneNode.
  if (base::core::Error err = ops::start_stop::StopCluster(ctx, env.Io.get(), env.ConnectionManager.get(),
                                                           OneNode(*host, id), env.Parallelism)) {
    return err;
  }
  env.Io->Succeed("Stopped node on " + (*host)->Hostname()).Ignore();
  return Succeeded(env);
}

// Sends the command to one of the three scopes. The flag check has ruled out giving two of them,
// so the order of the tests does not decide between flags.
base::core::Error RunStopNode(Env& env, StopNodeOptions& o) {
  if (!o.DravikID.IsSet() && !o.All && !o.Role.IsSet()) {
    // Asked only when no scope was given; the choice lands in the options that the tests below
    // read.
    if (base::core::Error err = FillMultinodeInteractively(env.BackgroundCtx, env, o.DravikID, o.All)) return err;
  }
  if (o.All) return StopAll(env, o);
  if (o.Role.IsSet()) return StopRole(env, o);
  return StopOne(env, o);
}

}  // namespace

// Builds the command from three callbacks for flags, check and run. The last one keeps a reference
// to env, so env must outlive the command; the check needs no env because start-node asks no
// question there.
Command StartNode(Env& env) {
  return cli::MakeCommand<StartNodeOptions>(
      "start-node", "Start one or all Quarnel DB nodes on a host", "",
      [](CLI::App& cmd, StartNodeOptions& o) {
        // Set before the flag is registered below. It sets a minimum length of one character,
        // which suits the prefix matching in FullID.
        o.DravikID.MinLength = 1;
        AddCtlHostFlag(cmd, o.CtlHost);
        AddDravikIDFlag(cmd, o.DravikID, "start");
        AddAllFlag(cmd, o.All, "Start all nodes in the cluster");
        AddRoleFlag(cmd, o.Role);
        cmd.add_flag("--disable-auto-restart", o.DisableAutoRestart,
                     "Disable automatic restart of dravikd on error");
        cmd.add_flag("--force", o.Force, "Skip restarting nodes on unavailable hosts");
      },
      [](StartNodeOptions& o) {
        // A named string rather than a literal in the braces, because the struct keeps only a
        // reference to it.
        static const std::string name = "start-node";
        return CheckStartStopTargets({name, o.CtlHost, o.DravikID, o.All, o.Role.IsSet()});
      },
      [&env](StartNodeOptions& o) { return RunStartNode(env, o); });
}

// Same shape as StartNode, except that the check also takes env, since it may have to ask about
// the snapshot.
Command StopNode(Env& env) {
  return cli::MakeCommand<StopNodeOptions>(
      "stop-node", "Stop one or all Quarnel DB nodes on a host", "",
      [](CLI::App& cmd, StopNodeOptions& o) {
        o.DravikID.MinLength = 1;
        AddCtlHostFlag(cmd, o.CtlHost);
        AddDravikIDFlag(cmd, o.DravikID, "stop");
        AddRoleFlag(cmd, o.Role);
        AddAllFlag(cmd, o.All, "Stop all nodes in the cluster");
        cmd.add_flag("--force", o.Force,
                     "Skip stopping nodes on unavailable hosts and ignore those nodes that do not "
                     "appear in `plenk-admin list-nodes`");
        cmd.add_flag("--snapshot", o.Snapshot, "Take a snapshot");
      },
      [&env](StopNodeOptions& o) -> base::core::Error {
        // Asked only when --snapshot was not given, and before the target rules run. The answer is
        // stored in the options, so StopAll and StopOne cannot tell it from the flag.
        if (!o.Snapshot) {
          base::core::Result<bool> answer = env.Io->Confirm(
              "Before stopping the nodes, do you want to take a snapshot of all databases?\nA "
              "database snapshot is beneficial in reducing the time the nodes take to recover "
              "after being restarted, but it may delay the node stopping process.",
              false);
          // A failed prompt ends the command; it is not taken as a no.
          if (!answer.ok()) return answer.error();
          o.Snapshot = *answer;
        }
        static const std::string name = "stop-node";
        return CheckStartStopTargets({name, o.CtlHost, o.DravikID, o.All, o.Role.IsSet()});
      },
      [&env](StopNodeOptions& o) { return RunStopNode(env, o); });
}

}  // namespace traskel::programs::admin::nodes

// restart-node: one node, every node offline (stop all, then start all), or
// a rolling restart through the upgrade step engine (--online); and
// snapshot-database.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <vector>

#include "base/concurrency/warning_tracker.h"
#include "base/core/errors.h"
#include "base/core/interrupt.h"
#include "base/flags/value.h"
#include "base/io/action_with_plan.h"
#include "base/io/exit.h"
#include "base/proc/signals.h"
#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/client/invocation.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/common.h"
#include "ops/cluster_checks/cluster_checks.h"
#include "ops/snapshot/snapshot.h"
#include "ops/start_stop/start_stop.h"
#include "ops/upgrade/package_adapter.h"
#include "ops/upgrade/step_lists.h"
#include "ops/upgrade/undo_journal.h"
#include "programs/admin/nodes/node_lifecycle.h"
#include "programs/admin/selection.h"

namespace traskel::programs::admin::nodes {
namespace {

using model::env::Env;
namespace journal = model::journal;
namespace privilege = host::privilege;

// Title over the collected snapshot warnings. It says the snapshot succeeded because a warning
// never turns into a command error here.
constexpr const char* kSnapshotWarnings =
    "snapshot succeeded, but some operations did not complete successfully";

// Prints the tracker's content as one warning, and nothing at all when it is empty. The result of
// printing is dropped, so snapshot trouble cannot stop the restart that follows.
void WarnIfAny(Env& env, const base::concurrency::WarningTracker& warnings) {
  if (warnings.HasWarnings()) env.Io->Warn(warnings.Render(kSnapshotWarnings)).Ignore();
}

// Takes the options by non-const reference because the snapshot answer is written back into them,
// where the restart code later reads it. The flag rules then run from pair conflicts to the
// missing-target case, and the first broken rule is the one reported. Giving no target flag at all
// passes: RunRestartNode then asks for one.
base::core::Error CheckRestartNodeFlags(Env& env, RestartNodeOptions& o) {
  auto incompatible = [](const char* a, const char* b, const char* hint = "") {
    return base::core::Make<base::core::IncompatibleFlagsError>("restart-node", a, b, hint);
  };
  // Asked first, as stop-node asks it, whatever the flags.
  if (!o.Snapshot) {
    auto answer = env.Io->Confirm(
        "Before restarting the nodes, do you want to take a snapshot of all databases?\nA database "
        "snapshot is beneficial in reducing the time the nodes take to recover after being "
        "restarted, but it may delay the node stopping process.",
        false);
    // A prompt that fails ends the command here, before any flag rule is looked at.
    if (!answer.ok()) return answer.error();
    o.Snapshot = *answer;
  }
  if (o.DravikID.IsSet() && o.All) return incompatible("--dravik-id", "--all");
  if (o.DravikID.IsSet() && o.Online) return incompatible("--dravik-id", "--online");
  if (!o.CtlHost.empty() && o.All) return incompatible("--ctl-host", "--all", "use --dravik-id instead");
  // --all with --ctl-host has already returned above, so what reaches this test is a named host
  // with neither a node nor --online. For example, "--ctl-host h1" alone fails here, while
  // "--ctl-host h1 --dravik-id A" passes.
  if (!o.CtlHost.empty() && !o.DravikID.IsSet() && !o.Online) {
    return base::core::MakeError("restart-node: one of --dravik-id or --all is required");
  }
  return {};
}

using ops::upgrade::kStoppedNodeEntry;
using ops::upgrade::StoppedNodeEntry;

// The undo of every entry a restart (or an upgrade) writes down.
std::map<std::string, journal::Restorer> RestartRestorers(Env& env) { return ops::upgrade::Restorers(env); }

// The rolling restart: the upgrade engine's online plan without a version
// change, once every node runs.
base::core::Error RestartOnline(Env& env, const RestartNodeOptions& o) {
  // Must come before the listing below. Nodes that a killed run left stopped get their chance to
  // start here; otherwise they would be counted as not running and block the online restart.
  if (base::core::Error err = ops::upgrade::FinishUnfinishedRuns(env.BackgroundCtx, env, RestartRestorers(env))) {
    return err;
  }
  std::vector<model::cluster::Node> listed;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(env.BackgroundCtx, &listed)) return err;
  std::vector<std::string> not_running;
  for (const auto& node : listed) {
    // Any state other than Running counts, not just Stopped. The loop gathers all such nodes
    // before failing, so the user sees the full list in one go.
    if (node.ProcessState != db::dravik::ProcessState::Running) not_running.push_back(node.DravikID);
  }
  if (!not_running.empty()) {
    base::text::outline::Tree tree;
    tree.Add(
        "all nodes must be running to perform an online restart. Please check the following nodes:");
    tree.Add(base::text::outline::OutlineStrings(not_running));
    return base::core::MakeError(tree.Render());
  }
  // Only these two options are set; the rest keep their defaults, so nothing here asks the engine
  // for a target version.
  ops::upgrade::UpgradeOptions options;
  options.Online = true;
  options.DisableAutoRestart = o.DisableAutoRestart;
  auto plan =
      ops::upgrade::GetSteps(env.BackgroundCtx, env, options, ops::upgrade::NewDeployPackageCommands(), false, {}, {});
  // The plan is a result holding a pointer, hence the (*plan)-> below. It is checked before its
  // dry-run text is shown, and the journal and restorers are attached only once the user has
  // agreed.
  if (!plan.ok()) return plan.error();
  if (base::core::Error err = env.Io->CommitChanges((*plan)->DryRunMessage())) return err;
  (*plan)->undo_journal = ops::upgrade::OpenJournal(env, "restart-node");
  (*plan)->restorers = RestartRestorers(env);
  // The journal and restorers have to be attached before this call, since Run is what carries out
  // the steps they belong to.
  return (*plan)->Run(env.BackgroundCtx, env);
}

// The nodes of one role group as "<ID> on <host>", in host order.
void AppendNodes(const model::cluster::HostNodeIDs& hosts, std::vector<std::string>* out) {
  for (const auto& [host, ids] : hosts) {
    for (const std::string& id : ids) out->push_back(id + " on " + host->Hostname());
  }
}

// What an interrupted restart of every node left: the nodes it stopped for
// sure, those whose stop or start was under way, and how to bring them back.
std::string InterruptedRestartNote(const std::vector<std::string>& stopped,
                                   const std::vector<std::string>& under_way) {
  std::string note;
  if (!stopped.empty()) note += "Interrupted: these nodes are stopped: " + fmt::format("{}", fmt::join(stopped, ", "));
  if (!under_way.empty()) {
    // The wording depends on whether the first sentence was written. With no surely stopped nodes
    // this one has to carry the "Interrupted:" opening itself.
    note += note.empty() ? "Interrupted: these nodes may be stopped" : "\nThese nodes may be stopped too";
    note += " (their stop or start was under way): " + fmt::format("{}", fmt::join(under_way, ", "));
  }
  return note + "\nRun 'plenk-admin start-node --all' to start them.";
}

// Stops the whole cluster group by group, then starts it group by group. Two records are kept in
// step on the way: the in-memory list of stopped groups, which serves the messages and the undo of
// this run, and the journal, which outlives the process. Everything that can refuse the restart
// (agreement, host and view checks, role map) comes before the first stop.
base::core::Error RestartAll(Env& env, const RestartNodeOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  // Heard from the start: an interrupt while stopped nodes are started
  // again abandons that.
  base::proc::UndoContext undo;
  // Settles what an earlier run left before this run opens its own journal, so that old entries
  // are dealt with before new ones are added.
  if (base::core::Error err = ops::upgrade::FinishUnfinishedRuns(ctx, env, RestartRestorers(env))) return err;
  journal::JournalPtr journal = ops::upgrade::OpenJournal(env, "restart-node");
  base::text::outline::Tree plan;
  plan.Add(o.DisableAutoRestart ? "Restart all nodes in the cluster (with --disable-auto-restart)"
                                : "Restart all nodes in the cluster");
  // An error from here ends the command before a snapshot is taken or a node is touched.
  if (base::core::Error err =
          env.Io->CommitChanges(base::io::DryRunMessage("Traskel is about to perform the following actions:", plan))) {
    return err;
  }
  // Taken while the nodes have not yet been stopped by this run. The true with an empty name list
  // asks for every database, and problems end up in the tracker as warnings.
  if (o.Snapshot) {
    base::concurrency::WarningTracker warnings;
    ops::snapshot::TakeSnapshots(ctx, *env.Io, model::host_selection::ClusterAccessOf(env), warnings, "before restart",
                                 true, {});
    WarnIfAny(env, warnings);
  }
  HostSplit hosts = model::host_selection::ConnectAllHostsNodeStateControl(ctx, env);
  // With --force both checks below are skipped. Unavailable hosts are then simply left out,
  // because the role map further down is built from hosts.Available alone.
  if (!o.Force) {
    if (!hosts.Unavailable.empty()) {
      return base::core::Errorf(
          "Failed to restart all nodes because the following hosts are unavailable:\n{}\nTo ignore "
          "unavailable hosts and continue, re-run this command with the --force flag",
          model::host_selection::HostListString(hosts.Unavailable));
    }
    if (base::core::Error err = ops::cluster_checks::CheckMAClusterView(ctx, ops::cluster_checks::ClusterEnvOf(env))) {
      // A dravikctl too old to answer the view check is tolerated with a log line. Any other error
      // from the check ends the restart and points to --force.
      if (!err.Is(db::dravikctl::client::ErrDravikctlAPIVersionNotSupported)) {
        return base::core::Errorf("{}\nTo ignore the error and continue, re-run this command with the --force flag",
                                  err.Message());
      }
      env.Io->Logf(
          "Failed to check that all nodes in the cluster are visible because the target version "
          "of dravikctl does not support this feature");
    }
  }
  auto roles = env.Snapshot->GetRoleMapOnHosts(ctx, hosts.Available);
  if (!roles.ok()) return roles.error();
  // One role group at a time (the order StopCluster and StartCluster keep),
  // so that an interrupt can say which nodes it left stopped.
  using db::dravik::Role;
  // A group enters this list just before its stop and leaves only after its start has succeeded. A
  // group whose stop or start failed halfway is therefore still in it, which both lambdas below
  // count on.
  std::vector<Role> stopped;  // groups stopped and not started again
  // The first start on each host is verbose, whichever group it is.
  std::set<std::string> verbose_hosts;
  // Wraps one group in a map that has all four role keys, the other three empty, so that
  // StopCluster and StartCluster act on this group alone.
  auto group = [&](Role role) {
    model::cluster::RoleMap one = {{Role::Master, {}}, {Role::Aggregator, {}}, {Role::Leaf, {}}, {Role::Unknown, {}}};
    one[role] = (*roles)[role];
    return one;
  };
  // Sorts the listed groups into certain and uncertain. Suppose there are masters, aggregators and
  // leaves, all stopped, and the interrupt comes while the leaves start: masters and aggregators
  // are reported as stopped, leaves as possibly stopped. The group under way has to be left out of
  // the first list or its nodes would appear in both.
  auto interrupted = [&](Role under_way) {
    std::vector<std::string> sure;
    for (Role role : stopped) {
      if (role != under_way) AppendNodes((*roles)[role], &sure);
    }
    std::vector<std::string> maybe;
    AppendNodes((*roles)[under_way], &maybe);
    return base::core::Make<base::core::InterruptedLeaving>(InterruptedRestartNote(sure, maybe));
  };
  // A restart that cannot go on starts again what it stopped, the failed
  // group last, and says what stays stopped.
  auto cannot_go_on = [&](Role failed, const base::core::Error& err) -> base::core::Error {
    // The undo runs under its own context, bounded by kUndoLimit as a whole, and each single start
    // below gets kUndoStepLimit within that. One node that hangs thus cannot use up the time meant
    // for the others.
    base::core::ContextPtr undo_ctx = undo.Begin(ops::upgrade::kUndoLimit);
    std::vector<Role> order;
    // Same order as the normal start, restricted to groups still in the stopped list. If stopping
    // the leaves fails after masters and aggregators went down, the order becomes Aggregator,
    // Master, Leaf.
    for (Role role : {Role::Leaf, Role::Aggregator, Role::Master, Role::Unknown}) {
      if (role != failed && std::find(stopped.begin(), stopped.end(), role) != stopped.end()) order.push_back(role);
    }
    if (std::find(stopped.begin(), stopped.end(), failed) != stopped.end()) order.push_back(failed);
    env.Io->Println("The restart cannot go on: starting the stopped nodes again").Ignore();
    // Node by node: one that does not start keeps its group's others from
    // being taken for stopped.
    for (Role role : order) {
      for (const auto& [host, ids] : (*roles)[role]) {
        for (const std::string& id : ids) {
          // Once the undo context has ended no further start is tried. The skipped nodes keep
          // their journal entries and so show up in the message at the end.
          if (undo_ctx->Done()) break;
          model::cluster::RoleMap one = {
              {Role::Master, {}}, {Role::Aggregator, {}}, {Role::Leaf, {}}, {Role::Unknown, {}}};
          // The map holds one host with one node, so success or failure can be tied to exactly
          // that node's journal entry.
          one[role][host] = {id};
          auto [step_ctx, cancel] = base::core::WithTimeout(undo_ctx, ops::upgrade::kUndoStepLimit);
          base::core::Error started =
              ops::start_stop::StartCluster(step_ctx, env.Io.get(), env.ConnectionManager.get(), one, env.Parallelism,
                                            o.DisableAutoRestart, &verbose_hosts);
          cancel();
          // An empty error means success, and only then is the entry crossed out. A failed start
          // is not reported by itself: its entry stays and is described below.
          if (!started) journal->Done(ops::upgrade::kStoppedNodeEntry, id).Ignore();
        }
      }
    }
    // What remains in the journal is what could not be brought back. If nothing remains, the
    // caller gets the original error unchanged; otherwise that error is followed by the nodes and
    // their start commands.
    std::vector<journal::Entry> left = journal->Entries();
    if (left.empty()) return err;
    return base::core::Errorf("{}\nThese nodes may be left stopped, and the commands that start them:\n{}",
                              err.Message(), journal::DescribeLeft(left));
  };
  // Masters go down first and leaves after the aggregators; the start loop below brings leaves up
  // first and the master after the aggregators. Nodes of unknown role come last both times.
  for (Role role : {Role::Master, Role::Aggregator, Role::Leaf, Role::Unknown}) {
    // An empty group is neither stopped nor put in the stopped list. The start loop skips it by
    // the same test.
    if ((*roles)[role].empty()) continue;
    // Written down before they stop: a run killed from here on leaves them
    // for the next run to start.
    for (const auto& [host, ids] : (*roles)[role]) {
      for (const std::string& id : ids) {
        if (base::core::Error err = journal->Record(ops::upgrade::StoppedNodeEntry(id, host->Hostname()))) return err;
      }
    }
    // Added before the call, not after it: a stop that fails or is interrupted may already have
    // taken some of the group's nodes down.
    stopped.push_back(role);
    base::core::Error err =
        ops::start_stop::StopCluster(ctx, env.Io.get(), env.ConnectionManager.get(), group(role), env.Parallelism);
    // The interrupt test must come first. An interrupted stop is also an error, and cannot_go_on
    // would answer it by starting nodes again instead of ending with the note.
    if (err && base::io::EndsAsInterrupted(err)) return interrupted(role);
    if (err) return cannot_go_on(role, err);
  }
  for (Role role : {Role::Leaf, Role::Aggregator, Role::Master, Role::Unknown}) {
    if ((*roles)[role].empty()) continue;
    base::core::Error err = ops::start_stop::StartCluster(ctx, env.Io.get(), env.ConnectionManager.get(), group(role),
                                                          env.Parallelism, o.DisableAutoRestart, &verbose_hosts);
    if (err && base::io::EndsAsInterrupted(err)) return interrupted(role);
    if (err) return cannot_go_on(role, err);
    // Only a group that started in full gets here. It leaves the in-memory list first, then its
    // nodes are crossed out of the journal one by one; a failure to cross one out does not fail
    // the restart.
    std::erase(stopped, role);
    for (const auto& [host, ids] : (*roles)[role]) {
      for (const std::string& id : ids) journal->Done(ops::upgrade::kStoppedNodeEntry, id).Ignore();
    }
  }
  return {};
}

// Due for a leaf whose master aggregator is not reachable, when the master's
// host runs a node-control program of 7.0.0 or later.
base::core::Result<bool> NeedLeafWarning(Env& env, const model::cluster::Node& node) {
  // Nodes of other roles are answered without looking up a master at all.
  if (node.Role != db::dravik::Role::Leaf) return false;
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  auto master = env.Snapshot->LookupNodeByMaster(ctx);
  if (!master.ok()) return master.error();
  // Asking for the version needs no raised rights, so the unprivileged client on the master's host
  // is enough.
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, master->Host, privilege::Unprivileged);
  if (!client.ok()) return client.error();
  auto version = (*client)->Version(ctx);
  if (!version.ok()) return version.error();
  auto parsed = base::text::ParseSemVer(version->Version);
  if (!parsed.ok()) return parsed.error();
  // Only a strictly lower version ends the question here; one equal to the minimum compares as 0
  // and goes on to the state test.
  if (base::text::CompareSemVer(*parsed, MinVersionForRestartLeafMessage()) < 0) return false;
  // Either sign is enough: a master process that runs but cannot be connected to is as much a
  // reason to warn as one that is not running.
  return !master->IsConnectable || master->ProcessState != db::dravik::ProcessState::Running;
}

// Looks up host and node, warns if the node is a leaf without a usable master, raises the
// connection, takes the optional snapshot, and asks for agreement before stopping and starting.
// Unlike RestartAll it writes no journal.
base::core::Error RestartOne(Env& env, const RestartNodeOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  const std::string& id = o.DravikID.ID();
  // A named host is looked up as given; without one the host is found through the node ID.
  auto host = o.CtlHost.empty() ? env.Snapshot->LookupHostByNode(ctx, id)
                                : env.Snapshot->LookupHost(o.CtlHost);
  if (!host.ok()) return host.error();
  auto node = env.Snapshot->LookupNodeByDravikID(ctx, id);
  if (!node.ok()) return node.error();
  auto warn = NeedLeafWarning(env, *node);
  if (!warn.ok()) return warn.error();
  if (*warn) {
    // This is information only. The user can still turn back at the CommitChanges below, which
    // comes before the stop.
    env.Io->Println("You are about to restart a leaf node when the Master Aggregator is offline.").Ignore();
    env.Io->Println(
          "This will cause the partitions on that leaf node to be offline until the Master "
          "Aggregator is online\n")
        .Ignore();
  }
  if (base::core::Error err = model::host_selection::ConnectAtNodeStateControlPrivilege(ctx, env, *host)) return err;
  // A node that is already stopped skips the snapshot but still goes through the stop and start
  // below.
  if (o.Snapshot && node->ProcessState != db::dravik::ProcessState::Stopped) {
    auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, node->Host, privilege::Unprivileged);
    if (!client.ok()) return client.error();
    auto names = GetDatabaseNames(ctx, **client, node->DravikID);
    // Not being able to read the database names costs only the snapshot: the user is warned and
    // the restart goes on.
    if (!names.ok()) {
      env.Io->Warn(fmt::format(
              "Warning: Unable to complete snapshot before restart|stop. {}\n Continuing without snapshot.",
              names.error().Message()))
          .Ignore();
    } else {
      base::concurrency::WarningTracker warnings;
      // The false limits the snapshot to the names just read from this node, where RestartAll asks
      // for every database.
      ops::snapshot::TakeSnapshots(ctx, *env.Io, model::host_selection::ClusterAccessOf(env), warnings,
                                   "before restart", false, *names);
      WarnIfAny(env, warnings);
    }
  }
  base::text::outline::Tree plan;
  db::dravikctl::client::StopNodeArgs stop;
  stop.DravikIDs = {id};
  db::dravikctl::client::StartNodeArgs start;
  start.DravikIDs = {id};
  start.DisableAutoRestart = o.DisableAutoRestart;
  // The plan shows the two dravikctl lines with the ID as given on the command line, whereas the
  // role map below uses the ID of the node that was looked up.
  plan.Add("Run 'dravikctl " + db::dravikctl::client::StopNodeLine(stop).PlanText() + "'");
  plan.Add("Run 'dravikctl " + db::dravikctl::client::StartNodeLine(start).PlanText() + "'");
  if (base::core::Error err = env.Io->CommitChanges(base::io::DryRunMessage(
          "Traskel is about to perform the following actions on host " + (*host)->Hostname() + ":", plan))) {
    return err;
  }
  model::cluster::RoleMap roles = {{db::dravik::Role::Master, {}},
                                   {db::dravik::Role::Aggregator, {}},
                                   {db::dravik::Role::Leaf, {}},
                                   {db::dravik::Role::Unknown, {}}};
  // The node is filed under its real role, known from the lookup; the other groups stay empty.
  roles[node->Role][*host] = {node->DravikID};
  if (base::core::Error err =
          ops::start_stop::StopCluster(ctx, env.Io.get(), env.ConnectionManager.get(), roles, env.Parallelism)) {
    return err;
  }
  // Reached only after the stop has succeeded, with the same role map, so exactly the node that
  // was stopped is started.
  return ops::start_stop::StartCluster(ctx, env.Io.get(), env.ConnectionManager.get(), roles, env.Parallelism,
                                       o.DisableAutoRestart);
}

// Picks one of the three kinds of restart and prints the success output only if it returned no
// error. The options are not const because the interactive question below fills in the node or the
// all choice, which the dispatch then reads.
base::core::Error RunRestartNode(Env& env, RestartNodeOptions& o) {
  if (!o.DravikID.IsSet() && !o.All && !o.Online && o.CtlHost.empty()) {
    if (base::core::Error err = FillMultinodeInteractively(env.BackgroundCtx, env, o.DravikID, o.All)) {
      return err;
    }
  }
  // Online is tested first, then All; the single node is what is left.
  base::core::Error err = o.Online ? RestartOnline(env, o) : o.All ? RestartAll(env, o) : RestartOne(env, o);
  if (err) return err;
  return env.Io->Output(model::outputv1::Success());
}

// Needs every host: unlike the restart there is no flag to go on without the unavailable ones.
// Snapshot problems are shown as warnings and the command still ends in success.
base::core::Error RunSnapshotDatabase(Env& env, const SnapshotDatabaseOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  HostSplit hosts = model::host_selection::ConnectAllHosts(ctx, env, privilege::UserDravik,
                                                           host::privilege_reason::kExecuteDravikdSafe);
  if (!hosts.Unavailable.empty()) {
    return base::core::Errorf("Failed to take a database snapshot because the following hosts are unavailable:\n{}",
                              model::host_selection::HostListString(hosts.Unavailable));
  }
  base::concurrency::WarningTracker warnings;
  // The flag check lets through either --all or a name list, never both and never neither, so an
  // empty list here means all databases.
  ops::snapshot::TakeSnapshots(ctx, *env.Io, model::host_selection::ClusterAccessOf(env), warnings, "",
                               o.DatabaseNames.empty(), o.DatabaseNames);
  WarnIfAny(env, warnings);
  return env.Io->Output(model::outputv1::Success());
}

}  // namespace

// Hands over three callbacks: one registers the flags, one checks them, one runs the command. The
// last two hold env by reference, so env must outlive the returned command.
Command RestartNode(Env& env) {
  return cli::MakeCommand<RestartNodeOptions>(
      "restart-node", "Restart one or all nodes on a host", "",
      [](CLI::App& cmd, RestartNodeOptions& o) {
        AddCtlHostFlag(cmd, o.CtlHost);
        base::flags::AddFlag(cmd, "--dravik-id", o.DravikID, "The node ID of the node");
        AddAllFlag(cmd, o.All, "Restart all nodes on the host");
        cmd.add_flag("--disable-auto-restart", o.DisableAutoRestart,
                     "Disable automatic restart of dravikd on error");
        cmd.add_flag("--online", o.Online,
                     "Perform a rolling restart of the cluster. The workload will continue to run "
                     "during the restart");
        cmd.add_flag("--force", o.Force,
                     "Skip restarting nodes on unavailable hosts and ignore nodes which do not appear "
                     "in `plenk-admin list-nodes`");
        cmd.add_flag("--snapshot", o.Snapshot, "Take a snapshot");
      },
      [&env](RestartNodeOptions& o) { return CheckRestartNodeFlags(env, o); },
      [&env](RestartNodeOptions& o) { return RunRestartNode(env, o); });
}

Command SnapshotDatabase(Env& env) {
  return cli::MakeCommand<SnapshotDatabaseOptions>(
      "snapshot-database", "Take a snapshot of a single database, the list of selected databases, or all databases", "",
      [](CLI::App& cmd, SnapshotDatabaseOptions& o) {
        AddAllFlag(cmd, o.All, "Snapshot all databases in the cluster");
        cmd.add_option("--database-names", o.DatabaseNames,
                       "Take a snapshot of a single database name, or multiple database names "
                       "separated by a comma")
            ->delimiter(',');
      },
      [](SnapshotDatabaseOptions& o) -> base::core::Error {
        // Exactly one of the two must be given. Together they are refused here, and with neither
        // the next test names both flags, so the run itself need not tell the cases apart further.
        if (o.All && !o.DatabaseNames.empty()) {
          return base::core::Make<base::core::IncompatibleFlagsError>("snapshot-databases", "--all", "--database-names",
                                                                      "");
        }
        if (!o.All && o.DatabaseNames.empty()) {
          return base::core::Make<base::core::OneOfFlagsShouldBeSetError>(
              std::vector<std::string>{"--all", "--database-names"});
        }
        return {};
      },
      [&env](SnapshotDatabaseOptions& o) { return RunSnapshotDatabase(env, o); });
}

}  // namespace traskel::programs::admin::nodes

/*
 * Carries out an action plan stage by stage and takes it back when a stage fails.
 * ExecuteActionPlan fixes the order: hosts, packages, restart, nodes, high availability, cluster
 * members, variables, tuning. The stages that can be undone return a StageResult, whose undo goes
 * onto the rollback stack before its error is looked at. Beside the stack a journal on record
 * names each such change before it is made, so that a later run can find it. The stages also share
 * env.Snapshot, the view of the nodes, which has to be renewed or extended as hosts and nodes
 * appear.
 */
#include "ops/setup_cluster/execute.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/concurrency/worker_pool.h"
#include "base/core/collections.h"
#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/io/action_with_plan.h"
#include "base/io/exit.h"
#include "base/io/manager.h"
#include "base/proc/cpu/cpu.h"
#include "base/proc/signals.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/system/dravikctl_config.h"
#include "host/privilege/privilege.h"
#include "host/privilege_reason/privilege_reason.h"
#include "model/config/state.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "model/outputv1/hosts.h"
#include "model/outputv1/nodes.h"
#include "ops/optimize/optimize.h"
#include "ops/report/driver/validate_env.h"
#include "ops/setup_cluster/clean_state_error.h"
#include "ops/setup_cluster/file_modes.h"
#include "ops/setup_cluster/rollback.h"
#include "ops/setup_cluster/run_journal.h"
#include "ops/start_stop/start_stop.h"

namespace traskel::ops::setup_cluster {

namespace privilege = host::privilege;
namespace reason = host::privilege_reason;
namespace cm = fleet::connection_manager;
namespace pu = package_utils;

std::map<HostPtr, std::vector<model::cluster::Node>> GetNodesPerHost(const base::core::ContextPtr& ctx, Env& env) {
  // Without this the listing could come from the cache and miss nodes created or removed since.
  env.Snapshot->ClearCache();
  std::vector<model::cluster::Node> nodes;
  // A failed listing is logged and not returned: a host about to be set up may have no server yet.
  // Whatever reached `nodes` still goes into the map, so callers must take an empty or short map
  // as possible.
  if (auto err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) {
    env.Io->Logf("{}\nAssuming quarneldb-server is not installed on this host and proceeding", err.Message());
  }
  std::map<HostPtr, std::vector<model::cluster::Node>> out;
  for (auto& n : nodes) out[n.Host].push_back(n);
  return out;
}

base::core::Error CommitActionPlan(Env& env, const ActionPlan& plan, const ClusterConfig& existing, bool confirm) {
  base::text::outline::Tree text = buildCommitMessage(plan);
  // Tested before the final state is added below, since those elements would make the tree look
  // like work to do. With no actions the operator is not asked, and the caller goes on to execute
  // the plan all the same.
  if (text.empty()) return env.Io->Succeed("The existing cluster matches the requested cluster definition.");
  const base::text::outline::Tree final_state = getFinalClusterState(plan, existing);
  for (const auto& e : final_state.Elements()) text.Add(e);
  std::string message = base::io::DryRunMessage("plenk-deploy will perform the following actions:", text);
  // Here the answer of CommitChanges decides: an error from it stops the set-up before the plan
  // runs. Without `confirm` the same message is printed for information only.
  if (confirm) return env.Io->CommitChanges(message);
  env.Io->Println(message).Ignore();
  return {};
}

base::core::Error SaveTarInstallDirs(Env& env, const std::vector<HostPtr>& hosts) {
  if (hosts.empty()) return {};
  std::map<std::string, std::string> dirs;
  // Keyed by the text of the host's ID, so the match below does not depend on both lists holding
  // the same host objects.
  for (const auto& h : hosts) dirs[h->ID().String()] = h->TarInstallDir();
  return env.State->Transaction([&](const std::vector<HostPtr>& current) -> base::core::Result<std::vector<HostPtr>> {
    for (const auto& h : current) {
      auto it = dirs.find(h->ID().String());
      // Fills a gap only. A host registered with /data/a keeps it even if the plan's host says
      // /data/b; one registered with no directory gets /data/b.
      if (it != dirs.end() && h->TarInstallDir().empty()) h->SetTarInstallDir(it->second);
    }
    // The list goes back with the same hosts in the same order: the transaction changes a setting,
    // not who is registered.
    return current;
  });
}

namespace {

// --- the stages ---

// A stage's error and the undo of what it changed, given also on failure:
// a stage that failed halfway takes back its first half.
struct StageResult {
  // Null when the stage returned before changing what an undo would take back. The caller appends
  // it without looking.
  Rollback Undo;
  base::core::Error Err;
};

StageResult RegisterHosts(Env& env, Commander& commander, const std::vector<HostPtr>& hosts,
                          const model::journal::JournalPtr& journal) {
  // Succeed returns an error of its own, which becomes the stage's: a line that cannot be printed
  // counts as a failure. The other stages with nothing to do end in the same way.
  if (hosts.empty()) return {nullptr, env.Io->Succeed("No hosts to register")};
  env.Io->Spin("Registering hosts").Ignore();
  std::vector<HostPtr> registered;
  for (const auto& h : hosts) {
    // Written first, so that a run killed during the registration leaves the host's name behind.
    // If the entry cannot be written the host is not registered, and the undo covers the ones
    // before it.
    if (auto err = RecordRegisteredHost(*journal, h->Hostname())) {
      return {rollbackRegisterHosts(env, commander, registered, journal), err};
    }
    auto stored = commander.RegisterHost(env, h);
    if (!stored.ok()) {
      env.Io->Fail(fmt::format("Failed to register host {}", h->Hostname())).Ignore();
      // The undo holds only the hosts that came through. With a, b and c requested and b failing,
      // it names a alone; c is not tried.
      return {rollbackRegisterHosts(env, commander, registered, journal), stored.error()};
    }
    // Keeps the host that RegisterHost returned rather than the one passed in, as the undo has to
    // name what is now registered.
    registered.push_back(*stored);
  }
  env.Io->Succeed("Registered hosts").Ignore();
  return {rollbackRegisterHosts(env, commander, registered, journal), {}};
}

// The || binds tighter than the ?:, so either condition alone is enough: a tar package, or an
// already installed path of whatever type, is handled without root. The remaining packages go
// through the host's package manager as root.
privilege::Privilege PackageLevel(const ActionPlan& plan) {
  return plan.Installation.PkgType.EQ(fleet::pkg::Tar) || plan.IsPreinstalled ? privilege::Unprivileged
                                                                              : privilege::Root;
}

base::core::Error setPrivilegesForHosts(Env& env, const ActionPlan& plan) {
  const auto& ctx = env.BackgroundCtx;
  // Read now and not taken from the plan, so that hosts registered a moment ago by RegisterHosts
  // are included.
  auto hosts = env.State->Read();
  if (auto err = cm::EachHostAtPrivilege(ctx, *env.ConnectionManager, *env.Io, hosts,
                                         {PackageLevel(plan), reason::kExecutePackageManager})) {
    return err;
  }
  // The old snapshot was made for the earlier list of hosts. The new one is built over the hosts
  // just read; without it the later node listings would not cover the newly registered ones.
  env.Snapshot = model::cluster::LoadSnapshotFromDisk(*env.Fs, env.Paths.CacheFilePath, env.Io.get(),
                                                      env.ConnectionManager.get(), hosts, env.Parallelism);
  return {};
}

// Records the hosts on which an installation started: an interrupted one
// may have installed the package all the same. One that failed before it
// changed the host (its package program missing, the package never copied)
// leaves nothing to take back: neither the undo nor the journal names it.
class RecordingInstaller final : public pu::Installer {
 public:
  // The set of hosts is shared with the undo, which reads it after this installer is gone; the
  // commander is only borrowed and must outlive the installer.
  RecordingInstaller(Commander& commander, std::shared_ptr<InstalledHosts> installed,
                     model::journal::JournalPtr journal)
      : commander_(commander), installed_(std::move(installed)), journal_(std::move(journal)) {}
  base::core::Error Install(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host, fleet::pkg::Type type,
                            const std::string& path, bool is_preinstalled, bool set_active) override {
    // Added before the work starts: if it were added on success only, an installation cut off
    // halfway would escape the undo.
    installed_->Add(host->Hostname());
    base::core::Error err = commander_.Install(ctx, env, host, type, path, is_preinstalled, set_active);
    // Takes the host out of both records together. If a fails with its package never copied, a
    // leaves the set and its journal entry is closed; if a fails later on, it stays in both and
    // will be taken back.
    if (fleet::pkg::LeftHostUnchanged(err)) {
      installed_->Remove(host->Hostname());
      journal_->Done(kJournalPackageKind, host->Hostname()).Ignore();
    }
    return err;
  }

 private:
  Commander& commander_;
  std::shared_ptr<InstalledHosts> installed_;
  model::journal::JournalPtr journal_;
};

StageResult InstallDravikServer(Env& env, Commander& commander, const ActionPlan& plan,
                                const model::journal::JournalPtr& journal) {
  const auto& ctx = env.BackgroundCtx;
  // Stands before the early return on purpose of order: directories are saved even when no host
  // needs a package.
  if (auto err = SaveTarInstallDirs(env, plan.TarDirsToSave)) return {nullptr, err};
  const auto& inst = plan.Installation;
  // Nothing is installed without both hosts and package metadata, and the code below dereferences
  // PkgMeta freely on the strength of this test.
  if (inst.ServerHosts.empty() || !inst.PkgMeta) {
    return {nullptr, env.Io->Succeed("All hosts satisfy quarneldb-server requirements")};
  }
  if (auto err = cm::EachHostAtPrivilege(ctx, *env.ConnectionManager, *env.Io, inst.ServerHosts,
                                         {PackageLevel(plan), reason::kExecutePackageManager})) {
    return {nullptr, err};
  }
  // The entries are written for the whole stage before the first installation starts, so a failure
  // here can return no undo.
  for (const auto& h : inst.ServerHosts) {
    // A host that had this package before the run gets no entry. Otherwise taking the run back
    // from the journal would remove a package the run did not bring.
    if (inst.HostsWithPackage.count(h->Hostname())) continue;
    if (auto err = RecordInstalledPackage(*journal, h->Hostname(), *inst.PkgMeta)) return {nullptr, err};
  }
  // Held by shared pointer because the undo is called after this function has returned.
  auto installed = std::make_shared<InstalledHosts>();
  RecordingInstaller installer(commander, installed, journal);
  auto reports = std::make_shared<pu::InstallReports>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& h : inst.ServerHosts) {
    units.push_back(pu::InstallHelper(env, h, *inst.PkgMeta, installer, reports, inst.PkgPath, plan.IsPreinstalled, true));
  }
  auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units),
                                                               base::concurrency::NewDoneChan());
  // Made from the shared set and not from its contents now: the units may still be adding hosts,
  // and the undo needs the set as it stands when it is called.
  Rollback undo = rollbackInstallDravikServer(plan, commander, env, *inst.PkgMeta, installed, journal);
  // The number of hosts is passed along with the reports, as a host whose unit did not run leaves
  // fewer reports than hosts. The undo is returned on failure too, since other hosts may have
  // succeeded.
  if (auto err = pu::PrintInstallReports(env, *inst.PkgMeta, *reports, finished,
                                         static_cast<int>(inst.ServerHosts.size()))) {
    env.Io->Fail(fmt::format("Failed to install Quarnel DB {} on some hosts", inst.PkgMeta->Version)).Ignore();
    return {undo, err};
  }
  return {undo, {}};
}

// Puts each host's real install directory into the default secure_file_priv of the nodes to be
// created. It works in two passes: first collect the arguments to change and the hosts they belong
// to, then ask for the directories in one call and edit the arguments in place.
base::core::Error ResolveVariableDefaults(Env& env, Commander& commander, ActionPlan& plan) {
  const std::string def = getLocalVariablesDefaults()[0].second;
  struct Entry {
    HostPtr host;
    // Points into the plan's own SetVariables, so those vectors must not grow or shrink between
    // the collecting pass and the edit.
    db::dravikctl::client::UpdateConfigArgs* arg;
  };
  std::vector<Entry> entries;
  std::vector<HostPtr> hosts;
  auto visit = [&](const HostPtr& host, const CreateNodeActionPtr& action) {
    auto* with = dynamic_cast<CreateWithSetVariablesAction*>(action.get());
    // Actions that set no variables fail the cast and are left alone.
    if (!with) return;
    for (auto& v : with->SetVariables) {
      // Only a value equal to the whole default is picked up; a path chosen by the operator stays
      // as written.
      if (v.Key == "secure_file_priv" && v.Value == def) {
        entries.push_back({host, &v});
        // Keeps the request free of repeats: three nodes on one host give three entries but one
        // host to ask about.
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
        break;
      }
    }
  };
  for (auto& [host, actions] : plan.Nodes.NodesToCreate.entries) {
    for (auto& a : actions) visit(host, a);
  }
  // The master's creation is held apart from NodesToCreate, so the loop above does not reach it.
  if (plan.Nodes.Master && plan.Nodes.Master->Create) visit(plan.Nodes.Master->Host, plan.Nodes.Master->Create);
  auto dirs = commander.GetDefaultInstallDir(env.BackgroundCtx, env, hosts);
  if (!dirs.ok()) return dirs.error();
  for (auto& e : entries) {
    auto it = dirs->find(e.host);
    if (it == dirs->end()) continue;
    size_t at = e.arg->Value.find(kInstallDirPlaceholder);
    // Replaces the placeholder and leaves the rest of the value. With /opt/q as the directory, the
    // placeholder followed by /x becomes /opt/q/x.
    if (at != std::string::npos) e.arg->Value.replace(at, kInstallDirPlaceholder.size(), it->second);
  }
  return {};
}

base::core::Error RestartIfRequired(Env& env, bool restart) {
  if (!restart) return {};
  const auto& ctx = env.BackgroundCtx;
  // The roles are read while the cluster is still up, and the same map serves the stop and the
  // start, so both work on the same nodes.
  auto roles = env.Snapshot->GetRoleMap(ctx);
  if (!roles.ok()) return roles.error();
  // The connections were last set to the level for package work, which may be root; the nodes are
  // to be stopped and started as the dravik user.
  if (auto err = cm::EachHostAtPrivilege(ctx, *env.ConnectionManager, *env.Io, env.State->Read(),
                                         {privilege::UserDravik, reason::kExecuteDravikdSafe})) {
    return err;
  }
  if (auto err = start_stop::StopCluster(ctx, env.Io.get(), env.ConnectionManager.get(), *roles, env.Parallelism)) {
    return err;
  }
  return start_stop::StartCluster(ctx, env.Io.get(), env.ConnectionManager.get(), *roles, env.Parallelism, false);
}

base::core::Error RegisterNodes(Env& env, const PerHost<db::dravikctl::client::RegisterNodeArgs>& nodes,
                                bool skip_validate_env) {
  if (nodes.empty()) return env.Io->Succeed("No nodes to register");
  const auto& ctx = env.BackgroundCtx;
  // All files are checked before the first node is registered. A bad mode on the last host thus
  // stops the stage with no node registered, which matters because a registration has no undo.
  if (!skip_validate_env) {
    env.Io->Spin("Validating file permissions for existing nodes (this may take a while)").Ignore();
    if (auto err = validateExistingNodesFileModes(ctx, env, nodes)) return err;
    env.Io->Succeed("Successfully validated file permissions for existing nodes").Ignore();
  }
  env.Io->Spin("Registering nodes").Ignore();
  for (const auto& [host, args] : nodes.entries) {
    auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::UserDravik);
    if (!client.ok()) return client.error();
    for (const auto& a : args) {
      auto id = (*client)->RegisterNode(ctx, a);
      if (!id.ok()) return id.error();
      // Adds the node to the snapshot under the ID that dravikctl returned, so the stages after
      // can see it without a new listing. On a failure the nodes already registered stay so.
      env.Snapshot->AddNode(*id, host->Hostname());
    }
  }
  return env.Io->Succeed("Successfully registered nodes");
}

// The IDs of the nodes `client`'s host has now: a creation's undo keeps them.
base::core::Result<std::vector<std::string>> NodesBefore(const base::core::ContextPtr& ctx,
                                                         db::dravikctl::client::Client& client) {
  // A failed listing is an error here, unlike in GetNodesPerHost: an empty list would claim that
  // the host had no nodes before, and the journal would then say so too.
  auto nodes = client.ListNodes(ctx, nullptr);
  if (!nodes.ok()) return nodes.error();
  std::vector<std::string> ids;
  for (const auto& n : *nodes) ids.push_back(n.DravikID);
  return ids;
}

// Runs one create action, written down before (with the nodes the host had)
// and by the new node's ID once create-node hands it back.
CreatedNode CreateRecorded(const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
                           db::dravikctl::client::Client& client, const CreateNodeActionPtr& action,
                           const std::vector<std::string>& before, CreatedNodes& created,
                           model::journal::Journal& journal, std::mutex* mu) {
  // If this entry cannot be written the node is not created, so a creation does not start without
  // a trace in the journal.
  if (auto err = RecordNodeCreation(journal, host->Hostname(), action->Port(), before)) return {"", err};
  auto [id, err] = action->Execute(ctx, host->Hostname(), client);
  // The ID is tested apart from the error, as an action can hand back both. A node that was made
  // but failed a later step is still recorded, and so the undo can delete it.
  if (!id.empty()) {
    created.Add(host, id);
    if (base::core::Error recorded = RecordCreatedNode(journal, host->Hostname(), action->Port(), id);
        recorded && !err) {
      // The creation's own error comes first; a journal failure is reported only when the creation
      // had none.
      err = recorded;
    }
    // The lock starts out holding nothing. The master is created alone and passes null, so nothing
    // is locked; the parallel units pass one mutex, as they add to the same snapshot.
    std::unique_lock<std::mutex> lock;
    if (mu) lock = std::unique_lock<std::mutex>(*mu);
    env.Snapshot->AddNode(id, host->Hostname());
  }
  return {id, err};
}

base::core::Error PerformMasterActions(Env& env, const MasterNode& master, CreatedNodes& created,
                                       model::journal::Journal& journal) {
  const auto& ctx = env.BackgroundCtx;
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, master.Host, privilege::UserDravik);
  if (!client.ok()) return client.error();
  // The plan gives these arguments when an existing node is to become master. For a master created
  // here they are replaced below, since its ID is not known until create-node returns.
  std::optional<db::dravikctl::client::BootstrapAggregatorArgs> bootstrap = master.BootstrapArgs;
  if (master.Create) {
    auto before = NodesBefore(ctx, **client);
    if (!before.ok()) return before.error();
    auto [id, err] = CreateRecorded(ctx, env, master.Host, **client, master.Create, *before, created, journal, nullptr);
    if (err) {
      env.Io->Fail("Failed to create master node").Ignore();
      return err;
    }
    env.Io->Succeed("Created master node").Ignore();
    bootstrap = db::dravikctl::client::BootstrapAggregatorArgs{master.Host->Hostname(), id};
  }
  // An existing master that needs no bootstrap ends here without a line of output.
  if (!bootstrap) return {};
  env.Io->Spin("Bootstrapping master aggregator").Ignore();
  if (auto err = (*client)->BootstrapAggregator(ctx, *bootstrap)) {
    env.Io->Fail("Failed to bootstrap master aggregator").Ignore();
    return err;
  }
  return env.Io->Succeed("Bootstrapped master aggregator");
}

base::core::Error ParallelCreateAllNodes(const base::core::ContextPtr& ctx, Env& env,
                                         const PerHost<CreateNodeActionPtr>& nodes, CreatedNodes& created,
                                         model::journal::Journal& journal) {
  // One mutex for all units, kept alive by the copies they hold.
  auto mu = std::make_shared<std::mutex>();
  base::concurrency::ErrorChan errs;
  std::vector<base::concurrency::ParallelWorkUnit> units;
  // One unit for each host: hosts run side by side, while the nodes of one host are created one
  // after another over a single connection.
  for (const auto& [host, actions] : nodes.entries) {
    // The host and its actions are copied into the unit. The environment, the created nodes and
    // the journal are references, so they have to outlive the running units.
    units.push_back([&env, &created, &journal, host = host, actions = actions, mu,
                     sender = errs.Sender()](const base::core::ContextPtr& ctx) {
      auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::UserDravik);
      if (!client.ok()) {
        // A unit returns nothing, so its error travels through the channel to the collector at the
        // end.
        sender->Send(client.error());
        return;
      }
      // Listed once, before the first creation, so that it holds only nodes from before this run.
      // If the host had A and gets B and C, both entries say A; a fresh listing for C would count
      // B among the nodes to keep.
      auto before = NodesBefore(ctx, **client);
      if (!before.ok()) {
        sender->Send(before.error());
        return;
      }
      for (const auto& a : actions) {
        auto [id, err] = CreateRecorded(ctx, env, host, **client, a, *before, created, journal, mu.get());
        // The first failure ends the work on this host; its remaining actions are not started.
        if (err) {
          sender->Send(err);
          return;
        }
      }
    });
  }
  auto cancel = base::concurrency::NewDoneChan();
  // The pool and the collector below are given the same cancel channel, which links an error in
  // one unit to the units still waiting.
  auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units), cancel);
  return base::concurrency::CollectFirstError(finished, errs, cancel);
}

StageResult DeployNodesAcrossCluster(Env& env, const ActionPlan& plan, const model::journal::JournalPtr& journal) {
  const auto& nodes = plan.Nodes;
  if (nodes.NodesToCreate.empty() && !nodes.Master) return {nullptr, env.Io->Succeed("No nodes to create")};
  const auto& ctx = env.BackgroundCtx;
  auto existing = GetNodesPerHost(ctx, env);
  // Asked again here although the request was checked earlier: packages have been installed since,
  // and nodes may now be listed that could not be before. One host with nodes is enough to refuse,
  // and nothing has been created yet.
  if (plan.AssertCleanState && !existing.empty()) {
    return {nullptr, base::core::Make<setup_cluster::AssertCleanStateFailedError>(
                         "Quarnel DB nodes already exist on these hosts.\nTo view them, run 'plenk-admin list-nodes'. "
                         "To remove them, run 'plenk-admin stop-node --all' then 'plenk-admin delete-node --all'",
                         plan.AssertCleanStateReason)};
  }
  // The undo deletes exactly the nodes this stage creates, as create-node
  // hands back their IDs; a host that failed to list before the stage keeps
  // whatever it had.
  auto created = std::make_shared<CreatedNodes>();
  Rollback undo = rollbackCreateNodes(env, created, journal);
  if (nodes.Master) {
    // The master comes first because leaves and aggregators are later added through it. If it
    // fails, no other node is created, and the undo still covers a master that was made but not
    // bootstrapped.
    if (auto err = PerformMasterActions(env, *nodes.Master, *created, *journal)) return {undo, err};
  }
  env.Io->Spin("Creating other nodes").Ignore();
  base::core::Error err = ParallelCreateAllNodes(ctx, env, nodes.NodesToCreate, *created, *journal);
  if (err) {
    env.Io->Fail("Failed to create nodes").Ignore();
  } else {
    env.Io->Succeed("Created all Nodes").Ignore();
  }
  // Returned with the undo in either case, as some units may have created nodes before another
  // failed.
  return {undo, err};
}

// Shared by AddLeaves and AddAggregators, which differ in their argument types and texts. `add`
// makes the change for one record, `to_undo` turns that record into the arguments of its removal,
// and `make_undo` wraps the collected removals into the stage's undo.
template <class Args, class Undo, class Add, class UndoRecord>
StageResult AddToCluster(Env& env, const std::vector<Args>& records, std::string_view none, std::string_view no_master,
                         std::string_view spinner, std::string_view failed, std::string_view done, Add add,
                         UndoRecord to_undo, Undo make_undo, const model::journal::JournalPtr& journal,
                         const std::string& kind) {
  if (records.empty()) return {nullptr, env.Io->Succeed(none)};
  const auto& ctx = env.BackgroundCtx;
  // Members are added from the master's host, so a cluster without a master fails here, with the
  // caller's text wrapped around the error.
  auto host = env.Snapshot->LookupHostByMaster(ctx);
  if (!host.ok()) return {nullptr, base::core::Wrap(host.error(), no_master)};
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::GroupDravik);
  if (!client.ok()) return {nullptr, client.error()};
  env.Io->Spin(spinner).Ignore();
  // The element type is whatever `to_undo` returns: the removal arguments for a leaf or for an
  // aggregator.
  std::vector<decltype(to_undo(records[0]))> added;
  for (const auto& r : records) {
    if (auto err = RecordMember(*journal, kind, r.Host, r.Port)) return {make_undo(env, added, journal), err};
    if (auto err = add(ctx, **client, r)) {
      // The text comes in as a parameter, so fmt cannot check it while compiling. Each caller's
      // text must have exactly the two places that host and port fill.
      env.Io->Fail(fmt::format(fmt::runtime(failed), r.Host, r.Port)).Ignore();
      return {make_undo(env, added, journal), err};
    }
    // Collected after success only. With ports 3306, 3307 and 3308 on one host and the second
    // failing, the undo removes 3306 alone, while the journal names 3306 and 3307.
    added.push_back(to_undo(r));
  }
  env.Io->Succeed(done).Ignore();
  return {make_undo(env, added, journal), {}};
}

base::core::Error SetSyncVariables(Env& env,
                                   const std::optional<std::vector<db::dravikctl::client::UpdateConfigArgs>>& vars) {
  // An absent list and an empty one both mean nothing to do, and no master is looked up. That lets
  // a plan without variables pass even where no master can be found.
  if (!vars || vars->empty()) return {};
  const auto& ctx = env.BackgroundCtx;
  auto host = env.Snapshot->LookupHostByMaster(ctx);
  if (!host.ok()) {
    return base::core::Wrap(host.error(),
                            "unable to set sync variables. Please confirm that a Master Aggregator is defined");
  }
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::GroupDravik);
  if (!client.ok()) return base::core::Wrap(client.error(), "unable to set sync variables");
  for (const auto& v : *vars) {
    // Variables are set one by one in the given order, and the first failure ends the stage with
    // its name and value in the message. This stage gives back no undo.
    if (auto err = (*client)->UpdateConfig(ctx, v)) {
      return base::core::Wrapf(err,
                               "unable to set sync variable {} to value {}. Please check that all specified variables "
                               "are available for your quarneldb-server version",
                               base::core::Quote(v.Key), base::core::Quote(v.Value));
    }
  }
  return {};
}

// How a set-up that failed with `err` ends: what it made is taken back,
// or, without rollback, kept and named.
RollbackResult EndFailedSetup(Env& env, RollbackStack& stack, model::journal::Journal& journal,
                              base::proc::UndoContext& undo_ctx, bool rollback, base::core::Error err) {
  // An interrupted set-up is always taken back, on a context of its own:
  // the interrupt has ended the program's.
  const bool interrupted = base::io::EndsAsInterrupted(err);
  // Without rollback a failure keeps what it made, by the operator's
  // choice: it says what that is, and its journal stays, so that the next
  // set-up over these hosts offers to take it back.
  if (!rollback && !interrupted) {
    std::string kept = stack.KeptNote("The set-up keeps what it made (it runs without rollback). Left from this run:");
    // With nothing left behind there is nothing for a later set-up to offer, so the journal goes
    // and the error stays as it was.
    if (kept.empty()) {
      ForgetAll(journal);
      return {err, {}};
    }
    kept += "\nThe next setup-cluster over these hosts offers to take it back.";
    // The second value is empty because no undo was tried; the caller must not read that as a
    // rollback that worked.
    return {base::core::WrapWithMessage(err, err.Message() + "\n" + kept), {}};
  }
  // An interrupt gets the separate context with a time limit. A plain failure uses the program's
  // own, which is still running.
  auto result = stack.RollbackWithError(interrupted ? undo_ctx.Begin(kRollbackLimit) : env.BackgroundCtx, err);
  // After a failed undo the journal stays and the error lists what is left. It is forgotten only
  // in the other branch, where everything has been taken back.
  if (result.RollbackErr) {
    result.RollbackErr =
        base::core::WrapWithMessage(result.RollbackErr, result.RollbackErr.Message() + "\n" + stack.LeftNote());
  } else {
    ForgetAll(journal);
  }
  return result;
}

// The leaves of the plan added to the cluster, each one's removal the undo.
StageResult AddLeaves(Env& env, ActionPlan& plan, const model::journal::JournalPtr& journal) {
  // The texts carry two places each where AddToCluster fills in host and port, and the last
  // argument is the kind under which a leaf is written in the journal.
  return AddToCluster(
      env, plan.Nodes.LeavesToAdd, "No leaf nodes to add",
      "unable to assign role to the nodes. Please check if an MA is defined", "Adding leaves to the cluster",
      "Failed to add leaf node {}:{}", "Added leaf nodes to the cluster",
      [](const base::core::ContextPtr& ctx, db::dravikctl::client::Client& c,
         const db::dravikctl::client::AddLeafArgs& a) { return c.AddLeaf(ctx, a); },
      [](const db::dravikctl::client::AddLeafArgs& a) {
        return db::dravikctl::client::RemoveLeafArgs{a.Host, a.Port, true};
      },
      [](Env& env, std::vector<db::dravikctl::client::RemoveLeafArgs> r, const model::journal::JournalPtr& j) {
        return rollbackAddLeavesToCluster(env, std::move(r), j);
      },
      journal, "leaf");
}

// The aggregators of the plan added to the cluster, each one's removal the
// undo.
StageResult AddAggregators(Env& env, ActionPlan& plan, const model::journal::JournalPtr& journal) {
  return AddToCluster(
      env, plan.Nodes.AggregatorsToAdd, "No aggregators to add",
      "unable to assign role to the nodes. Please confirm that a Master Aggregator is defined",
      "Adding aggregators to the cluster", "Failed to add aggregator {}:{}", "Added aggregators to the cluster",
      [](const base::core::ContextPtr& ctx, db::dravikctl::client::Client& c,
         const db::dravikctl::client::AddAggregatorArgs& a) { return c.AddAggregator(ctx, a); },
      [](const db::dravikctl::client::AddAggregatorArgs& a) {
        // Host and port are enough to name the aggregator again for its removal.
        return db::dravikctl::client::RemoveAggregatorArgs{a.Host, a.Port};
      },
      [](Env& env, std::vector<db::dravikctl::client::RemoveAggregatorArgs> r, const model::journal::JournalPtr& j) {
        return rollbackAddAggregatorsToCluster(env, std::move(r), j);
      },
      journal, "aggregator");
}

}  // namespace

// Runs the stages in a fixed order, most of which build on the one before, and returns a pair: the
// error of the failed stage, and the error of the undo if that failed as well. It changes `plan`
// itself, as the variable defaults are filled in on the way.
RollbackResult ExecuteActionPlan(Env& env, Commander& commander, ActionPlan& plan, bool rollback) {
  RollbackStack stack(env);
  // Heard from the start, so that the interrupt during the undo abandons it.
  base::proc::UndoContext undo_ctx;
  // Each change is written down before it is made: a killed run leaves the
  // journal, and the next set-up takes back what it made.
  model::journal::JournalPtr journal = OpenSetupJournal(env);
  stack.SetJournal(journal, SetupRestorers(env, commander));
  // The single way out for a failed stage, so that undo, journal and messages are handled alike
  // wherever the failure comes from.
  auto fail = [&](base::core::Error err) -> RollbackResult {
    return EndFailedSetup(env, stack, *journal, undo_ctx, rollback, std::move(err));
  };
  {
    auto [undo, err] = RegisterHosts(env, commander, plan.HostsToRegister, journal);
    // Appended before the error is tested, here and in the stages below: a stage that failed
    // halfway hands back the undo of its first half, which would be lost if the test came first.
    stack.Append(undo);
    if (err) return fail(err);
  }
  // Skipped by request of the plan, and also for a session without an operator at the terminal.
  if (!plan.SkipValidateEnv && env.Io->IsInteractive()) {
    // No names: every registered host, as the state holds them now (the
    // session's snapshot was taken before this run registered them).
    if (auto err = report::driver::ValidateEnv(env, {})) return fail(err);
  }
  // Needs the registration behind it, since it connects to the registered hosts, and comes before
  // the package stage, which works at the level set here.
  if (auto err = setPrivilegesForHosts(env, plan)) return fail(err);
  {
    auto [undo, err] = InstallDravikServer(env, commander, plan, journal);
    stack.Append(undo);
    if (err) return fail(err);
  }
  // Must precede the creation of nodes: the create actions carry these values, and would pass the
  // bare placeholder on if they ran first.
  if (auto err = ResolveVariableDefaults(env, commander, plan)) return fail(err);
  if (auto err = RestartIfRequired(env, plan.RestartCluster)) return fail(err);
  // Gives no undo to append, which is why SetupClusterYAML turns down rollback for a plan that
  // registers nodes.
  if (auto err = RegisterNodes(env, plan.Nodes.NodesToRegister, plan.SkipValidateEnv)) return fail(err);
  {
    auto [undo, err] = DeployNodesAcrossCluster(env, plan, journal);
    stack.Append(undo);
    if (err) return fail(err);
  }
  // The listing taken before the nodes existed (and before the master was
  // bootstrapped) would hide the master from the stages after.
  env.Snapshot->ClearCache();
  // Comes before the leaves, so that when it is requested they join a cluster whose redundancy
  // level is already 2.
  if (auto err = EnableHA(env, plan.EnableHA)) return fail(err);
  {
    auto [undo, err] = AddLeaves(env, plan, journal);
    stack.Append(undo);
    if (err) return fail(err);
  }
  {
    auto [undo, err] = AddAggregators(env, plan, journal);
    stack.Append(undo);
    if (err) return fail(err);
  }
  if (auto err = SetSyncVariables(env, plan.SetSyncVariables)) return fail(err);
  // Leaves and aggregators have joined since the last listing; the tuning below reads the roles
  // again and has to see them.
  env.Snapshot->ClearCache();
  if (auto err = OptimizeCluster(env, plan.OptimizationArgs)) return fail(err);
  // Reached only when all stages passed. From here on the journal has nothing to take back, and
  // the next set-up leaves this cluster as it is.
  ForgetAll(*journal);
  return {{}, {}};
}

base::core::Error EnableHA(Env& env, const std::optional<db::dravikctl::client::EnableHighAvailabilityArgs>& args) {
  // Only the presence of the arguments counts here; the level set below is fixed.
  if (!args) return {};
  const auto& ctx = env.BackgroundCtx;
  env.Io->Spin("Enabling High Availability").Ignore();
  auto host = env.Snapshot->LookupHostByMaster(ctx);
  if (!host.ok()) return host.error();
  auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::UserDravik);
  if (!client.ok()) return base::core::Wrapf(client.error(), "failed to connect to host {}", (*host)->Hostname());
  db::dravikctl::client::UpdateConfigArgs redundancy;
  redundancy.Key = "redundancy_level";
  // The same text that CheckHighAvailability compares with, so a later read of this cluster finds
  // high availability on. A change to one has to be made to the other.
  redundancy.Value = "2";
  redundancy.Global = true;
  if (auto err = (*client)->UpdateConfig(ctx, redundancy)) {
    return base::core::Wrap(err, "failed to set cluster redundancy level to 2");
  }
  return env.Io->Succeed("High Availability Enabled");
}

base::core::Error OptimizeCluster(Env& env, const std::optional<db::dravikctl::client::OptimizeArgs>& args) {
  if (!args) return {};
  const auto& ctx = env.BackgroundCtx;
  auto hosts = env.State->Read();
  // Moves the connections of all registered hosts to the dravik user, whose files the tuning is to
  // change.
  if (auto err = cm::EachHostAtPrivilege(ctx, *env.ConnectionManager, *env.Io, hosts,
                                         {privilege::UserDravik, reason::kModifyDravikCnf}, {.LoginsFirst = true})) {
    return err;
  }
  auto roles = env.Snapshot->GetRoleMap(ctx);
  if (!roles.ok()) return roles.error();
  // A tuning step that fails on a host is that host's failure line only:
  // the cluster stands, and the stage (and the set-up) succeeds.
  optimize::OptimizeRun run;
  run.NothingToDo = "There is nothing to optimize";
  auto outcome = optimize::OptimizeCluster(ctx, *env.Io, env.ConnectionManager, hosts, *roles,
                                           std::make_shared<const db::dravikctl::client::OptimizeArgs>(*args), run);
  // An outcome that is an error, rather than a tuning step that failed on one host, does fail the
  // stage.
  if (!outcome.ok()) return outcome.error();
  return {};
}

// Prints what the registry and the nodes report after the run, not what the plan intended; the
// plan is not used. A failed listing is returned before anything is printed.
base::core::Error PostProcessing(Env& env, const ActionPlan&) {
  std::vector<model::cluster::Node> nodes;
  if (auto err = env.Snapshot->ListNodesAllHosts(env.BackgroundCtx, &nodes)) return err;
  model::outputv1::ListHosts hosts;
  for (const auto& h : env.State->Read()) {
    model::outputv1::Host out{h->Hostname(), h->IsLocal(), std::nullopt};
    if (const auto* c = h->Credentials()) {
      out.Credentials = model::outputv1::Credentials{c->Port, c->Username, c->Host, c->IdentityFile};
    }
    hosts.Hosts.push_back(out);
  }
  model::outputv1::ListNodes list;
  for (const auto& n : nodes) {
    model::outputv1::Node out;
    // Assigns only the base part, copying the fields that dravikctl's own output has. The host is
    // not among them in printable form and is filled in below.
    static_cast<db::dravikctl::outputv1::Node&>(out) = n;
    // Cleared after the copy, as the assignment above would otherwise bring the value into the
    // printed list.
    out.NodeID.clear();
    // A node may come without a host, and is then listed with an empty name.
    out.Host = n.Host ? n.Host->Hostname() : "";
    list.Nodes.push_back(out);
  }
  env.Io->Println("The Final Cluster State").Ignore();
  env.Io->Println("Hosts").Ignore();
  env.Io->Output(hosts).Ignore();
  env.Io->Println("Nodes").Ignore();
  env.Io->Output(list).Ignore();
  return {};
}

}  // namespace traskel::ops::setup_cluster

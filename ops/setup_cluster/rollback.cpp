/*
 * Takes back a cluster setup whose stage failed. Each rollback function here builds a Rollback: a
 * callable that undoes one stage, the journal kinds that stage writes, and a `left` callable that
 * names what remains with the commands to remove it by hand. RollbackStack runs these newest
 * first, has the journal's restorers finish entries of the same kinds after each step, and sweeps
 * up the remaining entries last. InstalledHosts and CreatedNodes are locked records that an undo
 * reads when it runs, not when it is built. The undos hold Env and Commander by reference, so both
 * must outlive the stack.
 */
#include "ops/setup_cluster/rollback.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <type_traits>

#include "base/concurrency/worker_pool.h"
#include "base/io/manager.h"
#include "db/dravikctl/client/client.h"
#include "model/cluster/snapshot.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "ops/setup_cluster/run_journal.h"

namespace traskel::ops::setup_cluster {

namespace privilege = host::privilege;

void RollbackStack::Append(Rollback fn) {
  // A stage with nothing to undo may pass an empty function; it is dropped and does not count in
  // the size.
  if (!fn) return;
  // Inserting at the front keeps index 0 the newest step: A, B, C appended are stored as C, B, A.
  // RollbackWithError and LeftLines both rely on this order.
  fns_.insert(fns_.begin(), std::move(fn));
}

void RollbackStack::SetJournal(model::journal::JournalPtr journal,
                               std::map<std::string, model::journal::Restorer> restorers) {
  journal_ = std::move(journal);
  restorers_ = std::move(restorers);
}

// Undoes journal entries of the given kinds through their restorers and stops at the first
// failure. An empty list selects every kind, so a Rollback appended without kinds also finishes
// all remaining entries right after its own step.
base::core::Error RollbackStack::FinishKinds(const base::core::ContextPtr& ctx, const std::vector<std::string>& kinds) {
  if (!journal_) return {};
  // A local copy, so that calling Done in the loop does not change the list being walked.
  std::vector<model::journal::Entry> entries = journal_->Entries();
  // Entries are held oldest first; walking backwards undoes the newest first, as the stack does
  // with its steps.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), it->Kind) == kinds.end()) continue;
    auto restorer = restorers_.find(it->Kind);
    // An entry with no restorer for its kind is passed over, stays in the journal and does not
    // count as a failure.
    if (restorer == restorers_.end()) continue;
    // On failure the entry is not marked done, so a later rollback can try it again.
    if (base::core::Error err = restorer->second(ctx, *it)) {
      env_.Io->Fail(fmt::format("Failed to undo: {}", it->Left)).Ignore();
      return err;
    }
    journal_->Done(it->Kind, it->Subject).Ignore();
  }
  return {};
}

// Describes the steps from index `from` to the oldest. With C, B, A stored and B failing, `from`
// is 1 and the lines cover B and A, but not C, which was undone.
std::string RollbackStack::LeftLines(size_t from) const {
  std::string lines;
  for (size_t j = from; j < fns_.size(); ++j) {
    if (!fns_[j].left) continue;
    Leftover l = fns_[j].left();
    // An empty `what` is how a step says that nothing of it remains; its commands are then ignored
    // too.
    if (l.what.empty()) continue;
    lines += "\n  · " + l.what;
    for (const auto& c : l.commands) lines += "\n      " + c;
  }
  // A node whose creation was under way: the host may hold it.
  if (journal_) {
    for (const auto& e : journal_->Entries()) {
      // Only this kind is taken from the journal, because rollbackCreateNodes can name only nodes
      // whose ID it was given. Without this a node still being created would go unmentioned.
      if (e.Kind == kJournalNodeKind) lines += "\n  · " + e.Left + "\n      " + e.Undo;
    }
  }
  return lines;
}

// Describes every step, for a run whose changes are kept. The heading is left out when there is
// nothing to list, so an empty result means nothing remains.
std::string RollbackStack::KeptNote(const std::string& heading) const {
  std::string lines = LeftLines(0);
  return lines.empty() ? std::string() : heading + lines;
}

// Returns the cause unchanged along with the rollback's own error, which is empty on success.
// Steps are not removed once they succeed, so a second call runs all of them again, and each step
// has to cope with that.
RollbackResult RollbackStack::RollbackWithError(const base::core::ContextPtr& ctx, base::core::Error cause) {
  env_.Io->Println("Starting rollback").Ignore();
  // Clears the note of an earlier attempt, so that a repeated rollback that succeeds leaves none.
  left_.clear();
  for (size_t i = 0; i < fns_.size(); ++i) {
    // Each step gets its own time limit, shared by its undo and by the journal entries finished
    // after it.
    auto step = base::core::WithTimeout(ctx, kRollbackStepLimit).first;
    base::core::Error err = fns_[i](step);
    // Runs after the stage's undo, which marks done what it took back itself; what is left of
    // these kinds is what the undo did not know about or could not confirm.
    if (!err) err = FinishKinds(step, fns_[i].kinds);
    if (!err) continue;
    // The failed step is included, since it may have undone only part of its work.
    left_ = "The rollback did not finish. Left from this run:" + LeftLines(i);
    return {cause, err};
  }
  // What stages that stopped before they handed over an undo wrote down.
  if (base::core::Error err = FinishKinds(base::core::WithTimeout(ctx, kRollbackStepLimit).first, {})) {
    // An error here comes from a restorer, which is called only when a journal is set, so
    // `journal_` is not null. All steps have succeeded by now, so the journal alone says what
    // remains.
    left_ = "The rollback did not finish. Left from this run:\n" + model::journal::DescribeLeft(journal_->Entries());
    return {cause, err};
  }
  return {cause, {}};
}

void InstalledHosts::Add(const std::string& hostname) {
  std::lock_guard lock(mu);
  hostnames.insert(hostname);
}

void InstalledHosts::Remove(const std::string& hostname) {
  std::lock_guard lock(mu);
  hostnames.erase(hostname);
}

bool InstalledHosts::Has(const std::string& hostname) {
  std::lock_guard lock(mu);
  return hostnames.count(hostname) > 0;
}

// Groups IDs by host in the order hosts are first seen: (h1, A), (h2, B), (h1, C) gives h1 with A
// and C, then h2 with B. Hosts are matched by the HostPtr, not by hostname.
void CreatedNodes::Add(const HostPtr& host, const std::string& id) {
  std::lock_guard lock(mu);
  for (auto& [h, list] : ids) {
    if (h == host) {
      list.push_back(id);
      return;
    }
  }
  ids.push_back({host, {id}});
}

// Drops the ID wherever it is listed. A host whose last ID goes stays in the list with no IDs.
void CreatedNodes::Deleted(const std::string& id) {
  std::lock_guard lock(mu);
  for (auto& [h, list] : ids) std::erase(list, id);
}

// Returns a copy made under the lock, so a caller can loop over it while other threads call
// Deleted.
std::vector<std::pair<HostPtr, std::vector<std::string>>> CreatedNodes::Snapshot() {
  std::lock_guard lock(mu);
  return ids;
}

namespace {

std::string Names(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

Rollback rollbackRegisterHosts(Env& env, Commander& commander, std::vector<HostPtr> hosts,
                               model::journal::JournalPtr journal) {
  Rollback undo = [&env, &commander, hosts, journal](const base::core::ContextPtr& ctx) -> base::core::Error {
    if (ctx->Done()) return ctx->Err();
    env.Io->Spin("Unregistering hosts").Ignore();
    if (auto err = commander.UnregisterHosts(env, hosts)) {
      env.Io->Fail("Failed to unregister hosts").Ignore();
      return err;
    }
    // The hosts are unregistered in one call, so the entries are marked only after it succeeds as
    // a whole; a failure keeps all of them.
    if (journal) {
      for (const auto& h : hosts) journal->Done(kJournalHostKind, h->Hostname()).Ignore();
    }
    env.Io->Succeed("Unregistered hosts").Ignore();
    return {};
  };
  undo.kinds = {kJournalHostKind};
  undo.left = [hosts] {
    Leftover l;
    std::vector<std::string> names;
    for (const auto& h : hosts) {
      names.push_back(h->Hostname());
      l.commands.push_back("plenk-traskel-config unregister-host --host " + h->Hostname());
    }
    if (!names.empty()) l.what = "hosts registered: " + Names(names);
    return l;
  };
  return undo;
}

// The host list and the set of hosts that already had the package are copied now, while
// `installed` is shared, so hosts added to it after this call still count when the undo runs.
Rollback rollbackInstallDravikServer(const ActionPlan& plan, Commander& commander, Env& env, fleet::pkg::Metadata meta,
                                     std::shared_ptr<InstalledHosts> installed, model::journal::JournalPtr journal) {
  std::vector<HostPtr> hosts = plan.Installation.ServerHosts;
  std::set<std::string> listed_before = plan.Installation.HostsWithPackage;
  Rollback undo = [&commander, &env, hosts, listed_before, meta, installed,
                   journal](const base::core::ContextPtr& ctx) -> base::core::Error {
    auto reports = std::make_shared<uninstall::Reports>(hosts.size());
    std::vector<base::concurrency::ParallelWorkUnit> units;
    std::vector<std::string> uninstalled;
    for (const auto& host : hosts) {
      // A host whose install never began, or that already held a package of
      // this name (an inactive copy installed again), keeps what it has.
      if (!installed->Has(host->Hostname()) || listed_before.count(host->Hostname())) {
        // No install began on this host, so an entry for it has nothing behind it. Closing it
        // keeps FinishKinds from passing it to a restorer.
        if (journal && !listed_before.count(host->Hostname())) {
          journal->Done(kJournalPackageKind, host->Hostname()).Ignore();
        }
        continue;
      }
      auto listed = commander.GetInstalledPackages(ctx, env, {host}, meta.Type);
      // Units are only collected in this loop, so a host that cannot be queried ends the undo
      // before anything is uninstalled.
      if (auto err = listed.Err()) return err;
      bool matches = false;
      for (const auto& [id, packages] : listed.packages) {
        for (const auto& p : packages) {
          // Matches a listed name that ends with the package name, so a prefix is allowed: for the
          // 16 characters of "quarneldb-server", a 20-character name is compared from index 4. The
          // size check comes first because the unsigned subtraction would wrap on a shorter name.
          if (p.Name.size() >= meta.Name.size() &&
              p.Name.compare(p.Name.size() - meta.Name.size(), meta.Name.size(), meta.Name) == 0) {
            matches = true;
          }
        }
      }
      if (matches) {
        units.push_back(uninstall::OneHelper(env, host, meta.Type, commander, reports, meta.Version));
        uninstalled.push_back(host->Hostname());
      }
      // A host listing none may hold it in part (an installation cut short):
      // the journal's entry for it is undone after this by looking there.
    }
    if (units.empty()) {
      env.Io->Println("There are no packages to uninstall").Ignore();
      return {};
    }
    // Counted before `units` is moved into the executor.
    int n = static_cast<int>(units.size());
    auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units),
                                                                 base::concurrency::NewDoneChan());
    if (auto err = uninstall::PrintReports(env, *reports, finished, n, meta.Version)) return err;
    // A done context may have kept units from starting, so this must come before the entries are
    // marked done.
    if (ctx->Done()) return ctx->Err();
    if (journal) {
      for (const auto& h : uninstalled) journal->Done(kJournalPackageKind, h).Ignore();
    }
    return {};
  };
  undo.kinds = {kJournalPackageKind};
  // Applies the same host test as the undo but asks no host, so it works when hosts do not answer.
  // It gives one command for all: with h1 and h2 at 8.1.2, "plenk-deploy uninstall --host h1
  // --host h2 --version 8.1.2".
  undo.left = [hosts, listed_before, meta, installed] {
    Leftover l;
    std::vector<std::string> names;
    std::string flags;
    for (const auto& h : hosts) {
      if (!installed->Has(h->Hostname()) || listed_before.count(h->Hostname())) continue;
      names.push_back(h->Hostname());
      flags += " --host " + h->Hostname();
    }
    if (names.empty()) return l;
    l.what = fmt::format("{} {} installed (or its installation under way) on {}", meta.Name, meta.Version, Names(names));
    l.commands.push_back(fmt::format("plenk-deploy uninstall{} --version {}", flags, meta.Version));
    return l;
  };
  return undo;
}

// Works on hosts in parallel, one unit each, and deletes the nodes of a host one after another.
Rollback rollbackCreateNodes(Env& env, std::shared_ptr<CreatedNodes> created, model::journal::JournalPtr journal) {
  Rollback undo = [&env, created, journal](const base::core::ContextPtr& ctx) -> base::core::Error {
    env.Io->Spin("Deleting Quarnel DB nodes").Ignore();
    auto mu = std::make_shared<std::mutex>();
    base::concurrency::ErrorChan errs;
    std::vector<base::concurrency::ParallelWorkUnit> units;
    for (const auto& [host, ids] : created->Snapshot()) {
      // Host and IDs are copied into the unit, since the snapshot looped over is gone by the time
      // the units run.
      units.push_back([&env, created, journal, host = host, ids = ids, mu,
                       sender = errs.Sender()](const base::core::ContextPtr& ctx) {
        auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::UserDravik);
        if (!client.ok()) {
          sender->Send(client.error());
          return;
        }
        for (const auto& id : ids) {
          db::dravikctl::client::DeleteNodeArgs args;
          args.DravikIDs = {id};
          args.Stop = true;
          if (auto err = (*client)->DeleteNode(ctx, args)) {
            sender->Send(err);
            // Ends the work on this host only; its remaining IDs stay in `created`, so `left`
            // still names them.
            return;
          }
          // Recorded after each deletion rather than at the end, so a later failure leaves only
          // the nodes that still exist, and a repeated rollback does not delete one twice.
          created->Deleted(id);
          if (journal) journal->Done(kJournalCreatedNodeKind, id).Ignore();
          // Units of different hosts share one Snapshot, so its changes are serialized.
          std::lock_guard lock(*mu);
          env.Snapshot->DeleteNode(id);
        }
      });
    }
    auto cancel = base::concurrency::NewDoneChan();
    auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units), cancel);
    if (auto err = base::concurrency::CollectFirstError(finished, errs, cancel)) {
      env.Io->Fail("Failed to delete Quarnel DB nodes").Ignore();
      return err;
    }
    // Units that a done context never started deleted nothing.
    if (ctx->Done()) return ctx->Err();
    env.Io->Succeed("Successfully deleted Quarnel DB nodes").Ignore();
    return {};
  };
  undo.left = [created] {
    Leftover l;
    std::vector<std::string> names;
    for (const auto& [host, ids] : created->Snapshot()) {
      for (const auto& id : ids) {
        names.push_back(id + " on " + host->Hostname());
        l.commands.push_back("plenk-admin delete-node --dravik-id " + id + " --stop");
      }
    }
    if (!names.empty()) l.what = "nodes created: " + Names(names);
    return l;
  };
  // Known IDs are deleted above; entries for nodes still being created are left to the restorer
  // that FinishKinds calls afterwards.
  undo.kinds = {kJournalNodeKind, kJournalCreatedNodeKind};
  return undo;
}

namespace {

// Common undo for leaves and aggregators. Args needs Host and Port, and `failed` is a format
// string with two placeholders, for host and port. The texts are copied into strings because the
// undo runs after this call has returned.
template <class Args, class Remove>
Rollback RemoveFromCluster(Env& env, std::vector<Args> records, std::string_view no_master, std::string_view spinner,
                           std::string_view failed, std::string_view done, std::string_view what,
                           std::string_view command, Remove remove, model::journal::JournalPtr journal,
                           const char* kind) {
  Rollback undo = [&env, records, no_master = std::string(no_master), spinner = std::string(spinner),
                   failed = std::string(failed), done = std::string(done), remove, journal,
                   kind](const base::core::ContextPtr& ctx) -> base::core::Error {
    // The master is looked up when the undo runs, and every removal goes through one client on its
    // host.
    auto host = env.Snapshot->LookupHostByMaster(ctx);
    if (!host.ok()) return base::core::Wrap(host.error(), no_master);
    auto client = model::host_selection::ConnectPrivilegeClient(ctx, env, *host, privilege::GroupDravik);
    if (!client.ok()) return client.error();
    env.Io->Spin(spinner).Ignore();
    // Stops at the first failure; members already removed have their entries closed, the others
    // keep theirs.
    for (const auto& r : records) {
      if (auto err = remove(ctx, **client, r)) {
        // The format string is known only at run time, so fmt needs it wrapped to skip its
        // compile-time check.
        env.Io->Fail(fmt::format(fmt::runtime(failed), r.Host, r.Port)).Ignore();
        return err;
      }
      // The subject has to match the one the member was recorded under, such as "h1:3306".
      if (journal) journal->Done(kind, fmt::format("{}:{}", r.Host, r.Port)).Ignore();
    }
    env.Io->Succeed(done).Ignore();
    return {};
  };
  undo.kinds = {kind};
  // Lists all records, as removals are not tracked here; after a partial failure the note can name
  // members already removed.
  undo.left = [records, what = std::string(what), command = std::string(command)] {
    Leftover l;
    std::vector<std::string> names;
    for (const auto& r : records) {
      names.push_back(fmt::format("{}:{}", r.Host, r.Port));
      l.commands.push_back(fmt::format("{} --host {} --port {}", command, r.Host, r.Port));
    }
    if (!names.empty()) l.what = what + Names(names);
    return l;
  };
  return undo;
}

}  // namespace

// Leaves and aggregators use separate journal kinds, so each step finishes only its own entries.
// For a leaf on h1:3307 the manual command reads "plenk-admin remove-leaf --host h1 --port 3307".
Rollback rollbackAddLeavesToCluster(Env& env, std::vector<db::dravikctl::client::RemoveLeafArgs> leaves,
                                    model::journal::JournalPtr journal) {
  return RemoveFromCluster(
      env, std::move(leaves), "unable to remove leaves. Please check if an MA is defined",
      "Removing leaves from the cluster", "Failed to remove leaf {}:{}", "Removed leaves from the cluster",
      "leaves added to the cluster: ", "plenk-admin remove-leaf",
      [](const base::core::ContextPtr& ctx, db::dravikctl::client::Client& c,
         const db::dravikctl::client::RemoveLeafArgs& a) { return c.RemoveLeaf(ctx, a); },
      std::move(journal), kJournalLeafKind);
}

Rollback rollbackAddAggregatorsToCluster(Env& env, std::vector<db::dravikctl::client::RemoveAggregatorArgs> aggregators,
                                         model::journal::JournalPtr journal) {
  return RemoveFromCluster(
      env, std::move(aggregators), "unable to remove aggregators. Please check if an MA is defined",
      "Removing aggregators from the cluster", "Failed to remove aggregator {}:{}",
      "Removed aggregators from the cluster", "aggregators added to the cluster: ", "plenk-admin remove-aggregator",
      [](const base::core::ContextPtr& ctx, db::dravikctl::client::Client& c,
         const db::dravikctl::client::RemoveAggregatorArgs& a) { return c.RemoveAggregator(ctx, a); },
      std::move(journal), kJournalAggregatorKind);
}

}  // namespace traskel::ops::setup_cluster

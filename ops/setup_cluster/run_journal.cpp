/*
 * Turns set-up steps into journal entries, and such entries back into undo actions. A Record
 * function stores a kind, the fields Subject, Original and Where, and text with a command for the
 * operator; SetupRestorers maps the same kind to a lambda that reads those fields back, so both
 * sides must agree on what a field holds. The undos for hosts, packages, nodes and members look at
 * the present state first and succeed when there is nothing to take back. FinishUnfinishedSetups
 * puts this to work before a new set-up: it checks for another run, passes the restorers to the
 * journal code, then reloads the cluster snapshot.
 */
#include "ops/setup_cluster/run_journal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>

#include "base/io/manager.h"
#include "db/dravik/errors.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/at_privilege.h"
#include "host/privilege/privilege.h"
#include "host/privilege_reason/privilege_reason.h"
#include "model/cluster/snapshot.h"
#include "model/config/state.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"

namespace traskel::ops::setup_cluster {

namespace journal = model::journal;
namespace privilege = host::privilege;
namespace reason = host::privilege_reason;

namespace {

// Each kind is both the tag written into an entry and the key of its restorer. A later run may
// read entries left by an earlier one, so changing a string would leave old entries without a
// restorer in the map.
constexpr const char* kHostKind = kJournalHostKind;
constexpr const char* kPackageKind = kJournalPackageKind;
constexpr const char* kNodeKind = kJournalNodeKind;
constexpr const char* kCreatedNodeKind = kJournalCreatedNodeKind;
constexpr const char* kLeafKind = kJournalLeafKind;
constexpr const char* kAggregatorKind = kJournalAggregatorKind;
// A node creation as earlier releases wrote it down: by host and port only,
// without the nodes the host had before.
constexpr const char* kUnknownNodeKind = "node-creation";

std::string HostPortText(const std::string& host, int64_t port) { return fmt::format("{}:{}", host, port); }

// "host:port" back into its parts.
bool SplitHostPort(const std::string& text, std::string* host, int64_t* port) {
  // The last colon is the separator, so a host that has colons itself keeps them: "::1:3306" gives
  // "::1" and 3306.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *host = text.substr(0, colon);
  // stoll throws when no number follows the colon or it is out of range; both become false. *host
  // is already written by then, so callers must use neither output after a false return.
  try {
    *port = std::stoll(text.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return true;
}

// Looks in the host list as the state holds it now. The restorers take nullptr to mean that the
// host is no longer registered, and so that they have nothing to undo there.
HostPtr Registered(Env& env, const std::string& hostname) {
  for (const auto& h : env.State->Read()) {
    if (h->Hostname() == hostname) return h;
  }
  return nullptr;
}

// Reverses the Type.String() text that RecordInstalledPackage stores. A package type missing from
// this list would give nullopt, and the package restorer would then return success without
// removing anything.
std::optional<fleet::pkg::Type> TypeNamed(const std::string& name) {
  for (fleet::pkg::Type t : {fleet::pkg::Dpkg, fleet::pkg::RPM, fleet::pkg::Tar}) {
    if (t.String() == name) return t;
  }
  return std::nullopt;
}

}  // namespace

// FinishUnfinishedSetups searches with the same directory, state file path and command name; these
// must stay equal in both places for a later run to find what this one left.
journal::JournalPtr OpenSetupJournal(Env& env) {
  return journal::Journal::Open(*env.Fs, env.JournalDir, kSetupJournalCommand, env.Paths.StateFilePath);
}

base::core::Error RecordRegisteredHost(journal::Journal& j, const std::string& hostname) {
  return j.Record({kHostKind, hostname, "", "", "host " + hostname + " registered",
                   "plenk-traskel-config unregister-host --host " + hostname});
}

// The version goes into Original and the package type into Where. The restorer needs both: the
// type picks the package manager and privilege, the version picks what to remove.
base::core::Error RecordInstalledPackage(journal::Journal& j, const std::string& hostname,
                                         const fleet::pkg::Metadata& meta) {
  return j.Record({kPackageKind, hostname, meta.Version, meta.Type.String(),
                   fmt::format("{} {} installed on {}", meta.Name, meta.Version, hostname),
                   fmt::format("plenk-deploy uninstall --host {} --version {}", hostname, meta.Version)});
}

base::core::Error RecordNodeCreation(journal::Journal& j, const std::string& hostname, int64_t port,
                                     const std::vector<std::string>& before) {
  // Subject is "host:port", while the plain hostname is kept in Where for finding the registered
  // host. The IDs in `before` are joined with commas, which SplitIDs undoes.
  const std::string where = HostPortText(hostname, port);
  return j.Record({kNodeKind, where, fmt::format("{}", fmt::join(before, ",")), hostname,
                   "a node being created on " + where + " (it may exist)",
                   "plenk-admin list-nodes shows it; plenk-admin delete-node --stop --dravik-id <its ID>"});
}

base::core::Error RecordCreatedNode(journal::Journal& j, const std::string& hostname, int64_t port,
                                    const std::string& id) {
  // The entry by ID is written before the one by port is closed. A run that stops between the two
  // leaves both, and whichever is undone second finds the node gone and succeeds; in the reverse
  // order such a stop would leave no record of the node.
  if (auto err = j.Record({kCreatedNodeKind, id, "", hostname, fmt::format("node {} created on {}", id, hostname),
                           "plenk-admin delete-node --dravik-id " + id + " --stop"})) {
    return err;
  }
  return j.Done(kNodeKind, HostPortText(hostname, port));
}

base::core::Error RecordMember(journal::Journal& j, const std::string& kind, const std::string& host, int64_t port) {
  const std::string where = HostPortText(host, port);
  // Any kind other than "leaf" is written as an aggregator. For "leaf", "h1" and 3306 the subject
  // is "h1:3306" and the command is "plenk-admin remove-leaf --host h1 --port 3306".
  const bool leaf = kind == "leaf";
  return j.Record({leaf ? kLeafKind : kAggregatorKind, where, "", "",
                   fmt::format("{} {} added to the cluster", leaf ? "leaf" : "aggregator", where),
                   fmt::format("plenk-admin {} --host {} --port {}", leaf ? "remove-leaf" : "remove-aggregator", host,
                               port)});
}

// An error from clearing is dropped, so it cannot turn a finished run into a failed one.
void ForgetAll(journal::Journal& j) { j.Clear().Ignore(); }

namespace {

// The nodes `host` lists now.
base::core::Result<std::vector<db::dravikctl::outputv1::Node>> ListedNodes(
    const base::core::ContextPtr& ctx, Env& env, const HostPtr& host,
    std::shared_ptr<db::dravikctl::client::Client>* client) {
  // The connected client is handed back so that the caller can delete over the same connection it
  // listed with. It stays unset when connecting fails, so use it only after the result is ok.
  auto connected = model::host_selection::ConnectPrivilegeClient(ctx, env, host, privilege::UserDravik);
  if (!connected.ok()) return connected.error();
  *client = *connected;
  return (*client)->ListNodes(ctx, nullptr);
}

base::core::Error DeleteListed(const base::core::ContextPtr& ctx, Env& env, db::dravikctl::client::Client& client,
                               const std::string& id) {
  db::dravikctl::client::DeleteNodeArgs args;
  args.DravikIDs = {id};
  args.Stop = true;
  if (auto err = client.DeleteNode(ctx, args)) return err;
  // Only a node that was really deleted leaves the snapshot; after a failed DeleteNode the
  // snapshot still has it.
  env.Snapshot->DeleteNode(id);
  return {};
}

// Empty pieces are dropped: "A1,,B2" gives {A1, B2}. Empty text gives an empty set, which is what
// a host without nodes before the run was written down as.
std::set<std::string> SplitIDs(const std::string& text) {
  std::set<std::string> ids;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    if (comma > at) ids.insert(text.substr(at, comma - at));
    at = comma + 1;
  }
  return ids;
}

}  // namespace

// The lambdas hold references to env and commander, so both must outlive the returned map and its
// copies. They read env.State and env.Snapshot when they run, not when the map is built.
std::map<std::string, journal::Restorer> SetupRestorers(Env& env, Commander& commander) {
  std::map<std::string, journal::Restorer> restorers;
  restorers[kHostKind] = [&env, &commander](const base::core::ContextPtr&,
                                            const journal::Entry& e) -> base::core::Error {
    HostPtr host = Registered(env, e.Subject);
    if (!host) return {};
    return commander.UnregisterHosts(env, {host});
  };
  restorers[kPackageKind] = [&env, &commander](const base::core::ContextPtr& c,
                                               const journal::Entry& e) -> base::core::Error {
    HostPtr host = Registered(env, e.Subject);
    auto type = TypeNamed(e.Where);
    if (!host || !type) return {};
    // The connection must have the right privilege before the listing below, since the package
    // manager is used for listing as well as for removal.
    privilege::Privilege level = type->NeedsRoot() ? privilege::Root : privilege::Unprivileged;
    if (auto err = fleet::connection_manager::ConnectAtPrivilege(c, *env.ConnectionManager, *env.Io, host,
                                                                 {level, reason::kExecutePackageManager})) {
      return err;
    }
    auto listed = commander.GetInstalledPackages(c, env, {host}, *type);
    if (auto err = listed.Err()) return err;
    // Any listed package with the recorded version selects the normal uninstall; otherwise the
    // leftovers of an unfinished installation are removed.
    bool present = false;
    for (const auto& [id, packages] : listed.packages) {
      for (const auto& p : packages) present = present || p.Version == e.Original;
    }
    if (present) return commander.UninstallOne(c, env, host, *type, e.Original);
    // Not listed: an installation cut short may have left it in part.
    auto removed = commander.RemoveUnfinishedInstall(c, env, host, *type, e.Original);
    return removed.ok() ? base::core::Error() : removed.error();
  };
  // The node made at the port is the one the host did not have before the
  // run: a node that was there before stays, data and all.
  restorers[kNodeKind] = [&env](const base::core::ContextPtr& c, const journal::Entry& e) -> base::core::Error {
    std::string hostname;
    int64_t port = 0;
    HostPtr host = Registered(env, e.Where);
    if (!host || !SplitHostPort(e.Subject, &hostname, &port)) return {};
    std::shared_ptr<db::dravikctl::client::Client> client;
    auto nodes = ListedNodes(c, env, host, &client);
    if (!nodes.ok()) return nodes.error();
    const std::set<std::string> before = SplitIDs(e.Original);
    for (const auto& n : *nodes) {
      // Both tests are needed. With "A1,B2" recorded for port 3307 and a host now listing A1 on
      // 3306 and C3 on 3307, A1 fails the port test and only C3 is deleted. The loop goes on after
      // a deletion, and stops at the first failed one.
      if (n.Port != port || before.count(n.DravikID)) continue;
      if (auto err = DeleteListed(c, env, *client, n.DravikID)) return err;
    }
    return {};
  };
  // Here the ID alone decides, so neither the port nor the earlier nodes matter. An ID that is not
  // listed counts as deleted already.
  restorers[kCreatedNodeKind] = [&env](const base::core::ContextPtr& c, const journal::Entry& e) -> base::core::Error {
    HostPtr host = Registered(env, e.Where);
    if (!host) return {};
    std::shared_ptr<db::dravikctl::client::Client> client;
    auto nodes = ListedNodes(c, env, host, &client);
    if (!nodes.ok()) return nodes.error();
    for (const auto& n : *nodes) {
      if (n.DravikID == e.Subject) return DeleteListed(c, env, *client, n.DravikID);
    }
    return {};
  };
  // Which node such an entry meant cannot be told: none is deleted, and the
  // operator is told where to look.
  restorers[kUnknownNodeKind] = [&env](const base::core::ContextPtr&, const journal::Entry& e) -> base::core::Error {
    env.Io
        ->Println(fmt::format("An earlier set-up was creating a node on {} and wrote down no more; it deletes "
                              "none. If that node is not wanted, 'plenk-admin list-nodes' shows it and "
                              "'plenk-admin delete-node --stop --dravik-id <its ID>' deletes it.",
                              e.Subject))
        .Ignore();
    return {};
  };
  // Builds the undo for both member kinds, which differ only in the final call. `leaf` is captured
  // by value because the returned lambda outlives this call.
  auto remove_member = [&env](bool leaf) {
    return [&env, leaf](const base::core::ContextPtr& c, const journal::Entry& e) -> base::core::Error {
      std::string host;
      int64_t port = 0;
      if (!SplitHostPort(e.Subject, &host, &port)) return {};
      // The cache is dropped first so that the master is not looked up from what was cached before
      // the changes being undone.
      env.Snapshot->ClearCache();
      auto master = env.Snapshot->LookupHostByMaster(c);
      // No master: no cluster that still holds the node.
      if (!master.ok()) return {};
      auto client = model::host_selection::ConnectPrivilegeClient(c, env, *master, privilege::GroupDravik);
      if (!client.ok()) return client.error();
      base::core::Error err =
          leaf ? (*client)->RemoveLeaf(c, db::dravikctl::client::RemoveLeafArgs{host, port, true})
               : (*client)->RemoveAggregator(c, db::dravikctl::client::RemoveAggregatorArgs{host, port});
      // A node the cluster no longer has (or never had: the run was killed
      // between its journal entry and the addition) is removed already: the
      // master answers so with its own error. Any other failure (the
      // program missing, the host gone) leaves the member where it is.
      if (err) {
        // Both the code 1769 and the text are given to the match. If the matching itself fails,
        // the original error is returned, so a removal in doubt counts as failed.
        auto absent = db::dravik::MatchDbErrors(err, {{1769, {"is not part of the cluster"}}});
        if (absent.ok() && *absent) return {};
      }
      return err;
    };
  };
  restorers[kLeafKind] = remove_member(true);
  restorers[kAggregatorKind] = remove_member(false);
  return restorers;
}

base::core::Error FinishUnfinishedSetups(const base::core::ContextPtr& ctx, Env& env, Commander& commander) {
  // Without a journal directory there is nothing on disk to finish.
  if (env.JournalDir.empty()) return {};
  // A set-up under way elsewhere (its hosts registered a moment ago, say) is
  // named before anything here reads the hosts as this run's to judge.
  if (base::core::Error err = journal::RefuseWhileAnotherRunHolds(*env.Fs, env.JournalDir, env.Paths.StateFilePath)) {
    return err;
  }
  std::map<std::string, journal::Restorer> restorers = SetupRestorers(env, commander);
  // The error is held back until the snapshot is reloaded: even an undo that failed partway may
  // have unregistered hosts, and the caller must not go on with a snapshot that still has them.
  base::core::Error err = journal::FinishUnfinished(ctx, *env.Io, *env.Fs, env.JournalDir, env.Paths.StateFilePath,
                                                    restorers, {kSetupJournalCommand});
  // The hosts it unregistered are no longer the cluster's.
  env.Snapshot = model::cluster::LoadSnapshotFromDisk(*env.Fs, env.Paths.CacheFilePath, env.Io.get(),
                                                      env.ConnectionManager.get(), env.State->Read(), env.Parallelism);
  return err;
}

}  // namespace traskel::ops::setup_cluster

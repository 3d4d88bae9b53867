// What the backup commands share: the repository of --repository, and the
// checks of the cluster and of a file repository before a backup or
// restore.
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <set>

#include "base/core/context.h"
#include "base/crypto/uuid.h"
#include "base/fs/fs.h"
#include "base/net/aws_chain.h"
#include "base/net/aws_credentials.h"
#include "base/proc/environ.h"
#include "base/text/outline/outline.h"
#include "db/dravik/enum_names.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/at_privilege.h"
#include "host/privilege_reason/privilege_reason.h"
#include "model/env/leftovers.h"
#include "model/host_selection/connectors.h"
#include "model/queries/partitions.h"
#include "model/queries/schema.h"
#include "ops/cluster_checks/cluster_checks.h"
#include "programs/admin/backup/backup_internal.h"
#include "programs/admin/backup/backups.h"
#include "programs/admin/selection.h"

namespace traskel::programs::admin::backup {

namespace privilege = host::privilege;
namespace reasons = host::privilege_reason;
using model::backup::repository::Backend;
using model::backup::repository::BackendPtr;
using model::env::Env;

// Gathers what a backend may need to reach its storage and lets NewBackend pick from the location.
// Only the environment is read here and can fail at this point, besides NewBackend itself.
base::core::Result<BackendPtr> BackupBackend(Env& env, const std::string& location) {
  model::backup::repository::BackendDeps deps;
  MasterFsGetter master = model::host_selection::DelayedGetMasterAggFs(env.BackgroundCtx, env);
  // The getter is called when the backend asks for the file system, not here, so a repository that
  // never asks for it does not need the master aggregator to be reachable.
  deps.getFs = [master]() -> base::core::Result<std::shared_ptr<host::connection::Fs>> { return master(); };
  deps.io = env.Io.get();
  deps.exec = env.Exec;
  deps.getAWSCreds = base::net::DelayedGetAWSCreds();
  deps.getClientCreds = base::net::DefaultAWSCredentialChain();
  if (base::core::Result<base::proc::EnvMap> environ = base::proc::Environ(); environ.ok()) {
    deps.environ = *environ;
  } else {
    return base::core::Wrap(environ.error(), "failed to get environment variables");
  }
  return model::backup::repository::NewBackend(env.BackgroundCtx, location, deps);
}

// The two caches belong to env and are created on first use. Every Repository made from the same
// env shares them, so what one reads or changes in them is seen by the next.
model::backup::repository::Repository BackupRepository(Env& env, BackendPtr backend) {
  if (!env.BackupCache) env.BackupCache = std::make_shared<model::backup::backup_cache::BackupCache>();
  if (!env.IncrementalBackupCache) {
    env.IncrementalBackupCache = std::make_shared<model::backup::backup_cache::IncrementalBackupCache>();
  }
  return model::backup::repository::Repository(std::move(backend), env.BackupCache, env.IncrementalBackupCache);
}

// Holds a plain pointer to the file system of env, so the result must not outlive env.
model::backup::repository::CatalogueFile BackupCatalogue(Env& env) {
  return {env.Fs.get(), env.Paths.BackupCacheFilePath};
}

// Stops at the first name that cannot serve as a path element and returns its error. An empty list
// passes.
base::core::Error CheckBackupNames(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (base::core::Error err = model::backup::CheckPathElement("backup name", name)) return err;
  }
  return {};
}

// Checks the process states first, from the snapshot, and asks for the master aggregator's view of
// the cluster only when every node is running. The first node in another state is named in the
// error, and the rest are not looked at.
base::core::Error CheckClusterHealth(const base::core::ContextPtr& ctx, Env& env) {
  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
  for (const model::cluster::Node& node : nodes) {
    if (node.ProcessState != db::dravik::ProcessState::Running) {
      return base::core::Errorf("All nodes must be running, but {}:{} is in {} state", node.Host->Hostname(), node.Port,
                                db::dravik::EnumString(db::dravik::Names(db::dravik::ProcessState{}),
                                                       static_cast<int64_t>(node.ProcessState)));
    }
  }
  return ops::cluster_checks::CheckMAClusterView(ctx, ops::cluster_checks::ClusterEnvOf(env));
}

// Only the partitions whose node is this one count: every node sees the
// whole list.
base::core::Result<bool> hasMasterPartition(const base::core::ContextPtr& ctx, Env& env,
                                            const model::cluster::Node& node) {
  // Connects to the node itself and lists its databases and their partitions from there. The
  // answer is true at the first matching partition, and the remaining databases are then not
  // queried.
  base::core::Result<db::dravikctl::client::NodeConnector> conn =
      model::host_selection::NewNodeConnector(ctx, env, node);
  if (!conn.ok()) return conn.error();
  base::core::Result<std::vector<model::queries::DistributedDatabase>> dbs =
      model::queries::GetDistributedDatabasesFromInfoSchema(ctx, *conn);
  if (!dbs.ok()) return dbs.error();
  for (const model::queries::DistributedDatabase& db : *dbs) {
    base::core::Result<std::vector<model::queries::DistributedPartition>> parts =
        model::queries::ListPartitionsForDatabase(ctx, *conn, db.DatabaseName);
    if (!parts.ok()) return parts.error();
    for (const model::queries::DistributedPartition& p : *parts) {
      if (p.Role == model::queries::FilterMaster && p.NodeID == node.NodeID) return true;
    }
  }
  return false;
}

// Matches the leaves the master aggregator reports with the registered nodes by NodeID, then asks
// each leaf whether it holds a master partition. Any leaf that cannot be matched or asked fails
// the whole call, so a returned list covers all leaves. Hosts come in the order of the leaves.
base::core::Result<std::vector<fleet::system::HostPtr>> getHostsWithMasterPartitions(const base::core::ContextPtr& ctx,
                                                                                     Env& env) {
  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) return err;
  base::core::Result<db::dravikctl::client::NodeConnector> master =
      model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) return master.error();
  base::core::Result<std::vector<db::dravikctl::outputv1::Leaf>> leaves = master->Ctl->ShowLeaves(ctx);
  if (!leaves.ok()) return leaves.error();
  std::vector<fleet::system::HostPtr> hosts;
  std::set<std::string> seen;
  for (const db::dravikctl::outputv1::Leaf& leaf : *leaves) {
    const model::cluster::Node* node = nullptr;
    for (const model::cluster::Node& n : nodes) {
      if (n.NodeID == leaf.NodeID) node = &n;
    }
    // A leaf on a host that is not registered cannot be asked.
    if (node == nullptr) {
      return base::core::Errorf("the leaf {}:{} is not on any registered host", leaf.Host, leaf.Port);
    }
    base::core::Result<bool> has = hasMasterPartition(ctx, env, *node);
    if (!has.ok()) return has.error();
    // A host is noted as seen only once one of its leaves has a master partition, because the
    // insert runs after the test of has. With two leaves on one host, the first without and the
    // second with such partitions, the host is added at the second. If both have them, the second
    // insert fails and the host is listed once.
    if (*has && seen.insert(node->Host->ID().String()).second) hosts.push_back(node->Host);
  }
  return hosts;
}

namespace {

// Whether `name` is an access check's marker: ".dravik-" and a UUID.
bool IsAccessCheckMarker(const std::string& name) {
  const std::string prefix = ".dravik-";
  // The prefix has 8 characters and a UUID in text form 36, so only names of 44 characters pass.
  // The characters after the prefix must be hex digits or hyphens, but where the hyphens stand is
  // not checked.
  if (name.size() != prefix.size() + 36 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Creates a marker in the repository and looks for it through the file system of every host with
// master partitions. A host that does not see it does not have the same directory mounted at that
// path. Errors met on the way are kept in err until the marker is removed, so no return may be
// added between Touch and remove_marker.
base::core::Error VerifyAccessibility(const base::core::ContextPtr& ctx, Env& env, const Backend& backend) {
  auto failed = [](const base::core::Error& err) { return base::core::Wrap(err, "failed to check accessibility"); };
  base::core::Result<model::backup::repository::BucketPtr> bucket = backend.PrefixedBucket(ctx);
  if (!bucket.ok()) return failed(bucket.error());
  // A run killed outright leaves its marker: this machine's note of it,
  // unlocked once its run died, has the next check remove it.
  const std::string notes = env.Paths.BackupCacheFilePath.empty()
                                ? ""
                                : base::fs::Join(base::fs::Dir(env.Paths.BackupCacheFilePath), "access-checks");
  // The callback tells whether a note is settled. It is when its marker was deleted, or when its
  // second line is not a marker name, in which case nothing is deleted. A note of another
  // repository path, or one without a line break, is answered with false, since this bucket cannot
  // settle it.
  if (!notes.empty())
    model::env::FinishDeadRunNotes(*env.Io, notes, [&](const std::string& note) {
      const size_t cut = note.find('\n');
      if (cut == std::string::npos || note.substr(0, cut) != backend.Path()) return false;
      const std::string left = note.substr(cut + 1);
      if (!IsAccessCheckMarker(left)) return true;
      return !(*bucket)->Delete(ctx, left);
    });
  const std::string marker = ".dravik-" + base::crypto::NewUUID4();
  // Written before the marker is created, so a run killed between the two steps leaves at worst a
  // note without a marker. The two lines, path and marker name, are what the callback above splits
  // at the first line break.
  std::unique_ptr<model::env::RunNote> note =
      notes.empty() ? nullptr : model::env::RunNote::Write(*env.Io, notes, backend.Path() + "\n" + marker);
  // The marker goes on every way out, an interrupt's too: its deletion has
  // a short context of its own, which the interrupt has not ended.
  auto remove_marker = [&] {
    auto [own, cancel] = base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(30));
    // The note is closed only when the deletion worked. Otherwise it stays, and a later check of
    // the same repository can try again. The deletion is attempted without a note too, as it comes
    // first in the condition.
    if (!(*bucket)->Delete(own, marker) && note) note->Done();
    cancel();
    (*bucket)->Close().Ignore();
  };
  base::core::Error err = (*bucket)->Touch(ctx, marker);
  if (err) {
    // An interrupted Touch may have made it all the same.
    remove_marker();
    return failed(err);
  }
  const std::string path = base::fs::Join(backend.Path(), marker);
  std::vector<std::string> unreachable;
  base::core::Result<std::vector<fleet::system::HostPtr>> hosts = getHostsWithMasterPartitions(ctx, env);
  // Not returned at once: the loop below is skipped and the marker is still removed.
  if (!hosts.ok()) err = hosts.error();
  for (size_t i = 0; !err && hosts.ok() && i < hosts->size(); ++i) {
    const fleet::system::HostPtr& host = (*hosts)[i];
    err = fleet::connection_manager::ConnectAtPrivilege(ctx, *env.ConnectionManager, *env.Io, host,
                                                        {privilege::UserExactDravik, reasons::kAccessBackupFolder});
    if (err) break;
    base::core::Result<host::connection::ConnectionPtr> conn = env.ConnectionManager->Connection(host);
    if (!conn.ok()) {
      err = conn.error();
      break;
    }
    base::core::Result<bool> exists = (*conn)->Fs()->Exists(ctx, path);
    if (!exists.ok()) {
      err = exists.error();
      break;
    }
    // A missing marker is a finding and not an error, so the loop goes on and the final message
    // can name every host concerned.
    if (!*exists) unreachable.push_back(host->Hostname());
  }
  // Must come after the loop, since the hosts look for this very file, and before the returns
  // below.
  remove_marker();
  if (err) return failed(err);
  if (!unreachable.empty()) {
    return base::core::MakeError(
        base::text::outline::Outline(
            {fmt::format("The directory {} is not accessible from the following hosts:", backend.Path()), unreachable,
             "If you are unable to use network attached storage, we also support AWS "
             "S3 and Azure Storage."})
            .Render());
  }
  return {};
}

}  // namespace traskel::programs::admin::backup

/*
 * Questions a cluster's master, nodes and hosts about conditions that rule out an upgrade:
 * unhealthy nodes or partitions, pending rebalances, mixed durability, replication from another
 * cluster, and a preinstalled package that doesn't fit. Each Execute gathers its findings in a
 * local Problems object whose destructor hands them to the tracker, so an early return still
 * reports them. One process-wide OpenRun, guarded by its mutex, holds the batch of master
 * questions. A PreCheckRun must already be alive when the health check starts for that batch to be
 * sent. The preinstalled package check batches per host instead and works on the hosts in
 * parallel.
 */
#include "ops/upgrade/prechecks.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/concurrency/worker_pool.h"
#include "base/core/textcompat.h"
#include "base/fs/paths.h"
#include "base/io/api.h"
#include "base/proc/framed_runs.h"
#include "base/proc/run_output.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/connection_manager/connection_manager.h"
#include "fleet/pkg/deb_rpm.h"
#include "fleet/system/tar.h"
#include "host/connection/connection.h"
#include "host/privilege_reason/privilege_reason.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "model/queries/cluster.h"
#include "model/queries/partitions.h"
#include "model/queries/schema.h"
#include "ops/cluster_checks/cluster_checks.h"
#include "ops/cluster_checks/cluster_env.h"
#include "ops/packages/commands.h"
#include "ops/setup_cluster/file_modes.h"

namespace traskel::ops::upgrade {
namespace {

namespace privilege = host::privilege;
using model::cluster::Node;

// Used for the batched SHOW CLUSTER STATUS as well as the later ShowClusterStatus call, so both
// wait up to 900 seconds, or 15 minutes, for a row. Change them together.
constexpr std::chrono::seconds kPrecheckRowTimeout{900};

// The problems of one check, added to the tracker under its name on every
// way out.
class Problems {
 public:
  Problems(base::concurrency::WarningTracker& tracker, std::string title)
      : tracker_(tracker), title_(std::move(title)) {}
  // Being the first local of each Execute, the object is destroyed after the other locals, so
  // nothing can add a problem once the group has been handed over.
  ~Problems() { tracker_.AddErrorsGroup(title_, &errors_); }
  void Add(base::core::Error err) { errors_.push_back(std::move(err)); }
  void Add(std::string text) { errors_.push_back(base::core::MakeError(std::move(text))); }
  bool empty() const { return errors_.empty(); }

 private:
  // Held by reference, so the tracker must outlive this object.
  base::concurrency::WarningTracker& tracker_;
  std::string title_;
  std::vector<base::core::Error> errors_;
};

// What the open pre-check run holds: the master's questions asked together.
struct OpenRun {
  // Guards both fields below. Opening, closing and batching all take it.
  std::mutex mu;
  // A flag and not a count: the end of one PreCheckRun closes the run, even if another is still
  // alive.
  bool open = false;
  // Type-erased, since this file only needs to keep the batch alive and never reads it. The
  // shared_ptr still destroys the real type when the last reference goes.
  std::shared_ptr<const void> together;
};

// A function-local static gives the whole process one run and is initialized once, even when
// threads race for the first call.
OpenRun& TheOpenRun() {
  static OpenRun run;
  return run;
}

// The master's questions of the checks, asked together for the open run
// (none open: each is asked on its own). The statements as the queries
// make them.
void AskMasterQuestionsTogether(const base::core::ContextPtr& ctx, const db::dravikctl::client::NodeConnector& master) {
  OpenRun& run = TheOpenRun();
  std::lock_guard lock(run.mu);
  // Outside a PreCheckRun nothing is sent ahead, and the later queries work without the batch.
  if (!run.open) return;
  db::dravikctl::client::QueryArgs status;
  status.DravikID = master.DravikID;
  status.SQL = "SHOW CLUSTER STATUS";
  status.RowTimeout = kPrecheckRowTimeout;
  db::dravikctl::client::QueryArgs databases;
  databases.DravikID = master.DravikID;
  databases.SQL = model::queries::kDistributedDatabasesSQL;
  // The lock stays held while the batch is set up, so a PreCheckRun that is ending waits and then
  // releases this handle. A second call in the same run replaces the earlier handle.
  run.together = master.Ctl->AskTogether(
      {{"show-aggregators"}, {"show-leaves"}, master.Ctl->QueryRun(ctx, status), master.Ctl->QueryRun(ctx, databases)});
}

}  // namespace

// Only marks the run as open. Nothing is sent to the master until the health check has its
// connector.
PreCheckRun::PreCheckRun() {
  OpenRun& run = TheOpenRun();
  std::lock_guard lock(run.mu);
  run.open = true;
}

// Closes the run and drops the batch under one lock, so no caller can find the run open with its
// handle already gone.
PreCheckRun::~PreCheckRun() {
  OpenRun& run = TheOpenRun();
  std::lock_guard lock(run.mu);
  run.open = false;
  run.together.reset();
}

std::optional<std::vector<base::text::outline::Item>> StepHealthCheck::Description() const {
  std::vector<base::text::outline::Item> lines = {"Check that all nodes are online and healthy"};
  if (Online) lines.emplace_back("Check that all availability groups are fully available");
  lines.emplace_back("Check that all partitions are healthy");
  return lines;
}

// Works in stages: node states, then availability groups if Online, cluster view, partitions, and
// last the connection and privileges on each host. A stage that finds problems ends the check, so
// later stages can rely on what earlier ones established.
base::core::Error StepHealthCheck::Execute(const base::core::ContextPtr& ctx, Env& env,
                                           base::concurrency::WarningTracker& warnings) {
  Problems problems(warnings, Name());
  env.Io->Println("Checking cluster status").Ignore();
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) {
    problems.Add(master.error());
    return {};
  }
  // Comes before the queries below, because they can only draw on a batch that already exists.
  AskMasterQuestionsTogether(ctx, *master);
  std::vector<Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) {
    problems.Add(err);
    return {};
  }
  // Indexed directly by group number, so slot 0 stays unused. Two leaves in group 1 and one in
  // group 2 give {0, 2, 1}.
  int group_leaves[3] = {0, 0, 0};
  for (const Node& n : nodes) {
    const std::string host = n.Host->Hostname();
    if (n.ProcessState != db::dravik::ProcessState::Running) {
      problems.Add(fmt::format("all nodes must be online, but '{}':{} is not", host, n.Port));
    }
    // Tested apart from the process state, so one node can add two problems. The loop goes on to
    // report every bad node in one pass.
    if (n.RecoveryState != db::dravik::RecoveryState::Online) {
      problems.Add(fmt::format(
          "node '{}':{} has not finished recovering. Inspect SHOW DATABASES EXTENDED on that node to see the "
          "recovery progress, or if any database is unrecoverable",
          host, n.Port));
    }
    if (n.Role == db::dravik::Role::Leaf) {
      // This range test also keeps the index inside group_leaves: a leaf in group 3 becomes a
      // problem and is not counted.
      if (n.AvailabilityGroup == 1 || n.AvailabilityGroup == 2) {
        ++group_leaves[n.AvailabilityGroup];
      } else {
        problems.Add(fmt::format("invalid availability group {} for leaf '{}':{}, expected 1 or 2",
                                 n.AvailabilityGroup, host, n.Port));
      }
    }
  }
  // Past this point every node is running and recovered, and every leaf belongs to group 1 or 2.
  if (!problems.empty()) {
    env.Io->Fail("Some of the nodes are offline").Ignore();
    return {};
  }
  if (!Online) {
    env.Io->Succeed("Nodes are online").Ignore();
  } else {
    auto redundancy = model::queries::GetVariableAsString(ctx, *master, "redundancy_level");
    if (!redundancy.ok()) {
      problems.Add(redundancy.error());
      return {};
    }
    // The variable arrives as text and only "2" passes; a value of "1" ends the check here.
    if (*redundancy != "2") {
      problems.Add("You cannot use the online parameter for a non-high-availability (HA) cluster");
      return {};
    }
    for (int group : {1, 2}) {
      // With counts {0, 3, 0} only group 2 is reported. There is no return yet, so leaves that are
      // not online are listed along with an empty group.
      if (group_leaves[group] == 0) problems.Add(fmt::format("Availability group {} has no leaves", group));
    }
    // A running leaf may still be out of the cluster (detached, offline, or
    // being attached): the master's view says. The run detaches one group at
    // a time, so a leaf out of the other group would leave partitions with
    // no copy to serve them.
    auto leaves = model::queries::GetLeaves(ctx, *master, {});
    if (!leaves.ok()) {
      problems.Add(leaves.error());
      return {};
    }
    for (const auto& leaf : *leaves) {
      if (leaf.State != "online") {
        problems.Add(fmt::format("all leaves must be online, but leaf '{}':{} of availability group {} is {}",
                                 leaf.IPAddr, leaf.Port, leaf.AvailabilityGroup, leaf.State));
      }
    }
    if (!problems.empty()) {
      env.Io->Fail("Availability groups are not healthy").Ignore();
      return {};
    }
    env.Io->Succeed("Nodes are online and availability groups are healthy").Ignore();
  }
  if (base::core::Error err = cluster_checks::CheckMAClusterView(ctx, cluster_checks::ClusterEnvOf(env))) {
    // An unsupported API version only means the view can't be checked, so it is logged and the
    // check goes on. Any other error is a problem and ends it.
    if (!err.Is(db::dravikctl::client::ErrDravikctlAPIVersionNotSupported)) {
      problems.Add(err);
      return {};
    }
    env.Io->Logf(
        "Failed to check that that all nodes in the cluster are visible because the target version of dravikctl "
        "does not support this feature\n");
  }
  env.Io->Spin("Checking health of all partitions").Ignore();
  auto status = model::queries::ShowClusterStatus(ctx, *master, kPrecheckRowTimeout);
  if (!status.ok()) {
    problems.Add(status.error());
    return {};
  }
  for (const auto& row : *status) {
    // The two tests are independent: a row that is both orphan and offline adds two problems.
    if (row.MetadataRole == "Orphan") problems.Add(fmt::format("Partition {} is orphan", row.Database));
    if (row.State == "offline") problems.Add(fmt::format("Partition {} is offline", row.Database));
  }
  if (!problems.empty()) {
    env.Io->Fail("Some of the partitions are not healthy").Ignore();
    return {};
  }
  env.Io->Succeed("Partitions are healthy").Ignore();
  for (const auto& host : env.State->Read()) {
    if (base::core::Error err = env.ConnectionManager->Connect(ctx, host)) {
      problems.Add(err);
      // Raising the privilege needs the connection, so this host is skipped, but the remaining
      // hosts are still tried.
      continue;
    }
    if (base::core::Error err = fleet::connection_manager::RaiseToPrivilege(
            ctx, *env.ConnectionManager, *env.Io, host,
            {privilege::UserDravik, host::privilege_reason::kExecuteDravikdSafe})) {
      problems.Add(err);
    }
  }
  env.Io->Println("").Ignore();
  return {};
}

namespace {

// Steps are separated by a space inside one pair of brackets, so two steps read "[{Action:...}
// {Action:...}]" and none would read "[]". The doubled braces in the format string print as single
// ones.
std::string RebalanceStepsText(const std::vector<model::queries::RebalancePartitionsStep>& steps) {
  std::string out = "[";
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    if (i) out += " ";
    out += fmt::format("{{Action:{} Ordinal:{} TargetHost:{} TargetPort:{} Phase:{}}}", s.Action, s.Ordinal,
                       s.TargetHost, s.TargetPort, s.Phase);
  }
  return out + "]";
}

}  // namespace

// Any step in a database's rebalance plan counts as pending work and becomes a problem. Databases
// can be dropped between the listing and the explain, so a failed explain is a problem only if the
// database may still exist.
base::core::Error StepCheckNoRebalance::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                base::concurrency::WarningTracker& warnings) {
  Problems problems(warnings, Name());
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) {
    problems.Add(master.error());
    return {};
  }
  auto dbs = model::queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *master);
  if (!dbs.ok()) {
    problems.Add(dbs.error());
    return {};
  }
  for (const std::string& db : *dbs) {
    auto steps = model::queries::ExplainRebalance(ctx, *master, db);
    if (!steps.ok()) {
      const std::string message = steps.error().Message();
      // Recognized by the message text, so a change in that wording would send the error to the
      // existence query below instead.
      if (message.find("Error 1049: Unknown database") != std::string::npos) {
        env.Io->Println(fmt::format("Failed to explain rebalance for database `{}`. Encountered error {}.  The "
                                    "database might have been dropped concurrently. ",
                                    db, message))
            .Ignore();
        continue;
      }
      auto exists = model::queries::DoesDatabaseExist(ctx, *master, db);
      // If the existence query fails too, the database is taken to exist and the explain error is
      // kept. The order matters: the result is dereferenced only once it is known to be ok.
      if (!exists.ok() || *exists) {
        env.Io->Println(fmt::format("Failed to explain rebalance on database `{}`. ", db)).Ignore();
        problems.Add(steps.error());
      } else {
        env.Io->Println(fmt::format("Failed to find partitions for database `{}`. The database might have been "
                                    "dropped concurrently. ",
                                    db))
            .Ignore();
      }
      continue;
    }
    if (!steps->empty()) {
      problems.Add(fmt::format("Pending rebalance operations for database {}:\n{}", db, RebalanceStepsText(*steps)));
    }
  }
  return {};
}

// Asks each node directly and compares it with the first value that could be read. A node that
// can't be reached or queried is a problem of its own and never becomes the reference.
base::core::Error StepCheckDurability::Execute(const base::core::ContextPtr& ctx, Env& env,
                                               base::concurrency::WarningTracker& warnings) {
  Problems problems(warnings, Name());
  std::vector<Node> nodes;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) {
    problems.Add(err);
    return {};
  }
  std::optional<std::string> reference;
  for (const Node& n : nodes) {
    auto conn = model::host_selection::NewNodeConnector(ctx, env, n);
    if (!conn.ok()) {
      problems.Add(conn.error());
      continue;
    }
    auto value = model::queries::GetVariableAsString(ctx, *conn, "transaction_buffer");
    if (!value.ok()) {
      problems.Add(value.error());
      continue;
    }
    if (!reference) {
      reference = *value;
    } else if ((*reference == "0") != (*value == "0")) {
      problems.Add(fmt::format("found different values '{}' and '{}' for transaction_buffer", *reference, *value));
      // One mismatch settles the question, so the remaining nodes are not asked.
      break;
    }
  }
  return {};
}

base::core::Error StepCheckDR::Execute(const base::core::ContextPtr& ctx, Env& env,
                                       base::concurrency::WarningTracker& warnings) {
  Problems problems(warnings, Name());
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) {
    problems.Add(master.error());
    return {};
  }
  auto dbs = model::queries::GetDistributedDatabasesFromInfoSchema(ctx, *master);
  if (!dbs.ok()) {
    problems.Add(dbs.error());
    return {};
  }
  for (const auto& db : *dbs) {
    // ClusterID is text, and "0" marks a database that is not replicated from elsewhere. A user
    // database with "5" is reported, and the loop continues so that every such database is named.
    if (model::queries::IsUserDatabase(db.DatabaseName) && db.ClusterID != "0") {
      problems.Add(fmt::format(
          "database '{}' is being replicated from another cluster, which is not supported when upgrading to "
          "Quarnel DB 7.0",
          db.DatabaseName));
    }
  }
  return {};
}

}  // namespace traskel::ops::upgrade

namespace traskel::ops::upgrade {

// Tests the group and other write bits, octal 022. Mode "755" has neither and gives an empty
// string; "775" has the group bit 020 and is reported as 0775.
std::string WritableByOthersProblem(const std::string& path, const std::string& mode) {
  unsigned long bits = 0;
  try {
    bits = std::stoul(mode, nullptr, 8);
  } catch (...) {
    // Text that does not start with an octal number, or is empty or too large, makes stoul throw.
    // An unreadable mode is thus a problem and not a pass.
    return fmt::format("unable to read the permissions of {}: {}", path, base::core::Quote(mode));
  }
  if ((bits & 022) == 0) return "";
  // The mask 07777 keeps the permission bits with setuid, setgid and sticky, so "1777" is printed
  // in full.
  return fmt::format("{} can be changed by users other than its owner (mode {:04o}); remove the group and other "
                     "write permissions with 'chmod go-w {}'",
                     path, bits & 07777, path);
}

namespace {

// Whether the host's package program of `type` lists the package `name`,
// from that program's framed listing; as the listing on its own where the
// batch did not answer it.
bool InstalledByListing(const base::core::ContextPtr& ctx, fleet::pkg::Type type, const fleet::system::HostPtr& host,
                        const host::connection::ConnectionPtr& conn, base::io::API* io, const std::string& name,
                        const std::optional<base::proc::FramedAnswer>& listing) {
  if (!listing) return packages::IsInstalledBy(ctx, type, host, conn, io, name);
  // A failed listing counts as not installed, so a host without one of the package programs is
  // judged by the other.
  if (listing->status != 0) return false;
  const std::vector<std::string> bases = {"quarneldb-server", "dravik-server"};
  auto versions = type == fleet::pkg::RPM ? fleet::pkg::RPMListedVersions(listing->out, bases)
                                          : fleet::pkg::DpkgListedVersions(listing->out, bases);
  // A listing that can't be parsed also counts as not installed.
  return versions.ok() && versions->contains(name);
}

}  // namespace

base::core::Error StepCheckPreinstalledPkg::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                    base::concurrency::WarningTracker& warnings) {
  Problems problems(warnings, Name());
  auto hosts = env.State->Read();
  auto name = packages::NormalizeServerName(packagePath, false);
  if (!name.ok()) {
    problems.Add(name.error());
    return {};
  }
  const std::vector<std::string> programs = {"dravikctl", "dravikd", "dravikd_safe"};
  std::vector<std::string> paths;
  for (const auto& program : programs) paths.push_back(base::fs::ResolvePath(packagePath, program));
  // The node-control user or root runs these programs: anyone who may
  // change them, or swap them in the directory, could run code as that
  // user.
  std::vector<std::string> guarded = paths;
  // Guards four paths in all: the three programs, then their directory as the last entry.
  guarded.push_back(packagePath);
  // What the check asks of a host, in one command: the package programs'
  // listings, the owner and mode of each program, then the permissions of
  // each guarded path.
  std::vector<std::vector<std::string>> questions = {fleet::pkg::RPMListingCommand(), fleet::pkg::DpkgListingCommand()};
  for (const auto& path : paths) questions.push_back(setup_cluster::FileStatCommand(path));
  for (const auto& path : guarded) questions.push_back({"stat", "-c", "%a", "--", path});
  // The offsets below depend on the order of the questions: 0 and 1 are the listings, 2 to 4 the
  // owner and mode of the three programs, 5 to 8 the permissions of the four guarded paths. A new
  // question must keep these offsets in step.
  constexpr size_t kListings = 2;
  // The hosts side by side; the problem reported is that of the first host
  // in order that has one, as when they were checked in turn.
  auto check = [&](const base::core::ContextPtr& c, size_t index) -> base::core::Error {
    // Runs for several hosts at once, so the captured lists of hosts, questions and paths must
    // only be read here.
    const fleet::system::HostPtr& host = hosts[index];
    auto conn = env.ConnectionManager->Connection(host);
    if (!conn.ok()) return conn.error();
    const base::proc::Commander& comm = (*conn)->Commander();
    const std::vector<std::optional<base::proc::FramedAnswer>> framed = base::proc::FramedAnswersOf(c, comm, questions);
    // A question the batch did not answer is asked on its own, for its
    // own answer or error.
    auto answer = [&](size_t i) { return base::proc::OutputOfFramed(c, comm, questions[i], framed[i]); };
    bool by_package = false;
    // Same order as the first two questions, since framed[i] is read as the listing of types[i].
    const fleet::pkg::Type types[kListings] = {fleet::pkg::RPM, fleet::pkg::Dpkg};
    for (size_t i = 0; i < kListings; ++i) {
      if (InstalledByListing(c, types[i], host, *conn, env.Io.get(), name->first, framed[i])) by_package = true;
    }
    if (!by_package) {
      // Without a package on this host, the installation must be a tar one. The call receives the
      // whole host list, not just this host.
      if (base::core::Error err = fleet::system::CheckHostsHaveTarInstallDir(hosts, name->first)) return err;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      // For i = 1 the answer is question 3, the one about dravikd.
      if (base::core::Error err =
              setup_cluster::ValidateFileModesOfStat(c, comm, paths[i], answer(kListings + i), "", 0755, true, false)) {
        return err;
      }
    }
    for (size_t i = 0; i < guarded.size(); ++i) {
      // Skips the listings and the program stats: for i = 3 the index is 2 + 3 + 3 = 8, the
      // directory itself.
      const base::core::Result<std::string> mode = answer(kListings + paths.size() + i);
      if (!mode.ok()) return base::core::Wrapf(mode.error(), "unable to check permissions for {}", guarded[i]);
      // Trimmed because stat ends its output with a newline, which would otherwise show up in the
      // quoted text of an unreadable mode.
      std::string problem = WritableByOthersProblem(guarded[i], base::proc::TrimSpace(*mode));
      if (!problem.empty()) return base::core::MakeError(problem);
    }
    return {};
  };
  // A host stops at its first error and only one host's error is returned, so this call adds at
  // most one problem. Further faults surface on the next run.
  if (base::core::Error err = base::concurrency::ParallelFirstErrorInOrder(ctx, env.Parallelism, hosts.size(), check))
    problems.Add(err);
  return {};
}

}  // namespace traskel::ops::upgrade

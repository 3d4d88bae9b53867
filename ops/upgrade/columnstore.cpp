/*
 * Checks before an upgrade that columnstore tables are intact and that each node has room for the
 * upgrade. The first check runs a repair explanation for every columnstore table of the partitions
 * it could list, in parallel; the second estimates the space per node and compares it with what
 * the node reports as free. Both gather problems in a list, print one result for it and pass it to
 * the warning tracker under the step's name. Only a refused confirmation in the disk check becomes
 * an error of the step.
 */
#include "ops/upgrade/columnstore.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>

#include "base/concurrency/worker_pool.h"
#include "base/io/action_with_plan.h"
#include "base/io/manager.h"
#include "model/env/env.h"
#include "model/host_selection/connectors.h"
#include "model/queries/cluster.h"
#include "model/queries/partitions.h"
#include "model/queries/schema.h"

namespace traskel::ops::upgrade {
namespace {

namespace privilege = host::privilege;
// Allows the node listing up to 15 minutes.
constexpr std::chrono::seconds kRowTimeout{900};

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// One partition database on the node that holds it.
base::concurrency::ParallelWorkUnit ExplainRepairTable(Env& env, db::dravikctl::client::NodeConnector conn,
                                                       std::string db,
                                                       std::shared_ptr<base::core::Channel<base::core::Error>> errors) {
  // A unit sends at most one error, because it stops at its first real failure. Tables or
  // databases that vanish while it runs are mentioned to the user but not counted as failures.
  return [&env, conn = std::move(conn), db = std::move(db), errors](const base::core::ContextPtr& ctx) {
    auto tables = model::queries::ShowTables(ctx, conn, db);
    if (!tables.ok()) {
      if (Contains(tables.error().Message(), "Error 1049: Unknown database")) {
        env.Io->Println(fmt::format(
                "Failed to run SHOW TABLES EXTENDED for database `{}`; database might have been dropped concurrently", db))
            .Ignore();
        return;
      }
      errors->Send(tables.error());
      return;
    }
    for (const auto& table : *tables) {
      if (!table.IsColumnstore || table.IsView) continue;
      base::core::Error err = model::queries::ExplainRepairTable(ctx, conn, db, table.Name);
      if (!err) continue;
      const std::string message = err.Message();
      // The table name stands between the two parts of the message, so they are matched
      // separately. The loop then goes on with the remaining tables.
      if (Contains(message, "Error 1146: Table") && Contains(message, "doesn't exist")) {
        env.Io->Println(fmt::format("Failed to run EXPLAIN _REPAIR_TABLE for table `{}`.`{}`, might have been dropped "
                                    "or renamed concurrently",
                                    db, table.Name))
            .Ignore();
        continue;
      }
      errors->Send(err);
      return;
    }
  };
}

}  // namespace

// The estimate grows with the node's partitions and with the number of databases, on top of a
// fixed share. For 8 partitions and 3 databases it is 4 + 0.375 + 0.09375 = 4.46875 GB.
double GeneralStorageGB(int64_t partitions, int64_t databases) {
  return 0.5 * static_cast<double>(partitions) + 0.125 * static_cast<double>(databases) + 0.09375;
}

// Counts 8 bytes per row and one byte per 512 fields, then converts to units of 2^30 bytes.
// 134217728 rows with no fields give exactly 1 GB. The arithmetic is in doubles, so a field count
// below 512 is not rounded away.
double ColumnstoreStorageGB(int64_t rows, int64_t fields) {
  return (8.0 * static_cast<double>(rows) + static_cast<double>(fields) / 512.0) / static_cast<double>(1LL << 30);
}

// The requirement is in GB and the free space in MB, with 1024 MB to the GB. An exact fit passes:
// 2 GB needs 2048 MB, and 2047 MB is too little.
bool EnoughDisk(double requiredGB, int64_t availableMB) {
  return requiredGB <= static_cast<double>(availableMB) / 1024.0;
}

std::optional<std::vector<base::text::outline::Item>> StepCheckColumnstore::Description() const {
  return std::vector<base::text::outline::Item>{"Check that there are no missing blobs on the columstore tables",
                                                "Check that there is enough disk space to proceed with the upgrade"};
}

// The blob check returns nothing, so whatever it finds, the disk check still runs and alone
// decides the result.
base::core::Error StepCheckColumnstore::Execute(const base::core::ContextPtr& ctx, Env& env,
                                                base::concurrency::WarningTracker& warnings) {
  CheckMissingBlobs(ctx, env, warnings);
  return CheckDiskSpace(ctx, env, warnings);
}

void CheckMissingBlobs(const base::core::ContextPtr& ctx, Env& env, base::concurrency::WarningTracker& warnings) {
  const std::string title = StepCheckColumnstore().Name();
  std::vector<base::core::Error> problems;
  env.Io->Spin("Checking columnstore tables").Ignore();
  // Has to run once on every way out, since it ends the output begun by the spinner and hands the
  // problems over.
  auto finish = [&] {
    base::io::OutputExecutionResult(*env.Io, &problems, "All columnstore tables are healthy",
                                    "Some columnstore tables are not healthy");
    warnings.AddErrorsGroup(title, &problems);
  };
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) {
    problems.push_back(master.error());
    return finish();
  }
  base::concurrency::ErrorChan errors;
  auto dbs = model::queries::GetDistributedDatabaseNamesFromInfoSchema(ctx, *master);
  if (!dbs.ok()) {
    problems.push_back(dbs.error());
    return finish();
  }
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const std::string& db : *dbs) {
    auto partitions = model::queries::ConnectorsForAllPartitions(ctx, model::host_selection::ClusterAccessOf(env), db,
                                                                 model::queries::FilterMaster);
    if (!partitions.ok()) {
      auto exists = model::queries::DoesDatabaseExist(ctx, *master, db);
      // The database counts as dropped only when the query clearly says that it is gone. If that
      // query fails too, or the database still exists, the connection error is kept as a problem.
      if (!exists.ok() || *exists) {
        env.Io->Println(fmt::format("Failed to connect to database `{}`. ", db)).Ignore();
        problems.push_back(partitions.error());
      } else {
        env.Io->Println(fmt::format("Failed to find partitions for database `{}`. The database might have been dropped "
                                    "concurrently. ",
                                    db))
            .Ignore();
      }
      continue;
    }
    // One unit per partition database, each with its own sender into the shared error channel.
    for (const auto& p : *partitions) units.push_back(ExplainRepairTable(env, p.NodeConnector, p.Partition, errors.Sender()));
  }
  // Problems in listing partitions end the check before a single repair query is started, though
  // all databases have been tried by then.
  if (!problems.empty()) return finish();
  // Units of one database were added next to each other; the random order mixes them across
  // databases.
  std::shuffle(units.begin(), units.end(), std::mt19937(std::random_device()()));
  auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, env.Parallelism, std::move(units),
                                                               base::concurrency::NewDoneChan());
  std::vector<base::core::Error> failed = base::concurrency::CollectAllErrors(finished, errors);
  // A single error is wrapped as it is. With more, say 3, the message gives the count and quotes
  // just the first one collected. Since a unit stops at its first error, the count is also the
  // number of partitions that failed.
  if (failed.size() == 1) {
    problems.push_back(base::core::Wrap(failed[0], "EXPLAIN _REPAIR_TABLE failed or found errors"));
  } else if (failed.size() > 1) {
    problems.push_back(base::core::Wrapf(failed[0],
                                         "EXPLAIN _REPAIR_TABLE failed or found errors for {} queries. One of the "
                                         "errors was",
                                         failed.size()));
  }
  finish();
}

base::core::Error CheckDiskSpace(const base::core::ContextPtr& ctx, Env& env,
                                 base::concurrency::WarningTracker& warnings) {
  const std::string title = StepCheckColumnstore().Name();
  std::vector<base::core::Error> problems;
  // The destructor reports the result on every return path, including the early ones. It must be
  // declared after the title and the problem list, because it refers to them and locals are
  // destroyed in reverse order.
  struct Finish {
    Env& env;
    base::concurrency::WarningTracker& warnings;
    const std::string& title;
    std::vector<base::core::Error>& problems;
    ~Finish() {
      base::io::OutputExecutionResult(*env.Io, &problems,
                                      "There is enough disk space on all the nodes to proceed with the upgrade",
                                      "There isn't enough disk space on some nodes to proceed with the upgrade");
      warnings.AddErrorsGroup(title, &problems);
    }
  } finish{env, warnings, title, problems};
  env.Io->Spin("Checking if there is enough disk space to safely perform the upgrade").Ignore();
  auto master = model::host_selection::NewMasterConnector(ctx, env, privilege::GroupDravik);
  if (!master.ok()) {
    problems.push_back(master.error());
    return {};
  }
  auto dbs = model::queries::GetDistributedDatabasesFromInfoSchema(ctx, *master);
  if (!dbs.ok()) {
    problems.push_back(dbs.error());
    return {};
  }
  // Counts the partition connectors found on each node, over all databases; a node without any has
  // no entry.
  std::map<std::string, int64_t> partitions;  // by DravikID
  for (const auto& db : *dbs) {
    auto conns = model::queries::ConnectorsForAllPartitions(ctx, model::host_selection::ClusterAccessOf(env),
                                                            db.DatabaseName, model::queries::FilterAny);
    if (!conns.ok()) {
      problems.push_back(conns.error());
      continue;
    }
    for (const auto& p : *conns) ++partitions[p.NodeConnector.DravikID];
  }
  // With a database missing from the counts the estimates would come out too low, so the check
  // stops here.
  if (!problems.empty()) return {};
  std::vector<model::cluster::Node> listed;
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &listed)) {
    problems.push_back(err);
    return {};
  }
  // The rows read below are matched to nodes by node ID, so the listed nodes need their IDs filled
  // in first.
  auto nodes = model::queries::EnsureNodeIDs(ctx, model::host_selection::ClusterAccessOf(env), listed);
  if (!nodes.ok()) {
    problems.push_back(nodes.error());
    return {};
  }
  auto rows = model::queries::GetNodes(ctx, *master, kRowTimeout);
  if (!rows.ok()) {
    problems.push_back(rows.error());
    return {};
  }
  std::vector<std::string> lines;
  bool unsupported = false;
  for (const auto& row : *rows) {
    auto node = std::find_if(nodes->begin(), nodes->end(), [&](const auto& n) { return n.NodeID == row.ID; });
    // A row without a matching node is recorded as a problem, and the loop goes on so that one run
    // shows the trouble of all nodes.
    if (node == nodes->end()) {
      problems.push_back(base::core::Errorf(
          "while checking disk usage for nodes on information_schema.mv_nodes, found unregistered node {}:{}",
          row.IPAddr, row.Port));
      continue;
    }
    auto r = model::queries::CountColumnstoreRows(ctx, *master, row.ID, true);
    if (!r.ok()) {
      problems.push_back(r.error());
      continue;
    }
    auto f = model::queries::CountColumnstoreFields(ctx, *master, row.ID, true);
    if (!f.ok()) {
      problems.push_back(f.error());
      continue;
    }
    env.Io->Logf("Statistics for node {}: {} (rows) {} (fields)", node->String(), *r, *f);
    // A node without partitions still needs space for the databases: with 4 of them, 0.5 + 0.09375
    // = 0.59375 GB.
    const double general = partitions.count(node->DravikID)
                               ? GeneralStorageGB(partitions[node->DravikID], static_cast<int64_t>(dbs->size()))
                               : GeneralStorageGB(0, static_cast<int64_t>(dbs->size()));
    const double columnstore = ColumnstoreStorageGB(*r, *f);
    const double required = general + columnstore;
    // A value of -1 means that there is no free-space figure to compare with, so the requirement
    // is listed for the user to judge.
    if (row.AvailableDataDiskMB == -1) {
      lines.push_back(fmt::format("Node {} requires {:.2f}GB of available disk space", node->String(), required));
      unsupported = true;
    } else if (!EnoughDisk(required, row.AvailableDataDiskMB)) {
      lines.push_back(fmt::format(
          "Not enough disk space available for upgrade of node {}; we require {:.2f}GB for columnstore as well as "
          "{:.2f}GB of general storage but the disk only has {:.2f}GB free",
          node->String(), columnstore, general, static_cast<double>(row.AvailableDataDiskMB) / 1024.0));
    }
    env.Io->Logf("Required disk for node {}: {:.10f}GB (available) {:.10f}GB (columnstore-only) {:.10f}GB (general)",
                 node->String(), required, columnstore, general);
  }
  // If figures for some node could not be obtained, neither the question nor the list of shortages
  // is shown; the problems alone are reported.
  if (!problems.empty()) return {};
  if (unsupported) {
    // A run with --yes answers this question no; the user's own default is
    // back for every later question.
    const bool previous = env.Io->GetCommitChanges();
    env.Io->SetCommitChanges(false);
    base::core::Error refused = env.Io->CommitChanges(base::io::DryRunMessage(
        "This version of Quarnel DB does not support checking the disk usage. Please check the following:",
        base::text::outline::OutlineStrings(lines)));
    env.Io->SetCommitChanges(previous);
    // A refusal is recorded as a problem and also returned, the one path here that gives the
    // caller an error. After consent the function returns without one.
    if (refused) {
      base::core::Error err = base::core::Wrap(refused, "upgrade cancelled");
      problems.push_back(err);
      return err;
    }
    return {};
  }
  // All shortages become one problem holding an outline with a line per node. It reaches the user
  // as a warning, as the function still returns no error.
  if (!lines.empty()) {
    base::text::outline::Tree tree;
    tree.Add("Some nodes don't have enough disk space to safely proceed with the upgrade:");
    tree.Add(base::text::outline::OutlineStrings(lines));
    problems.push_back(base::core::MakeError(tree.Render()));
  }
  return {};
}

}  // namespace traskel::ops::upgrade

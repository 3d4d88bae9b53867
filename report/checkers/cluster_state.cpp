// The checks of database, partition, topology and replication states, read
// from the statements the report ran on the nodes.
#include <cmath>
#include <map>
#include <set>

#include "report/checkers/checks_common.h"
#include "report/checkers/cluster_checks.h"
#include "report/checkers/helpers/helpers.h"
#include "report/collectors/database/database.h"
#include "report/collectors/database/sql.h"
#include "util/core/textcompat.h"

namespace report::checkers {

using namespace internal;
using collectors::helpers::QueryResult;
using Row = std::map<std::string, std::string>;

namespace {

// The cast to unsigned char is needed: tolower is undefined for negative values other than EOF,
// and a non-ASCII byte is negative where char is signed.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// A column of a row; a missing one reads as empty.
std::string Col(const Row& row, const std::string& column) {
  // Callers can't tell a missing column from an empty one here. A check that must, such as
  // replicationLagCheck, searches the row itself.
  auto it = row.find(column);
  return it == row.end() ? std::string() : it->second;
}

// Runs the reader of one statement for one host. Errors come on two levels: `Err` of the whole
// read, which callers test first, and `Err` of each node's result, which leaves the other nodes of
// the host usable.
collectors::helpers::QueryResultsRead Read(schema::ReportReader& report, const std::string& host, const std::string& id) {
  return collectors::helpers::MakeQueryResultsReader(id)(report, host);
}

// Turns the configured output level into the status a finding carries, so that one check can warn
// or fail by its settings. A level outside the two cases comes out as Unknown.
Status LevelStatus(const thresholds::OutputLevelThreshold& level) {
  switch (level.OutputLevel.Level) {
    case thresholds::OutputLevel::Fail: return Status::Failure;
    case thresholds::OutputLevel::Warn: return Status::Warning;
  }
  return Status::Unknown;
}

// Database name → the node entries on which it has `state`, in the order met.
using Findings = std::map<std::string, std::vector<std::string>>;

// Shared scan of the database state checks. Hosts and nodes that can't be read go to `results` at
// once, so they precede whatever the caller adds from the returned findings. `guard` decides
// whether a host must first pass the dravikctl and node test; `node_entry` only picks how an
// unreadable node is named.
Findings DatabasesInState(schema::ReportReader& report, const std::string& state, bool guard, bool node_entry,
                          Results& results) {
  const std::string id = "showDatabasesExtended";
  Findings found;
  for (const auto& host : report.Hosts()) {
    if (guard) {
      auto g = helpers::CheckDravikctlInstalledAndNodesExist(report, host);
      if (!g.Proceed) {
        results.push_back(g.Result);
        continue;
      }
    }
    auto read = Read(report, host, id);
    if (read.Err) {
      results.push_back(check::UnavailableForHost(id, host, read.Err));
      continue;
    }
    for (const auto& node : read.Results) {
      if (!node.Err.empty()) {
        results.push_back(check::UnavailableForNode(id, node_entry ? report.NodeInfo(node.DravikID) : node.DravikID, node.Err));
        continue;
      }
      for (const auto& row : node.Query.Rows) {
        // The state must match exactly, case included. Findings are grouped by database across all
        // hosts, so a database in this state on three nodes gives one key with three entries.
        if (Col(row, "State") == state) found[Col(row, "Database")].push_back(report.NodeInfo(node.DravikID));
      }
    }
  }
  return found;
}

// Adds the documentation link when the results so far amount to a Failure. It judges what is
// already in the vector, so it has to be called after the findings are added.
void DatabaseStatesNote(Results& results) {
  if (check::OverallStatus(results) == Status::Failure) {
    results.push_back({Status::Note, Doc("/dravik-report-redir/database-states")});
  }
}

// The count of findings against the limits: every finding takes the one
// status.
Results Counted(const std::vector<std::string>& messages, const thresholds::IntThreshold& limits) {
  Results results;
  // No findings give an empty list, not a Success result.
  if (messages.empty()) return results;
  auto n = static_cast<int64_t>(messages.size());
  // Fail is tested before Warn because a count that reaches both must take the graver status. With
  // Warn 2 and Fail 5, three findings give three Warnings, five give five Failures, and a single
  // one is still listed, as Success.
  Status status = n >= limits.Fail ? Status::Failure : n >= limits.Warn ? Status::Warning : Status::Success;
  for (const auto& m : messages) results.push_back({status, m});
  return results;
}

// The master's cluster topology entry, or the single result that ends the
// check.
const collectors::database::ClusterTopologyResult* MasterTopology(schema::ReportReader& report, Results& results,
                                                                  collectors::database::ClusterTopologyRead& read,
                                                                  bool entry_in_detail) {
  // An empty node ID means that no master was determined; the results that came with it then
  // become the whole outcome of the check.
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) {
    results = std::move(found);
    return nullptr;
  }
  // The topology is stored in the caller's `read` because the returned pointer points into it. The
  // caller has to keep `read` alive and unchanged while it uses the pointer.
  read = collectors::database::ClusterTopologyReader(report, master.Host);
  if (read.Err) {
    results = {check::UnavailableForNode("clusterTopology", master.Host, read.Err)};
    return nullptr;
  }
  // The read covers the master's host, so the master's own entry is picked by node ID.
  auto it = read.Topology.find(master.NodeID);
  if (it == read.Topology.end()) {
    results = {check::UnavailableForNode(
        "clusterTopology", master.NodeID,
        fmt::format("cluster topology not found for node {}", entry_in_detail ? report.NodeInfo(master.NodeID) : master.NodeID))};
    return nullptr;
  }
  return &it->second;
}

}  // namespace

// Reports the leaves that the master lists in any state but "online", with the status set by how
// many there are.
Results leavesNotOnlineCheck(schema::ReportReader& report, const thresholds::IntThreshold& limits) {
  Results results;
  collectors::database::ClusterTopologyRead read;
  const auto* topology = MasterTopology(report, results, read, false);
  if (topology == nullptr) return results;
  // MasterTopology hands back the topology but not the master, so it is looked up again for its
  // node ID. The second value is of no use here: an absent master has already ended the check
  // above.
  auto [master, ignored] = helpers::GetMaster(report);
  if (!topology->ShowLeaves.Err.empty()) {
    return {check::UnavailableForNode("SHOW LEAVES", master.NodeID, topology->ShowLeaves.Err)};
  }
  std::vector<std::string> messages;
  for (const auto& row : topology->ShowLeaves.Query.Rows) {
    // Anything but the exact text "online" counts, so a leaf in a transitional state is reported
    // too, and so is a row without a State column.
    if (Col(row, "State") != "online") {
      messages.push_back(fmt::format("leaf node on host {} and port {} is {}", Col(row, "Host"), Col(row, "Port"), Col(row, "State")));
    }
  }
  return Counted(messages, limits);
}

// Works like leavesNotOnlineCheck on the aggregator list, but names the master by its full entry
// when the topology lacks it.
Results offlineAggregatorsCheck(schema::ReportReader& report, const thresholds::IntThreshold& limits) {
  Results results;
  collectors::database::ClusterTopologyRead read;
  const auto* topology = MasterTopology(report, results, read, true);
  if (topology == nullptr) return results;
  auto [master, ignored] = helpers::GetMaster(report);
  if (!topology->ShowAggregators.Err.empty()) {
    return {check::UnavailableForNode("SHOW AGGREGATORS", master.NodeID, topology->ShowAggregators.Err)};
  }
  std::vector<std::string> messages;
  for (const auto& row : topology->ShowAggregators.Query.Rows) {
    // Narrower than the test for leaves: only "offline" counts, and an aggregator in some other
    // state passes without a finding.
    if (Col(row, "State") == "offline") {
      messages.push_back(fmt::format("aggregator node on host {} and port {} is offline", Col(row, "Host"), Col(row, "Port")));
    }
  }
  return Counted(messages, limits);
}

// Compares the share of free memory in each row with the limits, which are percentages of free
// memory. A lower share is worse, so the tests run downwards, unlike those in Counted.
Results clusterMemoryUsageCheck(schema::ReportReader& report, const thresholds::FloatThreshold& limits) {
  const std::string id = "informationSchemaMvNodes";
  Results results;
  for (const auto& host : report.Hosts()) {
    auto guard = helpers::CheckDravikctlInstalledAndNodesExist(report, host);
    if (!guard.Proceed) {
      results.push_back(guard.Result);
      continue;
    }
    auto read = Read(report, host, id);
    if (read.Err) {
      results.push_back(check::UnavailableForHost(id, host, read.Err));
      continue;
    }
    for (const auto& node : read.Results) {
      std::string entry = report.NodeInfo(node.DravikID);
      if (!node.Err.empty()) {
        results.push_back(check::UnavailableForNode(id, entry, node.Err));
        continue;
      }
      for (const auto& row : node.Query.Rows) {
        auto max = util::ParseInt(Col(row, "MAX_MEMORY_MB"));
        if (!max.ok()) {
          results.push_back(check::UnavailableForNode(id, entry, max.error()));
          // A number that can't be parsed ends the rows of this node, so one bad result set yields
          // one unavailable result instead of one per row. Findings from its earlier rows stay,
          // and the next node is still read.
          break;
        }
        auto used = util::ParseInt(Col(row, "MEMORY_USED_MB"));
        if (!used.ok()) {
          results.push_back(check::UnavailableForNode(id, entry, used.error()));
          break;
        }
        // Multiplying before dividing keeps the percentage in integer arithmetic: with 1000 MB at
        // most and 955 used, 45 * 100 / 1000 gives 4, where 45 / 1000 would give 0. The fraction
        // is cut, not rounded. A maximum of 0 would divide by zero, so it counts as nothing free.
        // Use above the maximum gives a negative share, which falls below any limit of zero or
        // more.
        int64_t free = *max == 0 ? 0 : (*max - *used) * 100 / *max;
        // The Fail limit goes first, so a row below both limits gives one Failure and no Warning
        // beside it.
        if (free < static_cast<int64_t>(limits.Fail)) {
          results.push_back(Failuref("less then {}% of memory is available on {}:{}", V(limits.Fail), Col(row, "IP_ADDR"), Col(row, "PORT")));
        } else if (free < static_cast<int64_t>(limits.Warn)) {
          results.push_back(Warningf("less then {}% of memory is available on {}:{}", V(limits.Warn), Col(row, "IP_ADDR"), Col(row, "PORT")));
        }
      }
    }
  }
  return results;
}

Results replicationPausedDatabasesCheck(schema::ReportReader& report) {
  Results results;
  Findings found = DatabasesInState(report, "replication paused", true, true, results);
  if (!found.empty()) {
    // One Failure stands for the whole cluster, and the databases follow as Notes, so the number
    // of paused databases doesn't multiply the failures.
    results.push_back(Failuref("databases in 'replication paused' state present in cluster"));
    for (const auto& [db, nodes] : found) {
      results.push_back(Notef("database '{}' has state 'replication paused' on node(s) {}", db, fmt::join(nodes, ", ")));
    }
  }
  DatabaseStatesNote(results);
  return results;
}

// Same shape as replicationPausedDatabasesCheck, except that the status of the headline comes from
// `level` and unreadable nodes are named by their bare ID.
Results unrecoverableDatabasesCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level) {
  Results results;
  Findings found = DatabasesInState(report, "unrecoverable", true, false, results);
  if (!found.empty()) {
    results.push_back({LevelStatus(level), "databases in 'unrecoverable' state present in cluster"});
    for (const auto& [db, nodes] : found) {
      results.push_back(Notef("database '{}' has state 'unrecoverable' on node(s) {}", db, fmt::join(nodes, ", ")));
    }
  }
  // With the level at Warn the headline is no Failure, so it doesn't bring in the documentation
  // link by itself.
  DatabaseStatesNote(results);
  return results;
}

// Has no headline: each pending database is a result of its own with the configured status, and
// its nodes are listed one per line. Hosts are read without the guard, so a host lacking the data
// shows up through its read error.
Results pendingDatabasesCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level) {
  Results results;
  Findings found = DatabasesInState(report, "pending", false, false, results);
  for (const auto& [db, nodes] : found) {
    results.push_back({LevelStatus(level), fmt::format("database {} has state 'pending' on the following nodes:\n{}", db,
                                                       fmt::join(nodes, "\n"))});
  }
  return results;
}

// Asks the master alone, since its replication status names the source of each secondary database.
Results secondaryDatabasesCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level) {
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) return found;
  const std::string id = "showReplicationStatus";
  auto read = Read(report, master.Host, id);
  if (read.Err) return {check::UnavailableForHost(id, master.Host, read.Err)};
  Results results;
  bool secondary = false;
  for (const auto& node : read.Results) {
    // The host may run other nodes beside the master; their rows are left out.
    if (node.DravikID != master.NodeID) continue;
    if (!node.Err.empty()) {
      results.push_back(check::UnavailableForNode(id, report.NodeInfo(master.NodeID), node.Err));
      continue;
    }
    for (const auto& row : node.Query.Rows) {
      // The text "NULL" in Master_URI marks a database that doesn't replicate from another
      // cluster.
      if (Col(row, "Master_URI") == "NULL") continue;
      results.push_back({LevelStatus(level), fmt::format("Secondary database '{}' is replicating from '{}'",
                                                         Col(row, "Database"), Col(row, "Master_URI"))});
      // A flag is needed because `results` may hold nothing but an unavailable node, and the
      // pointer to the documentation belongs only with a real finding.
      secondary = true;
    }
  }
  if (secondary) {
    results.push_back(Notef("For details about secondary databases see {}", Doc("/dravik-report-redir/secondary-databases")));
  }
  return results;
}

util::Result<bool> lagValueIsZero(const std::string& value) {
  // Upper lets "null" and "Null" pass as well. This test must come before the parse, which is
  // meant for numbers.
  if (Upper(value) == "NULL") return true;
  auto number = util::ParseFloat(value);
  if (!number.ok()) return number.error();
  // The absolute value keeps a negative lag from passing as zero: -3 is non-zero, while 0.0000005
  // counts as zero. The tolerance avoids an exact comparison of floating-point values.
  return std::fabs(*number) < 0.000001;
}

// Expects a database named "cluster" on every node that can be read. An unreadable node is
// reported as unavailable and not as lacking the database.
Results missingClusterDbCheck(schema::ReportReader& report) {
  const std::string id = "showDatabasesExtended";
  Results results;
  for (const auto& host : report.Hosts()) {
    auto guard = helpers::CheckDravikctlInstalledAndNodesExist(report, host);
    if (!guard.Proceed) {
      results.push_back(guard.Result);
      continue;
    }
    auto read = Read(report, host, id);
    if (read.Err) {
      results.push_back(check::UnavailableForHost(id, host, read.Err));
      continue;
    }
    for (const auto& node : read.Results) {
      if (!node.Err.empty()) {
        results.push_back(check::UnavailableForNode(id, report.NodeInfo(node.DravikID), node.Err));
        continue;
      }
      // The answer is known only after all rows of the node are seen. A node that returned no rows
      // leaves this false and is reported.
      bool has = false;
      for (const auto& row : node.Query.Rows) has = has || Col(row, "Database") == "cluster";
      if (!has) results.push_back(Failuref("internal database 'cluster' does not exist on node {}", report.NodeInfo(node.DravikID)));
    }
  }
  return results;
}

// Collects the partitions of all nodes first and looks for duplicates afterwards, because two
// copies of one role usually sit on different nodes or hosts.
Results duplicatePartitionDatabaseCheck(schema::ReportReader& report) {
  const std::string id = "showClusterStatus";
  struct Position {
    std::string DravikID, State, Position;
  };
  // Keyed by database and role, so a master and a slave of one partition database don't clash. The
  // sorted map also gives the findings a stable order.
  std::map<std::pair<std::string, std::string>, std::vector<Position>> positions;
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = Read(report, host, id);
    if (read.Err) {
      results.push_back(check::UnavailableForHost(id, host, read.Err));
      continue;
    }
    for (const auto& node : read.Results) {
      if (!node.Err.empty()) {
        results.push_back(check::UnavailableForNode(id, report.NodeInfo(node.DravikID), node.Err));
        continue;
      }
      for (const auto& row : node.Query.Rows) {
        std::string meta = Col(row, "Metadata Role"), role;
        // Reference and orphan entries have no master or slave role to duplicate, so they are
        // dropped before the role is judged.
        if (meta == "Reference" || meta == "Orphan") continue;
        // Detached copies count under the same role as attached ones. A "Master" on one node and a
        // "Detached Master" of the same database on another both land under "master", and the pair
        // is reported as a duplicate.
        if (meta == "Slave" || meta == "Detached Slave") {
          role = "slave";
        } else if (meta == "Master" || meta == "Detached Master") {
          role = "master";
        } else {
          // An unknown role, an empty one included, is a finding in itself; the row then takes no
          // part in the search for duplicates.
          results.push_back(Failuref("the database {} has a metadata role '{}' on node {}:{} which is not a 'master' or a 'slave'",
                                     Col(row, "Database"), meta, Col(row, "Host"), Col(row, "Port")));
          continue;
        }
        // The braces fill Position in the order its members are declared, and all three are
        // strings, so a changed order would compile and mix up the output.
        positions[{Col(row, "Database"), role}].push_back({node.DravikID, Col(row, "State"), Col(row, "Position")});
      }
    }
  }
  for (const auto& [key, list] : positions) {
    // A single holder of a role is the normal case; two or more are a duplicate, given as one
    // Failure with a Note that lists where every copy sits.
    if (list.size() < 2) continue;
    const auto& [db, role] = key;
    results.push_back(Failuref("duplicate {} partitions found for {}", role, db));
    std::vector<std::string> lines;
    for (const auto& p : list) {
      lines.push_back(fmt::format("on {} at position {} with state '{}'", report.NodeInfo(p.DravikID), p.Position, p.State));
    }
    results.push_back(Notef("the duplicate partitions for {}\n{}", db, fmt::join(lines, "\n")));
  }
  return results;
}

Results disconnectedReplicationSlavesCheck(schema::ReportReader& report) {
  const std::string id = "showReplicationStatus";
  Results results;
  for (const auto& host : report.Hosts()) {
    // An unreadable host hides nothing of the others: they are still read.
    auto read = Read(report, host, id);
    if (read.Err) {
      results.push_back(check::UnavailableForHost(id, host, read.Err));
      continue;
    }
    for (const auto& node : read.Results) {
      if (!node.Err.empty()) {
        results.push_back(check::UnavailableForNode(id, report.NodeInfo(node.DravikID), node.Err));
        continue;
      }
      for (const auto& row : node.Query.Rows) {
        std::string role = Col(row, "Role");
        // The role is searched for "slave" anywhere in its text and with case respected, so longer
        // role names match too. Connected is compared without case, so "No" and "NO" both count.
        if (role.find("slave") != std::string::npos && Lower(Col(row, "Connected")) == "no") {
          results.push_back(Failuref("{} for {} is disconnected on {}", role, Col(row, "Database"), report.NodeInfo(node.DravikID)));
        }
      }
    }
  }
  return results;
}

// Checks the lag of disaster recovery replication as seen from the master's host. Unlike
// secondaryDatabasesCheck, it takes the rows of every node read there and not just the master's.
Results replicationLagCheck(schema::ReportReader& report) {
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) return found;
  const std::string id = "informationSchemaMvAggregatedReplicationStatus";
  auto read = Read(report, master.Host, id);
  if (read.Err) return {check::UnavailableForNode(id, master.Host, read.Err)};
  Results results;
  for (const auto& node : read.Results) {
    if (!node.Err.empty()) {
      results.push_back(check::UnavailableForNode(id, node.DravikID, node.Err));
      continue;
    }
    for (const auto& row : node.Query.Rows) {
      std::string dr = Col(row, "IS_DR");
      // Rows with IS_DR of "NULL" or "0" are not about disaster recovery, and their lag is left
      // unjudged.
      if (dr == "NULL" || dr == "0") continue;
      std::string db = Col(row, "DATABASE_NAME");
      for (const char* metric : {"LSN_LAG", "ESTIMATED_CATCHUP_TIME_S"}) {
        // The row is searched directly instead of through Col: a metric the row doesn't have is
        // skipped, where an empty string would go on to the number parser.
        auto value = row.find(metric);
        if (value == row.end()) continue;
        auto zero = lagValueIsZero(value->second);
        // Text that is neither NULL nor a number is a Failure too, so an unreadable lag isn't
        // taken for zero. The two metrics are judged apart, and one row can give two findings.
        if (!zero.ok()) {
          results.push_back(Failuref("Failed to parse the {} value ({}) for the {} database. Error: {}", util::Quote(metric),
                                     value->second, util::Quote(db), zero.error().Message()));
        } else if (!*zero) {
          results.push_back(Failuref("The {} database has a non-zero {} value ({})", util::Quote(db), util::Quote(metric), value->second));
        }
      }
    }
  }
  return results;
}

// Orphans are asked of the master's host alone, so a failed guard there ends the check with that
// single result.
Results orphanDatabasesCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level) {
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) return found;
  auto guard = helpers::CheckDravikctlInstalledAndNodesExist(report, master.Host);
  if (!guard.Proceed) return {guard.Result};
  auto read = collectors::database::ExplainOrphanDatabasesReader(report, master.Host);
  if (read.Err) return {check::UnavailableForHost("explainOrphanDatabases", master.Host, read.Err)};
  Results results;
  // Each returned row is one orphan. The node named in the finding is the target from the row, not
  // the node that answered the statement.
  for (const auto& [node_id, node] : read.Results) {
    if (!node.Err.empty()) {
      results.push_back(check::UnavailableForNode("explainOrphanDatabases", node_id, node.Err));
      continue;
    }
    for (const auto& row : node.Query.Rows) {
      results.push_back({LevelStatus(level), fmt::format("found orphan database {} on dravik node {}:{}", Col(row, "Database"),
                                                         Col(row, "Target_Host"), Col(row, "Target_Port"))});
    }
  }
  return results;
}

// Counts, for each node that answered, the databases for which the rebalance plan has any steps.
Results explainRebalancePartitionsCheckerCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = collectors::database::ExplainRebalancePartitionsReader(report, host);
    if (read.Err) {
      results.push_back(check::UnavailableForHost("EXPLAIN REBALANCE PARTITIONS", host, read.Err));
      continue;
    }
    for (const auto& [node_id, databases] : read.Partitions) {
      int count = 0;
      // A database counts once however many rows its plan has: plans of 0, 4 and 1 rows give a
      // count of 2. A count of 0 adds no result.
      for (const auto& [db, result] : databases) count += result.Query.Rows.empty() ? 0 : 1;
      if (count > 0) {
        results.push_back({LevelStatus(level), fmt::format("found {} databases which need to be rebalanced on node {}", count,
                                                           report.NodeInfo(node_id))});
      }
    }
  }
  return results;
}

// Looks for master partitions without a slave, in two stages: the master's variables must show
// that redundancy is configured, and only then are its partitions compared.
Results userDatabaseRedundancyCheck(schema::ReportReader& report, const thresholds::OutputLevelThreshold& level) {
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) return found;
  auto variables = helpers::ReadShowVariables(report, master.Host);
  if (!variables.ok()) return {check::UnavailableForNode("showVariables", master.Host, variables.error())};
  auto entry = variables->find(master.NodeID);
  if (entry == variables->end()) {
    return {check::UnavailableForNode("showVariables", master.NodeID,
                                      fmt::format("Could not find `SHOW VARIABLES` result for master aggregator node {}",
                                                  report.NodeInfo(master.NodeID)))};
  }
  if (entry->second.Err) return {check::UnavailableForNode("showVariables", master.NodeID, entry->second.Err)};
  auto redundancy = entry->second.Variables.find("redundancy_level");
  if (redundancy == entry->second.Variables.end()) {
    return {check::UnavailableForNode("redundancy_level", master.NodeID,
                                      std::string("redundancy_level not found in `SHOW VARIABLES` output"))};
  }
  // The variable is compared as text. With any value but "2" no slaves are expected, so one
  // Warning replaces a finding for every partition.
  if (redundancy->second != "2") return {Warningf("this cluster is not configured for high availabililty")};
  auto read = collectors::database::ShowPartitionsReader(report, master.Host);
  if (read.Err) return {check::UnavailableForHost("showPartitions", master.Host, read.Err)};
  auto partitions = read.Partitions.find(master.NodeID);
  if (partitions == read.Partitions.end()) {
    return {check::UnavailableForNode("showPartitions", master.NodeID,
                                      fmt::format("Could not find `SHOW PARTITIONS ON...` result for master aggregator node {}",
                                                  report.NodeInfo(master.NodeID)))};
  }
  Results results;
  // Rows come in no assumed order, so slaves and masters are gathered separately and compared once
  // all databases are read. Both use the key of database and ordinal, such as "shop_0".
  std::set<std::string> replicated;
  std::map<std::string, std::string> masters;
  for (const auto& [db, result] : partitions->second) {
    if (!result.Err.empty()) {
      results.push_back(check::UnavailableForNode(fmt::format("`SHOW PARTITIONS ON {}`", db), report.NodeInfo(master.NodeID), result.Err));
      // A database whose partitions couldn't be read adds neither masters nor slaves, so it isn't
      // also reported as lacking slaves.
      continue;
    }
    for (const auto& row : result.Query.Rows) {
      std::string key = db + "_" + Col(row, "Ordinal");
      std::string role = Lower(Col(row, "Role"));
      if (role == "slave") {
        // One slave is enough, and further ones change nothing in the set. Rows with a role other
        // than slave or master are passed over.
        replicated.insert(key);
      } else if (role == "master") {
        masters[key] = Col(row, "Host") + ":" + Col(row, "Port");
      }
    }
  }
  // With masters "shop_0" and "shop_1" and a slave for "shop_0" alone, the one finding is "shop_1"
  // with the host and port of its master. A slave without a master gives no result here.
  for (const auto& [key, place] : masters) {
    if (!replicated.count(key)) {
      results.push_back({LevelStatus(level), fmt::format("master partition {} (on {}) missing slave partition", key, place)});
    }
  }
  return results;
}

}  // namespace report::checkers

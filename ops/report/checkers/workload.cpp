// The checks of running queries, leaf latencies, and partitions and tables
// that the master aggregator does not account for.
#include <algorithm>
#include <map>
#include <set>

#include "base/core/textcompat.h"
#include "base/text/outline/outline.h"
#include "base/text/text_format.h"
#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/helpers/helpers.h"
#include "ops/report/checkers/tracelog.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/database/database.h"
#include "ops/report/collectors/database/logs.h"
#include "ops/report/collectors/database/sql.h"

namespace traskel::ops::report::checkers {

using namespace internal;
using Row = std::map<std::string, std::string>;

namespace {

// An absent column reads like an empty one, so the text tests below simply do not match such a
// row.
std::string WorkloadCol(const Row& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? std::string() : it->second;
}

// The process-list rows of every node that passes the guard, given to
// `judge` with the node entry.
void ProcessLists(schema::ReportReader& report, Results& results,
                  const std::function<void(const std::string& node, const Row& row, size_t index)>& judge,
                  bool guarded = true) {
  ForEachNodeAnswer(report, results, "informationSchemaProcesslist", {guarded, true},
                    [&](const collectors::database::QueryResult& node, const std::string& entry) {
                      // The index starts again at 0 for every node, so it identifies a row only
                      // together with the node entry.
                      for (size_t i = 0; i < node.Query.Rows.size(); ++i) judge(entry, node.Query.Rows[i], i);
                    });
}

}  // namespace

Results RunningAlterOrTruncateCheck(schema::ReportReader& report) {
  Results results;
  int found = 0;
  ProcessLists(report, results, [&](const std::string& node, const Row& row, size_t) {
    // Lower case makes the match independent of how the statement was typed. The words are sought
    // anywhere in the statement, not just at its start.
    std::string info = base::text::Lower(WorkloadCol(row, "INFO"));
    if (info.find("truncate") == std::string::npos && info.find("alter") == std::string::npos) return;
    results.push_back(Warningf("Running ALTER TABLE or TRUNCATE TABLE found on node {}\n{}", node, helpers::PrintProcessListRow(row)));
    ++found;
  });
  // The general notes come once, after the findings, however many statements were found.
  if (found > 0) {
    results.push_back(Notef("A running ALTER TABLE or TRUNCATE TABLE takes the global operations lock."));
    results.push_back(Notef("A running ALTER TABLE or TRUNCATE TABLE blocks other clustering operations (e.g., ADD/REMOVE "
                            "LEAF, ATTACH/DETACH LEAF, REBALANCE PARTITIONS, ATTACH PARTITION, DROP PARTITION, ALTER TABLE etc)."));
  }
  return results;
}

Results RunningBackupCheck(schema::ReportReader& report) {
  Results results;
  // A list instead of a map keeps the nodes in the order of the report.
  std::vector<std::pair<std::string, std::vector<std::string>>> backups;
  ProcessLists(report, results, [&](const std::string& node, const Row& row, size_t) {
    if (base::text::Lower(WorkloadCol(row, "INFO")).find("backup") == std::string::npos) return;
    // Relies on ProcessLists delivering all rows of a node one after another: comparing with the
    // last entry is then enough to open one group per node.
    if (backups.empty() || backups.back().first != node) backups.push_back({node, {}});
    backups.back().second.push_back(helpers::PrintProcessListRow(row));
  });
  // The notes go before the findings here, which is why the rows are collected first and reported
  // only when the walk is over.
  if (!backups.empty()) {
    results.push_back(Notef("A running backup takes the global operations lock, which blocks other clustering operations. "
                            "It does not block failover"));
    results.push_back(Notef("For more details see {}", Doc("/dravik-report-redir/running-backup")));
    for (const auto& [node, rows] : backups) {
      results.push_back(Failuref("Active backup present on node {}\n{}", node, fmt::join(rows, "\n\n")));
    }
  }
  return results;
}

Results UnkillableQueriesCheck(schema::ReportReader& report) {
  Results results;
  ProcessLists(report, results, [&](const std::string& node, const Row& row, size_t) {
    // Stays 0 when TIME is not a number, so such a row yields the parse failure but can never pass
    // the 60 second test below.
    int64_t seconds = 0;
    auto time = base::core::ParseInt(WorkloadCol(row, "TIME"));
    if (!time.ok()) {
      results.push_back(Failuref("expected 'TIME' to be an integer got {}", WorkloadCol(row, "TIME")));
    } else {
      seconds = *time;
    }
    std::string state = base::text::Lower(WorkloadCol(row, "STATE"));
    // The whole state must match, unlike the searches within the text in the other checks. The
    // limit is exclusive: 60 seconds pass quietly, 61 are reported.
    if ((state == "killed" || state == "aborted") && seconds > 60) {
      results.push_back(Failuref("Killed or aborted query present on node {}\n{}", node, helpers::PrintProcessListRow(row)));
    }
  });
  return results;
}

namespace {

// A decimal integer; out of range, the nearest limit, with the error.
int64_t Integer(const std::string& text, bool* ok) {
  auto value = base::core::ParseInt(text);
  *ok = value.ok();
  if (value.ok()) return *value;
  // The error's wording is the only sign that tells an overflow from text that is no number. If
  // ParseInt worded it differently, overflowing values would fall through to 0.
  if (value.error().Message().find("out of range") != std::string::npos) {
    // The limit keeps later comparisons meaningful: a TIME of twenty nines becomes INT64_MAX and
    // still exceeds 10, although ok is false.
    return !text.empty() && text[0] == '-' ? INT64_MIN : INT64_MAX;
  }
  return 0;
}

}  // namespace

// Makes two independent tests on each row: a query that waits, and a sleeping connection that
// holds locks in an open transaction.
Results BlockedQueriesCheck(schema::ReportReader& report) {
  Results results;
  ProcessLists(report, results, [&](const std::string& node, const Row& row, size_t) {
    // TIME is compared as text, so everything but exactly "0" passes, and no parse finding can
    // arise from this test.
    if (base::text::Lower(WorkloadCol(row, "STATE")).find("waiting") != std::string::npos &&
        WorkloadCol(row, "TIME") != "0") {
      results.push_back(Failuref("Blocked query present on node {}\n{}", node, helpers::PrintProcessListRow(row)));
    }
    // Leaves before the numbers are parsed, so malformed lock counts are reported only for
    // sleeping rows with an open transaction.
    if (base::text::Lower(WorkloadCol(row, "COMMAND")) != "sleep" ||
        base::text::Lower(WorkloadCol(row, "TRANSACTION_STATE")) != "open")
      return;
    int64_t values[3];
    const char* columns[3] = {"PARTITION_LOCKS_HELD", "ROW_LOCKS_HELD", "TIME"};
    for (int i = 0; i < 3; ++i) {
      bool ok = false;
      // A column that fails to parse is reported, and the row is still judged with the value
      // Integer returned: 0 for text that is no number, a limit for an overflow.
      values[i] = Integer(WorkloadCol(row, columns[i]), &ok);
      if (!ok)
        results.push_back(Failuref("expected '{}' to be an integer got {}", columns[i], WorkloadCol(row, columns[i])));
    }
    // Either kind of lock is enough. One row lock with a TIME of 11 is reported, the same with 10
    // is not.
    if ((values[0] > 0 || values[1] > 0) && values[2] > 10) {
      results.push_back(Failuref("Sleeping thread with open transaction present on {}\n{}", node, helpers::PrintProcessListRow(row)));
    }
  });
  return results;
}

Results QueuedQueriesCheck(schema::ReportReader& report) {
  Results results;
  ProcessLists(report, results, [&](const std::string& node, const Row& row, size_t) {
    // Searches within the state, so longer state texts that contain the word count as well.
    if (base::text::Lower(WorkloadCol(row, "STATE")).find("queued") != std::string::npos) {
      results.push_back(Warningf("Queued query present on node {}\n{}", node, helpers::PrintProcessListRow(row)));
    }
  });
  return results;
}

// The only check here that turns the guard of ProcessLists off. Each hit gives a warning and a
// note with the row, and a total follows at the end: two long queries make five findings.
Results LongRunningQueriesCheck(schema::ReportReader& report) {
  Results results;
  int count = 0;
  ProcessLists(
      report, results,
      [&](const std::string& node, const Row& row, size_t index) {
        auto time = base::core::ParseFloat(WorkloadCol(row, "TIME"));
        if (!time.ok()) {
          results.push_back(Warningf("can not parse the query runtime for processlist entry {} on node {}", index, node));
          return;
        }
        std::string command = WorkloadCol(row, "COMMAND");
        // These comparisons are case-sensitive, unlike those in the checks above. The command is
        // searched for the replication text because replication threads run for long by nature of
        // their work; 600 seconds exactly is not yet long.
        if (command != "Sleep" && WorkloadCol(row, "STATE") == "executing" && *time > 600 &&
            command.find("DRAVIK REPLICATION") == std::string::npos) {
          results.push_back(Warningf("Long running query found on node {}", node));
          results.push_back({Status::Note, helpers::PrintProcessListRow(row)});
          ++count;
        }
      },
      false);
  if (count > 0) results.push_back(Warningf("{} long running queries detected", count));
  return results;
}

// Reads the logs and variables once per host, then takes each node through a chain of lookups. The
// first missing piece gives one finding and ends that node, so the others on the host are still
// checked.
Results ReadyQueueSaturatedCheck(schema::ReportReader& report) {
  Results results;
  helpers::ForEachGuardedHost(report, results, [&](const std::string& host, const schema::NodesOutput& nodes) {
    auto logs = collectors::database::DravikLogsReader(report, collectors::DravikTracelogs, host);
    if (!logs.ok()) {
      // Without the host's logs its thread settings are not judged either, as the whole host is
      // left here.
      results.push_back(check::UnavailableForHost("dravikTracelogs", host, logs.error()));
      return;
    }
    auto variables = helpers::ReadShowVariables(report, host);
    if (!variables.ok()) {
      results.push_back(check::UnavailableForHost("showVariables", host, variables.error()));
      return;
    }
    for (const auto& node : nodes) {
      if (!node.Err.empty() || !node.Props) {
        // Without a description the node's role, and so its recommended
        // value, is unknown.
        results.push_back(check::UnavailableForNode(schema::kNodesCollectorID, node.DravikID,
                                                    node.Err.empty() ? std::string("no description of the node") : node.Err));
        continue;
      }
      std::string entry = report.NodeInfo(node.DravikID);
      auto vars = variables->find(node.DravikID);
      if (vars == variables->end()) {
        results.push_back(check::UnavailableForNode("showVariables", entry, std::string("`SHOW VARIABLES` not found for the given host")));
        continue;
      }
      if (vars->second.Err) {
        results.push_back(check::UnavailableForNode("showVariables", entry, vars->second.Err));
        continue;
      }
      auto threads = vars->second.Variables.find("max_connection_threads");
      if (threads == vars->second.Variables.end()) {
        results.push_back(check::UnavailableForNode("max_connection_threads", entry,
                                                    std::string("max_connection_threads not found in output of `SHOW VARIABLES`")));
        continue;
      }
      auto value = base::core::ParseInt(threads->second);
      if (!value.ok()) {
        results.push_back(check::UnavailableForNode("max_connection_threads", entry, value.error()));
        continue;
      }
      // Leaves have their own value; every other role gets 192. A deviation is only a warning, and
      // the node goes on to the log test.
      int64_t recommended = node.Props->Role == db::dravik::Role::Leaf ? 8192 : 192;
      if (*value != recommended) {
        results.push_back(Warningf("Value of max_connection_threads {} doesn't follow the recommended value {} for {}", *value,
                                   recommended, entry));
      }
      auto log = logs->find(node.DravikID);
      if (log == logs->end()) {
        results.push_back(check::UnavailableForNode("dravikTracelogs", entry, std::string("tracelog not found among tracelogs for the given host")));
        continue;
      }
      if (!log->second.Err.empty()) {
        results.push_back(check::UnavailableForNode("dravikTracelogs", entry, log->second.Err));
        continue;
      }
      const std::string text = "The ready queue has not decreased";
      // A missing body is turned into an error result, so it is reported on the same path as a
      // size or read failure.
      auto size = log->second.Body ? GetFileSize(*log->second.Body)
                                   : base::core::Result<int64_t>(base::core::MakeError("the entry has no content"));
      base::core::Result<std::map<std::string, int64_t>> counts = size.error();
      if (size.ok()) {
        // The section runs from offset 0 to the full size, so warnings from the entire log count,
        // not just those of a recent time window.
        auto whole = NewSectionBody(log->second.Body, 0, *size);
        counts = CountTracelogMessagesContaining(*whole, {text});
      }
      if (!counts.ok()) {
        results.push_back(check::UnavailableForNode("dravikTracelogs", entry, counts.error()));
        continue;
      }
      // at() throws for an absent key; it relies on the counter returning an entry for each text
      // asked, even when the count is zero.
      if (counts->at(text) > 0) results.push_back(Failuref("{} ready queue warnings found for {}", counts->at(text), entry));
    }
  });
  return results;
}

Results ColumnstoreSegmentRowsCheck(schema::ReportReader& report) {
  Results results;
  // Keyed by the parsed number, so the values are listed in numeric order, 9 before 10.
  std::map<int64_t, std::vector<std::string>> values;
  ForEachNodeVariables(report, results, [&](const std::string& id, const std::string& entry,
                                             const std::map<std::string, std::string>& vars) {
    auto rows = vars.find("columnstore_segment_rows");
    if (rows == vars.end()) {
      // A node without a usable value gets its own finding and joins no group, so it cannot make
      // the remaining nodes look different from each other.
      results.push_back(check::UnavailableForNode("columnstore_segment_rows", id,
                                                  std::string("variable `columnstore_segment_rows` does not exist in `SHOW VARIABLES` result")));
      return;
    }
    auto value = base::core::ParseInt(rows->second);
    if (!value.ok()) {
      results.push_back(check::UnavailableForNode("columnstore_segment_rows", entry, value.error()));
      return;
    }
    values[*value].push_back(entry);
  });
  if (values.empty()) {
    results.push_back(Notef("No Quarnel DB nodes found"));
  } else if (values.size() == 1) {
    results.push_back(Notef("columnstore_segment_rows = {} on all nodes", values.begin()->first));
  } else {
    results.push_back(Failuref("Not all columnstore_segment_rows are the same"));
    for (const auto& [value, nodes] : values) {
      results.push_back(Notef("columnstore_segment_rows = {} on node(s) {}", value, fmt::join(nodes, ", ")));
    }
  }
  return results;
}

Results LeafAverageRoundtripLatencyCheck(schema::ReportReader& report) {
  auto [master, found] = helpers::GetMaster(report);
  // An empty ID means that no master could be determined; the findings that came with it then
  // become the result of the check.
  if (master.NodeID.empty()) return found;
  auto read = collectors::database::ClusterTopologyReader(report, master.Host);
  if (read.Err) return {check::UnavailableForNode("clusterTopology", master.Host, read.Err)};
  auto entry = read.Topology.find(master.NodeID);
  if (entry == read.Topology.end()) {
    return {check::UnavailableForNode("clusterTopology", master.NodeID,
                                      fmt::format("cluster topology not found for node {}", master.NodeID))};
  }
  const auto& leaves = entry->second.ShowLeaves;
  if (!leaves.Err.empty()) return {check::UnavailableForNode("SHOW LEAVES", master.NodeID, leaves.Err)};
  Results results;
  std::map<std::string, std::vector<std::pair<std::string, double>>> latencies;
  double sum = 0;
  int count = 0;
  for (const auto& row : leaves.Query.Rows) {
    // Leaves in other states are passed over entirely: they give no finding and do not enter the
    // average.
    if (WorkloadCol(row, "State") != "online") continue;
    const std::string host = WorkloadCol(row, "Host"), port = WorkloadCol(row, "Port"), text = WorkloadCol(row, "Average_Roundtrip_Latency_ms");
    auto& ports = latencies[host];
    // Compared as text before parsing. Such leaves are failures of their own and stay out of the
    // average, which a zero would pull down.
    if (text == "NULL" || text == "0") {
      results.push_back(Failuref("leaf node {}:{} has an average roundtrip latency of {}", host, port, text));
      results.push_back({Status::Note, text == "0" ? "when the average roundtrip latency is 0, it can mean heartbeats between the "
                                            "Master Aggregator and Leaf are not working as expected"
                                          : "when the average roundtrip latency is NULL, it means that the leaf is "
                                            "disconnected from the Master Aggregator"});
      continue;
    }
    auto latency = base::core::ParseFloat(text);
    if (!latency.ok()) {
      results.push_back(check::UnavailableForHost("Average_Roundtrip_Latency_ms", host, latency.error()));
      continue;
    }
    // A fixed limit, independent of the other leaves. The leaf still enters the average, so it can
    // also turn up as an outlier below.
    if (*latency > 10) {
      results.push_back(Warningf("leaf node {}:{} has {:.3f} Average_Roundtrip_Latency_ms, which is greater than {} ms", host,
                                 port, *latency, 10));
    }
    ports.push_back({port, *latency});
    sum += *latency;
    ++count;
  }
  // The count guards the division, as there may be no online leaf with a usable latency.
  if (count > 0 && sum > 0) {
    double average = sum / count;
    base::text::outline::Tree tree;
    tree.Add("Extreme outliers detected in leaf Average_Roundtrip_Latency_ms:");
    bool outliers = false;
    for (const auto& [host, ports] : latencies) {
      std::vector<std::string> lines;
      for (const auto& [port, latency] : ports) {
        // The average includes the outlier itself. With 19 leaves at 1 ms and one at 30 ms it is
        // 49 / 20 = 2.45, and 30 exceeds ten times that. The floor of 4 ms keeps tiny values
        // quiet: 3.9 ms is never an outlier, however fast the others are.
        if (latency >= 4 && latency >= 10 * average) {
          lines.push_back(fmt::format("For leaf node on port {} Average_Roundtrip_Latency_ms is {:.3f}", port, latency));
        }
      }
      if (lines.empty()) continue;
      // Placed in front so that the host becomes the heading of its port lines.
      lines.insert(lines.begin(), fmt::format("On host {}", host));
      tree.Add(lines);
      outliers = true;
    }
    // The tree has had its title from the start, so the flag, not the tree, tells whether there is
    // something to report.
    if (outliers) results.push_back({Status::Failure, tree.Render()});
  }
  return results;
}

Results UnmappedMasterPartitionsCheck(schema::ReportReader& report) {
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) return found;
  auto read = collectors::database::ShowPartitionsReader(report, master.Host);
  if (read.Err) return {check::UnavailableForHost("showPartitions", master.Host, read.Err)};
  // The host may run several nodes; only the answer of the master itself is used.
  auto partitions = read.Partitions.find(master.NodeID);
  if (partitions == read.Partitions.end()) {
    return {check::UnavailableForNode("showPartitions", master.NodeID,
                                      fmt::format("Could not find `SHOW PARTITIONS ON...` result for master aggregator node {}",
                                                  report.NodeInfo(master.NodeID)))};
  }
  Results results;
  for (const auto& [db, result] : partitions->second) {
    // A database whose answer failed is reported and passed over, so the others are still
    // examined.
    if (!result.Err.empty()) {
      results.push_back(check::UnavailableForNode(fmt::format("`SHOW PARTITIONS ON {}`", db), report.NodeInfo(master.NodeID), result.Err));
      continue;
    }
    for (const auto& row : result.Query.Rows) {
      // NULL arrives as the text "NULL". An absent column reads as empty and therefore counts as
      // not NULL.
      bool host = WorkloadCol(row, "Host") == "NULL", port = WorkloadCol(row, "Port") == "NULL", role = WorkloadCol(row, "Role") == "NULL";
      // All three NULL means that the partition has no place. A mixture, such as a NULL host with
      // port 3306, contradicts itself and is reported as unreadable, and a row without any NULL is
      // fine.
      if (host && port && role) {
        results.push_back(Failuref("unmapped master partition present in cluster: '{}_{}'", db, WorkloadCol(row, "Ordinal")));
      } else if (host || port || role) {
        results.push_back(Failuref("uninterpretable row in `SHOW PARTITIONS` output for '{}_{}'", db, WorkloadCol(row, "Ordinal")));
      }
    }
  }
  return results;
}

// Compares two positions in the list, by node, then database, then table. Both must be valid
// indices. Equal entries are not less than each other either way, as sorting requires.
bool OrphanTableLess(const std::vector<OrphanTable>& tables, size_t i, size_t j) {
  const auto &a = tables[i], &b = tables[j];
  if (a.DravikID != b.DravikID) return a.DravikID < b.DravikID;
  if (a.Database == b.Database) return a.Table < b.Table;
  return a.Database < b.Database;
}

// Works in three steps: the master's partitions tell which partition databases exist, its table
// list tells which tables are known, and then the tables of every host are held against both. With
// ordinal 3 of database shop, a table orders in shop_3 is an orphan unless the master lists orders
// in shop.
Results OrphanTablesCheck(schema::ReportReader& report) {
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) return found;
  auto read = collectors::database::ShowPartitionsReader(report, master.Host);
  if (read.Err) return {check::UnavailableForHost("showPartitions", master.Host, read.Err)};
  auto partitions = read.Partitions.find(master.NodeID);
  if (partitions == read.Partitions.end()) {
    // Doubled braces print as single ones, so the message shows the host and the ID inside one
    // pair of braces.
    return {check::UnavailableForNode(
        "showPartitions", master.NodeID,
        fmt::format("Could not find `SHOW PARTITIONS ON...` result for master aggregator node {{{} {}}}", master.Host, master.NodeID))};
  }
  Results results;
  std::map<std::string, std::string> partition_dbs;  // partition database → its database
  for (const auto& [db, result] : partitions->second) {
    if (!result.Err.empty()) {
      // The partitions of this database stay unknown, so tables in them are not judged at all
      // instead of being taken for orphans.
      results.push_back(check::UnavailableForNode(fmt::format("`SHOW PARTITIONS ON {}`", db), master.NodeID, result.Err));
      continue;
    }
    for (const auto& row : result.Query.Rows) {
      // Only rows with the role Master enter the map; databases missing from it are ignored in the
      // walk over the hosts.
      if (WorkloadCol(row, "Role") == "Master") partition_dbs[db + "_" + WorkloadCol(row, "Ordinal")] = db;
    }
  }
  const std::string id = "informationSchemaTables";
  auto tables_of = collectors::database::MakeQueryResultsReader(id);
  auto master_tables = tables_of(report, master.Host);
  if (master_tables.Err) {
    results.push_back(check::UnavailableForHost(id, master.Host, master_tables.Err));
    // Going on without the master's list would make every table in a partition database look like
    // an orphan. The findings gathered so far are kept.
    return results;
  }
  std::map<std::string, std::set<std::string>> known;
  for (const auto& node : master_tables.Results) {
    if (node.DravikID != master.NodeID) continue;
    // An error here does not end the node: the rows that did arrive are still used.
    if (!node.Err.empty()) results.push_back(Warningf("Non-empty error message on node {}: {}", report.NodeInfo(node.DravikID), node.Err));
    for (const auto& row : node.Query.Rows) known[WorkloadCol(row, "TABLE_SCHEMA")].insert(WorkloadCol(row, "TABLE_NAME"));
  }
  std::vector<OrphanTable> orphans;
  for (const auto& host : report.Hosts()) {
    auto tables = tables_of(report, host);
    // One unreadable host does not stop the search on the others.
    if (tables.Err) {
      results.push_back(check::UnavailableForHost(id, host, tables.Err));
      continue;
    }
    for (const auto& node : tables.Results) {
      if (!node.Err.empty()) {
        results.push_back(Warningf("Non-empty error message on node {}: {}", report.NodeInfo(node.DravikID), node.Err));
      }
      for (const auto& row : node.Query.Rows) {
        auto parent = partition_dbs.find(WorkloadCol(row, "TABLE_SCHEMA"));
        // Databases that are not partitions of the master, such as system schemas, are no concern
        // of this check.
        if (parent == partition_dbs.end()) continue;
        auto tables_known = known.find(parent->second);
        // A database for which the master lists no table has no entry in known, so its absence has
        // to be tested before the set is read; all tables in its partitions are then orphans.
        if (tables_known == known.end() || !tables_known->second.count(WorkloadCol(row, "TABLE_NAME"))) {
          orphans.push_back({node.DravikID, WorkloadCol(row, "TABLE_SCHEMA"), WorkloadCol(row, "TABLE_NAME")});
        }
      }
    }
  }
  // The positions are sorted and the records stay where they are, which is why the comparison
  // takes indices.
  std::vector<size_t> order(orphans.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) { return OrphanTableLess(orphans, i, j); });
  auto finding = [&](const OrphanTable& t) {
    return Failuref("Found orphan table {}.{} on {}", t.Database, t.Table, report.NodeInfo(t.DravikID));
  };
  // Exactly 100 orphans are all printed. With 101 only the first 50 in sorted order appear,
  // between the headline and two closing warnings, which makes 53 findings. The number shown must
  // not exceed this threshold, or the loop could run past the list.
  if (orphans.size() > 100) {
    results.push_back(Failuref("More than 100 orphan tables found."));
    for (size_t i = 0; i < 50; ++i) results.push_back(finding(orphans[order[i]]));
    results.push_back(Warningf("Output truncated..."));
    results.push_back(Warningf("Only showing 50/{} orphan tables", orphans.size()));
  } else {
    for (size_t i : order) results.push_back(finding(orphans[i]));
  }
  return results;
}

}  // namespace traskel::ops::report::checkers

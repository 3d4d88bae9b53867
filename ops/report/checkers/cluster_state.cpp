// The checks of database, partition, topology and replication states, read
// from the statements the report ran on the nodes.
#include <cmath>
#include <map>
#include <set>

#include "base/core/textcompat.h"
#include "base/text/text_format.h"
#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/engine_variables.h"
#include "ops/report/checkers/helpers/helpers.h"
#include "ops/report/collectors/database/database.h"
#include "ops/report/collectors/database/sql.h"

namespace traskel::ops::report::checkers {

using namespace internal;
using collectors::database::QueryResult;
using Row = std::map<std::string, std::string>;

namespace {

// The cast to unsigned char matters: toupper is undefined for negative values, which bytes above
// 127 become where char is signed.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// A column of a row; a missing one reads as empty.
std::string Col(const Row& row, const std::string& column) {
  // The result cannot tell a missing column from an empty one; code that needs the difference uses
  // find or LeafField.
  auto it = row.find(column);
  return it == row.end() ? std::string() : it->second;
}

// Reads one host directly, without the guard and error results of ForEachNodeAnswer. It suits
// checks that look only at the master's host and handle Err themselves.
collectors::database::QueryResultsRead Read(schema::ReportReader& report, const std::string& host,
                                            const std::string& id) {
  return collectors::database::MakeQueryResultsReader(id)(report, host);
}

// Turns the configured output level into the status of a finding. A value that is neither Fail nor
// Warn falls out of the switch as Unknown.
Status LevelStatus(const schema::OutputLevelThreshold& level) {
  switch (level.OutputLevel.Level) {
    case schema::OutputLevel::Fail: return Status::Failure;
    case schema::OutputLevel::Warn: return Status::Warning;
  }
  return Status::Unknown;
}

// Database name → the node entries on which it has `state`, in the order met.
using Findings = std::map<std::string, std::vector<std::string>>;

// Collects the databases whose State equals `state` exactly, case included. Keying by name turns
// one database on several nodes into one finding: "x" pending on two nodes gives one key with two
// entries. `guard` and `node_entry` only steer the walk, so `node_entry` changes how a failing
// node is named, while findings list the full entry either way. Read errors land in `results`
// before the caller adds its findings.
Findings DatabasesInState(schema::ReportReader& report, const std::string& state, bool guard, bool node_entry,
                          Results& results) {
  const std::string id = "showDatabasesExtended";
  Findings found;
  ForEachNodeAnswer(report, results, id, {guard, node_entry}, [&](const QueryResult& node, const std::string& entry) {
    for (const auto& row : node.Query.Rows) {
      if (Col(row, "State") == state) found[Col(row, "Database")].push_back(entry);
    }
  });
  return found;
}

// Has to run after the findings are added, since it looks at the overall status of what is there.
// Findings at the warn level alone bring no link.
void DatabaseStatesNote(Results& results) {
  if (check::OverallStatus(results) == Status::Failure) {
    results.push_back({Status::Note, Doc("/dravik-report-redir/database-states")});
  }
}

// The count of findings against the limits: every finding takes the one
// status.
Results Counted(const std::vector<std::string>& messages, const schema::IntThreshold& limits) {
  Results results;
  if (messages.empty()) return results;
  auto n = static_cast<int64_t>(messages.size());
  // Fail is tested first and so wins when both limits are reached. With fail 3 and warn 2, three
  // messages give three Failures, two give two Warnings, and a single one is still listed, but as
  // Success.
  Status status = n >= limits.Fail ? Status::Failure : n >= limits.Warn ? Status::Warning : Status::Success;
  for (const auto& m : messages) results.push_back({status, m});
  return results;
}

// The master's cluster topology entry, or the single result that ends the
// check.
const collectors::database::ClusterTopologyResult* MasterTopology(schema::ReportReader& report, Results& results,
                                                                  collectors::database::ClusterTopologyRead& read,
                                                                  bool entry_in_detail) {
  auto [master, found] = helpers::GetMaster(report);
  // An empty NodeID means that no master was found; what GetMaster reported then becomes the whole
  // outcome of the check.
  if (master.NodeID.empty()) {
    results = std::move(found);
    return nullptr;
  }
  read = collectors::database::ClusterTopologyReader(report, master.Host);
  if (read.Err) {
    results = {check::UnavailableForNode("clusterTopology", master.Host, read.Err)};
    return nullptr;
  }
  // The entries are keyed by node ID, so a host that was read without error can still lack the
  // master's entry.
  auto it = read.Topology.find(master.NodeID);
  if (it == read.Topology.end()) {
    results = {check::UnavailableForNode(
        "clusterTopology", master.NodeID,
        fmt::format("cluster topology not found for node {}", entry_in_detail ? report.NodeInfo(master.NodeID) : master.NodeID))};
    return nullptr;
  }
  // The pointer aims into `read`, which the caller owns, so it holds only while `read` lives and
  // is not filled again.
  return &it->second;
}

}  // namespace

// Lists the leaves that the master does not show as "online" and grades them by their number. A
// row without a State column counts as well, because it reads as empty.
Results LeavesNotOnlineCheck(schema::ReportReader& report, const schema::IntThreshold& limits) {
  Results results;
  collectors::database::ClusterTopologyRead read;
  const auto* topology = MasterTopology(report, results, read, false);
  if (topology == nullptr) return results;
  // MasterTopology does not hand out the master, so it is looked up again for its ID. The second
  // value can be ignored, since a missing master has already ended the check.
  auto [master, ignored] = helpers::GetMaster(report);
  if (!topology->ShowLeaves.Err.empty()) {
    return {check::UnavailableForNode("SHOW LEAVES", master.NodeID, topology->ShowLeaves.Err)};
  }
  std::vector<std::string> messages;
  for (const auto& row : topology->ShowLeaves.Query.Rows) {
    if (Col(row, "State") != "online") {
      messages.push_back(fmt::format("leaf node on host {} and port {} is {}", Col(row, "Host"), Col(row, "Port"), Col(row, "State")));
    }
  }
  return Counted(messages, limits);
}

// Stricter about the state than the leaves check: only the exact text "offline" counts, so an
// aggregator in another state, or without a State column, is not listed.
Results OfflineAggregatorsCheck(schema::ReportReader& report, const schema::IntThreshold& limits) {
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
    if (Col(row, "State") == "offline") {
      messages.push_back(fmt::format("aggregator node on host {} and port {} is offline", Col(row, "Host"), Col(row, "Port")));
    }
  }
  return Counted(messages, limits);
}

// The flag separates a missing column from an empty value, which the text alone cannot do. Callers
// skip the row when it is false.
std::pair<std::string, bool> LeafField(const Row& row, const std::string& column, Results& results) {
  auto it = row.find(column);
  if (it != row.end()) return {it->second, true};
  results.push_back(Warningf("A leaf node does not have '{}' value", column));
  return {std::string(), false};
}

namespace {

// The address of a leaf. Ports stay text, so two addresses are equal only when they are spelled
// alike.
struct HostPort {
  std::string Host, Port;
  bool operator==(const HostPort&) const = default;
};

// Host -> port -> availability group, and the pairs the leaves name.
using LeafGroups = std::map<std::string, std::map<std::string, std::string>>;
using LeafPairs = std::map<std::string, std::map<std::string, HostPort>>;

// Judges each leaf with a recorded pair, in host and port order. Leaves without one are skipped,
// because HighAvailabilityCheck has already reported the reason. A leaf can get several results,
// and a fault between two leaves shows from both sides: if a:1 and a:2 name each other, the
// same-host Warning appears once for each.
void CheckPairs(const LeafGroups& groups, const LeafPairs& pairs, Results& results) {
  for (const auto& [host, ports] : groups) {
    auto host_pairs = pairs.find(host);
    if (host_pairs == pairs.end()) continue;
    for (const auto& [port, group] : ports) {
      auto pair_it = host_pairs->second.find(port);
      if (pair_it == host_pairs->second.end()) continue;
      const HostPort& pair = pair_it->second;
      // A leaf paired to itself would also match its own host and its own group below, so moving
      // on keeps one fault from giving three results.
      if (pair == HostPort{host, port}) {
        results.push_back(Failuref("A leaf node is paired to itself on host {}:{}", host, port));
        continue;
      }
      // Only a Warning, and the walk stays with this leaf, since its pair can still have a wrong
      // group or not point back.
      if (pair.Host == host) results.push_back(Warningf("Two leaf nodes are paired together on host {}:{}", host, port));
      // Stays null when either the host or the port of the pair is absent from the leaves that
      // were read.
      const std::string* partner_group = nullptr;
      if (auto h = groups.find(pair.Host); h != groups.end()) {
        if (auto p = h->second.find(pair.Port); p != h->second.end()) partner_group = &p->second;
      }
      // Without a partner there is no group to compare, and going on would dereference null.
      if (partner_group == nullptr) {
        results.push_back(Failuref("A leaf node on host {}:{} is paired to an unknown leaf {}:{}", host, port, pair.Host, pair.Port));
        continue;
      }
      if (*partner_group == group) {
        results.push_back(Failuref("A leaf node on host {}:{} is paired to another leaf node in the same availability group {}",
                                   host, port, group));
      }
      // Stays null when the partner has no recorded pair, which counts as not paired back. If a:1
      // names b:1 but b:1 names c:1, a:1 fails here.
      const HostPort* back = nullptr;
      if (auto h = pairs.find(pair.Host); h != pairs.end()) {
        if (auto p = h->second.find(pair.Port); p != h->second.end()) back = &p->second;
      }
      if (back == nullptr || !(*back == HostPort{host, port})) {
        results.push_back(Failuref("A leaf node on host {}:{} is paired to a leaf node that is not paired back to it", host, port));
      }
    }
  }
}

// Compares the sizes of availability groups 1 and 2 over all hosts, for leaves that are load
// balanced and so have no pairs to check. Other group values are counted under their own key but
// never compared.
void CheckBalance(const LeafGroups& groups, Results& results) {
  std::map<std::string, int64_t> counts = {{"1", 0}, {"2", 0}};
  for (const auto& [host, ports] : groups) {
    const std::string* reference = nullptr;
    bool warned = false;
    for (const auto& [port, group] : ports) {
      // The first port's group is the reference, and a host warns once however many leaves differ
      // from it. With a single host a mix is the only way to have both groups, so it brings no
      // Warning.
      if (reference == nullptr) {
        reference = &group;
      } else if (group != *reference && groups.size() > 1 && !warned) {
        results.push_back(Warningf("Host {} contains leaf nodes from different availability groups", host));
        warned = true;
      }
      ++counts[group];
    }
  }
  // A tie makes "2" the larger one, which does no harm, as equal counts pass both tests below.
  std::string larger = counts["2"] < counts["1"] ? "1" : "2";
  std::string smaller = larger == "1" ? "2" : "1";
  // No leaf in either group: returning here keeps an empty list from being reported as one missing
  // group.
  if (counts[larger] < 1) return;
  // An empty group is a Failure, an uneven split only a Warning. The split warns strictly above
  // double: 2 against 4 passes, since 4 < 4 is false, while 2 against 5 warns.
  if (counts[smaller] == 0) {
    results.push_back(Failuref("No leaf nodes present in availability group {}", smaller));
  } else if (2 * counts[smaller] < counts[larger]) {
    results.push_back(Warningf("Availability group {} contains more than twice as many leaf nodes in availability group "
                               "{}. ({} versus {})",
                               larger, smaller, counts[larger], counts[smaller]));
  }
}

}  // namespace

// Takes the redundancy settings from the master, then sorts its leaves into groups and pairs.
// Level 1 ends after the row loop, which checks the group value and repeated ports. At level 2
// paired leaves go to CheckPairs and load-balanced ones to CheckBalance; both need the finished
// maps, so they run last.
Results HighAvailabilityCheck(schema::ReportReader& report) {
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) return found;
  auto variables = ShowMasterAggVariables(report, master);
  if (!variables.Found) return {variables.Result};
  const auto& vars = variables.Variables.Variables;
  auto not_found = [&](const std::string& name) {
    return Results{check::UnavailableForNode(name, master.NodeID, fmt::format("{} not found in `SHOW VARIABLES` output", name))};
  };
  auto redundancy_it = vars.find("redundancy_level");
  if (redundancy_it == vars.end()) return not_found("redundancy_level");
  const std::string redundancy = redundancy_it->second;
  auto fanout_it = vars.find("leaf_failover_fanout");
  // The fanout is needed only when the level is not 1. A missing one at level 1 leaves `paired`
  // false, which that level never uses.
  if (fanout_it == vars.end() && redundancy != "1") return not_found("leaf_failover_fanout");

  Results results;
  collectors::database::ClusterTopologyRead read;
  const auto* topology = MasterTopology(report, results, read, false);
  if (topology == nullptr) return results;
  // Comes after the topology read, so a topology error is returned in place of this Failure.
  if (redundancy != "1" && redundancy != "2") {
    return {Failuref("Unsupported {} value: expected 1 or 2, but returned {}", "redundancy_level", redundancy)};
  }
  bool paired = false;
  // A fanout that is present is checked even at level 1, where it has no further use.
  if (fanout_it != vars.end()) {
    const std::string& fanout = fanout_it->second;
    if (fanout != "paired" && fanout != "load_balanced") {
      return {Failuref("Unsupported {} value: expected \"paired\" or \"load_balanced\", but returned \"{}\"",
                       "leaf_failover_fanout", fanout)};
    }
    paired = fanout == "paired";
  }
  if (!topology->ShowLeaves.Err.empty()) {
    return {{Status::Unavailable, fmt::format("`SHOW LEAVES` returned '{}' error", topology->ShowLeaves.Err)}};
  }

  LeafGroups groups;
  LeafPairs pairs;
  // A row that lacks its host, port or group is dropped once LeafField has added a Warning, so
  // `groups` holds only leaves with all three.
  for (const auto& row : topology->ShowLeaves.Query.Rows) {
    auto [host, has_host] = LeafField(row, "Host", results);
    if (!has_host) continue;
    auto [port, has_port] = LeafField(row, "Port", results);
    if (!has_port) continue;
    auto [group, has_group] = LeafField(row, "Availability_Group", results);
    if (!has_group) continue;
    // Tested before the leaf is recorded, so a refused leaf does not make a later row on the same
    // port look like a repeat.
    if (redundancy == "1" && group != "1") {
      results.push_back(Failuref("A leaf node on host {}:{} has availability group '{}', which is not allowed when {} = 1",
                                 host, port, group, "redundancy_level"));
      continue;
    }
    // emplace keeps the first row of a host and port. The repeated row is reported and dropped, so
    // it can change neither the group nor the pair recorded before.
    if (!groups[host].emplace(port, group).second) {
      results.push_back(Warningf("Multiple nodes present on port {} on host {}", port, host));
      continue;
    }
    if (redundancy == "1") continue;
    // The leaf stays recorded after this Warning, so its pair is still checked.
    if (group != "1" && group != "2") {
      results.push_back(Warningf("A leaf node on host {}:{} has availability group '{}' when only '1' or '2' is allowed",
                                 host, port, group));
    }
    if (!paired) continue;
    auto [pair_host, has_pair_host] = LeafField(row, "Pair_Host", results);
    if (!has_pair_host) continue;
    // The text "NULL" marks a leaf without a partner. It gets no entry in `pairs`, so CheckPairs
    // passes over it, but a leaf that names it as partner fails there as not paired back.
    if (pair_host == "NULL") {
      results.push_back(Failuref("A leaf node on host {}:{} does not have a paired host", host, port));
      continue;
    }
    auto [pair_port, has_pair_port] = LeafField(row, "Pair_Port", results);
    if (!has_pair_port) continue;
    if (pair_port == "NULL") {
      results.push_back(Failuref("A leaf node on host {}:{} does not have a paired port", host, port));
      continue;
    }
    pairs[host][port] = HostPort{pair_host, pair_port};
  }
  if (redundancy == "1") return results;
  if (paired) {
    CheckPairs(groups, pairs, results);
  } else {
    CheckBalance(groups, results);
  }
  return results;
}

// Grades the share of memory still free on each row, so a lower number is worse and the fail limit
// is tested before the warn limit.
Results ClusterMemoryUsageCheck(schema::ReportReader& report, const schema::FloatThreshold& limits) {
  const std::string id = "informationSchemaMvNodes";
  Results results;
  ForEachNodeAnswer(report, results, id, {}, [&](const QueryResult& node, const std::string& entry) {
    for (const auto& row : node.Query.Rows) {
      auto max = base::core::ParseInt(Col(row, "MAX_MEMORY_MB"));
      if (!max.ok()) {
        results.push_back(check::UnavailableForNode(id, entry, max.error()));
        // Ends the rows of this node only. Results of its earlier rows stay, and the walk goes on
        // with the next node.
        break;
      }
      auto used = base::core::ParseInt(Col(row, "MEMORY_USED_MB"));
      if (!used.ok()) {
        results.push_back(check::UnavailableForNode(id, entry, used.error()));
        break;
      }
      // Multiplying before dividing keeps the percentage from collapsing to 0: max 1000 and used
      // 905 give 95 * 100 / 1000 = 9, with the fraction dropped. A max of 0 counts as nothing
      // free, which avoids dividing by zero. Use above the maximum gives a negative share, which
      // is below any limit of 0 or more.
      int64_t free = *max == 0 ? 0 : (*max - *used) * 100 / *max;
      if (free < static_cast<int64_t>(limits.Fail)) {
        results.push_back(Failuref("less then {}% of memory is available on {}:{}", V(limits.Fail), Col(row, "IP_ADDR"), Col(row, "PORT")));
      } else if (free < static_cast<int64_t>(limits.Warn)) {
        results.push_back(Warningf("less then {}% of memory is available on {}:{}", V(limits.Warn), Col(row, "IP_ADDR"), Col(row, "PORT")));
      }
    }
  });
  return results;
}

// One Failure speaks for the whole cluster, and a Note for each database names its nodes. Findings
// is a map, so the databases come in name order and the output is stable between runs.
Results ReplicationPausedDatabasesCheck(schema::ReportReader& report) {
  Results results;
  Findings found = DatabasesInState(report, "replication paused", true, true, results);
  if (!found.empty()) {
    results.push_back(Failuref("databases in 'replication paused' state present in cluster"));
    for (const auto& [db, nodes] : found) {
      results.push_back(Notef("database '{}' has state 'replication paused' on node(s) {}", db, fmt::join(nodes, ", ")));
    }
  }
  DatabaseStatesNote(results);
  return results;
}

// Built like the paused check, but the summary takes its status from the threshold, so at the warn
// level the findings alone bring no documentation link. A node's error names the node by its bare
// ID.
Results UnrecoverableDatabasesCheck(schema::ReportReader& report, const schema::OutputLevelThreshold& level) {
  Results results;
  Findings found = DatabasesInState(report, "unrecoverable", true, false, results);
  if (!found.empty()) {
    results.push_back({LevelStatus(level), "databases in 'unrecoverable' state present in cluster"});
    for (const auto& [db, nodes] : found) {
      results.push_back(Notef("database '{}' has state 'unrecoverable' on node(s) {}", db, fmt::join(nodes, ", ")));
    }
  }
  DatabaseStatesNote(results);
  return results;
}

// Walks the hosts without the guard. Each database gets a result of its own at the configured
// level, with the nodes inside the message and no summary before it.
Results PendingDatabasesCheck(schema::ReportReader& report, const schema::OutputLevelThreshold& level) {
  Results results;
  Findings found = DatabasesInState(report, "pending", false, false, results);
  for (const auto& [db, nodes] : found) {
    results.push_back({LevelStatus(level), fmt::format("database {} has state 'pending' on the following nodes:\n{}", db,
                                                       fmt::join(nodes, "\n"))});
  }
  return results;
}

// Reports the databases that the master aggregator replicates from elsewhere, one result for each
// row with a source.
Results SecondaryDatabasesCheck(schema::ReportReader& report, const schema::OutputLevelThreshold& level) {
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) return found;
  const std::string id = "showReplicationStatus";
  auto read = Read(report, master.Host, id);
  if (read.Err) return {check::UnavailableForHost(id, master.Host, read.Err)};
  Results results;
  bool secondary = false;
  for (const auto& node : read.Results) {
    // The master's host can run other nodes too; only the master's own answer counts.
    if (node.DravikID != master.NodeID) continue;
    if (!node.Err.empty()) {
      results.push_back(check::UnavailableForNode(id, report.NodeInfo(master.NodeID), node.Err));
      continue;
    }
    for (const auto& row : node.Query.Rows) {
      if (Col(row, "Master_URI") == "NULL") continue;
      results.push_back({LevelStatus(level), fmt::format("Secondary database '{}' is replicating from '{}'",
                                                         Col(row, "Database"), Col(row, "Master_URI"))});
      secondary = true;
    }
  }
  // One Note serves all findings, and a node's error alone does not bring it.
  if (secondary) {
    results.push_back(Notef("For details about secondary databases see {}", Doc("/dravik-report-redir/secondary-databases")));
  }
  return results;
}

// "NULL" is tested before parsing because it is not a number. fabs lets tiny negative values count
// as zero while -1 does not; 0.0000005 is zero and 0.00001 is not. Any other text comes back as
// the parse error, for the caller to report.
base::core::Result<bool> LagValueIsZero(const std::string& value) {
  if (Upper(value) == "NULL") return true;
  auto number = base::core::ParseFloat(value);
  if (!number.ok()) return number.error();
  return std::fabs(*number) < 0.000001;
}

// Judges only nodes that answered, so a Failure means that the node listed its databases without
// "cluster"; an empty list fails too. A node's error is Unavailable instead.
Results MissingClusterDbCheck(schema::ReportReader& report) {
  const std::string id = "showDatabasesExtended";
  Results results;
  ForEachNodeAnswer(report, results, id, {}, [&](const QueryResult& node, const std::string& entry) {
    bool has = false;
    for (const auto& row : node.Query.Rows) has = has || Col(row, "Database") == "cluster";
    if (!has) results.push_back(Failuref("internal database 'cluster' does not exist on node {}", entry));
  });
  return results;
}

// Gathers the partitions of all nodes by database and role before judging, since two copies may
// sit on different nodes. One master and one slave of the same database fall under two keys of one
// entry each and are not reported; two masters share a key and are.
Results DuplicatePartitionDatabaseCheck(schema::ReportReader& report) {
  const std::string id = "showClusterStatus";
  struct Position {
    std::string DravikID, State, Position;
  };
  std::map<std::pair<std::string, std::string>, std::vector<Position>> positions;
  Results results;
  ForEachNodeAnswer(report, results, id, {false, true}, [&](const QueryResult& node, const std::string& entry) {
    for (const auto& row : node.Query.Rows) {
      std::string meta = Col(row, "Metadata Role"), role;
      // Rows with these two roles take no part in the comparison.
      if (meta == "Reference" || meta == "Orphan") continue;
      // Detached copies count with the attached ones, so a Slave and a Detached Slave of one
      // database are duplicates.
      if (meta == "Slave" || meta == "Detached Slave") {
        role = "slave";
      } else if (meta == "Master" || meta == "Detached Master") {
        role = "master";
      } else {
        // An unknown role is reported at once and kept out of the comparison, as it has no key to
        // go under.
        results.push_back(Failuref("the database {} has a metadata role '{}' on node {}:{} which is not a 'master' or a 'slave'",
                                   Col(row, "Database"), meta, Col(row, "Host"), Col(row, "Port")));
        continue;
      }
      positions[{Col(row, "Database"), role}].push_back({node.DravikID, Col(row, "State"), Col(row, "Position")});
    }
  });
  for (const auto& [key, list] : positions) {
    if (list.size() < 2) continue;
    const auto& [db, role] = key;
    results.push_back(Failuref("duplicate {} partitions found for {}", role, db));
    std::vector<std::string> lines;
    // The Note lists every copy, not just the extra ones, because nothing here tells which of them
    // is the surplus.
    for (const auto& p : list) {
      lines.push_back(fmt::format("on {} at position {} with state '{}'", report.NodeInfo(p.DravikID), p.Position, p.State));
    }
    results.push_back(Notef("the duplicate partitions for {}\n{}", db, fmt::join(lines, "\n")));
  }
  return results;
}

Results DisconnectedReplicationSlavesCheck(schema::ReportReader& report) {
  const std::string id = "showReplicationStatus";
  Results results;
  // An unreadable host hides nothing of the others: they are still read.
  ForEachNodeAnswer(report, results, id, {false, true}, [&](const QueryResult& node, const std::string& entry) {
    for (const auto& row : node.Query.Rows) {
      std::string role = Col(row, "Role");
      // The role may hold more text around "slave" but has to spell it in lower case, while
      // Connected is compared in any case. A missing Connected column reads as empty and is not
      // taken for a disconnection.
      if (role.find("slave") != std::string::npos && base::text::Lower(Col(row, "Connected")) == "no") {
        results.push_back(Failuref("{} for {} is disconnected on {}", role, Col(row, "Database"), entry));
      }
    }
  });
  return results;
}

// Reports lag of the replicated databases as the master's host sees it. The answer of every node
// on that host is used, without a filter on the master's ID.
Results ReplicationLagCheck(schema::ReportReader& report) {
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
      // A row without this column reads as empty, matches neither text and is judged.
      if (dr == "NULL" || dr == "0") continue;
      std::string db = Col(row, "DATABASE_NAME");
      for (const char* metric : {"LSN_LAG", "ESTIMATED_CATCHUP_TIME_S"}) {
        // Uses find and not Col, so a missing column is skipped; an empty text from Col would go
        // on to be parsed.
        auto value = row.find(metric);
        if (value == row.end()) continue;
        auto zero = LagValueIsZero(value->second);
        // A value that cannot be parsed is a Failure, so it never passes for zero lag.
        if (!zero.ok()) {
          results.push_back(Failuref("Failed to parse the {} value ({}) for the {} database. Error: {}",
                                     base::core::Quote(metric), value->second, base::core::Quote(db),
                                     zero.error().Message()));
        } else if (!*zero) {
          results.push_back(Failuref("The {} database has a non-zero {} value ({})", base::core::Quote(db),
                                     base::core::Quote(metric), value->second));
        }
      }
    }
  }
  return results;
}

// Runs only if the master's host passes the guard; otherwise the guard's result is the only one
// returned.
Results OrphanDatabasesCheck(schema::ReportReader& report, const schema::OutputLevelThreshold& level) {
  auto [master, found] = helpers::GetMaster(report);
  if (master.NodeID.empty()) return found;
  auto guard = helpers::CheckDravikctlInstalledAndNodesExist(report, master.Host);
  if (!guard.Proceed) return {guard.Result};
  auto read = collectors::database::ExplainOrphanDatabasesReader(report, master.Host);
  if (read.Err) return {check::UnavailableForHost("explainOrphanDatabases", master.Host, read.Err)};
  Results results;
  for (const auto& [node_id, node] : read.Results) {
    if (!node.Err.empty()) {
      results.push_back(check::UnavailableForNode("explainOrphanDatabases", node_id, node.Err));
      continue;
    }
    for (const auto& row : node.Query.Rows) {
      // The row carries its own target, so the message names the node that holds the orphan and
      // not the one that answered.
      results.push_back({LevelStatus(level), fmt::format("found orphan database {} on dravik node {}:{}", Col(row, "Database"),
                                                         Col(row, "Target_Host"), Col(row, "Target_Port"))});
    }
  }
  return results;
}

// Gives one result for each node that has something to rebalance, and none for the others.
Results ExplainRebalancePartitionsCheckerCheck(schema::ReportReader& report,
                                               const schema::OutputLevelThreshold& level) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = collectors::database::ExplainRebalancePartitionsReader(report, host);
    if (read.Err) {
      results.push_back(check::UnavailableForHost("EXPLAIN REBALANCE PARTITIONS", host, read.Err));
      continue;
    }
    for (const auto& [node_id, databases] : read.Partitions) {
      int count = 0;
      // Counts databases and not rows: answers of 0, 3 and 1 rows make 2.
      for (const auto& [db, result] : databases) count += result.Query.Rows.empty() ? 0 : 1;
      if (count > 0) {
        results.push_back({LevelStatus(level), fmt::format("found {} databases which need to be rebalanced on node {}", count,
                                                           report.NodeInfo(node_id))});
      }
    }
  }
  return results;
}

// Finds master partitions without a slave partition, using the partition lists of the master
// aggregator. Every step up to the partition lists depends on the one before, so a failing step
// ends the check with a single result. After that, an error for one database is only noted and the
// others are still judged.
Results UserDatabaseRedundancyCheck(schema::ReportReader& report, const schema::OutputLevelThreshold& level) {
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
  // At any other level the check stops with this one result and the partitions are not read.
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
  std::set<std::string> replicated;
  std::map<std::string, std::string> masters;
  for (const auto& [db, result] : partitions->second) {
    if (!result.Err.empty()) {
      results.push_back(check::UnavailableForNode(fmt::format("`SHOW PARTITIONS ON {}`", db), report.NodeInfo(master.NodeID), result.Err));
      continue;
    }
    for (const auto& row : result.Query.Rows) {
      // The key is what joins a master row with its slave row: database "orders" with ordinal 3
      // gives "orders_3". It also serves as the partition's name in the message.
      std::string key = db + "_" + Col(row, "Ordinal");
      std::string role = base::text::Lower(Col(row, "Role"));
      if (role == "slave") {
        replicated.insert(key);
      } else if (role == "master") {
        // Remembers where the master copy is for the message; if a key has several master rows,
        // the last one stays.
        masters[key] = Col(row, "Host") + ":" + Col(row, "Port");
      }
    }
  }
  // Has to wait until all rows are read, since a slave row can come after its master row. Two or
  // more slaves of one partition count the same as one.
  for (const auto& [key, place] : masters) {
    if (!replicated.count(key)) {
      results.push_back({LevelStatus(level), fmt::format("master partition {} (on {}) missing slave partition", key, place)});
    }
  }
  return results;
}

}  // namespace traskel::ops::report::checkers

// The layout of the nodes of every host on its NUMA nodes.
#include <re2/re2.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/engine_variables.h"
#include "ops/report/checkers/helpers/helpers.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/collectors/host.h"

namespace traskel::ops::report::checkers {

using namespace internal;

// Looks up the numactl.cnf text under the node's ID and returns the CPU and memory values as text,
// for example "0" and "1" for --cpunodebind=0 --membind=1. A missing file, a recorded error, an
// unreadable body and a text that does not match come back as errors. JudgeHost and
// JudgeLeafBindings look only at ok(), so to them each of these means not bound.
base::core::Result<std::pair<std::string, std::string>> NumaBindings(
    const std::map<std::string, schema::FileInfo>& files, const std::string& node_id) {
  auto file = files.find(node_id);
  if (file == files.end()) return base::core::MakeError("numactl.cnf for node not found");
  if (!file->second.Err.empty()) return base::core::MakeError(file->second.Err);
  auto text = Body(file->second);
  if (!text.ok()) return text.error();
  std::string cpu, mem;
  // The file holds exactly one line without a line end; anything else is
  // not a binding the check can trust.
  if (!RE2::FullMatch(*text, NumaBindingsRe(), &cpu, &mem) || text->find('\n') != std::string::npos) {
    return base::core::MakeError("failed to parse numactl.cnf");
  }
  return std::pair{cpu, mem};
}

namespace {

// The nodes of a host by role. None when a node cannot be read (said in
// `results`).
struct HostRoles {
  // DravikIDs in the order of the report. A master is listed among the aggregators as well.
  std::vector<std::string> leaves, aggregators;
  // Empty when the host has no master; JudgeHost relies on that.
  std::string master;
};

// Sorts the nodes in one pass and gives up at the first one without a description, because a list
// with a node missing would distort the comparison of leaves with NUMA nodes.
std::optional<HostRoles> RolesOnHost(schema::ReportReader& report, const schema::NodesOutput& nodes, Results& results) {
  HostRoles roles;
  for (const auto& node : nodes) {
    if (!node.Err.empty() || !node.Props) {
      results.push_back(
          check::UnavailableForNode("nodes", report.NodeInfo(node.DravikID),
                                    node.Err.empty() ? std::string("no description of the node") : node.Err));
      return std::nullopt;
    }
    switch (node.Props->Role) {
      case db::dravik::Role::Leaf: roles.leaves.push_back(node.DravikID); break;
      case db::dravik::Role::Master:
        roles.master = node.DravikID;
        roles.aggregators.push_back(node.DravikID);
        break;
      case db::dravik::Role::Aggregator: roles.aggregators.push_back(node.DravikID); break;
      default: break;
    }
  }
  return roles;
}

// A master beside leaves on one host is forbidden with High Availability.
// Returns whether the host's judgement goes on: a master whose variables
// cannot be read ends the judgement of its host only, and the other hosts
// are still judged.
bool JudgeMasterBesideLeaves(schema::ReportReader& report, const std::string& host, const std::string& master,
                             Results& results) {
  MasterVariables vars = ShowMasterAggVariables(report, {host, master});
  if (!vars.Found) {
    results.push_back(vars.Result);
    return false;
  }
  auto redundancy = vars.Variables.Variables.find("redundancy_level");
  if (redundancy == vars.Variables.Variables.end()) {
    results.push_back(check::UnavailableForNode(
        "redundancy_level", master,
        fmt::format("{} not found in `SHOW VARIABLES` output", base::core::Quote("redundancy_level"))));
    return false;
  }
  // The value is compared as text: "1" passes and "2" fails. The failure still leads to true, so
  // the bindings are judged as well.
  if (redundancy->second != "1") {
    results.push_back({Status::Failure,
                       "Running the master aggregator on the same host as a leaf node with enabled High "
                       "Availability is forbidden"});
  }
  return true;
}

// Every leaf bound to one NUMA node of its own, its CPUs and memory alike.
// An unbound leaf ends the judgement of its host only.
void JudgeLeafBindings(schema::ReportReader& report, const std::string& host, size_t numa_nodes,
                       const std::vector<std::string>& leaves, const std::map<std::string, schema::FileInfo>& bindings,
                       Results& results) {
  // The table groups leaves by their CPU value; order keeps the values as first met, because the
  // map would give them back sorted as text.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> table;
  for (const auto& leaf : leaves) {
    std::string name = report.NodeInfo(leaf);
    auto binding = NumaBindings(bindings, leaf);
    if (!binding.ok()) {
      results.push_back(Failuref("leaf {} is not numa-bound", name));
      return;
    }
    // A mismatch is reported but does not end the loop: the leaf is still filed under its CPU
    // value.
    if (binding->first != binding->second) {
      results.push_back(Failuref("mismatched cpunodebind and membind on {}", name));
      results.push_back(Notef("cpunodebind = {}, membind = {}", binding->first, binding->second));
    }
    // Must come before the next line, whose operator[] creates the key; after it, count would
    // never be 0 and order would stay empty.
    if (!table.count(binding->first)) order.push_back(binding->first);
    table[binding->first].push_back(name);
  }
  // Compares the number of distinct CPU values with the number of NUMA nodes. Two leaves on node 0
  // of two give 1 against 2, and two leaves on nodes 0 and 1 of four give 2 against 4; both fail.
  if (table.size() != numa_nodes) {
    results.push_back(Failuref("NUMA nodes not bound 1:1 on {}", host));
    for (const auto& value : order) {
      results.push_back(Notef("--cpunodebind={} by node(s) {}", value, fmt::join(table[value], ", ")));
    }
  }
}

// The NUMA layout of one host's nodes.
void JudgeHost(schema::ReportReader& report, const std::string& host, Results& results) {
  auto numa = collectors::NumactlNodesReader(report, host);
  if (!numa.ok()) {
    results.push_back(check::UnavailableForHost("NUMA nodes", host, numa.error()));
    return;
  }
  // With one NUMA node there is nothing to spread, so the host ends here with a Note, before its
  // memory or nodes are read.
  if (numa->size() == 1) {
    results.push_back(Notef("host {} has only 1 numa node", host));
    return;
  }
  // In bytes, as the shifts by 20 below show, while the host's total from free is in MB.
  int64_t numa_size = 0;
  for (const auto& [index, info] : *numa) numa_size += info.Size;
  auto free = collectors::FreeReader(report, host);
  if (!free.ok()) {
    results.push_back(check::UnavailableForHost("total host memory", host, free.error()));
    return;
  }
  auto nodes = helpers::NodesReader(report, host);
  if (!nodes.ok()) {
    results.push_back(check::UnavailableForHost("nodes", host, nodes.error()));
    return;
  }
  std::optional<HostRoles> roles = RolesOnHost(report, *nodes, results);
  // Hosts without leaves stop here, so an aggregator on a host without leaves may be bound and
  // draws no warning.
  if (!roles || roles->leaves.empty()) return;
  if (!roles->master.empty() && !JudgeMasterBesideLeaves(report, host, roles->master, results)) return;
  int64_t host_memory = free->Memory.Total;
  // Both sides are in bytes: two NUMA nodes of 1024 MB on a host of 1024 MB give 2048 MB against
  // 1024 MB and fail. The judgement goes on after it.
  if ((host_memory << 20) < numa_size) {
    results.push_back(Failuref("total NUMA memory capacity exceeds total host memory capacity on {}", host));
    results.push_back(Notef("NUMA capacity {} MB > host capacity {} MB", numa_size >> 20, host_memory));
  }
  if (numa->size() < roles->leaves.size()) {
    results.push_back(
        Warningf("Suboptimal NUMA setup on {}. The number of NUMA nodes ({}) is less than the number "
                 "of leaves ({})",
                 host, numa->size(), roles->leaves.size()));
  }
  auto bindings = DravikNumaConfigReader(report, host);
  if (!bindings.ok()) {
    results.push_back(check::UnavailableForHost("dravikNumaConfig", host, bindings.error()));
    return;
  }
  for (const auto& aggregator : roles->aggregators) {
    // A successful parse is what counts as bound, so for aggregators ok() is the unwanted outcome.
    if (NumaBindings(*bindings, aggregator).ok()) {
      results.push_back(
          Warningf("Suboptimal NUMA setup on {}. It is highly recommended that the aggregator nodes are not NUMA-bound",
                   aggregator));
    }
  }
  JudgeLeafBindings(report, host, numa->size(), roles->leaves, *bindings, results);
}

}  // namespace

Results NumaConfigurationCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) JudgeHost(report, host, results);
  // Asked once after the loop over the hosts, so a single reference follows however many of them
  // failed.
  if (check::OverallStatus(results) == Status::Failure) {
    results.push_back(Notef("Refer to {} for more information.", Doc("/dravik-report-redir/numa-configration")));
  }
  return results;
}

}  // namespace traskel::ops::report::checkers

/*
 * Feeds the NUMA check with made-up command outputs and node files and compares the full list of
 * results per layout. Numactl and Free imitate the output of the two commands, Host describes one
 * machine, and Add turns it into the collector records that the check reads. Results are expected
 * host by host, with the reference to the documentation last when there is a Failure among them.
 */
#include <gtest/gtest.h>

#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/checker_testing.h"
#include "ops/report/checkers/host_checks.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

// Node i owns CPU i and has 1024 MB, so the capacity that the check adds up is 1024 MB times the
// number of nodes.
std::string Numactl(int nodes) {
  std::string out = "available: " + std::to_string(nodes) + " nodes\n";
  for (int i = 0; i < nodes; ++i) {
    std::string n = std::to_string(i);
    out += "node " + n + " cpus: " + n + "\nnode " + n + " size: 1024 MB\nnode " + n + " free: 512 MB\n";
  }
  return out;
}

// Just the total varies; it is in MB and is set against the sum of the NUMA nodes.
std::string Free(int total) {
  return "               total        used        free      shared  buff/cache   available\n"
         "Mem:           " + std::to_string(total) + "        1000       1000          10        1000       1000\n"
         "Swap:              0           0           0\n";
}

// The cases fill this by position: NUMA nodes, memory in MB, nodes, bindings, redundancy. The
// order of the fields must stay as it is.
struct Host {
  int numa = 2;
  int memory = 4096;
  std::vector<std::pair<std::string, std::string>> nodes;  // ID, role
  std::map<std::string, std::string> bindings;            // ID, numactl.cnf text
  std::string redundancy = "";                            // of a master on the host; "-" for none
};

void Add(FakeReport& report, const std::string& name, const Host& h) {
  report.Stdout(name, "numactl", Numactl(h.numa)).Stdout(name, "free", Free(h.memory));
  base::core::Json nodes = base::core::Json::array();
  for (const auto& [id, role] : h.nodes) nodes.push_back({{"DravikID", id}, {"Props", {{"role", role}, {"port", 3306}}}});
  report.Data(name, "nodes", nodes);
  base::core::Json owners = base::core::Json::object();
  std::vector<Entry> files;
  for (const auto& [id, text] : h.bindings) {
    // The collector's data maps a file name to the node it belongs to, and the file entry carries
    // the text; NumaBindings later looks it up by node ID.
    owners[id + "-numactl.cnf"] = id;
    files.push_back({id + "-numactl.cnf", text, ""});
  }
  // Written even when there are no bindings, so that an unbound leaf is judged as not bound and
  // the collector itself does not count as unavailable.
  report.Data(name, "dravikNumaConfig", owners).Files(name, "dravikNumaConfig", files);
  for (const auto& [id, role] : h.nodes) {
    if (role != "Master") continue;
    base::core::Json rows = base::core::Json::array();
    // With "-" the rows stay empty, so the variables can be read but redundancy_level is not among
    // them.
    if (h.redundancy != "-") rows.push_back({{"Variable_name", "redundancy_level"}, {"Value", h.redundancy}});
    report.Data(name, "showVariables", base::core::Json::array({{{"DravikID", id}, {"rows", rows}}}));
  }
}

// One line without a line end, the form that counts as a binding; the case that appends a line end
// for L3 must read as not bound.
std::string Bind(const std::string& cpu, const std::string& mem) {
  return "--cpunodebind=" + cpu + " --membind=" + mem;
}

TEST(NumaConfigurationTest, Layouts) {
  const std::string doc = "Refer to " + Doc("/dravik-report-redir/numa-configration") + " for more information.";
  // The cases also show where the judgement of a host stops. An unbound leaf leaves out the 1:1
  // comparison, and M2 without redundancy_level keeps the unbound L3 beside it from being
  // reported. A host with one NUMA node or with aggregators only is not judged further. A
  // redundancy of 2 gives a Failure, yet the bindings of that host are still read and match 1:1.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Host>> hosts;
    Want want;
  } cases[] = {
      {"bound one to one",
       {{"a", {2, 4096, {{"L1", "Leaf"}, {"L2", "Leaf"}, {"A1", "Aggregator"}}, {{"L1", Bind("0", "0")}, {"L2", Bind("1", "1")}}}}},
       {}},
      {"both leaves on node 0",
       {{"a", {2, 4096, {{"L1", "Leaf"}, {"L2", "Leaf"}}, {{"L1", Bind("0", "0")}, {"L2", Bind("0", "0")}}}}},
       {{Status::Failure, "NUMA nodes not bound 1:1 on a"},
        {Status::Note, "--cpunodebind=0 by node(s) a:3306 (L1), a:3306 (L2)"},
        {Status::Note, doc}}},
      {"mismatch, a bound aggregator, a line end, too many leaves",
       {{"a", {2, 1024, {{"A1", "Aggregator"}, {"L1", "Leaf"}, {"L2", "Leaf"}, {"L3", "Leaf"}},
               {{"A1", Bind("0", "0")}, {"L1", Bind("0", "1")}, {"L2", Bind("1", "1")}, {"L3", Bind("1", "1") + "\n"}}}}},
       {{Status::Failure, "total NUMA memory capacity exceeds total host memory capacity on a"},
        {Status::Note, "NUMA capacity 2048 MB > host capacity 1024 MB"},
        {Status::Warning, "Suboptimal NUMA setup on a. The number of NUMA nodes (2) is less than the number of leaves (3)"},
        {Status::Warning, "Suboptimal NUMA setup on A1. It is highly recommended that the aggregator nodes are not NUMA-bound"},
        {Status::Failure, "mismatched cpunodebind and membind on a:3306 (L1)"},
        {Status::Note, "cpunodebind = 0, membind = 1"},
        {Status::Failure, "leaf a:3306 (L3) is not numa-bound"},
        {Status::Note, doc}}},
      {"an unbound leaf on the first host ends only that host",
       {{"a", {2, 4096, {{"L1", "Leaf"}}, {}}},
        {"b", {2, 4096, {{"L2", "Leaf"}, {"L3", "Leaf"}}, {{"L2", Bind("0", "0")}, {"L3", Bind("0", "0")}}}}},
       {{Status::Failure, "leaf a:3306 (L1) is not numa-bound"},
        {Status::Failure, "NUMA nodes not bound 1:1 on b"},
        {Status::Note, "--cpunodebind=0 by node(s) b:3306 (L2), b:3306 (L3)"},
        {Status::Note, doc}}},
      {"master with leaves and high availability; a master without redundancy_level",
       {{"a", {2, 4096, {{"M1", "Master"}, {"L1", "Leaf"}, {"L2", "Leaf"}}, {{"L1", Bind("0", "0")}, {"L2", Bind("1", "1")}}, "2"}},
        {"b", {2, 4096, {{"M2", "Master"}, {"L3", "Leaf"}}, {}, "-"}},
        {"c", {4, 8192, {{"L4", "Leaf"}, {"L5", "Leaf"}}, {{"L4", Bind("0", "0")}, {"L5", Bind("1", "1")}}}}},
       {{Status::Failure,
         "Running the master aggregator on the same host as a leaf node with enabled High Availability is forbidden"},
        {Status::Unavailable, "redundancy_level unavailable on node M2: \"redundancy_level\" not found in `SHOW VARIABLES` output"},
        {Status::Failure, "NUMA nodes not bound 1:1 on c"},
        {Status::Note, "--cpunodebind=0 by node(s) c:3306 (L4)"},
        {Status::Note, "--cpunodebind=1 by node(s) c:3306 (L5)"},
        {Status::Note, doc}}},
      {"one numa node, only aggregators",
       {{"a", {1, 4096, {{"L1", "Leaf"}}, {}}}, {"b", {2, 4096, {{"A1", "Aggregator"}}, {{"A1", Bind("0", "0")}}}}},
       {{Status::Note, "host a has only 1 numa node"}}},
  };
  for (const auto& c : cases) {
    // Names the layout in the output of a failed comparison.
    SCOPED_TRACE(c.name);
    FakeReport report;
    for (const auto& [name, host] : c.hosts) Add(report, name, host);
    EXPECT_EQ(Got(NumaConfigurationCheck(report.Reader())), c.want);
  }
}

}  // namespace
}  // namespace traskel::ops::report::checkers

// The host and operating-system catalogue and the registries built from the
// index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/core/json.h"
#include "model/kube/graph/graph.h"
#include "ops/report/collectors/collectors.h"

namespace traskel::ops::report::collectors {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// The database rows of the index; the others are the host rows.
const std::set<std::string>& DatabaseRows() {
  // Built on the first call and shared by reference after that. A database collector that is
  // registered but not named here is counted as a host row and breaks the count of 41. A name
  // listed here that the index lacks breaks the size check in the database test. Both tests thus
  // depend on this list matching the index.
  static const std::set<std::string> rows = {
      "clusterTopology", "informationSchemaColumnarSegments", "informationSchemaDistributedDatabases",
      "informationSchemaIndexStatistics", "informationSchemaMvAggregatedReplicationStatus",
      "informationSchemaMvBackupHistory", "informationSchemaMvBlockedQueries", "informationSchemaMvSinkless",
      "informationSchemaMvEvents", "informationSchemaMvNodes", "informationSchemaMvQueries",
      "informationSchemaMvSysinfo", "informationSchemaPipelines", "informationSchemaProcesslist",
      "informationSchemaRoutines", "informationSchemaStatistics", "informationSchemaTableStatistics",
      "informationSchemaTables", "informationSchemaUserPrivileges", "showClusterStatus", "showDatabaseStatus",
      "showDatabasesExtended", "showPartitions", "showPlancache", "showRebalanceStatus", "showReplicationStatus",
      "showResourcePools", "showStatusExtended", "showTableStatus", "showVariables",
      "showWorkloadManagementStatus", "syncVariables", "dravikAuditlogs", "dravikCommandLogs",
      "dravikTracelogs", "dravikBacktraces", "dravikConfig", "dravikNumaConfig", "dravikPlancache", "dravikStacks",
      "nodes", "explainOrphanDatabases", "explainRebalancePartitions", "explainRestoreRedundancy",
      "dataSkewness", "analyzeTables", "schema", "dravikctlInfo", "dravikdProcessLimits",
      "nodeDirectoriesDiskUsage", "traskelConfig", "traskelEnv", "installedPermissions"};
  return rows;
}

// Picks the IDs of one half of the index: host rows by default, database rows when `database` is
// true. Kubernetes metadata rows belong to neither half and are dropped before the predicate runs.
// The IDs come out in ascending order because the index is a std::map.
std::vector<std::string> IDsWhere(const std::function<bool(const schema::Collector&)>& pred,
                                  bool database = false) {
  std::vector<std::string> ids;
  for (const auto& [id, c] : Index()) {
    // A set's count() is 0 or 1, so comparing it with 1u or 0u keeps just the requested half.
    if (!c->KubeMetadata && DatabaseRows().count(id) == (database ? 1u : 0u) && pred(*c)) ids.push_back(id);
  }
  return ids;
}

// Pins the flags of the host rows as whole sets. The matchers ignore order but fail on an extra ID
// as well as a missing one, so giving a collector a flag means changing the list here too.
TEST(CatalogueTest, HostRowsCarryTheirFlags) {
  // The predicate accepts everything, so this is the plain number of host rows. The same 41
  // appears in RegistryTest, and both must move together when a host collector is added or
  // removed.
  EXPECT_EQ(IDsWhere([](const schema::Collector&) { return true; }).size(), 41u);
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return c.ExcludedByDefault; }),
              UnorderedElementsAreArray({"cgroupInfo", "chronydStatus", "partitionsStart"}));
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return c.PerformanceRelated; }),
              UnorderedElementsAreArray({"cpuMemoryBandwidth", "diskBandwidth", "diskLatency", "cpuUtilization",
                                         "majorPageFaults", "memoryCommitted", "swapUsage"}));
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return c.AlertingRelated; }),
              UnorderedElementsAreArray({"df", "diskLatency", "cpuUtilization", "majorPageFaults",
                                         "memoryCommitted", "swapUsage"}));
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return c.Global; }), UnorderedElementsAreArray({"vistrelVersion"}));
  // The predicate is negated: these are the rows that cannot run before installation. A new host
  // row is expected to be valid for preinstall unless it is added here.
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return !c.ValidForPreinstall; }),
              UnorderedElementsAreArray({"cgroupInfo", "chronydStatus", "partitionsStart", "hosts", "processFiles",
                                         "diskLatency", "cpuUtilization", "majorPageFaults", "memoryCommitted",
                                         "swapUsage"}));
  // No host row may mask addresses, be excluded from the global collection or take options, so the
  // combined filter has to come back empty.
  EXPECT_TRUE(IDsWhere([](const schema::Collector& c) { return c.MaskIP || c.ExcludedGlobal || !c.Opts.empty(); }).empty());
  // This loop covers the whole index, database and Kubernetes rows included. A row may lack a
  // collect function only if it is a Kubernetes metadata row, since those receive theirs later
  // from InitKubeCollectors.
  for (const auto& [id, c] : Index()) {
    EXPECT_TRUE(schema::IsCamelCase(id)) << id;
    EXPECT_TRUE(c->Collect || c->KubeMetadata) << id;
  }
  EXPECT_EQ(Hosts.Description, "Collect information about cluster's hosts");
  EXPECT_EQ(DF.Description, "Records the output of `df -h --output=source,size,used,avail,pcent,ipcent,target`");
  EXPECT_EQ(Ulimit.Description, "Records the output of `sh -c ulimit -a`");
}

TEST(CatalogueTest, DatabaseAndKubernetesRowsCarryTheirFlags) {
  // IDsWhere returns only IDs found both in the index and in DatabaseRows, so equal sizes prove
  // that each listed name is really registered.
  EXPECT_EQ(IDsWhere([](const schema::Collector&) { return true; }, true).size(), DatabaseRows().size());
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return c.ExcludedByDefault; }, true),
              UnorderedElementsAreArray({"analyzeTables", "dataSkewness", "informationSchemaColumnarSegments",
                                         "informationSchemaMvAggregatedReplicationStatus", "dravikAuditlogs",
                                         "dravikPlancache"}));
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return c.AlertingRelated; }, true),
              UnorderedElementsAreArray({"clusterTopology", "informationSchemaMvNodes", "showDatabasesExtended",
                                         "showPartitions", "showReplicationStatus", "showVariables", "nodes",
                                         "explainOrphanDatabases", "explainRebalancePartitions", "dravikctlInfo"}));
  // Database rows need a running cluster's nodes or files, and this holds them to the opposite
  // default of the host rows: none may be valid for preinstall.
  EXPECT_TRUE(IDsWhere([](const schema::Collector& c) {
                return c.PerformanceRelated || c.ValidForPreinstall || c.MaskIP || c.ExcludedGlobal;
              }, true).empty());
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return c.Global; }, true), ElementsAre("traskelEnv"));
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return !c.Opts.empty(); }, true),
              UnorderedElementsAreArray({"informationSchemaPipelines", "dravikAuditlogs", "dravikCommandLogs",
                                         "dravikTracelogs"}));
  // Validate returns something that tests false when it accepts a value. An option's default must
  // pass its own validator, or a run that sets no options would start from a value the collector
  // refuses.
  for (const auto& [id, c] : Index()) {
    for (const schema::Opt& opt : c->Opts) EXPECT_FALSE(opt.Validate(opt.Default)) << id << "." << opt.Name;
  }
  // `opt` is a position in the collector's Opts, so reordering a collector's options breaks these
  // cases. `ok` says whether the value should be accepted.
  struct OptCase {
    const schema::Collector* c;
    size_t opt;
    std::string value;
    bool ok;
  } opt_cases[] = {
      {&DravikAuditlogs, 0, "yes", false}, {&DravikAuditlogs, 0, "TRUE", true}, {&DravikAuditlogs, 0, "0", true},
      {&DravikAuditlogs, 0, "", false},    {&DravikAuditlogs, 0, "on", false},  {&DravikTracelogs, 1, "15mb", true},
      {&DravikTracelogs, 1, "10Mb", false}, {&DravikCommandLog, 1, "1GB", true},
  };
  // The negation turns "no error" into "accepted". The cases show that the boolean option takes
  // "TRUE" and "0" but not "yes", "on" or an empty value, and that the size option takes "15mb"
  // and "1GB" but not the mixed-case "10Mb".
  for (const OptCase& oc : opt_cases) {
    EXPECT_EQ(!oc.c->Opts.at(oc.opt).Validate(oc.value), oc.ok) << oc.c->ID << " " << oc.value;
  }
  EXPECT_EQ(DravikAuditlogs.Opts.at(0).Name, "compressAuditLog");
  EXPECT_EQ(DravikAuditlogs.Opts.at(1).Name, "auditLogSize");
  // The default here is the word "None" rather than a number, so the validator of a row limit has
  // to let that word through.
  const schema::Opt& limit = InformationSchemaPipelines.Opts.at(0);
  EXPECT_EQ(limit.Name, "limitRows");
  EXPECT_EQ(limit.Default, "None");
  EXPECT_FALSE(limit.Validate(limit.Default));

  std::vector<std::string> kube;
  for (const auto& [id, c] : Index()) {
    // A row called showTestKinds, if the index holds one, is left out so that it neither adds to
    // the count of 15 nor has to meet the flag checks.
    if (!c->KubeMetadata || id == "showTestKinds") continue;
    kube.push_back(id);
    EXPECT_TRUE(c->ValidForPreinstall) << id;
    EXPECT_FALSE(c->ExcludedByDefault || c->AlertingRelated || c->PerformanceRelated || c->Global) << id;
  }
  EXPECT_EQ(kube.size(), 15u);
  EXPECT_EQ(ShowPVCsCollector.Description, "Collects information about Kube PersistentVolumeClaims");
  EXPECT_EQ(PodLogsCollector.Description,
            "Collects logs of Kube operator Pods (see dravikTracelogs for logs of other Pods)");
}

TEST(CatalogueTest, SharedValues) {
  EXPECT_EQ(DatabasesToSkipSQL.front(), '(');
  EXPECT_EQ(DatabasesToSkipSQL.back(), ')');
  // Drops the outer parentheses, which the two checks above have just confirmed, leaving only the
  // comma-separated names.
  std::string inner = DatabasesToSkipSQL.substr(1, DatabasesToSkipSQL.size() - 2);
  std::vector<std::string> names;
  // Splits on commas by hand. For 'a','b' the first comma is at 3, so 'a' is stored and the search
  // resumes at 4, where no comma is left and the rest becomes the last name. The `<=` lets a
  // trailing comma yield an empty final name, which then fails the match below instead of passing
  // unnoticed.
  for (size_t at = 0; at <= inner.size();) {
    size_t comma = inner.find(',', at);
    names.push_back(inner.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  // The quotes stay on the names, so this also checks that each is an SQL string literal.
  EXPECT_THAT(names, UnorderedElementsAreArray({"'information_schema'", "'dravik'", "'sharding'", "'cluster'"}));

  RE2 count(kCPUsCountRe);
  std::string match;
  // The added parentheses capture the whole match. It begins with the newline before "CPU(s):",
  // which keeps the "On-line CPU(s) list" line from being taken. GetCPUCount relies on this shape:
  // it cuts the first 8 characters, the newline plus "CPU(s):", and parses what remains.
  EXPECT_TRUE(RE2::PartialMatch("Architecture: x86_64\nCPU(s):   8\nOn-line CPU(s) list: 0-7", "(" + kCPUsCountRe + ")", &match));
  EXPECT_EQ(match, "\nCPU(s):   8");
  // Without a newline in front there is no match, so a count on the very first line of the output
  // is not found.
  EXPECT_FALSE(RE2::PartialMatch("CPU(s): 8", count));
  EXPECT_TRUE(RE2::PartialMatch("Thread(s) per core:  2", RE2(kThreadsRe)));
}

// Checks that Kubernetes rows are reachable only through the registry built for them, then runs
// one of them end to end on a small graph.
TEST(RegistryTest, KubernetesRowsOnlyInTheirRegistry) {
  const std::vector<std::string> kube_ids = {
      "podLogs", "showCronJobs", "showDeployments", "showDravikClusters", "showJorvinAPITokenGroups",
      "showJorvinClusters", "showJorvinDatabaseReplicas", "showJorvinDatabases", "showJorvinSites",
      "showPersistentVolumeClaims", "showPersistentVolumes", "showPods", "showReplicaSets", "showServices",
      "showStatefulSets"};
  EXPECT_THAT(GetMetadataCollectors().Elements(), ::testing::UnorderedElementsAreArray(kube_ids));
  for (const std::string& id : kube_ids) {
    // at() throws when the ID is missing, so an unregistered row ends the test here.
    const schema::Collector& c = *Index().at(id);
    EXPECT_TRUE(c.KubeMetadata && c.ValidForPreinstall) << id;
    EXPECT_FALSE(c.ExcludedByDefault || c.PerformanceRelated || c.AlertingRelated || c.MaskIP || c.Global) << id;
    EXPECT_FALSE(Registry()->IDs().Has(id)) << id;
    EXPECT_TRUE(RegistryWithKubeCollectors()->IDs().Has(id)) << id;
  }
  EXPECT_EQ(Index().at("showDeployments")->Description, "Collects information about Kube Deployments");
  EXPECT_EQ(PodLogsCollector.Description,
            "Collects logs of Kube operator Pods (see dravikTracelogs for logs of other Pods)");
  // The plain registry holds exactly the host and database rows, so the total also catches a row
  // that slipped in without belonging to either group.
  EXPECT_EQ(Registry()->IDs().Size(), 41u + DatabaseRows().size());

  // The collect functions come from the graph, and see what is attached
  // to it afterwards.
  ::traskel::model::kube::graph::Graph graph = ::traskel::model::kube::graph::MakeGraph();
  // The graph and the test share this pod through a shared_ptr, which is what lets the test change
  // it after the collectors are initialised.
  auto pod = std::make_shared<::traskel::model::kube::graph::Pod>();
  pod->Object = {{"metadata", {{"name", "p"}, {"uid", "u1"}}}};
  (*graph.Pods)["u1"] = pod;
  // This fills in the collect functions in the shared index, not in a copy, so they remain set for
  // tests that run later in the same process.
  InitKubeCollectors(graph);
  ASSERT_TRUE(Index().at("showPods")->Collect);
  // Events are attached only after initialisation. Their appearance as [] in the output shows that
  // the collect function reads the pod when it is called and did not take a snapshot of the graph.
  pod->Events = std::vector<base::core::Json>{};
  auto result = Index().at("showPods")->Collect(base::core::Context::Background(), {}, {});
  ASSERT_FALSE(result.Err);
  EXPECT_EQ(*base::core::Marshal(*result.Output->Data),
            R"({"u1":{"Pod":{"metadata":{"name":"p","uid":"u1"}},"Events":[],"PVCs":[]}})");

  // Registries share no selection.
  auto one = Registry();
  auto two = Registry();
  // Restricting one registry to "df" must leave the other with its full selection; shared state
  // would shrink both to a single ID.
  one->Only.Add("df");
  EXPECT_EQ(one->Selected().Size(), 1u);
  EXPECT_GT(two->Selected().Size(), 1u);
}

}  // namespace
}  // namespace traskel::ops::report::collectors

// The host and operating-system catalogue and the registries built from the
// index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "report/collectors/collectors.h"

namespace report::kube {
// The resource graph of a Kubernetes collection, as far as this test needs it.
struct Graph {
  std::string Name;
};
}  // namespace report::kube

namespace report::collectors {
namespace {

using ::testing::UnorderedElementsAreArray;

// The database rows of the index; the others are the host rows.
const std::set<std::string>& DatabaseRows() {
  // This set alone decides which rows IDsWhere counts as database rows. A new database row missing
  // here is counted as a host row and upsets the 41 expected below.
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
      "nodes", "explainOrphanDatabases", "explainRebalancePartitions", "explainRestoreRedundancy"};
  return rows;
}

// Selects the matching IDs from the host rows, or from the database rows when database is true.
// count gives 0 or 1, so it can be compared with the flag directly. Kubernetes rows belong to
// neither group and are skipped.
std::vector<std::string> IDsWhere(const std::function<bool(const schema::Collector&)>& pred,
                                  bool database = false) {
  std::vector<std::string> ids;
  for (const auto& [id, c] : Index()) {
    if (!c->KubeMetadata && DatabaseRows().count(id) == (database ? 1u : 0u) && pred(*c)) ids.push_back(id);
  }
  return ids;
}

TEST(CatalogueTest, HostRowsCarryTheirFlags) {
  // A predicate that accepts everything gives the size of the group; RegistryTest adds the same 41
  // to the number of database rows to get the size of Registry().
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
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return !c.ValidForPreinstall; }),
              UnorderedElementsAreArray({"cgroupInfo", "chronydStatus", "partitionsStart", "hosts", "processFiles",
                                         "diskLatency", "cpuUtilization", "majorPageFaults", "memoryCommitted",
                                         "swapUsage"}));
  // The flags are joined with ||, so an empty list proves that no host row has any of them.
  EXPECT_TRUE(IDsWhere([](const schema::Collector& c) { return c.MaskIP || c.ExcludedGlobal || !c.Opts.empty(); }).empty());
  for (const auto& [id, c] : Index()) {
    EXPECT_TRUE(schema::IsCamelCase(id)) << id;
    // Rows with KubeMetadata have no Collect function until InitKubeCollectors supplies one, and
    // the others must have theirs from the start. RegistryTest makes that call, after which
    // showTestKinds would no longer satisfy this line, so this test has to run first.
    EXPECT_EQ(!c->Collect, c->KubeMetadata) << id;
  }
  EXPECT_EQ(Hosts.Description, "Collect information about cluster's hosts");
  EXPECT_EQ(DF.Description, "Records the output of `df -h --output=source,size,used,avail,pcent,ipcent,target`");
  EXPECT_EQ(Ulimit.Description, "Records the output of `sh -c ulimit -a`");
}

TEST(CatalogueTest, DatabaseAndKubernetesRowsCarryTheirFlags) {
  // Equal sizes mean that each name in DatabaseRows() exists in the index; a misspelt or removed
  // row would make the left side smaller.
  EXPECT_EQ(IDsWhere([](const schema::Collector&) { return true; }, true).size(), DatabaseRows().size());
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return c.ExcludedByDefault; }, true),
              UnorderedElementsAreArray({"informationSchemaColumnarSegments",
                                         "informationSchemaMvAggregatedReplicationStatus", "dravikAuditlogs",
                                         "dravikPlancache"}));
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return c.AlertingRelated; }, true),
              UnorderedElementsAreArray({"clusterTopology", "informationSchemaMvNodes", "showDatabasesExtended",
                                         "showPartitions", "showReplicationStatus", "showVariables", "nodes",
                                         "explainOrphanDatabases", "explainRebalancePartitions"}));
  EXPECT_TRUE(IDsWhere([](const schema::Collector& c) {
                return c.PerformanceRelated || c.ValidForPreinstall || c.Global || c.MaskIP || c.ExcludedGlobal;
              }, true).empty());
  EXPECT_THAT(IDsWhere([](const schema::Collector& c) { return !c.Opts.empty(); }, true),
              UnorderedElementsAreArray({"informationSchemaPipelines", "dravikAuditlogs", "dravikCommandLogs",
                                         "dravikTracelogs"}));
  for (const auto& [id, c] : Index()) {
    // Validate returns an error, so false means accepted: a default has to pass its own check.
    for (const schema::Opt& opt : c->Opts) EXPECT_FALSE(opt.Validate(opt.Default)) << id << "." << opt.Name;
  }
  // Each case names a collector, the position of the option in its Opts, a value and whether
  // Validate should accept it. The compression option takes TRUE and 0 but not yes, on or an empty
  // string; the size options take 15mb and 1GB but not the mixed-case 10Mb.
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
  for (const OptCase& oc : opt_cases) {
    // The negation turns an empty error into true so that it compares with ok.
    EXPECT_EQ(!oc.c->Opts.at(oc.opt).Validate(oc.value), oc.ok) << oc.c->ID << " " << oc.value;
  }
  EXPECT_EQ(DravikAuditlogs.Opts.at(0).Name, "compressAuditLog");
  EXPECT_EQ(DravikAuditlogs.Opts.at(1).Name, "auditLogSize");
  const schema::Opt& limit = InformationSchemaPipelines.Opts.at(0);
  EXPECT_EQ(limit.Name, "limitRows");
  EXPECT_EQ(limit.Default, "None");
  EXPECT_FALSE(limit.Validate(limit.Default));

  std::vector<std::string> kube;
  for (const auto& [id, c] : Index()) {
    // RegistryTest adds showTestKinds to the same index for the rest of the process. Leaving it
    // out keeps the count at 15 whichever test runs first.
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
  // Drops the outer parentheses and then splits at the commas, leaving the quotes and any spaces
  // in each name, so ('a','b') gives 'a' and 'b' with their quotes.
  std::string inner = DatabasesToSkipSQL.substr(1, DatabasesToSkipSQL.size() - 2);
  std::vector<std::string> names;
  // The bound includes inner.size() so that a trailing comma yields one more, empty name, which
  // the comparison then rejects.
  for (size_t at = 0; at <= inner.size();) {
    size_t comma = inner.find(',', at);
    names.push_back(inner.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  EXPECT_THAT(names, UnorderedElementsAreArray({"'information_schema'", "'dravik'", "'sharding'", "'cluster'"}));

  RE2 count(kCPUsCountRe);
  std::string match;
  // The added parentheses capture the whole match. It starts with the newline, so the pattern
  // takes the CPU(s) line and passes over On-line CPU(s) list; for the same reason the label at
  // the very start of a text is not found.
  EXPECT_TRUE(RE2::PartialMatch("Architecture: x86_64\nCPU(s):   8\nOn-line CPU(s) list: 0-7", "(" + kCPUsCountRe + ")", &match));
  EXPECT_EQ(match, "\nCPU(s):   8");
  EXPECT_FALSE(RE2::PartialMatch("CPU(s): 8", count));
  EXPECT_TRUE(RE2::PartialMatch("Thread(s) per core:  2", RE2(kThreadsRe)));
}

TEST(RegistryTest, KubernetesRowsOnlyInTheirRegistry) {
  schema::Collector kube;
  kube.ID = "showTestKinds";
  kube.Description = "Collects test kinds";
  kube.KubeMetadata = true;
  kube.ValidForPreinstall = true;
  RegisterCollector(kube);
  // The initializer turns a graph into a collect function. The closure copies the name, because
  // the graph passed to InitKubeCollectors is a temporary that is gone when Collect is called;
  // returning the name as the error shows which graph was used.
  RegisterKubeCollectorInitializer("showTestKinds", [](const kube::Graph& graph) -> schema::CollectFn {
    return [name = graph.Name](const util::ContextPtr&, const schema::CollectorEnv&, const schema::OptValues&) {
      schema::CollectResult r;
      r.Err = util::MakeError(name);
      return r;
    };
  });
  // Registering the initializer alone must not set Collect; that waits for InitKubeCollectors.
  EXPECT_FALSE(Index().at("showTestKinds")->Collect);
  EXPECT_FALSE(Registry()->IDs().Has("showTestKinds"));
  EXPECT_FALSE(Registry()->IDs().Has("showPods"));
  EXPECT_EQ(Registry()->IDs().Size(), 41u + DatabaseRows().size());
  EXPECT_TRUE(RegistryWithKubeCollectors()->IDs().Has("showTestKinds"));
  EXPECT_TRUE(RegistryWithKubeCollectors()->IDs().Has("showPods"));
  EXPECT_TRUE(GetMetadataCollectors().Has("showTestKinds"));
  // The 15 rows counted in the catalogue test plus showTestKinds.
  EXPECT_EQ(GetMetadataCollectors().Size(), 16u);
  InitKubeCollectors(kube::Graph{"graph-1"});
  ASSERT_TRUE(Index().at("showTestKinds")->Collect);
  EXPECT_EQ(Index().at("showTestKinds")->Collect(util::Context::Background(), {}, {}).Err.Message(), "graph-1");

  // Registries share no selection.
  auto one = Registry();
  auto two = Registry();
  // Restricting one registry to df must leave the other's selection as it was.
  one->Only.Add("df");
  EXPECT_EQ(one->Selected().Size(), 1u);
  EXPECT_GT(two->Selected().Size(), 1u);
}

}  // namespace
}  // namespace report::collectors

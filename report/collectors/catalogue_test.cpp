// The host and operating-system catalogue and the registries built from the
// index.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>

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

std::vector<std::string> IDsWhere(const std::function<bool(const schema::Collector&)>& pred) {
  std::vector<std::string> ids;
  for (const auto& [id, c] : Index()) {
    if (!c->KubeMetadata && pred(*c)) ids.push_back(id);
  }
  return ids;
}

TEST(CatalogueTest, HostRowsCarryTheirFlags) {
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
  EXPECT_TRUE(IDsWhere([](const schema::Collector& c) { return c.MaskIP || c.ExcludedGlobal || !c.Opts.empty(); }).empty());
  for (const auto& [id, c] : Index()) {
    EXPECT_TRUE(schema::IsCamelCase(id)) << id;
    EXPECT_TRUE(c->Collect) << id;
  }
  EXPECT_EQ(Hosts.Description, "Collect information about cluster's hosts");
  EXPECT_EQ(DF.Description, "Records the output of `df -h --output=source,size,used,avail,pcent,ipcent,target`");
  EXPECT_EQ(Ulimit.Description, "Records the output of `sh -c ulimit -a`");
}

TEST(CatalogueTest, SharedValues) {
  EXPECT_EQ(DatabasesToSkipSQL.front(), '(');
  EXPECT_EQ(DatabasesToSkipSQL.back(), ')');
  std::string inner = DatabasesToSkipSQL.substr(1, DatabasesToSkipSQL.size() - 2);
  std::vector<std::string> names;
  for (size_t at = 0; at <= inner.size();) {
    size_t comma = inner.find(',', at);
    names.push_back(inner.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  EXPECT_THAT(names, UnorderedElementsAreArray({"'information_schema'", "'dravik'", "'sharding'", "'cluster'"}));

  RE2 count(kCPUsCountRe);
  std::string match;
  EXPECT_TRUE(RE2::PartialMatch("Architecture: x86_64\nCPU(s):   8\nOn-line CPU(s) list: 0-7", "(" + kCPUsCountRe + ")", &match));
  EXPECT_EQ(match, "\nCPU(s):   8");
  EXPECT_FALSE(RE2::PartialMatch("CPU(s): 8", count));
  EXPECT_TRUE(RE2::PartialMatch("Thread(s) per core:  2", RE2(kThreadsRe)));
}

TEST(RegistryTest, KubernetesRowsOnlyInTheirRegistry) {
  schema::Collector kube;
  kube.ID = "showPods";
  kube.Description = "Collects pods";
  kube.KubeMetadata = true;
  kube.ValidForPreinstall = true;
  RegisterCollector(kube);
  RegisterKubeCollectorInitializer("showPods", [](const kube::Graph& graph) -> schema::CollectFn {
    return [name = graph.Name](const util::ContextPtr&, const schema::CollectorEnv&, const schema::OptValues&) {
      schema::CollectResult r;
      r.Err = util::MakeError(name);
      return r;
    };
  });
  EXPECT_FALSE(Index().at("showPods")->Collect);
  EXPECT_FALSE(Registry()->IDs().Has("showPods"));
  EXPECT_EQ(Registry()->IDs().Size(), 41u);
  EXPECT_TRUE(RegistryWithKubeCollectors()->IDs().Has("showPods"));
  EXPECT_EQ(GetMetadataCollectors().Elements(), std::vector<std::string>{"showPods"});
  InitKubeCollectors(kube::Graph{"graph-1"});
  ASSERT_TRUE(Index().at("showPods")->Collect);
  EXPECT_EQ(Index().at("showPods")->Collect(util::Context::Background(), {}, {}).Err.Message(), "graph-1");

  // Registries share no selection.
  auto one = Registry();
  auto two = Registry();
  one->Only.Add("df");
  EXPECT_EQ(one->Selected().Size(), 1u);
  EXPECT_GT(two->Selected().Size(), 1u);
}

}  // namespace
}  // namespace report::collectors

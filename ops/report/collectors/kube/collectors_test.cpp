// The podLogs and show collect functions over small graphs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/report/collectors/kube/collectors.h"

namespace traskel::ops::report::collectors::kube {
namespace {

// Puts a pod into the graph under its uid. The name and namespace go into the metadata object,
// which is where the code under test has to find them. The returned pointer shares the pod with
// the graph.
std::shared_ptr<::traskel::model::kube::graph::Pod> AddPod(::traskel::model::kube::graph::Graph& g,
                                                           const std::string& uid, const std::string& name,
                                                           const std::string& ns, std::string log, std::string err) {
  auto pod = std::make_shared<::traskel::model::kube::graph::Pod>();
  pod->Object = {{"metadata", {{"name", name}, {"namespace", ns}, {"uid", uid}}}};
  // The order matters: the log first, then the error, both plain strings.
  pod->Logs = {std::move(log), std::move(err)};
  (*g.Pods)[uid] = pod;
  return pod;
}

std::string BodyText(const schema::Body& body) {
  // Reads at most 65536 bytes in one call, ample for these fixtures. A failed read gives an empty
  // string, so it shows up as a mismatch in the comparison.
  std::string out(1 << 16, '\0');
  auto n = body->ReadAt(out.data(), out.size(), 0);
  out.resize(n.ok() ? *n : 0);
  return out;
}

// Two pods share a name across namespaces, one has no output and one has just an error, which
// covers each way a file name is formed.
TEST(PodLogsTest, OneFilePerPodWithLogsAndNoPathTwice) {
  ::traskel::model::kube::graph::Graph g = ::traskel::model::kube::graph::MakeGraph();
  AddPod(g, "u1", "operator-abc", "prod", "started\n", "");
  AddPod(g, "u2", "operator-abc", "dev", "", "container is waiting");
  // Has neither log nor error, so it must leave no file behind.
  AddPod(g, "u3", "quiet", "prod", "", "");
  AddPod(g, "u4", "ctl-1", "prod", "", "forbidden");
  auto result = PodLogsCollect(g)(base::core::Context::Background(), {}, {});
  ASSERT_FALSE(result.Err);
  EXPECT_FALSE(result.Output->Data.has_value());
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& f : result.Output->Files) {
    EXPECT_TRUE(f.SourcePaths.empty() && f.Err.empty());
    files.emplace_back(f.Path, BodyText(f.Body));
  }
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                       {"operator-abc.prod.log", "started\n"},
                       {"operator-abc.dev.log.error", "container is waiting"},
                       {"ctl-1.log.error", "forbidden"}}));

  // An empty graph still gives an Output, with no data and no files.
  auto none = PodLogsCollect(::traskel::model::kube::graph::MakeGraph())(base::core::Context::Background(), {}, {});
  EXPECT_FALSE(none.Output->Data.has_value());
  EXPECT_TRUE(none.Output->Files.empty());
}

TEST(ShowCollectorsTest, IDsAndDataOfEachKind) {
  EXPECT_EQ(KubeMetadataKindCollectorID(::traskel::model::kube::graph::kind::StatefulSet), "showStatefulSets");
  EXPECT_EQ(KubeMetadataKindCollectorDescription(::traskel::model::kube::graph::kind::Pod),
            "Collects information about Kube Pods");
  ::traskel::model::kube::graph::Graph g = ::traskel::model::kube::graph::MakeGraph();
  AddPod(g, "u1", "p", "prod", "", "");
  // Going through the whole list also proves that each listed kind has a branch in ShowCollect.
  for (const ::traskel::model::kube::graph::Kind& k : ShowCollectorKinds()) {
    auto result = ShowCollect(k, g)(base::core::Context::Background(), {}, {});
    ASSERT_TRUE(result.Output->Data.has_value()) << k;
    EXPECT_TRUE(result.Output->Files.empty());
    // The graph holds a single pod, so a branch wired to the wrong map would give a wrong count
    // for Pod or for the other kind.
    EXPECT_EQ(result.Output->Data->size(), k == ::traskel::model::kube::graph::kind::Pod ? 1u : 0u) << k;
  }
}

}  // namespace
}  // namespace traskel::ops::report::collectors::kube

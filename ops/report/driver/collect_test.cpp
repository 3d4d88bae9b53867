/*
 * Checks which hosts a collection picks, which of them a selection of collectors keeps, and the
 * command line built for the copy on a remote host. The host tests put in-memory hosts into a
 * state manager and send output to a string, so that the order of names and the warnings can be
 * compared. Host resolution gets a fresh fixture for each case, while the filter test keeps one
 * registry and changes only its selection. The last test starts from the registry with the
 * Kubernetes collectors and examines the returned arguments, then the registry again.
 */
#include "ops/report/driver/collect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "model/config/state.h"

namespace traskel::ops::report::driver {
namespace {

using fleet::system::HostPtr;

// A pod of the Kubernetes collection, or its virtual metadata host.
class Pod final : public fleet::system::Host {
 public:
  Pod(std::string name, bool is_virtual) : name_(std::move(name)), virtual_(is_virtual) {}
  const fleet::system::Credentials* Credentials() const override { return nullptr; }
  std::string Hostname() const override { return name_; }
  fleet::system::HostID ID() const override { return fleet::system::HostID(name_); }
  bool IsLocal() const override { return false; }
  bool IsVirtual() const override { return virtual_; }
  std::string DravikctlConfigPath() const override { return ""; }
  std::string DravikctlPath() const override { return ""; }
  std::string Namespace() const override { return "db"; }
  void SetDravikctlPath(std::string) override {}
  void SetTarInstallDir(std::string) override {}
  std::string TarInstallDir() const override { return ""; }
  std::string TarInstallState() const override { return ""; }

 private:
  std::string name_;
  // Apart from the name, the only thing in which two hosts of these tests differ.
  bool virtual_;
};

// Reduces hosts to their names in the same order, so that a failed comparison prints names and not
// pointers.
std::vector<std::string> Names(const std::vector<HostPtr>& hosts) {
  std::vector<std::string> names;
  for (const HostPtr& h : hosts) names.push_back(h->Hostname());
  return names;
}

struct KubeTool {
  std::shared_ptr<base::core::StringWriter> out = std::make_shared<base::core::StringWriter>();
  model::env::Env tool;
  // The host state's order: not the order of --host.
  std::vector<HostPtr> hosts = {std::make_shared<Pod>("node-2", false), std::make_shared<Pod>("kube-metadata", true),
                                std::make_shared<Pod>("node-0", false), std::make_shared<Pod>("node-1", false)};
  KubeTool() {
    // Both output streams are the same writer, so a warning is found in `out` whichever of them it
    // is printed to.
    tool.Io = std::shared_ptr<base::io::Manager>(
        base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, out));
    // Keeps spinner text out of `out`, which the cases without a warning expect to be empty.
    tool.Io->SetDisableSpinner(true);
    tool.IsKube = true;
    auto state = std::make_shared<model::config::StateManager>();
    const auto hs = hosts;
    // The callback ignores the state it is given and returns the four hosts as the new one; a set
    // error would fail the expectation.
    EXPECT_FALSE(state->Transaction([&](const auto&) { return hs; }));
    tool.State = state;
  }
};

// In the third case the list is gone, node-0, lost: node-0 stays, kube-metadata stays though it
// was not listed, and the two unknown names share one warning in listed order, with the plural
// wording.
TEST(ResolveHostsTest, KubernetesModeKeepsStateOrderAndTheVirtualHostAndWarnsOfTheRest) {
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> want;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {{"node-0", "node-2"}, {"node-2", "kube-metadata", "node-0"}, ""},
      {{"node-1", "gone"}, {"kube-metadata", "node-1"},
       "Failed to discover --host gone (the listed host will be ignored)"},
      {{"gone", "node-0", "lost"}, {"kube-metadata", "node-0"},
       "Failed to discover --host gone, lost (the listed hosts will be ignored)"},
      {{}, {"node-2", "kube-metadata", "node-0", "node-1"}, ""},
  };
  for (const Case& c : cases) {
    KubeTool k;
    CollectOptions options;
    options.Hosts = c.listed;
    auto hosts = ResolveHosts(k.tool, options);
    ASSERT_TRUE(hosts.ok()) << hosts.error().Message();
    EXPECT_EQ(Names(*hosts), c.want) << testing::PrintToString(c.listed);
    if (c.warning.empty()) {
      EXPECT_EQ(k.out->str(), "");
    } else {
      // The newline pins the end of the warning, while text before it is not compared.
      EXPECT_THAT(k.out->str(), testing::HasSubstr(c.warning + "\n"));
    }
  }
  // A merge path wins over the host list: node-0 is known and listed, yet the result is empty and
  // no error.
  KubeTool k;
  CollectOptions merge;
  merge.Hosts = {"node-0"};
  merge.MergePath = "/some/dir";
  auto none = ResolveHosts(k.tool, merge);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(FilterHostsTest, MetadataCollectorsGoToTheVirtualHostOthersToThePods) {
  schema::Registry registry("collector", "Collect", false, false);
  // The filter is given collectors without a Collect function, since this test runs none of them.
  registry.Register({.ID = "showPods", .Description = "pods"});
  registry.Register({.ID = "free", .Description = "memory"});
  KubeTool k;
  struct Case {
    std::vector<std::string> only;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"showPods"}, {"kube-metadata"}},
      {{"free"}, {"node-2", "node-0", "node-1"}},
      {{"free", "showPods"}, {"node-2", "kube-metadata", "node-0", "node-1"}},
  };
  for (const Case& c : cases) {
    // The selection is replaced and not extended, so no case sees the IDs of the one before.
    registry.Only = base::text::NewStringSet(c.only);
    EXPECT_EQ(Names(FilterHosts(k.hosts, registry)), c.want) << testing::PrintToString(c.only);
  }
}

}  // namespace
}  // namespace traskel::ops::report::driver

#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/remote.h"

namespace traskel::ops::report::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The copy on a remote host has no Kubernetes metadata collectors: its
// command line keeps every other selection and option, in the registry's
// order, and names none of them.
TEST(RemoteCollectArgsTest, MetadataCollectorsStayOutOfTheCopysSelection) {
  std::vector<std::string> metadata = collectors::GetMetadataCollectors().Elements();
  // Two IDs are needed: the first goes into Include and Only, the second into Exclude.
  ASSERT_GE(metadata.size(), 2u);
  std::unique_ptr<schema::Registry> registry = collectors::RegistryWithKubeCollectors();
  registry->AlertingRelatedOnly = true;
  registry->MaskIP = true;
  registry->Include = base::text::NewStringSet({"free", metadata[0]});
  registry->Exclude = base::text::NewStringSet({metadata[1], "df"});
  registry->ExcludeGlobal = true;
  // Without its metadata ID this set is empty, and the expected arguments hold no flag for it.
  registry->Only = base::text::NewStringSet({metadata[0]});
  std::vector<std::string> args = RemoteCollectArgs(*registry, "/t/r.tar.gz", "h1", "/t", "/usr/bin/dravikctl", "");
  // The options follow, as the registry holds them.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--opt");
  // The ID is sought with a dot after it, so that the bare ID inside other text does not count.
  for (const std::string& id : metadata) EXPECT_THAT(args.back(), Not(HasSubstr(id + "."))) << id;
  // Drops --opt and its value, checked above, so that the rest can be compared word for word.
  args.resize(args.size() - 2);
  EXPECT_EQ(args,
            (std::vector<std::string>{"collect-local", "--output-path", "/t/r.tar.gz", "--hostname", "h1", "--json",
                                      "--runtime-dir", "/t", "--dravikctl-path", "/usr/bin/dravikctl",
                                      "--alerting-related", "--mask-ip", "--include", "free", "--exclude", "df",
                                      "--exclude-global"}));
  // The registry itself is left as it was.
  EXPECT_TRUE(registry->Include.Has(metadata[0]));
  EXPECT_TRUE(registry->Only.Has(metadata[0]));
}

}  // namespace
}  // namespace traskel::ops::report::driver

// The node file and dump collectors over the directories the simulated
// node-control program reports, and their readers over a written archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/database/files.h"
#include "ops/report/collectors/helpers/helpers_testing.h"
#include "tests/support/sim_world.h"

namespace traskel::ops::report::collectors::database {
namespace {

using helpers::Body;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Creates the missing parent directories first, because an ofstream does not create them and would
// drop the content without an error. An existing file is replaced.
void Write(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Threads 11 and 12 share the stack "a;b;c" and so fall under one heading, while 13 stands alone.
// Each frame between semicolons becomes a tab-indented line, and a blank line closes every group.
TEST(FormatBacktracesTest, ThreadsOfOneStackAndItsFrames) {
  EXPECT_EQ(FormatBacktraces({{{"THREAD_ID", "11"}, {"STACK", "a;b;c"}},
                              {{"THREAD_ID", "12"}, {"STACK", "a;b;c"}},
                              {{"THREAD_ID", "13"}, {"STACK", "main"}}}),
            "Thread LWPs: 11, 12\n\ta\n\tb\n\tc\n\nThread LWPs: 13\n\tmain\n\n");
  // No rows give an empty text, not a heading without threads.
  EXPECT_EQ(FormatBacktraces({}), "");
}

// One host with a master and a leaf.
class NodeFilesTest : public ::testing::Test {
 protected:
  // Starts the two nodes and keeps their descriptions, so that the tests take paths such as
  // Datadir from the node-control program instead of assuming a layout. The ASSERTs end the setup
  // at the first node that cannot be described.
  void SetUp() override {
    Json spec = {{"hosts",
                  {{{"name", "h1"},
                    {"nodes", {{{"key", "m"}, {"port", 3306}, {"join", "Master"}, {"version", "8.1.30"}},
                               {{"key", "l"}, {"port", 3307}, {"join", "Leaf"}, {"version", "8.1.30"}}}}}}}};
    ASSERT_EQ(world_.Start(spec), "");
    for (const char* key : {"m", "l"}) {
      auto props = Ctl()->DescribeNode(base::core::Context::Background(), {.DravikID = world_.ID(key)});
      ASSERT_TRUE(props.ok()) << props.error().Message();
      props_[key] = *props;
    }
  }
  // Either node's connector would have to reach the same host; the master's is used throughout.
  // The pointer is borrowed, so it is valid only while the client behind it lives.
  db::dravikctl::client::Client* Ctl() { return world_.Connector("m").Ctl.get(); }
  // Everything in the environment is borrowed from the fixture: it must not be used after the test
  // object is gone. Fields left out, such as Paths, keep their defaults.
  schema::CollectorEnv Env() {
    schema::CollectorEnv env;
    env.Ctl = Ctl();
    env.Fs = fs_.get();
    return env;
  }
  // Rebuilds the expected entry name independently of the collectors. Port 3306 of the master
  // gives "Master-3306-" followed by ten characters of its ID.
  std::string Prefix(const std::string& role, int port, const std::string& key) {
    return role + "-" + std::to_string(port) + "-" + world_.ID(key).substr(0, 10);
  }
  // Keeps the order of the entries, which the ElementsAre checks rely on. Output must be set, so a
  // test looks at Err first where a failure is possible.
  static std::vector<std::string> Paths(const schema::CollectResult& r) {
    std::vector<std::string> paths;
    for (const auto& f : r.Output->Files) paths.push_back(f.Path);
    return paths;
  }

  tests::support::SimWorld world_;
  // The simulated nodes' files lie on the real disk, so the collectors get the real file system.
  std::unique_ptr<base::fs::Fs> fs_ = base::fs::NewOsFs();
  // Filled in SetUp under the short keys "m" and "l", not under node IDs.
  std::map<std::string, db::dravikctl::outputv1::DescribeNode> props_;
};

TEST_F(NodeFilesTest, ConfigurationFilesAndTheirReaders) {
  // The configuration files are the simulated nodes' own; the leaf has no
  // NUMA configuration.
  std::ifstream in(props_["m"].DravikConfig);
  const std::string cnf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_THAT(cnf, HasSubstr("3306"));
  // Only the master gets a NUMA file. Removing the leaf's is harmless when there is none, and it
  // makes the open failure below certain.
  Write(props_["m"].Datadir + "/numactl.cnf", "numa\n");
  std::filesystem::remove(props_["l"].Datadir + "/numactl.cnf");

  helpers::TestReport report;
  schema::CollectResult config = CollectDravikConfig(base::core::Context::Background(), Env(), {});
  ASSERT_FALSE(config.Err) << config.Err.Message();
  EXPECT_THAT(Paths(config), ElementsAre(Prefix("Master", 3306, "m") + ".cnf", Prefix("Leaf", 3307, "l") + ".cnf"));
  // The entry name is built from the node, so the source path is what still tells where the file
  // came from.
  EXPECT_EQ(config.Output->Files[1].SourcePaths, std::vector<std::string>{props_["l"].DravikConfig});
  // The result is moved into the report, so every check on config has to come before this line.
  report.Add(DravikConfig.ID, std::move(config));
  report.Add(DravikNumaConfig.ID, CollectDravikNumaConfig(base::core::Context::Background(), Env(), {}));
  report.Add(collectors::Nodes.ID, CollectNodes(base::core::Context::Background(), Env(), {}));

  auto configs = DravikConfigReader(report.Reader(), helpers::kHost);
  ASSERT_TRUE(configs.ok()) << configs.error().Message();
  // Compared with the text read from disk before collection: a configuration without secrets
  // passes through unchanged.
  EXPECT_EQ(helpers::Body(configs->at(world_.ID("m"))), cnf);
  EXPECT_EQ(configs->at(world_.ID("l")).Path, Prefix("Leaf", 3307, "l") + ".cnf");
  auto numa = DravikNumaConfigReader(report.Reader(), helpers::kHost);
  ASSERT_TRUE(numa.ok());
  EXPECT_EQ(numa->at(world_.ID("l")).Path, Prefix("Leaf", 3307, "l") + "-numactl.cnf");
  EXPECT_EQ(helpers::Body(numa->at(world_.ID("m"))), "numa\n");
  // A file that cannot be opened is the node's entry error, and no body.
  EXPECT_THAT(numa->at(world_.ID("l")).Err, HasSubstr("no such file or directory"));
  EXPECT_FALSE(numa->at(world_.ID("l")).Body);

  auto nodes = NodesReader(report.Reader(), helpers::kHost);
  ASSERT_FALSE(nodes.Err) << nodes.Err.Message();
  ASSERT_EQ(nodes.Nodes.size(), 2u);
  EXPECT_EQ(nodes.Nodes[0].DravikID, world_.ID("m"));
  ASSERT_TRUE(nodes.Nodes[0].Props);
  EXPECT_EQ(nodes.Nodes[0].Props->Port, 3306);
  // The second record is the leaf: the nodes come back in the order master, leaf, as the
  // configuration entries did.
  EXPECT_EQ(nodes.Nodes[1].Props->Datadir, props_["l"].Datadir);
}

// A node whose configuration sets the exporter password, in a cluster
// whose variables hold it: neither the copied configuration file nor the
// node records carry the value.
TEST_F(NodeFilesTest, SecretSettingsOfNodesAreMasked) {
  // The variable and the file line below get different values, so a leaked one shows by its text
  // which of the two sources it came through.
  ASSERT_EQ(world_.Control("h1", "cluster", {"set-var", "exporter_password", "var-pw-52"}), "");
  const std::string path = props_["m"].DravikConfig;
  std::string cnf;
  {
    std::ifstream in(path);
    cnf.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The second setting has "password" in its name but holds a switch, not a secret. It is here to
  // show that masking does not go by that word alone.
  Write(path, cnf + "exporter_password = cnf-pw-41\nexpire_root_password = OFF\n");

  helpers::TestReport report;
  report.Add(DravikConfig.ID, CollectDravikConfig(base::core::Context::Background(), Env(), {}));
  report.Add(collectors::Nodes.ID, CollectNodes(base::core::Context::Background(), Env(), {}));

  auto configs = DravikConfigReader(report.Reader(), helpers::kHost);
  ASSERT_TRUE(configs.ok()) << configs.error().Message();
  // Only the value is replaced by five asterisks; the name, the spacing and the lines around it
  // stay as they were.
  EXPECT_EQ(helpers::Body(configs->at(world_.ID("m"))),
            cnf + "exporter_password = *****\nexpire_root_password = OFF\n");

  auto nodes = NodesReader(report.Reader(), helpers::kHost);
  ASSERT_FALSE(nodes.Err) << nodes.Err.Message();
  ASSERT_EQ(nodes.Nodes.size(), 2u);
  // The reference points into nodes, which therefore has to outlive the checks on it.
  const auto& master = *nodes.Nodes[0].Props;
  ASSERT_TRUE(master.Config && master.Variables);
  EXPECT_EQ(master.Config->at("exporter_password"), "*****");
  EXPECT_EQ(master.Config->at("expire_root_password"), "OFF");
  EXPECT_EQ(master.Variables->at("exporter_password"), "*****");
  EXPECT_EQ(master.Variables->at("port"), "3306");
  const std::string archive = report.AllEntries();
  // The setting's name has to be in the archive. Without this check the two below would also pass
  // if the setting had been dropped altogether.
  EXPECT_THAT(archive, HasSubstr("exporter_password"));
  EXPECT_THAT(archive, Not(HasSubstr("cnf-pw-41")));
  EXPECT_THAT(archive, Not(HasSubstr("var-pw-52")));
}

TEST_F(NodeFilesTest, PlancacheStacksAndBacktraces) {
  Write(props_["m"].Plancachedir + "/a.plan", "A");
  // A file one level down shows that the plan cache is walked as a tree.
  Write(props_["m"].Plancachedir + "/sub/b.plan", "B");
  Write(props_["l"].Plancachedir + "/c.plan", "C");
  Write(props_["m"].Datadir + "/2.stack", "two");
  // Written in reverse order, while the entries are expected as 1.stack, then 2.stack. The text
  // file beside them must not be collected.
  Write(props_["m"].Datadir + "/1.stack", "one");
  Write(props_["m"].Datadir + "/notes.txt", "no");

  schema::CollectResult plan = CollectDravikPlancache(base::core::Context::Background(), Env(), {});
  ASSERT_FALSE(plan.Err) << plan.Err.Message();
  const std::string m = Prefix("Master", 3306, "m"), l = Prefix("Leaf", 3307, "l");
  // The node prefix is a directory here, not part of the file name, and the master's files all
  // come before the leaf's.
  EXPECT_THAT(Paths(plan), ElementsAre(m + "/a.plan", m + "/sub/b.plan", l + "/c.plan"));
  EXPECT_EQ(helpers::Body(plan.Output->Files[1]), "B");

  helpers::TestReport report;
  schema::CollectResult stacks = CollectDravikStacks(base::core::Context::Background(), Env(), {});
  ASSERT_FALSE(stacks.Err);
  EXPECT_THAT(Paths(stacks), ElementsAre(m + "/1.stack", m + "/2.stack"));
  // The data maps the prefix back to the full node ID, and it does so for the leaf as well,
  // although that node has no stack file.
  EXPECT_EQ((*stacks.Output->Data)[l], world_.ID("l"));
  report.Add(DravikStacks.ID, std::move(stacks));
  auto read = DravikStacksReader(report.Reader(), helpers::kHost);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  // Only the master has stack files, so the reader returns one key; the leaf is left out instead
  // of mapped to an empty list.
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->at(world_.ID("m")).size(), 2u);

  schema::CollectResult bt = CollectDravikBacktraces(base::core::Context::Background(), Env(), {});
  ASSERT_FALSE(bt.Err) << bt.Err.Message();
  EXPECT_THAT(Paths(bt), ElementsAre(m + "_BT.txt", l + "_BT.txt"));
  // The simulated node answers with one thread, 1, whose stack is main and poll.
  EXPECT_EQ(helpers::Body(bt.Output->Files[0]), "Thread LWPs: 1\n\tmain\n\tpoll\n\n");
  // The text comes from a query and not from a file, which leaves a single empty source path.
  EXPECT_THAT(bt.Output->Files[0].SourcePaths, ElementsAre(""));

  // A node without a plan cache directory fails the collector.
  std::filesystem::remove_all(props_["l"].Plancachedir);
  // The master's plan files are still there, yet the result is an error: a partly collected plan
  // cache does not count as success.
  EXPECT_TRUE(CollectDravikPlancache(base::core::Context::Background(), Env(), {}).Err);
}

}  // namespace
}  // namespace traskel::ops::report::collectors::database

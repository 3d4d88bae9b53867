// The records against what the test world's simulated node-control program
// prints: written independently, it catches a misreading of the wire format.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/fs/fs.h"
#include "db/dravik/cnf/cnf.h"
#include "db/dravik/json_decode.h"
#include "db/dravikctl/outputv1/api_version.h"
#include "db/dravikctl/outputv1/describe_node.h"
#include "db/dravikctl/outputv1/env.h"
#include "db/dravikctl/outputv1/nodes.h"
#include "db/dravikctl/outputv1/query.h"
#include "db/dravikctl/outputv1/secure_key.h"
#include "db/dravikctl/outputv1/topology.h"
#include "db/dravikctl/outputv1/update_config.h"
#include "tests/support/temp_dir.h"

namespace traskel::db::dravikctl::outputv1 {
namespace {

struct ShellRun {
  // The raw value from pclose, not an exit code: on Linux an exit code of 1 arrives as 256.
  // Compare it only with 0; -1 stays when the pipe could not be opened.
  int status = -1;
  std::string out;
};

ShellRun Shell(const std::string& command) {
  ShellRun run;
  // Standard error is folded into the output, so a failing command's message shows up in the
  // assertion text. The deleter closes the pipe if an append throws.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) return run;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0) run.out.append(buf.data(), n);
  // The loop has read to end of file by now, so the child can't be stuck on a full pipe. Releasing
  // first keeps the deleter from closing the same pipe again.
  run.status = pclose(pipe.release());
  return run;
}

// A file that can't be opened reads as an empty string, with no error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SimulatedDravikctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The single quotes are for the shell and the double quotes inside them reach the program, so
    // hostname arrives as "h1" with its quotes while apiVersion arrives as a bare 18. The host
    // must be set up before the install below, which reads the same settings path.
    ShellRun init = Shell(sim_ + " init-host --settings " + settings_ + " --config " + config_ +
                     " --node-metadata-file " + dir_ / "lib/nodes.hcl" + " --install-dir " +
                     dir_ / "lib" + " hostname='\"h1\"' clusterDir='\"" + dir_ / "cluster" +
                     "\"' apiVersion=18 version='\"8.1.30\"'");
    ASSERT_EQ(init.status, 0) << init.out;
    ShellRun install = Shell(sim_ + " install --bin " + dravikctl_ + " --settings " + settings_);
    ASSERT_EQ(install.status, 0) << install.out;
  }

  // Runs even when an assertion ended the test early, so started nodes don't outlive it. The
  // directory still exists here, because members are destroyed after TearDown.
  void TearDown() override { Shell(sim_ + " stop-all --settings " + settings_); }

  // Runs a subcommand and decodes its JSON into T.
  template <class T>
  T Ctl(const std::string& args) {
    ShellRun run = Shell(dravikctl_ + " --json --yes --config " + config_ + " " + args);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value. After a failure the caller gets a default T and goes on.
    EXPECT_EQ(run.status, 0) << args << ": " << run.out;
    base::core::Result<T> record = dravik::json::Unmarshal<T>(run.out);
    EXPECT_TRUE(record) << args << ": " << record.error().Message() << "\n" << run.out;
    return record ? *record : T{};
  }

  // Must stay the first member: the paths below are initialised from it in declaration order.
  tests::support::TempDir dir_;
  const std::string sim_ = tests::support::SourceDir() + "/tests/world/dravikctl/dravik-sim";
  const std::string settings_ = dir_ / "settings.json";
  const std::string config_ = dir_ / "etc/dravikctl.hcl";
  const std::string dravikctl_ = dir_ / "dravikctl";
};

// One long scenario in which each step relies on the state left by those before it: create a
// stopped node, edit its configuration, start it, make it an aggregator, then update and stop it.
TEST_F(SimulatedDravikctlTest, RecordsDecode) {
  EXPECT_EQ(Ctl<APIVersion>("api-version").Version, 18u);
  EXPECT_EQ(Ctl<Version>("version").Version, "8.1.30");
  Env env = Ctl<Env>("env");
  EXPECT_EQ(env.DravikctlConfig, config_);
  EXPECT_EQ(env.NodeMetadataFile, dir_ / "lib/nodes.hcl");
  // Counts decoded bytes; the padded base64 text of 32 bytes would be 44 characters long.
  EXPECT_EQ(Ctl<SecureKey>("print-secure-key").Secure.size(), 32u);
  EXPECT_FALSE(Ctl<ListSyncVars>("print-sync-vars").SyncVars.empty());

  std::string id = Ctl<CreateNode>("create-node --port 3310 --no-start").DravikID;
  ASSERT_FALSE(id.empty());
  ListNodes nodes = Ctl<ListNodes>("list-nodes");
  ASSERT_EQ(nodes.Nodes.size(), 1u);
  EXPECT_EQ(nodes.Nodes[0].DravikID, id);
  EXPECT_EQ(nodes.Nodes[0].Port, 3310);
  EXPECT_EQ(nodes.Nodes[0].ProcessState, dravik::ProcessState::Stopped);

  DescribeNode node = Ctl<DescribeNode>("describe-node --dravik-id " + id);
  EXPECT_EQ(node.Port, 3310);
  EXPECT_EQ(node.Datadir, base::fs::Dir(node.DravikConfig) + "/data");

  // The node's .cnf reads here as the program reports it, and our writing of
  // it is what the program wrote.
  std::string cnf_text = ReadFile(node.DravikConfig);
  base::core::Result<dravik::cnf::ConfigFile> cnf = dravik::cnf::Unmarshal(node.DravikConfig, cnf_text);
  ASSERT_TRUE(cnf) << cnf.error().Message();
  DescribeNode config = Ctl<DescribeNode>("describe-node --dravik-id " + id + " --property Config");
  ASSERT_TRUE(config.Config);
  EXPECT_EQ(dravik::cnf::ExtractCnfVars(*cnf), *config.Config);
  base::core::Result<std::string> ours = dravik::cnf::Marshal(*cnf);
  ASSERT_TRUE(ours);
  // Compares from the first section header on, leaving out whatever the program wrote above it.
  EXPECT_EQ(cnf_text.substr(cnf_text.find("[server]")), *ours);

  cnf->SetUnmanaged("max_connections", "77");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next command reads the file.
  std::ofstream(node.DravikConfig) << dravik::cnf::GetCnfBytes(*cnf).value();
  config = Ctl<DescribeNode>("describe-node --dravik-id " + id + " --property Config");
  ASSERT_TRUE(config.Config);
  EXPECT_EQ((*config.Config)["max_connections"], "77");

  Ctl<Success>("start-node --all");
  // The whole record of a running node carries its configuration and its
  // engine variables.
  DescribeNode whole = Ctl<DescribeNode>("describe-node --dravik-id " + id);
  ASSERT_TRUE(whole.Config);
  EXPECT_EQ((*whole.Config)["max_connections"], "77");
  ASSERT_TRUE(whole.Variables);
  EXPECT_EQ((*whole.Variables)["port"], "3310");
  Query query = Ctl<Query>("query --dravik-id " + id + " --sql 'select 1 as a'");
  EXPECT_EQ(query.Columns, std::vector<std::string>{"a"});
  ASSERT_EQ(query.Rows.size(), 1u);
  EXPECT_EQ(query.Rows[0].at("a"), "1");

  Ctl<Success>("bootstrap-aggregator --host h1 --dravik-id " + id);
  ShowAggregators aggs = Ctl<ShowAggregators>("show-aggregators");
  ASSERT_EQ(aggs.Aggregators.size(), 1u);
  EXPECT_EQ(aggs.Aggregators[0].MasterAggregator, "1");
  ShowCluster cluster = Ctl<ShowCluster>("show-cluster");
  ASSERT_EQ(cluster.Nodes.size(), 1u);
  EXPECT_EQ(cluster.Nodes[0].Role, "Master");
  EXPECT_FALSE(cluster.Nodes[0].PairHost);
  EXPECT_TRUE(Ctl<ShowLeaves>("show-leaves").Leaves.empty());
  UpdateConfig update =
      Ctl<UpdateConfig>("update-config --all --key max_connections --value 10 --detailed-output");
  ASSERT_EQ(update.Nodes.size(), 1u);
  // The node ran with 77 from the earlier edit, so setting 10 is a real change.
  EXPECT_EQ(update.Nodes[0].Result, ResultStatus::Changed);
  Ctl<Success>("stop-node --all");
}

}  // namespace
}  // namespace traskel::db::dravikctl::outputv1

// The installation collectors against the simulated node-control program
// and real files: what they record of the program, its files and the
// server processes, and the tool's own files.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "report/collectors/collectors.h"
#include "report/collectors/helpers/testing.h"
#include "tests/support/sim_world.h"
#include "tests/support/temp_dir.h"
#include "traskel/config/env/env.h"

namespace report::collectors {
namespace {

using report::collectors::testing::Body;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Keeps the order in which the collector added its files, so an ElementsAre on the result checks
// that order too. Output must be set, as it is dereferenced without a test.
std::vector<std::string> Paths(const schema::CollectResult& r) {
  std::vector<std::string> paths;
  for (const auto& f : r.Output->Files) paths.push_back(f.Path);
  return paths;
}

// The stream is a temporary, destroyed at the end of the statement; that flushes and closes the
// file, so the caller's next line can already read the new text. An existing file is truncated.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The simulated world is started once and shared by all tests of the suite, so a test that changes
// its files or injects an answer must leave it as it found it. Each test gets its own Fs.
class InstallCollectorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new testsupport::SimWorld();
    Json spec = {{"hosts",
                  {{{"name", "h1"},
                    {"nodes", {{{"key", "m"}, {"port", 3306}, {"join", "Master"}, {"version", "8.1.30"}},
                               {{"key", "l"}, {"port", 3307}, {"join", "Leaf"}, {"version", "8.1.30"}}}}}}}};
    std::string err = world_->Start(spec);
    ASSERT_EQ(err, "");
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  // Runs after a failed test too. An injected answer that was not used up would otherwise be given
  // to the next test, since the world is shared.
  void TearDown() override { world_->Control("h1", "clear-inject"); }

  // Ctl and Fs are borrowed pointers: the environment must not outlive the world or the fixture.
  // Exec stays unset, so a test whose collector runs other programs sets it itself.
  schema::CollectorEnv Env() {
    schema::CollectorEnv env;
    env.Ctl = world_->Connector("m").Ctl.get();
    env.Fs = fs_.get();
    return env;
  }

  static testsupport::SimWorld* world_;
  std::unique_ptr<util::fs::Fs> fs_ = util::fs::NewOsFs();
};
testsupport::SimWorld* InstallCollectorsTest::world_ = nullptr;

TEST_F(InstallCollectorsTest, DravikctlInfoCopiesTheFilesWithoutTheSecureKey) {
  schema::CollectorEnv env = Env();
  auto ctl_env = env.Ctl->Env(util::Context::Background());
  ASSERT_TRUE(ctl_env.ok()) << ctl_env.error().Message();
  const std::string metadata = ctl_env->NodeMetadataFile;
  // The metadata file belongs to the shared world, so its text is kept here to be put back after
  // the collector has run.
  std::string original;
  {
    std::ifstream in(metadata);
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_THAT(original, HasSubstr("secure"));
  // The "secure" line is indented and must still be dropped, while "notsecure" must stay although
  // its name ends in the same word.
  WriteFile(metadata, "nodes = []\n  secure = \"c2VjcmV0\"\nnotsecure = 1\n");

  schema::CollectResult r = DravikctlInfo.Collect(util::Context::Background(), env, {});
  // Restored before the first check of the result: a failing ASSERT leaves the test at once and
  // would leave the altered file to the tests that follow.
  WriteFile(metadata, original);
  ASSERT_FALSE(r.Err);
  const Json& data = *r.Output->Data;
  EXPECT_EQ(data["Binary"]["path"], world_->Dir() + "/h1/bin/dravikctl");
  EXPECT_EQ(data["Binary"]["err"], "");
  EXPECT_EQ(data["Binary"]["user"], "root");
  EXPECT_EQ(data["Config"]["path"], ctl_env->DravikctlConfig);
  EXPECT_EQ(data["NodeMetadataFile"]["path"], metadata);
  EXPECT_EQ(data["LockFile"]["path"], metadata + ".lock");
  EXPECT_EQ(data["envErr"], "");
  EXPECT_EQ(data["env"]["nodeMetadataFile"], metadata);
  ASSERT_THAT(Paths(r), ElementsAre("dravikctl.hcl", "nodes.hcl"));
  EXPECT_EQ(Body(r.Output->Files[1]), "nodes = []\nnotsecure = 1\n");

  // The result is moved into the report, so its files have to be checked before this.
  // IsDravikctlInstalled then reads it back for the host as it would from a collected report.
  testing::TestReport report;
  report.Add(DravikctlInfo.ID, std::move(r));
  auto installed = IsDravikctlInstalled(report.Reader(), testing::kHost);
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  EXPECT_TRUE(*installed);
}

TEST_F(InstallCollectorsTest, DravikctlInfoWithoutTheProgram) {
  io::testing::Streams streams;
  // Neither path exists, so starting the program fails, and with it every question the collector
  // would put to it.
  dravikctl::client::Client missing(commander::NewCommander({commander::Execer}),
                                    dravikctl::client::Config{"/nonexistent/dravikctl", "/nonexistent/dravikctl.hcl",
                                                              streams.io.get()});
  schema::CollectorEnv env = Env();
  env.Ctl = &missing;
  schema::CollectResult r = DravikctlInfo.Collect(util::Context::Background(), env, {});
  ASSERT_FALSE(r.Err);
  const Json& data = *r.Output->Data;
  EXPECT_EQ(data["Binary"]["path"], "");
  EXPECT_NE(data["Binary"]["err"], "");
  EXPECT_NE(data["envErr"], "");
  // The configuration's path comes from the client's own settings and is known without the
  // program. The environment, and the metadata and lock files named by it, are not, so they are
  // null.
  EXPECT_EQ(data["Config"]["path"], "/nonexistent/dravikctl.hcl");
  EXPECT_TRUE(data["env"].is_null() && data["NodeMetadataFile"].is_null() && data["LockFile"].is_null()) << data.dump();
  EXPECT_TRUE(r.Output->Files.empty());

  testing::TestReport report;
  report.Add(DravikctlInfo.ID, std::move(r));
  auto installed = IsDravikctlInstalled(report.Reader(), testing::kHost);
  ASSERT_TRUE(installed.ok());
  EXPECT_FALSE(*installed);
  // A host without a result in the report is an error, whereas a host where the program was looked
  // for and not found gives a plain false.
  EXPECT_FALSE(IsDravikctlInstalled(report.Reader(), "other").ok());

  // A bare name is looked up along the search path.
  EXPECT_EQ(database::FindExecutable("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(database::FindExecutable("no-such-program", "/bin:/usr/bin"), "");
  // The name has a "/", so the search path plays no part; the file exists but is not executable,
  // which counts as not found.
  EXPECT_EQ(database::FindExecutable("/etc/passwd", ""), "");
}

TEST_F(InstallCollectorsTest, ProcessLimitsOfEveryNode) {
  // The simulated nodes run without a process: their ID is 0.
  schema::CollectResult r = DravikdProcessLimitsCollector.Collect(util::Context::Background(), Env(), {});
  ASSERT_FALSE(r.Err);
  EXPECT_EQ((*r.Output->Data)["processes"], (Json{world_->ID("m"), world_->ID("l")}));
  EXPECT_EQ((*r.Output->Data)["error"], "");
  ASSERT_THAT(Paths(r), ElementsAre(world_->ID("m"), world_->ID("l")));
  // With process ID 0 the path becomes /proc/0/limits, which does not exist. Each node still gets
  // its file entry, holding the error in place of a text.
  for (const schema::FileInfo& f : r.Output->Files) EXPECT_THAT(f.Err, HasSubstr("/proc/0/limits"));

  // With "times" at 1 only the first describe-node call fails, the one for "m"; the call for "l"
  // gets its usual answer. One failing node must not cost the report the others.
  ASSERT_EQ(world_->Control("h1", "inject",
                            {R"({"match": {"subcommand": "describe-node"}, "times": 1, "exitStatus": 1, "stderr": "boom\n"})"}),
            "");
  schema::CollectResult failed = DravikdProcessLimitsCollector.Collect(util::Context::Background(), Env(), {});
  ASSERT_FALSE(failed.Err);
  // Braces around a single string make a JSON array of one element, which is the form of
  // "processes".
  EXPECT_EQ((*failed.Output->Data)["processes"], (Json{world_->ID("l")}));
  EXPECT_THAT((*failed.Output->Data)["error"].get<std::string>(),
              ::testing::StartsWith("Cannot get properties for node " + world_->ID("m") + " due to error: "));
  EXPECT_THAT(Paths(failed), ElementsAre(world_->ID("l")));
}

TEST_F(InstallCollectorsTest, DirectoryListingsAndUsageOfEveryNode) {
  // The master's plan cache directory reads "-a": an option to ls unless
  // it comes after "--".
  Json answer = {{"columns", {"Variable_name", "Value"}}, {"rows", {{{"Variable_name", "plancachedir"}, {"Value", "-a"}}}}};
  // Only the first query for the variable gets this answer, and the master is asked first, so the
  // other node keeps its real directory.
  ASSERT_EQ(world_->Control("h1", "inject",
                            {Json{{"match", {{"sqlContains", "plancachedir"}}},
                                  {"times", 1},
                                  {"exitStatus", 0},
                                  {"stdout", answer.dump() + "\n"}}
                                 .dump()}),
            "");
  schema::CollectorEnv env = Env();
  // The ls and du commands run through Exec, which Env() does not set.
  env.Exec = commander::NewCommander({commander::Execer});
  schema::CollectResult r = NodeDirectoriesDiskUsageCollector.Collect(util::Context::Background(), env, {});
  ASSERT_FALSE(r.Err);
  const Json& data = *r.Output->Data;
  EXPECT_EQ(data["err"], "");
  ASSERT_EQ(data["nodes"].size(), 2u) << data.dump();
  const std::string m = world_->ID("m");
  const Json& master = data["nodes"][0];
  EXPECT_EQ(master["dravikID"], m);
  std::vector<std::string> dirs = master["dirs"];
  EXPECT_THAT(dirs, ::testing::Contains(m + "_ls-ltr_datadir"));
  EXPECT_THAT(dirs, ::testing::Contains(m + "_du-hca_defaults_file"));
  // Taken as a path, "-a" names nothing, so ls fails and no listing is recorded. Taken as an
  // option, it would list the working directory and succeed.
  EXPECT_THAT(dirs, Not(::testing::Contains(m + "_ls-ltr_plancachedir")));
  EXPECT_THAT(master["err"].get<std::string>(), Not(HasSubstr("Variable")));
  // A failed listing is noted in its node's own "err"; the collector's "err", checked above, stays
  // empty.
  EXPECT_NE(master["err"], "");
  for (const schema::FileInfo& f : r.Output->Files) {
    // "total" starts the long listing of a directory, so finding it shows that the output of ls
    // itself was stored.
    if (f.Path == m + "_ls-ltr_datadir_stdout") EXPECT_THAT(Body(f), HasSubstr("total"));
  }
  EXPECT_THAT(Paths(r), ::testing::Contains(m + "_du-hca_datadir_stdout"));
}

TEST(TraskelCollectorsTest, ConfigAndEnvFiles) {
  testsupport::TempDir dir;
  // Three cases in one set of paths: the configuration is never created, the state file is
  // readable, and the cache path is made a directory so that reading it fails.
  traskel::config::Paths paths{.ConfigPath = dir.path() + "/missing.hcl",
                               .StateFilePath = dir.path() + "/state.hcl",
                               .CacheFilePath = dir.path() + "/cache",
                               .SessionDir = dir.path()};
  WriteFile(paths.StateFilePath, "version = 1\n");
  ASSERT_EQ(mkdir(paths.CacheFilePath.c_str(), 0700), 0);  // there but unreadable as a file
  auto fs = util::fs::NewOsFs();
  schema::CollectorEnv env;
  env.Fs = fs.get();
  env.Paths = &paths;
  env.Version = "1.2.3";
  env.CommitHash = "abc";

  schema::CollectResult config = TraskelConfig.Collect(util::Context::Background(), env, {});
  ASSERT_FALSE(config.Err);
  EXPECT_EQ((*config.Output->Data)["version"], "1.2.3");
  EXPECT_EQ((*config.Output->Data)["commitHash"], "abc");
  EXPECT_EQ((*config.Output->Data)["paths"]["stateFile"], paths.StateFilePath);
  // Without paths the "paths" member is left out altogether, not written as null.
  env.Paths = nullptr;
  EXPECT_FALSE((*TraskelConfig.Collect(util::Context::Background(), env, {}).Output->Data).contains("paths"));
  env.Paths = &paths;

  schema::CollectResult r = TraskelEnv.Collect(util::Context::Background(), env, {});
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(TraskelEnv.Global);
  // Parsing the dumped text gives a plain nlohmann::json, which compares by content whatever the
  // order of members. The missing configuration is recorded as "", but the cache path is kept
  // because something exists there.
  EXPECT_EQ(Json::parse(r.Output->Data->dump()), (Json{{"stateFile", paths.StateFilePath},
                                   {"configFile", ""},
                                   {"cacheFile", paths.CacheFilePath},
                                   {"backupCacheFile", ""}}));
  // The missing files leave no entry. The unreadable one gets ".error" after its stored name,
  // which is "cache.hcl" although the source is called "cache".
  ASSERT_THAT(Paths(r), ElementsAre("state.hcl", "cache.hcl.error"));
  EXPECT_EQ(Body(r.Output->Files[0]), "version = 1\n");
  EXPECT_NE(r.Output->Files[1].Err, "");
  EXPECT_FALSE(r.Output->Files[1].Body);
}

}  // namespace
}  // namespace report::collectors

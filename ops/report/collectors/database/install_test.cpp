// The installation collectors against the simulated node-control program
// and real files: what they record of the program, its files and the
// server processes, and the tool's own files.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "model/env/env.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/helpers/helpers_testing.h"
#include "tests/support/fake_dravikd.h"
#include "tests/support/processes.h"
#include "tests/support/sim_world.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::collectors::database {
namespace {

using helpers::Body;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Entry names in the order they were recorded, so the ElementsAre checks below test order as well
// as presence. The result must carry an output, since it is dereferenced unchecked.
std::vector<std::string> Paths(const schema::CollectResult& r) {
  std::vector<std::string> paths;
  for (const auto& f : r.Output->Files) paths.push_back(f.Path);
  return paths;
}

// The temporary stream truncates an existing file and is flushed and closed at the end of the
// statement, so a collector called next reads the full text. A failure to open goes unreported.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The tests share one simulated host, started once for the suite, with a master "m" and a leaf
// "l". What a test changes there outlives it, so files are put back by the test that altered them
// and injected rules are cleared in TearDown.
class InstallCollectorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new tests::support::SimWorld();
    // The master is listed first and the tests depend on it: they expect "m" at index 0, and a
    // rule with "times" 1 that both nodes could match is used up by the master.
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
  // A rule with uses left would otherwise answer a call of the next test. This runs also after an
  // ASSERT has ended a test early.
  void TearDown() override { world_->Control("h1", "clear-inject"); }

  // Holds plain pointers: Fs belongs to the fixture, so the result must not outlive the test. Exec
  // is not set here; tests whose collector runs ls, du or ps add a commander themselves.
  schema::CollectorEnv Env() {
    schema::CollectorEnv env;
    env.Ctl = world_->Connector("m").Ctl.get();
    env.Fs = fs_.get();
    return env;
  }

  static tests::support::SimWorld* world_;
  std::unique_ptr<base::fs::Fs> fs_ = base::fs::NewOsFs();
};
tests::support::SimWorld* InstallCollectorsTest::world_ = nullptr;

TEST_F(InstallCollectorsTest, DravikctlInfoCopiesTheFilesWithoutTheSecureKey) {
  schema::CollectorEnv env = Env();
  auto ctl_env = env.Ctl->Env(base::core::Context::Background());
  ASSERT_TRUE(ctl_env.ok()) << ctl_env.error().Message();
  const std::string metadata = ctl_env->NodeMetadataFile;
  std::string original;
  {
    std::ifstream in(metadata);
    // Reads the whole file; the stream closes with the block, before the same path is overwritten
    // below.
    original.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Shows that the simulated host's own file carries such a key, so the setup resembles what the
  // collector has to filter.
  ASSERT_THAT(original, HasSubstr("secure"));
  // The indented key must go together with its line, while "notsecure" must stay: a plain
  // substring search would drop both, and a match at column zero only would drop neither.
  WriteFile(metadata, "nodes = []\n  secure = \"c2VjcmV0\"\nnotsecure = 1\n");

  schema::CollectResult r = DravikctlInfo.Collect(base::core::Context::Background(), env, {});
  // Put back before the first assertion that could end the test, because the later tests list
  // their nodes from this same world.
  WriteFile(metadata, original);
  ASSERT_FALSE(r.Err);
  const Json& data = *r.Output->Data;
  EXPECT_EQ(data["Binary"]["path"], world_->Dir() + "/h1/bin/dravikctl");
  EXPECT_EQ(data["Binary"]["err"], "");
  EXPECT_EQ(data["Binary"]["user"], "root");
  EXPECT_EQ(data["Config"]["path"], ctl_env->DravikctlConfig);
  EXPECT_EQ(data["NodeMetadataFile"]["path"], metadata);
  // The lock file's path is derived from the metadata file's by appending ".lock".
  EXPECT_EQ(data["LockFile"]["path"], metadata + ".lock");
  EXPECT_EQ(data["envErr"], "");
  EXPECT_EQ(data["env"]["nodeMetadataFile"], metadata);
  ASSERT_THAT(Paths(r), ElementsAre("dravikctl.hcl", "nodes.hcl"));
  EXPECT_EQ(helpers::Body(r.Output->Files[1]), "nodes = []\nnotsecure = 1\n");

  helpers::TestReport report;
  // The result is moved into the report, so the checks on it have to come first. Reading it back
  // through the reader tests the recorded form, not the collector's own structures.
  report.Add(DravikctlInfo.ID, std::move(r));
  auto installed = IsDravikctlInstalled(report.Reader(), helpers::kHost);
  ASSERT_TRUE(installed.ok()) << installed.error().Message();
  EXPECT_TRUE(*installed);
}

TEST_F(InstallCollectorsTest, DravikctlInfoWithoutTheProgram) {
  // Declared before the client, which keeps a raw pointer to these streams and so has to be
  // destroyed first.
  base::io::testing::Streams streams;
  db::dravikctl::client::Client missing(
      base::proc::NewCommander({base::proc::Execer}),
      db::dravikctl::client::Config{"/nonexistent/dravikctl", "/nonexistent/dravikctl.hcl", streams.io.get()});
  schema::CollectorEnv env = Env();
  env.Ctl = &missing;
  schema::CollectResult r = DravikctlInfo.Collect(base::core::Context::Background(), env, {});
  // A missing program is a finding, not a failure of the collector: it shows in the data's error
  // fields while Err stays unset.
  ASSERT_FALSE(r.Err);
  const Json& data = *r.Output->Data;
  EXPECT_EQ(data["Binary"]["path"], "");
  EXPECT_NE(data["Binary"]["err"], "");
  EXPECT_NE(data["envErr"], "");
  // This path is known from the client's configuration, so it is recorded even though the program
  // cannot be asked for its environment.
  EXPECT_EQ(data["Config"]["path"], "/nonexistent/dravikctl.hcl");
  // These three come from the program's environment answer; without one they are null rather than
  // empty objects.
  EXPECT_TRUE(data["env"].is_null() && data["NodeMetadataFile"].is_null() && data["LockFile"].is_null()) << data.dump();
  EXPECT_TRUE(r.Output->Files.empty());

  helpers::TestReport report;
  report.Add(DravikctlInfo.ID, std::move(r));
  auto installed = IsDravikctlInstalled(report.Reader(), helpers::kHost);
  ASSERT_TRUE(installed.ok());
  // A host whose record says the program is absent gives false. A host without a record, as
  // "other" below, gives an error, so callers can tell "not installed" from "not known".
  EXPECT_FALSE(*installed);
  EXPECT_FALSE(IsDravikctlInstalled(report.Reader(), "other").ok());

  // A bare name is looked up along the search path.
  EXPECT_EQ(database::FindExecutable("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(database::FindExecutable("no-such-program", "/bin:/usr/bin"), "");
  // The file exists but is not executable. With a slash in the name the search path plays no part,
  // so its being empty does not matter.
  EXPECT_EQ(database::FindExecutable("/etc/passwd", ""), "");
}

TEST_F(InstallCollectorsTest, ProcessLimitsOfEveryNode) {
  // The simulated nodes run without a process: their ID is 0.
  schema::CollectResult r = DravikdProcessLimitsCollector.Collect(base::core::Context::Background(), Env(), {});
  ASSERT_FALSE(r.Err);
  EXPECT_EQ((*r.Output->Data)["processes"], (Json{world_->ID("m"), world_->ID("l")}));
  EXPECT_EQ((*r.Output->Data)["error"], "");
  ASSERT_THAT(Paths(r), ElementsAre(world_->ID("m"), world_->ID("l")));
  // There is no /proc/0, so reading the limits fails for both nodes. Each still gets its entry,
  // with the failure in Err, and still counts under "processes".
  for (const schema::FileInfo& f : r.Output->Files) EXPECT_THAT(f.Err, HasSubstr("/proc/0/limits"));
  {
    helpers::TestReport report;
    report.Add(DravikdProcessLimitsCollector.ID, std::move(r));
    auto read = DravikdProcessesReader(report.Reader(), helpers::kHost);
    ASSERT_FALSE(read.Err) << read.Err.Message();
    ASSERT_TRUE(read.Record);
    EXPECT_THAT(read.Record->DravikIds, ElementsAre(world_->ID("m"), world_->ID("l")));
    EXPECT_EQ(read.Files.size(), 2u);
    auto missing = DravikdProcessesReader(report.Reader(), "h2");
    EXPECT_TRUE(missing.Err && !missing.Record && missing.Files.empty());

    // Data that does not decode still comes with its entries.
    helpers::TestReport bad;
    // "processes" is a string where a list is expected, which makes the decoding fail while the
    // file entry stays intact.
    bad.Add(DravikdProcessLimitsCollector.ID,
            schema::CollectorOutput{.Data = Json{{"processes", "m"}}, .Files = helpers::OneEntry("x", "y").Files});
    auto undecoded = DravikdProcessesReader(bad.Reader(), helpers::kHost);
    EXPECT_TRUE(undecoded.Err);
    EXPECT_TRUE(undecoded.Record);
    EXPECT_EQ(undecoded.Files.size(), 1u);
  }

  // The rule fails one describe-node call, which is the master's. The leaf's call finds the rule
  // used up and succeeds, which shows that one node's failure does not stop the loop.
  ASSERT_EQ(world_->Control("h1", "inject",
                            {R"({"match": {"subcommand": "describe-node"}, "times": 1, "exitStatus": 1, "stderr": "boom\n"})"}),
            "");
  schema::CollectResult failed = DravikdProcessLimitsCollector.Collect(base::core::Context::Background(), Env(), {});
  ASSERT_FALSE(failed.Err);
  // A node whose properties are unknown is left out of "processes" and has no file entry; its
  // failure is kept in "error" instead.
  EXPECT_EQ((*failed.Output->Data)["processes"], (Json{world_->ID("l")}));
  EXPECT_THAT((*failed.Output->Data)["error"].get<std::string>(),
              ::testing::StartsWith("Cannot get properties for node " + world_->ID("m") + " due to error: "));
  EXPECT_THAT(Paths(failed), ElementsAre(world_->ID("l")));
}

TEST_F(InstallCollectorsTest, DirectoryListingsAndUsageOfEveryNode) {
  // The master's plan cache directory reads "-a": an option to ls unless
  // it comes after "--".
  Json answer = {{"columns", {"Variable_name", "Value"}}, {"rows", {{{"Variable_name", "plancachedir"}, {"Value", "-a"}}}}};
  // Matches the first statement that mentions plancachedir, the master's, and answers it with exit
  // status 0 and one row. The collector therefore sees a successful lookup with an odd value.
  ASSERT_EQ(world_->Control("h1", "inject",
                            {Json{{"match", {{"sqlContains", "plancachedir"}}},
                                  {"times", 1},
                                  {"exitStatus", 0},
                                  {"stdout", answer.dump() + "\n"}}
                                 .dump()}),
            "");
  schema::CollectorEnv env = Env();
  // The listings come from real ls and du processes, run on the simulated nodes' directories.
  env.Exec = base::proc::NewCommander({base::proc::Execer});
  schema::CollectResult r = NodeDirectoriesDiskUsageCollector.Collect(base::core::Context::Background(), env, {});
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
  // Taken as a file name, "-a" does not exist and ls fails, so its listing is missing here and
  // "err" is filled. Taken as an option, ls would list the working directory and succeed.
  EXPECT_THAT(dirs, Not(::testing::Contains(m + "_ls-ltr_plancachedir")));
  EXPECT_THAT(master["err"].get<std::string>(), Not(HasSubstr("Variable")));
  EXPECT_NE(master["err"], "");
  for (const schema::FileInfo& f : r.Output->Files) {
    // "total" is the line ls -l prints ahead of a directory's entries, so its presence shows that
    // the directory's contents were listed.
    if (f.Path == m + "_ls-ltr_datadir_stdout") EXPECT_THAT(helpers::Body(f), HasSubstr("total"));
  }
  EXPECT_THAT(Paths(r), ::testing::Contains(m + "_du-hca_datadir_stdout"));
}

TEST(TraskelCollectorsTest, ConfigAndEnvFiles) {
  tests::support::TempDir dir;
  // Three situations in one setup: the configuration file is missing, the state file is readable,
  // and the cache path is a directory, which exists but cannot be read as a file.
  model::env::Paths paths{.ConfigPath = dir.path() + "/missing.hcl",
                          .StateFilePath = dir.path() + "/state.hcl",
                          .CacheFilePath = dir.path() + "/cache",
                          .SessionDir = dir.path()};
  WriteFile(paths.StateFilePath, "version = 1\n");
  ASSERT_EQ(mkdir(paths.CacheFilePath.c_str(), 0700), 0);  // there but unreadable as a file
  auto fs = base::fs::NewOsFs();
  schema::CollectorEnv env;
  env.Fs = fs.get();
  env.Paths = &paths;
  env.Version = "1.2.3";
  env.CommitHash = "abc";

  schema::CollectResult config = TraskelConfig.Collect(base::core::Context::Background(), env, {});
  ASSERT_FALSE(config.Err);
  EXPECT_EQ((*config.Output->Data)["version"], "1.2.3");
  EXPECT_EQ((*config.Output->Data)["commitHash"], "abc");
  EXPECT_EQ((*config.Output->Data)["paths"]["stateFile"], paths.StateFilePath);
  env.Paths = nullptr;
  // Without Paths the key is left out altogether, not written as null or as an empty object.
  EXPECT_FALSE((*TraskelConfig.Collect(base::core::Context::Background(), env, {}).Output->Data).contains("paths"));
  env.Paths = &paths;

  schema::CollectResult r = TraskelEnv.Collect(base::core::Context::Background(), env, {});
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(TraskelEnv.Global);
  // The missing configuration file is reported as an empty path. The cache keeps its path although
  // reading it fails, because something does exist there.
  EXPECT_EQ(Json::parse(r.Output->Data->dump()), (Json{{"stateFile", paths.StateFilePath},
                                   {"configFile", ""},
                                   {"cacheFile", paths.CacheFilePath},
                                   {"backupCacheFile", ""}}));
  // A file that cannot be read is recorded under its name plus ".error", with Err set and no Body.
  // The missing configuration file leaves no entry at all.
  ASSERT_THAT(Paths(r), ElementsAre("state.hcl", "cache.hcl.error"));
  EXPECT_EQ(helpers::Body(r.Output->Files[0]), "version = 1\n");
  EXPECT_NE(r.Output->Files[1].Err, "");
  EXPECT_FALSE(r.Output->Files[1].Body);

  // A file without end is read no further than a record file may hold.
  paths.StateFilePath = "/dev/zero";
  schema::CollectResult endless = TraskelEnv.Collect(base::core::Context::Background(), env, {});
  ASSERT_THAT(Paths(endless), ElementsAre("state.hcl.error", "cache.hcl.error"));
  EXPECT_EQ(endless.Output->Files[0].Err, "/dev/zero is larger than 256 MiB, more than such a file may hold");
}

// A node's answer to one statement, as `dravikctl query` prints it.
std::string AnswerRule(const std::string& sql, const Json& answer) {
  return Json{{"match", {{"sql", sql}}}, {"times", 1}, {"exitStatus", 0}, {"stdout", answer.dump() + "\n"}}.dump();
}
// The caller chooses what to match, a statement or a whole subcommand such as list-nodes. One
// matching call then exits with status 1 and this text on standard error.
std::string FailureRule(const Json& match, const std::string& stderr_text) {
  return Json{{"match", match}, {"times", 1}, {"exitStatus", 1}, {"stderr", stderr_text}}.dump();
}

// Selects a server variable such as "@@datadir" and reads it from the first row, where the column
// is named after the expression itself. A failed query or an empty answer gives "", which the
// callers check for.
std::string Variable(const db::dravikctl::client::NodeConnector& conn, const std::string& select) {
  auto answer =
      conn.Ctl->Query(base::core::Context::Background(), {.DravikID = conn.DravikID, .SQL = "select " + select});
  return answer.ok() && !answer->Rows.empty() ? answer->Rows.front().at(select) : "";
}

// A sleeping process that runs as `dravik` and whose ID is in `pid_file`,
// as a started server's is. It is written by root before the switch.
class DravikProcess {
 public:
  // The shell gets the pid file's path as $0 and writes its own ID, $$. Both exec steps, to
  // setpriv and then to sleep, keep that ID, so the file still names the process after the user
  // has changed. If the write fails, && keeps the rest from starting.
  DravikProcess(const std::string& pid_file, const std::string& dir)
      : program_("/bin/sh",
                 {"-c", "echo $$ > \"$0\" && exec setpriv --reuid=dravik --regid=dravik --clear-groups sleep 600",
                  pid_file},
                 {}, dir),
        pid_file_(pid_file) {}
  // Until the process runs as `dravik`; false after ten seconds.
  bool Started(uint32_t uid) {
    // 200 rounds of 50 ms make the ten seconds.
    for (int i = 0; i < 200; ++i) {
      // Opened anew each round, since the file may not exist yet or may still be empty; in both
      // cases the read below fails and the loop waits.
      std::ifstream in(pid_file_);
      long pid = 0;
      if (in >> pid && pid > 0) {
        struct stat st;
        // The owner of /proc/<pid> follows the process's effective user. Until setpriv has
        // switched it is still root's, so the ID in the file alone is not enough to go on.
        if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == uid) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  tests::support::StartedProgram program_;
  std::string pid_file_;
};

// The result refers into `data`, which must outlive it. When no node has the ID, a static null is
// returned in its place.
const Json& NodeOf(const Json& data, const std::string& id) {
  for (const Json& node : data["nodes"]) {
    if (node["dravikID"] == id) return node;
  }
  static const Json none;
  return none;
}

TEST_F(InstallCollectorsTest, InstalledPermissionsAgainstTheProcessUser) {
  int64_t uid = 0, gid = 0;
  // Running a process as another user and handing files to that user both need root, so the test
  // is skipped elsewhere.
  if (!tests::support::FakeDravikdHost::DravikUser(&uid, &gid)) GTEST_SKIP() << "needs root and the dravik user";
  const std::string m = world_->ID("m"), l = world_->ID("l");
  const std::string datadir = Variable(world_->Connector("m"), "@@datadir");
  const std::string pid_file = Variable(world_->Connector("m"), "@@pid_file");
  ASSERT_NE(datadir, "");
  // A prefix test: the pid file must lie inside the data directory, because it is then covered by
  // the recursive chown below.
  ASSERT_EQ(pid_file.rfind(datadir + "/", 0), 0u) << pid_file;
  tests::support::TempDir logs;
  DravikProcess server(pid_file, logs.path());
  ASSERT_TRUE(server.Started(static_cast<uint32_t>(uid)));

  // The server's user owns its data directory but for two files of root's;
  // a link of its own to a root file is not followed.
  std::string out;
  // Runs after Started, when root has already written the pid file. Done earlier, it would leave
  // that file root's, and the file would show up among the foreign owners below.
  ASSERT_EQ(tests::support::RunProgram({"/bin/chown", "-R", "dravik:dravik", datadir}, &out), 0) << out;
  ASSERT_EQ(mkdir((datadir + "/sub").c_str(), 0750), 0);
  ASSERT_EQ(chown((datadir + "/sub").c_str(), uid, gid), 0);
  // Written after the chown, so this file and sub/deep stay root's while the directories around
  // them belong to the server's user.
  WriteFile(datadir + "/root-owned", "x");
  WriteFile(datadir + "/sub/deep", "x");
  ASSERT_EQ(symlink("/etc/passwd", (datadir + "/link").c_str()), 0);
  // Changes the link itself; chown would follow it and hand /etc/passwd to the server's user.
  ASSERT_EQ(lchown((datadir + "/link").c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(datadir.c_str(), 0750), 0);

  schema::CollectorEnv env = Env();
  env.Exec = base::proc::NewCommander({base::proc::Execer});
  schema::CollectResult r = InstalledPermissionsCollector.Collect(base::core::Context::Background(), env, {});
  ASSERT_FALSE(r.Err);
  const Json data = Json::parse(r.Output->Data->dump());
  EXPECT_EQ(data["error"], "");
  ASSERT_EQ(data["nodes"].size(), 2u) << data.dump();
  EXPECT_EQ(data["nodes"][0]["dravikID"], m);
  const Json& master = NodeOf(data, m);
  EXPECT_EQ(master["err"], "");
  EXPECT_EQ(master["dravikUser"], "dravik");
  // Permissions are a plain number, so octal 0750 is 488 in the JSON. The two paths stand in the
  // order of the walk, "root-owned" before "sub/deep"; the link is absent because it belongs to
  // the process user.
  EXPECT_EQ(master["dataStat"],
            (Json{{"permissions", 0750},
                  {"owner", "dravik"},
                  {"error", ""},
                  {"nonDravikFilesOwners", {{"root", {datadir + "/root-owned", datadir + "/sub/deep"}}}}}));
  // The .cnf file is root's here: a file has no owners map.
  EXPECT_EQ(master["dravikCnfStat"]["owner"], "root");
  EXPECT_TRUE(master["dravikCnfStat"]["nonDravikFilesOwners"].is_null());
  for (const char* dir : {"auditLogsStat", "traceLogsStat", "plancacheStat"}) {
    EXPECT_EQ(master[dir]["error"], "") << dir;
    EXPECT_EQ(master[dir]["owner"], "root") << dir;
    // These directories were walked, so the map is an object, unlike the null of the .cnf file
    // above.
    EXPECT_TRUE(master[dir]["nonDravikFilesOwners"].is_object()) << dir;
  }
  // The leaf has no process: its pid file is missing.
  const Json& leaf = NodeOf(data, l);
  EXPECT_THAT(leaf["err"].get<std::string>(), HasSubstr("dravikd.pid"));
  EXPECT_EQ(leaf["dravikUser"], "");
  // The message is evaluated on failure alone, so the index is not applied to an empty list when
  // the check passes.
  EXPECT_TRUE(r.Output->Files.empty()) << Paths(r)[0];

  helpers::TestReport report;
  report.Add(InstalledPermissionsCollector.ID, std::move(r));
  auto read = InstalledPermissionsReader(report.Reader(), helpers::kHost);
  ASSERT_FALSE(read.Err) << read.Err.Message();
  ASSERT_TRUE(read.Record && read.Record->Nodes);
  const database::NodePermissions& first = read.Record->Nodes->at(0);
  EXPECT_EQ(first.DravikUser, "dravik");
  EXPECT_EQ(first.DataStat.Permissions, 0750u);
  ASSERT_TRUE(first.DataStat.NonDravikFilesOwners);
  EXPECT_THAT(first.DataStat.NonDravikFilesOwners->at("root"), ElementsAre(datadir + "/root-owned", datadir + "/sub/deep"));
  EXPECT_FALSE(first.DravikCnfStat.NonDravikFilesOwners);
  // Encoding the decoded record must give back the same JSON, including the difference between a
  // null map and an empty one.
  EXPECT_EQ(Json::parse(database::ToJson(*read.Record).dump()), data);
  EXPECT_TRUE(InstalledPermissionsReader(report.Reader(), "h2").Err);

  // Audit logging off: the variable is not there, and that is no error of
  // the node's.
  ASSERT_EQ(world_->Control("h1", "inject", {FailureRule({{"sql", "SHOW VARIABLES LIKE 'auditlogsdir'"}}, "Error 1193: Unknown system variable\n")}), "");
  schema::CollectResult no_audit = InstalledPermissionsCollector.Collect(base::core::Context::Background(), env, {});
  // Kept as a named value because NodeOf returns a reference into its argument.
  const Json no_audit_data = *no_audit.Output->Data;
  const Json& without = NodeOf(no_audit_data, m);
  EXPECT_EQ(without["err"], "");
  // A variable that is not there leaves an empty path, and the empty path yields this message. The
  // node's other directories are still examined.
  EXPECT_EQ(without["auditLogsStat"]["error"], "unable to define path");
  EXPECT_EQ(without["dataStat"]["owner"], "dravik");
}

TEST_F(InstallCollectorsTest, InstalledPermissionsRecordsWhatFails) {
  const std::string m = world_->ID("m");
  const std::string pid_file = Variable(world_->Connector("m"), "@@pid_file");
  ASSERT_NE(pid_file, "");
  // A row holding the right value under the wrong column name; the lookup goes by "@@pid_file" and
  // must not accept it.
  const Json unknown_column = {{"columns", {"x"}}, {"rows", {{{"x", pid_file}}}}};
  const Json no_rows = {{"columns", {"@@pid_file"}}, {"rows", Json::array()}};
  // The cases break the search for the process user at successive steps: reading the variables,
  // asking for the pid file's path, reading the ID in it, and running ps.
  struct Case {
    std::string name;
    std::vector<std::string> rules;
    std::string pid_file_text;  // written to the master's pid file when not empty
    std::string err;            // in the master's "err"
    // Whether ps wrote to standard error, which then becomes a file entry of the report. An ID
    // without a process makes ps exit with 1 silently, while "-5" makes it complain as well.
    bool stderr_entry;
  } cases[] = {
      {"variable", {FailureRule({{"sql", "SHOW VARIABLES LIKE 'datadir'"}}, "Error 1045: denied\n")}, "", "Error 1045: denied", false},
      {"query", {FailureRule({{"sql", "select @@pid_file"}}, "Error 2002: gone\n")}, "", "Error 2002: gone", false},
      {"column", {AnswerRule("select @@pid_file", unknown_column)}, "", "invalid query result format", false},
      {"rows", {AnswerRule("select @@pid_file", no_rows)}, "", "invalid query result format", false},
      // What the named file holds stays out of the report.
      {"not a number", {}, "secret-key-text\n", "holds no process ID", false},
      {"too long", {}, std::string(100, '1'), "holds more than a process ID", false},
      {"no such process", {}, "999999999\n", "exit status 1", false},
      {"refused by ps", {}, "-5\n", "exit status 1", true},
  };
  schema::CollectorEnv env = Env();
  env.Exec = base::proc::NewCommander({base::proc::Execer});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& rule : c.rules) ASSERT_EQ(world_->Control("h1", "inject", {rule}), "");
    if (!c.pid_file_text.empty()) WriteFile(pid_file, c.pid_file_text);
    schema::CollectResult r = InstalledPermissionsCollector.Collect(base::core::Context::Background(), env, {});
    // The pid file and any unused rule are removed before the assertions, so that the next case
    // starts from a master without either.
    unlink(pid_file.c_str());
    world_->Control("h1", "clear-inject");
    ASSERT_FALSE(r.Err);
    const Json& data = *r.Output->Data;
    ASSERT_EQ(data["nodes"].size(), 2u) << data.dump();
    const Json& master = NodeOf(data, m);
    EXPECT_THAT(master["err"].get<std::string>(), HasSubstr(c.err));
    EXPECT_THAT(data.dump(), Not(HasSubstr("secret-key-text")));
    EXPECT_EQ(master["dravikUser"], "");
    // Without a known process user no path of the node is examined, so its stats keep their
    // default values.
    EXPECT_EQ(master["dataStat"], database::ToJson(database::FileStat{}));
    // The leaf goes on to its own (missing) pid file.
    EXPECT_THAT(NodeOf(data, world_->ID("l"))["err"].get<std::string>(), HasSubstr("dravikd.pid"));
    if (c.stderr_entry) {
      ASSERT_THAT(Paths(r), ElementsAre("installedPermissions_stderr"));
      EXPECT_THAT(helpers::Body(r.Output->Files[0]), HasSubstr("process ID"));
    } else {
      EXPECT_TRUE(r.Output->Files.empty());
    }
  }

  // A pipe in place of the pid file would block the read for good.
  ASSERT_EQ(mkfifo(pid_file.c_str(), 0600), 0);
  schema::CollectResult pipe = InstalledPermissionsCollector.Collect(base::core::Context::Background(), env, {});
  unlink(pid_file.c_str());
  EXPECT_THAT(NodeOf(*pipe.Output->Data, m)["err"].get<std::string>(), HasSubstr("is not a regular file"));

  // Failing the listing itself leaves "nodes" null, not an empty list, which would read as a host
  // without nodes.
  ASSERT_EQ(world_->Control("h1", "inject", {FailureRule({{"subcommand", "list-nodes"}}, "Error: no nodes file\n")}), "");
  schema::CollectResult unlisted = InstalledPermissionsCollector.Collect(base::core::Context::Background(), env, {});
  EXPECT_TRUE((*unlisted.Output->Data)["nodes"].is_null());
  EXPECT_THAT((*unlisted.Output->Data)["error"].get<std::string>(), HasSubstr("no nodes file"));
  EXPECT_TRUE(unlisted.Output->Files.empty());
}

// File stats of a node's directories, on real files of this machine.
TEST(InstalledPermissionsFilesTest, OwnersUnderADirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "hands files to other users";
  auto fs = base::fs::NewOsFs();
  tests::support::TempDir dir;
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  for (const char* name : {"a", "b", "c"}) WriteFile(tree + "/" + name, "x");
  ASSERT_EQ(chown((tree + "/b").c_str(), 54321, 0), 0);  // an owner without an account
  // Sets the mode outright, since the mode a file is created with depends on the umask.
  ASSERT_EQ(chmod((tree + "/a").c_str(), 0640), 0);
  // The link lies beside the tree, not in it, so walking the tree does not come across it.
  ASSERT_EQ(symlink(tree.c_str(), (dir.path() + "/link").c_str()), 0);

  struct Case {
    std::string path, user;
    Json want;
  } cases[] = {
      {"", "root", {{"permissions", 0}, {"owner", ""}, {"error", "unable to define path"}, {"nonDravikFilesOwners", nullptr}}},
      {tree + "/a", "daemon", {{"permissions", 0640}, {"owner", "root"}, {"error", ""}, {"nonDravikFilesOwners", nullptr}}},
      // The owner without an account ends the walk; "a" was gathered, "c" not.
      {tree, "daemon",
       {{"permissions", 0700}, {"owner", "root"}, {"error", "user: unknown userid 54321"},
        {"nonDravikFilesOwners", {{"root", {tree + "/a"}}}}}},
      // A link given as the path is entered; the paths stay under it.
      {dir.path() + "/link", "daemon",
       {{"permissions", 0700}, {"owner", "root"}, {"error", "user: unknown userid 54321"},
        {"nonDravikFilesOwners", {{"root", {dir.path() + "/link/a"}}}}}},
  };
  // "daemon" owns nothing here, so root's files count as foreign. The walked directory is root's
  // too, yet its own path is not in the expected lists: its owner is reported in "owner".
  for (const Case& c : cases) {
    EXPECT_EQ(Json::parse(database::ToJson(database::CollectFileStats(*fs, c.path, c.user)).dump()), c.want)
        << c.path;
  }
  // A directory whose entries all belong to the process user has an empty map.
  ASSERT_EQ(unlink((tree + "/b").c_str()), 0);
  // With the unknown owner gone the walk reaches the end, and "a" and "c" belong to root, the user
  // asked about. The map is present but empty, which tells a finished walk from none.
  EXPECT_EQ(database::ToJson(database::CollectFileStats(*fs, tree, "root"))["nonDravikFilesOwners"], Json::object());

  database::FileStat missing = database::CollectFileStats(*fs, dir.path() + "/none", "root");
  EXPECT_THAT(missing.Err, HasSubstr("no such file or directory"));
  // A path whose status cannot be read is not walked, so there is no map at all.
  EXPECT_FALSE(missing.NonDravikFilesOwners);
  // A null FileInfo is a handled input that comes back as an error instead of being dereferenced.
  EXPECT_EQ(database::GetOwnerFromStat(nullptr).error().Message(), "tried to getOwner from nil FileInfo");
}

}  // namespace
}  // namespace traskel::ops::report::collectors::database

// plenk-report calibrate run in process over a simulated cluster of the test
// world: a master aggregator on h1 and a leaf on each of h2 and h3. The
// dataset archive lies on h1 (--data-path) or is fetched there by wget from
// an HTTPS double on the world's bridge; the simulated server loads its files
// and counts the queries, and its injected delays drive the run's clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "ops/report/calibrate/blob_storage_run.h"
#include "ops/report/calibrate/calibrate.h"
#include "ops/report/calibrate/catalogue.h"
#include "ops/set_role/world_testing.h"
#include "programs/report/root.h"
#include "tests/support/https_double.h"
#include "tests/support/mariadb_server.h"  // RunProgram
#include "tests/support/processes.h"
#include "tests/support/program_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::programs::report::world::calibrate {
namespace {

namespace fsys = std::filesystem;
using namespace ops::set_role::world_testing;
using ::testing::ElementsAreArray;
using tests::support::Ran;
using Json = nlohmann::json;

const std::vector<std::string> kWorld = {"h1", "h2", "h3"};
const std::string kMaster = "CWMASTER00000000000000000000000000000000";
const std::string kLeaf2 = "CWLEAF2000000000000000000000000000000000";
const std::string kLeaf3 = "CWLEAF3000000000000000000000000000000000";
const std::string kRootPassword = "pw-calibrate";
// The archive on h1, as the host names it.
const std::string kArchive = "/tmp/calibrate-world-dataset.tar.gz";

// The dataset's files and the rows each holds (all different, so that a row
// count names its table).
const std::vector<std::pair<std::string, int>> kDataset = {
    {"disttable2", 1},        {"disttable2_cs", 2},  {"foreignstring440k", 3},
    {"foreignstring440k_cs", 4}, {"primarystring2", 5}, {"primarystring2_cs", 6},
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Writes the dataset as a tar.gz at `archive` (a path on this machine).
void MakeArchive(const std::string& archive) {
  tests::support::TempDir dir;
  std::vector<std::string> argv = {"/usr/bin/tar", "-czf", archive, "-C", dir.path()};
  for (const auto& [table, rows] : kDataset) {
    std::ofstream out(dir.path() + "/" + table + ".csv");
    for (int i = 0; i < rows; ++i) out << "\"A" << 1000000 + i << "\"," << i << "\n";
    argv.push_back(table + ".csv");
  }
  std::string output;
  ASSERT_EQ(tests::support::RunProgram(argv, &output), 0) << output;
  ASSERT_EQ(::chmod(archive.c_str(), 0644), 0);
}

// The simulated server's time on h1: every injected delay there counts a
// thousand times over (5 ms are 5 s), so that a run grades as a long one
// would while the test waits a thousandth of it. Rules are given in whole
// milliseconds and carry an id, under which the server counts their use.
class ServerClock {
 public:
  static void Reset() {
    ops::set_role::Sim("clear-inject", "h1", {});
    delays_ms().clear();
  }
  // Delays each statement that contains `sql` by `ms` milliseconds.
  static void Delay(const std::string& id, const std::string& sql, int ms) {
    delays_ms()[id] = ms;
    ops::set_role::Sim(
        "inject", "h1",
        {Json{{"id", id}, {"match", {{"subcommand", "query"}, {"sqlContains", sql}}}, {"delaySeconds", ms / 1000.0}}
             .dump()});
  }
  static base::core::Clock::time_point Now() {
    std::ifstream in(fsys::path(SshHosts::Get()->SimSettings("h1")).parent_path() / "state" / "inject-counts.json");
    const Json counts = Json::parse(in, nullptr, false);
    int64_t seconds = 0;
    for (const auto& [id, ms] : delays_ms()) {
      if (counts.is_object() && counts.contains(id)) seconds += counts[id].get<int64_t>() * ms;
    }
    return base::core::Clock::time_point(std::chrono::seconds(seconds));
  }

 private:
  static std::map<std::string, int>& delays_ms() {
    static std::map<std::string, int> delays;
    return delays;
  }
};

// Picks out h1's processes among the machine's: other worlds' hosts (test
// programs run side by side) get statements of the same names.
std::string MasterMounts() { return SshHosts::Get()->HostMounts("h1"); }

// Fails each statement that contains `sql`, once.
void FailStatement(const std::string& sql, const std::string& message) {
  ops::set_role::Sim("inject", "h1",
                     {Json{{"match", {{"subcommand", "query"}, {"sqlContains", sql}}},
                           {"times", 1},
                           {"exitStatus", 1},
                           {"stderr", "Error 1105: " + message + "\n"}}
                          .dump()});
}

// The counters variable of every node, as a run finds it.
void SetCounters(const std::string& value) {
  ops::set_role::Sim("cluster", "h1", {"patch", Json{{"nodeVariables", Json::object()}}.dump()});
  ops::set_role::Sim("cluster", "h1", {"set-var", "read_advanced_counters", value});
}

std::string Variable(const std::string& name) {
  const Json cluster = Json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
  for (const auto& [node, values] : cluster["nodeVariables"].items()) {
    if (values.contains(name)) return values[name];
  }
  return cluster["variables"].value(name, "");
}

Json Database(const std::string& name) {
  const Json cluster = Json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
  for (const Json& db : cluster["databases"]) {
    if (db["name"] == name) return db;
  }
  return Json();
}

// The first group of `re` in `text`, or "".
std::string Capture(const std::string& text, const std::string& re) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(re)) ? m[1].str() : "";
}

struct FailureCase;

class CalibrateWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SshHosts::Get()) return;
    session_ = new tests::support::ProgramSession(
        "plenk-report", [](model::env::Env& env, const cli::Root& root) { AddCommands(env, root); }, kWorld);
    ops::report::calibrate::SetClock(&ServerClock::Now);
    // One cluster for the program: a shard may run the cases of more than
    // one suite of this fixture, and each suite sets up again.
    static bool built = false;
    if (built) return;
    built = true;
    // The cluster is made over connections of its own: the session's
    // runs start, as a new process does, without the set-up's escalations.
    ops::set_role::World w(tests::support::kSudoUser, kWorld);
    ops::set_role::MakeNode(w, "h1", kMaster, 3306, kRootPassword);
    ops::set_role::MakeNode(w, "h2", kLeaf2, 3310, kRootPassword);
    ops::set_role::MakeNode(w, "h3", kLeaf3, 3310, kRootPassword);
    auto master = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host("h1"),
                                                                host::privilege::UserDravik);
    ASSERT_TRUE(master.ok()) << master.error().Message();
    ASSERT_FALSE((*master)->BootstrapAggregator(Long(), {"h1", kMaster}));
    ASSERT_FALSE((*master)->AddLeaf(Long(), {"h2", 3310, "", kRootPassword, 0}));
    ASSERT_FALSE((*master)->AddLeaf(Long(), {"h3", 3310, "", kRootPassword, 0}));
    MakeArchive(SshHosts::Get()->HostTmp("h1") + "/" + fsys::path(kArchive).filename().string());
  }
  static void TearDownTestSuite() {
    ops::report::calibrate::SetClock(nullptr);
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
    ServerClock::Reset();
    SetCounters("OFF");
  }

  static Ran Run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"calibrate", "-p", kRootPassword});
    return session_->Run(args, input);
  }
  // Where a path of h1's /tmp shows here.
  static std::string OnMaster(const std::string& path) {
    EXPECT_EQ(path.rfind("/tmp/", 0), 0u) << path;
    return SshHosts::Get()->HostTmp("h1") + path.substr(4);
  }
  // Runs `script` as root on h1.
  static void RootOnMaster(const std::string& script) {
    auto& connections = *session_->world().env.ConnectionManager;
    ASSERT_FALSE(connections.Connect(Long(), session_->world().Host("h1")));
    auto conn = connections.Connection(session_->world().Host("h1"));
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    base::proc::RunResult ran = (*conn)->Commander()(ops::set_role::Long(), "sudo", {"-n", "sh", "-c", script})->Run();
    ASSERT_TRUE(ran.ok()) << script << ": " << ran.err.Message();
  }

  // Runs each case of the table (below).
  static void ExpectEachFailureLeavesOnlyWhatItMust(const std::vector<FailureCase>& cases);

  static tests::support::ProgramSession* session_;
};
tests::support::ProgramSession* CalibrateWorld::session_ = nullptr;

// The statements of one run, in the order the command sends them: the
// leaves' cores, the check for an existing database, the counters' value, the set-up, loads,
// analysis, `runs` times the queries, the results and the clean-up.
std::vector<std::string> RunStatements(const std::string& dir, int runs, bool retain, const std::string& counters) {
  std::vector<std::string> out = {"SELECT SUM(num_cpus) FROM information_schema.mv_nodes WHERE TYPE = 'LEAF'",
                                  "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'calibrate'",
                                  "SHOW VARIABLES LIKE 'read_advanced_counters'",
                                  "SET GLOBAL read_advanced_counters = ON"};
  auto group = [](const std::string& name, const std::map<std::string, std::string>& fill) {
    auto statements =
        ops::report::calibrate::GetSQLQueriesFromBoxFilesSequence(base::resources_packer::Resources(), name, fill);
    EXPECT_TRUE(statements.ok());
    return statements.ok() ? *statements : std::vector<std::string>{};
  };
  auto add = [&out](const std::vector<std::string>& more, const std::string& prefix = "") {
    for (const std::string& s : more) out.push_back(prefix + s);
  };
  // The set-up's statements one by one, each session setting too.
  add(group(ops::report::calibrate::kGroupSetUpTables, {{"PARTITION_COUNT", "8"}}));
  const std::map<std::string, std::string> placeholders = {
      {"CALIBRATE_LOAD_RS_1", dir + "/disttable2.csv"},        {"CALIBRATE_LOAD_CS_2", dir + "/disttable2_cs.csv"},
      {"CALIBRATE_LOAD_RS_3", dir + "/foreignstring440k.csv"}, {"CALIBRATE_LOAD_CS_4", dir + "/foreignstring440k_cs.csv"},
      {"CALIBRATE_LOAD_RS_5", dir + "/primarystring2.csv"},    {"CALIBRATE_LOAD_CS_6", dir + "/primarystring2_cs.csv"}};
  add(group(ops::report::calibrate::kGroupLoadQueries, placeholders), "USING calibrate ");
  add(group(ops::report::calibrate::kGroupAnalyzeTables, {}));
  for (int i = 0; i < runs; ++i) add(group(ops::report::calibrate::kGroupCalibrateQueries, {}), "USING calibrate ");
  add(group(ops::report::calibrate::kGroupResultQueries, {}));
  out.push_back("SET GLOBAL read_advanced_counters = " + counters);
  if (!retain) out.push_back("DROP DATABASE IF EXISTS calibrate");
  return out;
}

// A whole run with --data-path: every step's line, the statements, the
// grade from the server's delays (the analysis is not timed), the printed
// record and the results file, and what the clean-up leaves.
TEST_F(CalibrateWorld, RunsGradeByTheTimedLoadsAndQueries) {
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, int>> delays;  // id, statement part, ms
    int runs;
    bool retain;
    std::string counters_before;
    std::string status;  // the record's first line
  };
  // 6 loads of 100 s and 28 queries of 5 s; the analysis' 6 × 200 s fall
  // outside the timed phases. Then exactly 960 s: 6 loads of 90 s and 28
  // queries of 15 s. (The download below grades FAST.)
  const std::vector<Case> cases = {
      {"intermediate",
       {{"load", "DATA INFILE", 100}, {"query", "SELECT /*!calibrate_", 5}, {"analyze", "ANALYZE TABLE", 200}},
       1,
       false,
       "ON",
       "INTERMEDIATE: workload finished in 12m20s"},
      {"slow from 960 s", {{"load", "DATA INFILE", 90}, {"query", "SELECT /*!calibrate_", 15}}, 1, false, "OFF",
       "SLOW: workload finished in 16m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerClock::Reset();
    for (const auto& [id, sql, ms] : c.delays) ServerClock::Delay(id, sql, ms);
    SetCounters(c.counters_before);
    const size_t from = ops::set_role::CallCount("h1");
    std::vector<std::string> args = {"--yes", "--data-path", kArchive, "--run-count", std::to_string(c.runs)};
    if (c.retain) args.push_back("--retain-database");
    Ran ran = Run(args);
    ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;

    const std::string dir = Capture(ran.out, "Unpacked the dataset into (\\S+) on the Master Aggregator");
    const std::string file = Capture(ran.out, "Results written to (\\S+) on the Master Aggregator");
    ASSERT_FALSE(dir.empty()) << ran.out;
    ASSERT_FALSE(file.empty()) << ran.out;
    EXPECT_THAT(fsys::path(file).filename().string(),
                ::testing::MatchesRegex("calibrate-results-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{6}\\.csv"));
    const std::string head = "✓ Connected to the Master Aggregator\n"
                             "✓ Unpacked the dataset into " + dir + " on the Master Aggregator\n"
                             "✓ Calculated partition count: 8\n"
                             "✓ Calibrate database created, read_advanced_counters is turned ON\n"
                             "✓ Data loaded into tables\n"
                             "✓ Tables analyzed\n"
                             "✓ Calibration queries executed\n"
                             "✓ Calibration results retrieved\n"
                             "✓ Results written to " + file + " on the Master Aggregator\n" +
                             c.status + "\n";
    const std::string tail = "✓ Calibrate cleanup complete\n✓ " + dir + " deleted from the Master Aggregator\n";
    EXPECT_EQ(ran.out.substr(0, head.size()), head);
    ASSERT_GE(ran.out.size(), tail.size());
    EXPECT_EQ(ran.out.substr(ran.out.size() - tail.size()), tail);
    // Only a FAST grade keeps the result tables off the terminal.
    const bool fast = c.status.rfind("FAST", 0) == 0;
    EXPECT_EQ(ran.out.find("Partition And Topology") != std::string::npos, !fast) << ran.out;

    const std::vector<std::string> sent = ops::set_role::SentStatements("h1", from);
    EXPECT_THAT(sent, ElementsAreArray(RunStatements(dir, c.runs, c.retain, c.counters_before)));
    // One call each: the 3 questions, the counters, the set-up's 50
    // statements (36 of them settings of the session), 6 loads, 6 analyses,
    // 28 queries a run, 3 results, the counters and the drop.
    EXPECT_EQ(sent.size(), 4u + 50u + 6u + 6u + 28u * static_cast<size_t>(c.runs) + 3u + 1u + (c.retain ? 0u : 1u));

    // The file holds the plain grade and all three result tables: the
    // topology, each table's rows and every query text run `runs` times.
    const std::string results = Slurp(OnMaster(file));
    EXPECT_EQ(results.substr(0, c.status.size() + 1), c.status + "\n");
    EXPECT_THAT(results, HasSubstr("Partition And Topology"));
    EXPECT_THAT(results, HasSubstr("| 8          | 2      | 16    | 2.0000 |\n")) << results;
    for (const auto& [table, rows] : kDataset) {
      EXPECT_THAT(results, ::testing::ContainsRegex("\\| " + table + " +\\| " + std::to_string(rows) + " +\\|"));
    }
    int executions = 0;
    const std::regex executed("[\\s|]calibrate[\\s|].*[\\s|]" + std::to_string(c.runs) + "[\\s|]*$");
    for (const std::string& line : Lines(results)) executions += std::regex_search(line, executed) ? 1 : 0;
    EXPECT_EQ(executions, 28);
    struct stat st {};
    ASSERT_EQ(::stat(OnMaster(file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The clean-up: the counters as they were, the database dropped unless
    // retained (then with every row loaded), the unpacked directory gone and
    // the archive, the user's, kept.
    EXPECT_EQ(Variable("read_advanced_counters"), c.counters_before);
    const Json db = Database("calibrate");
    EXPECT_EQ(db.is_null(), !c.retain);
    if (c.retain) {
      ASSERT_EQ(db["tables"].size(), 6u);
      EXPECT_EQ(db["tables"][0]["rows"], 1);
    }
    EXPECT_FALSE(fsys::exists(OnMaster(dir)));
    EXPECT_TRUE(fsys::exists(OnMaster(kArchive)));
  }
  ops::set_role::Sim("cluster", "h1", {"patch", Json{{"databases", Json::array()}}.dump()});
}

// The files of h1's /tmp whose names begin with `prefix`.
std::vector<std::string> MasterTmpFiles(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fsys::directory_iterator(SshHosts::Get()->HostTmp("h1"))) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Without --data-path the archive is fetched by wget on the master's host
// from the address of TRASKEL_CALIBRATE_DATASET_URL (an HTTPS double on the
// bridge, whose CA h1 trusts), into the host's temporary directory, and
// removed at the end; a failed download leaves nothing behind.
TEST_F(CalibrateWorld, DownloadsTheDatasetFromTheSettingAndRemovesIt) {
  SshHosts* hosts = SshHosts::Get();
  tests::support::TempDir dir;
  tests::support::TestCA ca(dir.path());
  ASSERT_EQ(ca.error(), "");
  tests::support::HttpsDouble server(ca.Issue("bridge", "IP:" + hosts->BridgeIPv4()), hosts->BridgeIPv4());
  ASSERT_EQ(server.Start(), "");
  const std::string archive = dir.path() + "/dataset.tar.gz";
  MakeArchive(archive);
  server.Serve("/calibrate-dataset/calibrate-dataset.tar.gz", {.body = Slurp(archive)});
  ASSERT_TRUE(fsys::copy_file(ca.ca_file(), hosts->HostTmp("h1") + "/calibrate-world-ca.pem",
                              fsys::copy_options::overwrite_existing));
  ASSERT_EQ(::chmod((hosts->HostTmp("h1") + "/calibrate-world-ca.pem").c_str(), 0644), 0);
  RootOnMaster("grep -q calibrate-world-ca /etc/wgetrc 2>/dev/null || "
               "echo 'ca_certificate = /tmp/calibrate-world-ca.pem' >> /etc/wgetrc");
  const std::string kQuestion =
      "No value specific for the --data-path flag. 'calibrate' will download the data required to execute the command "
      "from the internet, and the data will use an additional 1.5GB of storage. \nDo you want to continue? [Y/n]: \n"
      "Automatically selected yes, non-interactive mode enabled\n\n";
  struct Env {
    Env(const std::string& url) { ::setenv("TRASKEL_CALIBRATE_DATASET_URL", url.c_str(), 1); }
    ~Env() { ::unsetenv("TRASKEL_CALIBRATE_DATASET_URL"); }
  };

  {
    Env setting(server.URL("/calibrate-dataset/missing.tar.gz"));
    Ran ran = Run({"--yes", "--run-count", "1"});
    ASSERT_TRUE(ran.err) << ran.out;
    EXPECT_EQ(ran.out,
              "✓ Connected to the Master Aggregator\n" + kQuestion +
              "✘ Error downloading the dataset to the Master Aggregator. Please copy the dataset to the Master "
              "Aggregator and use the --data-path flag to specify the path to the dataset\n");
    EXPECT_THAT(MasterTmpFiles("calibrate-dataset-"), ::testing::IsEmpty());
  }

  Env setting(server.URL("/calibrate-dataset/calibrate-dataset.tar.gz"));
  server.ClearRequests();
  const size_t from = ops::set_role::CallCount("h1");
  Ran ran = Run({"--yes", "--run-count", "1", "--retain-database"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].path, "/calibrate-dataset/calibrate-dataset.tar.gz");
  const std::string downloaded =
      Capture(ran.out, "✓ Dataset downloaded to the Master Aggregator inside (\\S+)\n");
  ASSERT_EQ(fsys::path(downloaded).parent_path(), "/tmp") << ran.out;
  EXPECT_THAT(fsys::path(downloaded).filename().string(),
              ::testing::MatchesRegex("calibrate-dataset-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{6}\\.tar\\.gz"));
  const std::string unpacked = Capture(ran.out, "Unpacked the dataset into (\\S+) on the Master Aggregator");
  EXPECT_EQ(ran.out.substr(0, ran.out.find("✓ Unpacked")),
            "✓ Connected to the Master Aggregator\n" + kQuestion + "✓ Dataset downloaded to the Master Aggregator inside " + downloaded +
                "\n");
  EXPECT_THAT(ran.out, ::testing::EndsWith("✓ Calibrate cleanup complete\n✓ " + unpacked +
                                           " deleted from the Master Aggregator\n✓ " + downloaded +
                                           " deleted from the Master Aggregator\n"));
  // No delays: FAST, and the terminal shows no result tables.
  EXPECT_THAT(ran.out, HasSubstr("\nFAST: workload finished in 0s\n✓ Calibrate cleanup complete\n"));
  EXPECT_THAT(ops::set_role::SentStatements("h1", from), ElementsAreArray(RunStatements(unpacked, 1, true, "OFF")));
  EXPECT_FALSE(fsys::exists(OnMaster(downloaded)));
  EXPECT_FALSE(fsys::exists(OnMaster(unpacked)));
  // Retained, with every row the archive held.
  const Json db = Database("calibrate");
  ASSERT_FALSE(db.is_null());
  ASSERT_EQ(db["tables"].size(), 6u);
  for (size_t i = 0; i < kDataset.size(); ++i) {
    EXPECT_EQ(db["tables"][i]["name"], kDataset[i].first);
    EXPECT_EQ(db["tables"][i]["rows"], kDataset[i].second);
  }
  EXPECT_EQ(Variable("read_advanced_counters"), "OFF");
  ops::set_role::Sim("cluster", "h1", {"patch", Json{{"databases", Json::array()}}.dump()});
}

// Every entry of h1's /tmp.
std::vector<std::string> MasterTmp() { return MasterTmpFiles(""); }

// Directories in the place of every results file that a run starting now
// could name (its name has the local time to the second), for the next
// `seconds`: the file cannot be written. Gone when the object goes.
class BlockedResultsFiles {
 public:
  explicit BlockedResultsFiles(int seconds) {
    const std::time_t now = std::time(nullptr);
    for (int i = -1; i <= seconds; ++i) {
      const std::time_t at = now + i;
      std::tm local{};
      ::localtime_r(&at, &local);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H%M%S", &local);
      const std::string dir = SshHosts::Get()->HostTmp("h1") + "/calibrate-results-" + stamp + ".csv";
      if (fsys::create_directory(dir)) dirs_.push_back(dir);
    }
  }
  ~BlockedResultsFiles() {
    for (const std::string& d : dirs_) fsys::remove_all(d);
  }

 private:
  std::vector<std::string> dirs_;
};

// A run that fails at one step: by a failing statement, an archive that is
// not one, or a results file that cannot be written.
struct FailureCase {
  enum Cause { kStatement, kBadArchive, kBlockedFile };
  std::string name;
  Cause cause;
  std::string statement;  // the failing statement's part
  std::string line;       // the failure line (a path in it: "{}")
  bool touched;           // the cluster was changed
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const std::string kBadArchive = "/tmp/calibrate-world-not-an-archive.tar.gz";

// Each case's failure line and error, then the clean-up of what the run had
// changed by then. Up to the partition count the cluster is not touched;
// from the set-up on, the counters go back to their value before the run and
// the database is dropped. The unpacked directory goes on every way out, no
// results file is written, and h1's /tmp holds what it held before the run.
void CalibrateWorld::ExpectEachFailureLeavesOnlyWhatItMust(const std::vector<FailureCase>& cases) {
  std::ofstream(OnMaster(kBadArchive)) << "not a tar file\n";
  ASSERT_EQ(::chmod(OnMaster(kBadArchive).c_str(), 0644), 0);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerClock::Reset();
    SetCounters("ON");
    if (c.cause == FailureCase::kStatement) FailStatement(c.statement, "injected " + c.name);
    if (c.name == "Loads") ops::set_role::Sim("cluster", "h1", {"add-database", "calibrate"});
    const std::vector<std::string> tmp_before = MasterTmp();
    std::optional<BlockedResultsFiles> blocked;
    if (c.cause == FailureCase::kBlockedFile) blocked.emplace(600);
    const size_t from = ops::set_role::CallCount("h1");
    Ran ran = Run({"--yes", "--data-path", c.cause == FailureCase::kBadArchive ? kBadArchive : kArchive,
                   "--run-count", "1"});
    blocked.reset();
    ASSERT_TRUE(ran.err) << ran.out;
    const std::string dir = Capture(ran.out, " into (/tmp/\\S+) on the Master Aggregator\n");
    ASSERT_FALSE(dir.empty()) << ran.out;
    std::string line = c.line;
    if (const size_t at = line.find("{}"); at != std::string::npos) {
      const std::string path = c.cause == FailureCase::kBadArchive
                                   ? dir
                                   : Capture(ran.out, "Cannot write results into (/tmp/\\S+) on the Master");
      ASSERT_FALSE(path.empty()) << ran.out;
      line.replace(at, 2, path);
    }
    if (c.cause == FailureCase::kStatement) {
      EXPECT_THAT(ran.err.Message(), HasSubstr("injected " + c.name));
    }
    const std::string end = "✘ " + line + "\n" + (c.touched ? "✓ Calibrate cleanup complete\n" : "") + "✓ " + dir +
                            " deleted from the Master Aggregator\n";
    EXPECT_THAT(ran.out, ::testing::EndsWith(end)) << ran.err.Message() << "\n" << ran.log;
    EXPECT_THAT(ran.out, Not(HasSubstr("workload finished")));
    const std::vector<std::string> sent = ops::set_role::SentStatements("h1", from);
    if (c.touched) {
      ASSERT_GE(sent.size(), 2u);
      EXPECT_THAT(std::vector<std::string>(sent.end() - 2, sent.end()),
                  ::testing::ElementsAre("SET GLOBAL read_advanced_counters = ON", "DROP DATABASE IF EXISTS calibrate"));
    } else {
      EXPECT_THAT(sent, Not(::testing::Contains(::testing::StartsWith("SET GLOBAL"))));
    }
    EXPECT_EQ(Variable("read_advanced_counters"), "ON");
    EXPECT_TRUE(Database("calibrate").is_null());
    EXPECT_FALSE(fsys::exists(OnMaster(dir)));
    EXPECT_EQ(MasterTmp(), tmp_before);
    ops::set_role::Sim("clear-inject", "h1", {});
  }
}

// The table, one test per row, so that the runs spread over shards.
const std::vector<FailureCase> kFailures = {
    {"Unpack", FailureCase::kBadArchive, "", "Failed to unpack " + kBadArchive + " into {} on the Master Aggregator",
     false},
    {"PartitionCount", FailureCase::kStatement, "num_cpus", "Error while calculating partition count", false},
    {"SetUp", FailureCase::kStatement, "CREATE DATABASE IF NOT EXISTS calibrate", "Cluster preparation failed", true},
    // Over a database that was there before the run (the user agreed to its
    // drop).
    {"Loads", FailureCase::kStatement, "calibrate_load_rs_1", "Loading data into tables failed", true},
    {"Analysis", FailureCase::kStatement, "ANALYZE TABLE calibrate.foreignstring440k", "Analyzing tables failed",
     true},
    {"Queries", FailureCase::kStatement, "calibrate_spj_rs_cs_q2", "Calibration queries failed", true},
    // The second of the three: the first one's rows are not kept.
    {"Results", FailureCase::kStatement, "SELECT 'primarystring2' AS table_name",
     "Retrieving calibration results failed", true},
    {"ResultsFile", FailureCase::kBlockedFile, "", "Cannot write results into {} on the Master Aggregator", true},
};

class CalibrateFailure : public CalibrateWorld, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CalibrateFailure, LeavesOnlyWhatItMust) { ExpectEachFailureLeavesOnlyWhatItMust({GetParam()}); }

INSTANTIATE_TEST_SUITE_P(EachStep, CalibrateFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// An existing calibrate database is dropped only when the user agrees: a
// refusal changes nothing (--yes agrees: the failures above).
TEST_F(CalibrateWorld, AnExistingDatabaseIsDroppedOnlyWhenTheUserAgrees) {
  ops::set_role::Sim("cluster", "h1", {"add-database", "calibrate"});
  const size_t from = ops::set_role::CallCount("h1");
  Ran refused = Run({"--data-path", kArchive, "--run-count", "1"}, "n\n");
  ASSERT_TRUE(refused.err) << refused.out;
  EXPECT_THAT(refused.out, HasSubstr("The database `calibrate` exists already; 'calibrate' drops it and all its data "
                                     "and creates it anew."));
  EXPECT_THAT(
      ops::set_role::SentStatements("h1", from),
      ::testing::ElementsAre("SELECT SUM(num_cpus) FROM information_schema.mv_nodes WHERE TYPE = 'LEAF'",
                             "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'calibrate'"));
  EXPECT_FALSE(Database("calibrate").is_null());
  const std::string dir = Capture(refused.out, "Unpacked the dataset into (\\S+) on the Master Aggregator");
  EXPECT_FALSE(fsys::exists(OnMaster(dir)));
  ops::set_role::Sim("cluster", "h1", {"patch", Json{{"databases", Json::array()}}.dump()});
}

// plenk-report as a program of its own over the world's hosts, with
// directories of its own, to be interrupted as a terminal interrupts it.
class ProgramUser {
 public:
  ProgramUser() {
    char pattern[] = "/tmp/tcalXXXXXX";  // short: the SSH control sockets live below it
    if (::mkdtemp(pattern) != nullptr) runtime_ = pattern;
    const std::string state_dir = dir_.path() + "/data/quarneldb-traskel";
    fsys::create_directories(state_dir);
    std::ofstream(state_dir + "/traskel-state.hcl").close();
    std::vector<fleet::system::HostPtr> hosts;
    for (const std::string& name : kWorld)
      hosts.push_back(tests::support::WorldEnv::Remote(name, tests::support::kSudoUser));
    std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
    model::config::StateManager state;
    state.LinkToDisk(fs.get(), state_dir + "/traskel-state.hcl", base::fs::UserInfo{::getuid(), ::getgid()});
    ok_ = !runtime_.empty() && !state.Transaction([&](const auto&) { return hosts; });
  }
  ~ProgramUser() {
    if (!runtime_.empty()) fsys::remove_all(runtime_);
  }
  bool ok() const { return ok_; }
  std::unique_ptr<tests::support::StartedProgram> Start(const std::vector<std::string>& args) {
    return std::make_unique<tests::support::StartedProgram>(
        tests::support::BinaryDir() + "/programs/plenk-report", args,
        std::vector<std::string>{"XDG_CONFIG_HOME=" + dir_.path() + "/config", "XDG_DATA_HOME=" + dir_.path() + "/data",
                                 "XDG_CACHE_HOME=" + dir_.path() + "/cache", "XDG_RUNTIME_DIR=" + runtime_},
        dir_.path());
  }

 private:
  tests::support::TempDir dir_;
  std::string runtime_;
  bool ok_ = false;
};

// Ctrl-C during the timed queries (SIGINT to the program's process group,
// its ssh processes with it) ends the program as interrupted, and the
// clean-up still runs over the hosts' SSH masters: the counters as they
// were, the database dropped, the unpacked directory gone, no results file.
// While a statement of the run is held on the master, this machine's own
// processes, the program's ssh among them, show no root password: only the
// master's dravikctl has it in its arguments.
TEST_F(CalibrateWorld, TheRootPasswordIsInNoProcessOfThisMachine) {
  const std::string held = "calibrate_bcast_rs_cs_q3";
  ops::set_role::Sim(
      "inject", "h1",
      {Json{{"match", {{"subcommand", "query"}, {"sqlContains", held}}}, {"times", 1}, {"delaySeconds", 10}}.dump()});
  std::future<Ran> ran = std::async(std::launch::async,
                                    [] { return Run({"--yes", "--data-path", kArchive, "--run-count", "1"}); });
  const bool holding = tests::support::WaitForProcessWith(held, true, MasterMounts());
  const std::string listing = tests::support::OwnProcessList();
  Ran done = ran.get();
  ASSERT_TRUE(holding) << done.out;
  ASSERT_FALSE(done.err) << done.err.Message() << done.out;
  EXPECT_THAT(listing, HasSubstr("ssh"));
  EXPECT_EQ(listing.find(kRootPassword), std::string::npos) << "the password shows in this machine's process list";
}

TEST_F(CalibrateWorld, AnInterruptDuringTheQueriesStillUndoesTheRun) {
  ProgramUser user;
  ASSERT_TRUE(user.ok());
  SetCounters("OFF");
  const std::string held = "calibrate_bcast_rs_cs_q3";
  ops::set_role::Sim(
      "inject", "h1",
      {Json{{"match", {{"subcommand", "query"}, {"sqlContains", held}}}, {"times", 1}, {"delaySeconds", 20}}.dump()});
  const std::vector<std::string> tmp_before = MasterTmp();
  const size_t from = ops::set_role::CallCount("h1");
  // An earlier test's statement of that name may still run on the host.
  ASSERT_TRUE(tests::support::WaitForProcessWith(held, /*present=*/false, MasterMounts()));
  auto program =
      user.Start({"calibrate", "--yes", "-p", kRootPassword, "--data-path", kArchive, "--run-count", "1"});
  // A minute per wait: under load the run takes longer to get there.
  // The statement shows in the master's dravikctl, not in the program's ssh.
  bool holding = false;
  for (int i = 0; i < 5 && !holding; ++i) holding = tests::support::WaitForProcessWith(held, true, MasterMounts());
  ASSERT_TRUE(holding) << program->Wait().out;
  program->Interrupt(/*group=*/true);
  const tests::support::Finished ended = program->Wait();
  // Without a terminal, the held statement ends on the host on its own.
  EXPECT_TRUE(tests::support::WaitForProcessWith(held, false, MasterMounts()));
  EXPECT_EQ(ended.status, 130) << ended.out << ended.err;
  EXPECT_EQ(ended.err, "interrupted\n") << ended.out;
  const std::string dir = Capture(ended.out, "Unpacked the dataset into (/tmp/\\S+) on the Master Aggregator\n");
  ASSERT_FALSE(dir.empty()) << ended.out;
  // Without a terminal each step's spinner text is a line of its own; the
  // interrupted step's failure line is not shown.
  EXPECT_THAT(ended.out, ::testing::EndsWith("✓ Tables analyzed\nRunning calibration queries\n"
                                             "Cleanup of the calibrate database\n✓ Calibrate cleanup complete\n✓ " +
                                             dir + " deleted from the Master Aggregator\n"));
  std::vector<std::string> sent = ops::set_role::SentStatements("h1", from);
  std::erase_if(sent, [&](const std::string& s) { return s.find(held) != std::string::npos; });
  ASSERT_GE(sent.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(sent.end() - 2, sent.end()),
              ::testing::ElementsAre("SET GLOBAL read_advanced_counters = OFF", "DROP DATABASE IF EXISTS calibrate"));
  EXPECT_EQ(Variable("read_advanced_counters"), "OFF");
  EXPECT_TRUE(Database("calibrate").is_null());
  EXPECT_EQ(MasterTmp(), tmp_before);
}

// A run whose clean-up an interrupt abandons, or that is killed outright
// during the queries, leaves its journal: the one says what is left with the
// commands that undo it; the next run (its set-up made to fail, to end it
// early) says what the earlier run left and puts it back first, so that the
// counters get their own value again, the database goes and the unpacked
// directory with it.
struct AbandonPoint {
  std::string name;
  bool kill;  // else interrupted, then again during the clean-up
};
void PrintTo(const AbandonPoint& p, std::ostream* os) { *os << p.name; }

class CalibrateAbandoned : public CalibrateWorld, public ::testing::WithParamInterface<AbandonPoint> {};

TEST_P(CalibrateAbandoned, TheNextRunUndoesWhatTheRunLeft) {
  ProgramUser user;
  ASSERT_TRUE(user.ok());
  const std::string held = "calibrate_bcast_rs_cs_q3";
  const std::string held_cleanup = "SET GLOBAL read_advanced_counters = OFF";
  const std::vector<std::string> tmp_before = MasterTmp();
  {
    const AbandonPoint& p = GetParam();
    ops::set_role::Sim("clear-inject", "h1", {});
    SetCounters("OFF");
    ops::set_role::Sim(
        "inject", "h1",
        {Json{{"match", {{"subcommand", "query"}, {"sqlContains", held}}}, {"times", 1}, {"delaySeconds", 6}}.dump()});
    if (!p.kill) {
      ops::set_role::Sim(
          "inject", "h1",
          {Json{{"match", {{"subcommand", "query"}, {"sqlContains", held_cleanup}}}, {"times", 1}, {"delaySeconds", 6}}
               .dump()});
    }
    ASSERT_TRUE(tests::support::WaitForProcessWith(held, /*present=*/false, MasterMounts()));
    auto program = user.Start({"calibrate", "--yes", "-p", kRootPassword, "--data-path", kArchive, "--run-count", "1"});
    bool holding = false;
    for (int i = 0; i < 5 && !holding; ++i) holding = tests::support::WaitForProcessWith(held, true, MasterMounts());
    ASSERT_TRUE(holding) << program->Wait().out;
    if (p.kill) {
      program->Kill();
    } else {
      program->Interrupt(/*group=*/true);
      ASSERT_TRUE(tests::support::WaitForProcessWith(held_cleanup, true, MasterMounts())) << program->Wait().out;
      program->Interrupt(/*group=*/false);
    }
    const tests::support::Finished ended = program->Wait();
    // The unpacked directory the run left (a killed run's output is lost
    // with its buffer).
    std::vector<std::string> added;
    for (const std::string& name : MasterTmp()) {
      if (std::find(tmp_before.begin(), tmp_before.end(), name) == tmp_before.end()) added.push_back(name);
    }
    ASSERT_EQ(added.size(), 1u) << ended.out;
    const std::string dir = "/tmp/" + added[0];
    if (!p.kill) {
      EXPECT_EQ(ended.status, 130) << ended.out << ended.err;
      EXPECT_THAT(ended.err,
                  AllOf(HasSubstr("Interrupted again: the clean-up was abandoned. What is left, and the commands that "
                                  "undo it:"),
                        HasSubstr("read_advanced_counters is ON (it was OFF): plenk-admin query --dravik-id " + kMaster +
                                  " --sql 'SET GLOBAL read_advanced_counters = OFF'"),
                        HasSubstr("the database `calibrate` exists: plenk-admin query --dravik-id " + kMaster +
                                  " --sql 'DROP DATABASE IF EXISTS calibrate'"),
                        HasSubstr("the dataset's " + dir + " on host h1: ssh h1 rm -rf " + dir),
                        ::testing::EndsWith("\ninterrupted\n")));
    }
    EXPECT_FALSE(Database("calibrate").is_null());
    // The held statements end on the host on their own.
    ASSERT_TRUE(tests::support::WaitForProcessWith(held, false, MasterMounts()));
    ASSERT_TRUE(tests::support::WaitForProcessWith(held_cleanup, false, MasterMounts()));
    SetCounters("ON");  // as the killed run left them, whatever the held statement did

    ops::set_role::Sim("clear-inject", "h1", {});
    FailStatement("CREATE DATABASE IF NOT EXISTS calibrate", "injected set-up");
    const tests::support::Finished next =
        user.Start({"calibrate", "--yes", "-p", kRootPassword, "--data-path", kArchive, "--run-count", "1"})->Wait();
    EXPECT_EQ(next.status, 1) << next.out << next.err;
    EXPECT_THAT(next.out + next.err, AllOf(HasSubstr("An earlier run of 'calibrate' (process "), HasSubstr("did not finish")));
    EXPECT_THAT(next.err, HasSubstr("injected set-up"));
    EXPECT_THAT(next.out, Not(HasSubstr("The database `calibrate` exists already")));
    EXPECT_EQ(Variable("read_advanced_counters"), "OFF") << next.out;
    EXPECT_TRUE(Database("calibrate").is_null());
    EXPECT_EQ(MasterTmp(), tmp_before);
  }
  ops::set_role::Sim("clear-inject", "h1", {});
}

// One test per row, each in a shard of its own.
INSTANTIATE_TEST_SUITE_P(Points, CalibrateAbandoned,
                         ::testing::Values(AbandonPoint{"InterruptedAgainDuringTheCleanUp", false},
                                           AbandonPoint{"KilledDuringTheQueries", true}),
                         [](const ::testing::TestParamInfo<AbandonPoint>& info) { return info.param.name; });

// ---------------------------------------------------------------- calibrate-blob-storage

const std::string kAccessKey = "AKIACALIBRATEWORLD01";
const std::string kSecretKey = "calibrate'World/secret+Key";
const std::string kRepository = "s3://calibrate-bucket/runs?region=eu-west-1";

// The blob-storage run's minutes pass sixty times faster: a minute's test
// lasts a second, a second's pause a sixtieth of one.
void InstallFastClock() {
  const auto start = base::core::Clock::now();
  ops::report::calibrate::SetBlobStorageClock({[start] { return start + (base::core::Clock::now() - start) * 60; },
                                               [](const base::core::ContextPtr& ctx, base::core::Clock::duration d) {
                                                 return base::core::Sleep(ctx, d / 60);
                                               }});
}

// The AWS variables of one test, and a shared credentials file.
class AwsEnv {
 public:
  AwsEnv() {
    for (const char* name : kNames) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  ~AwsEnv() {
    for (const char* name : kNames) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  void Keys() {
    ::setenv("AWS_ACCESS_KEY_ID", kAccessKey.c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", kSecretKey.c_str(), 1);
  }
  void SharedFile() {
    const std::string path = dir_.path() + "/credentials";
    std::ofstream(path) << "[other]\naws_access_key_id = AKIAOTHER\naws_secret_access_key = other\n\n[world]\n"
                        << "aws_access_key_id = " << kAccessKey << "\naws_secret_access_key = " << kSecretKey << "\n";
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", path.c_str(), 1);
    ::setenv("AWS_PROFILE", "world", 1);
  }

 private:
  static constexpr const char* kNames[] = {"AWS_ACCESS_KEY_ID",   "AWS_ACCESS_KEY",  "AWS_SECRET_ACCESS_KEY",
                                           "AWS_SECRET_KEY",      "AWS_SESSION_TOKEN", "AWS_SHARED_CREDENTIALS_FILE",
                                           "AWS_PROFILE",         "AWS_ROLE_ARN"};
  std::map<std::string, std::string> saved_;
  tests::support::TempDir dir_;
};

// The scripted status samples of h1: the upload queue waits 150 s at first,
// then drains; downloads run at 8 MB/s.
void ScriptSamples() {
  auto sample = [](const std::string& wait, const std::string& upload, const std::string& download) {
    return Json::array({Json{{"DATABASE_NAME", "calibrate_storage"},
                             {"UPLOAD_QUEUE_WAIT_SECS", wait},
                             {"UPLOAD_MB_PER_SEC", upload},
                             {"BLOB_CACHE_DOWNLOAD_MB_PER_SEC", download},
                             {"BLOB_CACHE_EVICTION_MB_PER_SEC", "0"}}});
  };
  ops::set_role::Sim(
      "cluster", "h1",
      {"patch",
       Json{{"viewSamples", {{"MV_SINKLESS_STATUS_EXTENDED", {sample("150", "3", "8"), sample("0", "1", "8")}}}}}
           .dump()});
  fsys::remove(fsys::path(SshHosts::Get()->SimSettings("h1")).parent_path() / "state" / "view-samples.json");
}

std::vector<std::string> Statements(const std::string& host, size_t from, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& s : ops::set_role::SentStatements(host, from)) {
    if (s.find(part) != std::string::npos) out.push_back(s);
  }
  return out;
}

Json Detached(const std::string& name) {
  const Json cluster = Json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
  Json found;
  for (const Json& db : cluster.value("detachedDatabases", Json::array())) {
    if (db["name"] == name) found = db;
  }
  return found;
}

class BlobStorage : public CalibrateWorld {
 protected:
  void SetUp() override {
    CalibrateWorld::SetUp();
    InstallFastClock();
    ScriptSamples();
    ops::set_role::Sim("cluster", "h1", {"patch", Json{{"detachedDatabases", Json::array()}}.dump()});
    ops::set_role::Sim("cluster", "h1", {"set-var", "maximum_blob_cache_size_mb", "5000"});
    for (const char* leaf : {"h2", "h3"}) {
      std::ifstream in(SshHosts::Get()->SimSettings(leaf));
      const Json settings = Json::parse(in, nullptr, false);
      cpus_[leaf] = settings.is_object() ? settings.value("numCpus", 8) : 8;  // 8: the simulation's own
      ops::set_role::Sim("set", leaf, {"numCpus=1"});
    }
  }
  // The leaves get their own CPU counts back: the other tests' partition
  // counts follow them. A host tells the cluster its count when its
  // dravikctl next changes something there, so each starts its (running)
  // nodes once.
  void TearDown() override {
    ops::report::calibrate::SetBlobStorageClock({});
    ops::set_role::World w(tests::support::kSudoUser, kWorld);
    for (const auto& [leaf, cpus] : cpus_) {
      ops::set_role::Sim("set", leaf, {"numCpus=" + std::to_string(cpus)});
      auto client = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host(leaf),
                                                                  host::privilege::UserDravik);
      ASSERT_TRUE(client.ok()) << client.error().Message();
      db::dravikctl::client::StartNodeArgs all;
      all.All = true;
      EXPECT_FALSE((*client)->StartNode(Long(), all)) << leaf;
    }
  }

  static Ran RunBlob(std::vector<std::string> args) {
    args.insert(args.begin(), {"calibrate-blob-storage", "-p", kRootPassword, "-r", kRepository,
                               "--upload-test-duration", "1", "--download-test-duration", "1"});
    return session_->Run(args);
  }
  // The leaves' cache sizes as each reports it.
  static std::vector<std::string> CacheSizes() {
    const Json cluster = Json::parse(ops::set_role::Sim("cluster", "h1", {"show"}));
    std::vector<std::string> out;
    for (const char* key : {"h2:3310", "h3:3310"}) {
      const Json per_node = cluster["nodeVariables"].value(key, Json::object());
      out.push_back(per_node.value("maximum_blob_cache_size_mb", cluster["variables"].value("maximum_blob_cache_size_mb", "")));
    }
    return out;
  }
  static void ExpectNoSecret(const Ran& ran) {
    for (const std::string& text : {ran.out, ran.log, ran.err ? ran.err.Message() : std::string()}) {
      EXPECT_THAT(text, Not(HasSubstr("calibrate'World"))) << text;
      EXPECT_THAT(text, Not(HasSubstr("calibrate\\'World"))) << text;
    }
  }
  std::map<std::string, int> cpus_;
};

// Without child aggregators, credentials from the environment: the dataset
// goes to the master's host and every load runs on the master; the grade
// comes from the scripted queue waits; the leaves' caches go to the upload
// size, 0 and 1024 MB and back to their own; the database is detached.
TEST_F(BlobStorage, RunsOnTheMasterWithCredentialsFromTheEnvironment) {
  AwsEnv aws;
  aws.Keys();
  const size_t from1 = ops::set_role::CallCount("h1"), from2 = ops::set_role::CallCount("h2");
  Ran ran = RunBlob({"-vv"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  ExpectNoSecret(ran);
  const std::string dataset = Capture(ran.out, "✓ Prepared dataset: (\\S+)\\. Total size: ");
  const std::string size = Capture(ran.out, "✓ Prepared dataset: \\S+\\. Total size: (\\d+) MB\n");
  const std::string copy = Capture(ran.out, "✓ (/tmp/\\S+) deleted from the Master Aggregator\n");
  const std::string file = Capture(ran.out, "✓ Results written to (\\S+) on the Master Aggregator host\n");
  ASSERT_FALSE(dataset.empty() || copy.empty() || file.empty()) << ran.out;
  const std::string expected_head =
      "✓ Connected to the Master Aggregator\n"
      "✓ Calibrate databases created\n"
      "✓ Prepared dataset: " + dataset + ". Total size: " + size + " MB\n"
      "✓ Successfully copied the dataset to the Master Aggregator host\n"
      "✓ Successfully performed an upload test\n"
      "✓ Successfully prepared the blob cache for the download test\n"
      "✓ Successfully performed the download test\n"
      "✓ Results written to " + file + " on the Master Aggregator host\n"
      "Overall upload test rated storage as: INTERMEDIATE\n";
  EXPECT_EQ(ran.out.substr(0, expected_head.size()), expected_head) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("Average throughput for the blob storage downloads: 8.000000\n"));
  EXPECT_THAT(ran.out, ::testing::EndsWith("✓ Successfully detached `calibrate_storage` database\n✓ " + copy +
                                           " deleted from the Master Aggregator\n"));
  EXPECT_THAT(Slurp(OnMaster(file)), ::testing::StartsWith("Overall upload test rated storage as: INTERMEDIATE\n"));

  // The set-up as sent, with the credentials the server needs.
  const std::vector<std::string> created = Statements("h1", from1, "CREATE ");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0],
            "CREATE DATABASE `calibrate_storage` PARTITIONS 2 ON S3 \"calibrate-bucket/runs\" CONFIG "
            "'{\"region\":\"eu-west-1\"}' CREDENTIALS '{\"aws_access_key_id\":\"" + kAccessKey +
                "\",\"aws_secret_access_key\":\"calibrate\\'World/secret+Key\"}'");
  EXPECT_EQ(created[1],
            "CREATE TABLE `calibrate_storage`.t(id bigint, value double, text varchar(10), KEY () USING CLUSTERED "
            "COLUMNSTORE)");
  // Two streams (a CPU on each leaf) loaded the master's copy.
  const std::vector<std::string> loads = Statements("h1", from1, "LOAD DATA INFILE");
  ASSERT_GE(loads.size(), 2u);
  EXPECT_EQ(loads[0], "LOAD DATA INFILE '" + copy +
                          "/data.csv' INTO TABLE `calibrate_storage`.`t` FIELDS TERMINATED BY ',' LINES TERMINATED BY "
                          "'\n'");
  EXPECT_THAT(Statements("h2", from2, "maximum_blob_cache_size_mb"),
              ::testing::ElementsAre("SHOW VARIABLES LIKE 'maximum_blob_cache_size_mb'",
                                     ::testing::StartsWith("SET GLOBAL maximum_blob_cache_size_mb = "),
                                     "SET GLOBAL maximum_blob_cache_size_mb = 0",
                                     "SET GLOBAL maximum_blob_cache_size_mb = 1024",
                                     "SET GLOBAL maximum_blob_cache_size_mb = 5000"));
  EXPECT_EQ(CacheSizes(), (std::vector<std::string>{"5000", "5000"}));
  const Json detached = Detached("calibrate_storage");
  ASSERT_FALSE(detached.is_null());
  EXPECT_EQ(detached["tables"][0]["rows"].get<int64_t>() % ops::report::calibrate::DatasetRows(2), 0);
  EXPECT_GT(detached["tables"][0]["rows"].get<int64_t>(), 0);
  EXPECT_EQ(detached["tables"][0]["optimized"], 1);
  EXPECT_TRUE(Database("calibrate_storage").is_null());
  EXPECT_FALSE(fsys::exists(OnMaster(copy)));
  EXPECT_FALSE(fsys::exists(fsys::path(dataset).parent_path()));
}

// Failures: the version gate's listing error before anything is sent; a
// failed set-up with its diagnostics file (credentials masked) and the
// database it created detached; a failed cache preparation that restores
// the leaf it changed; a failed load after which everything is undone.
TEST_F(BlobStorage, FailuresUndoWhatTheRunChanged) {
  AwsEnv aws;
  aws.Keys();
  {
    SCOPED_TRACE("version gate");
    ops::set_role::Sim("inject", "h3",
                       {Json{{"match", {{"subcommand", "list-nodes"}}},
                             {"times", 1},
                             {"exitStatus", 1},
                             {"stderr", "Error: injected listing failure\n"}}
                            .dump()});
    const size_t from = ops::set_role::CallCount("h1");
    Ran ran = RunBlob({});
    ASSERT_TRUE(ran.err);
    EXPECT_THAT(ran.err.Message(), HasSubstr("injected listing failure"));
    EXPECT_THAT(Statements("h1", from, "CREATE"), ::testing::IsEmpty());
    ops::set_role::Sim("clear-inject", "h3", {});
  }
  {
    SCOPED_TRACE("set-up");
    FailStatement("CREATE TABLE `calibrate_storage`", "injected set-up");
    Ran ran = RunBlob({"-vv"});
    ASSERT_TRUE(ran.err);
    ExpectNoSecret(ran);
    EXPECT_THAT(ran.err.Message(), HasSubstr("injected set-up"));
    const std::string file = Capture(ran.out, "A diagnostics file has been written to (\\S+) on the Master");
    EXPECT_EQ(ran.out, "✓ Connected to the Master Aggregator\n✘ Cluster preparation failed\n"
                       "A diagnostics file has been written to " + file + " on the Master Aggregator host\n"
                       "✓ Successfully detached `calibrate_storage` database\n");
    const std::string text = Slurp(OnMaster(file));
    EXPECT_THAT(text, ::testing::StartsWith("Failed to create database on the specified sinkless settings:\n"
                                            "CREATE DATABASE `calibrate_storage` PARTITIONS 2 ON S3 "
                                            "\"calibrate-bucket/runs\" CONFIG '{\"region\":\"eu-west-1\"}' "
                                            "CREDENTIALS *****;\nCREATE TABLE `calibrate_storage`.t("));
    EXPECT_THAT(text, Not(HasSubstr(kAccessKey)));
    EXPECT_FALSE(Detached("calibrate_storage").is_null());
    ops::set_role::Sim("cluster", "h1", {"patch", Json{{"detachedDatabases", Json::array()}}.dump()});
    ServerClock::Reset();
  }
  {
    SCOPED_TRACE("cache preparation");
    ops::set_role::Sim(
        "inject", "h3",
        {Json{{"match", {{"subcommand", "query"}, {"sqlContains", "SET GLOBAL maximum_blob_cache_size_mb"}}},
              {"times", 1},
              {"exitStatus", 1},
              {"stderr", "Error 1105: injected cache\n"}}
             .dump()});
    Ran ran = RunBlob({});
    ASSERT_TRUE(ran.err);
    EXPECT_THAT(ran.out, HasSubstr("✘ Failed to prepare the blob cache\n"));
    EXPECT_EQ(CacheSizes(), (std::vector<std::string>{"5000", "5000"}));
    EXPECT_FALSE(Detached("calibrate_storage").is_null());
    ops::set_role::Sim("cluster", "h1", {"patch", Json{{"detachedDatabases", Json::array()}}.dump()});
    ops::set_role::Sim("clear-inject", "h3", {});
  }
  {
    SCOPED_TRACE("upload");
    FailStatement("LOAD DATA INFILE", "injected load");
    Ran ran = RunBlob({});
    ASSERT_TRUE(ran.err);
    EXPECT_THAT(ran.err.Message(), HasSubstr("injected load"));
    const std::string copy = Capture(ran.out, "✓ (/tmp/\\S+) deleted from the Master Aggregator\n");
    EXPECT_THAT(ran.out, ::testing::EndsWith("✘ Failed to perform an upload test\n"
                                             "✓ Successfully detached `calibrate_storage` database\n✓ " + copy +
                                             " deleted from the Master Aggregator\n"));
    EXPECT_EQ(CacheSizes(), (std::vector<std::string>{"5000", "5000"}));
    EXPECT_FALSE(Detached("calibrate_storage").is_null());
    EXPECT_FALSE(fsys::exists(OnMaster(copy)));
  }
}

// This machine's dataset directories of the blob-storage runs.
std::vector<std::string> LocalDatasets() {
  std::vector<std::string> out;
  const char* tmpdir = std::getenv("TMPDIR");
  for (const auto& e : fsys::directory_iterator(tmpdir && *tmpdir ? tmpdir : "/tmp")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("calibrate-blob-storage", 0) == 0) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The run as a program of its own, interrupted or killed during the upload
// test (a load held on the master): an interrupt puts the leaves' caches
// back, detaches the database and removes the dataset's copies; an
// interrupt during that clean-up abandons it and says what is left; after
// that or a kill the next run says what the earlier run left and puts it
// back first, so the leaves get their own cache size again, never the
// benchmark's.
TEST_F(BlobStorage, AnInterruptedOrKilledRunIsUndoneThenOrByTheNextRun) {
  AwsEnv aws;
  aws.Keys();
  ProgramUser user;
  ASSERT_TRUE(user.ok());
  const std::vector<std::string> args = {"calibrate-blob-storage", "-p", kRootPassword, "-r", kRepository,
                                         "--upload-test-duration", "1", "--download-test-duration", "1"};
  const std::string held_load = "LOAD DATA INFILE";
  const std::string held_detach = "DETACH DATABASE";
  struct Point {
    std::string name;
    bool kill;
    std::string second;  // the clean-up call that an interrupt stops; none: no second interrupt
  };
  const std::vector<Point> points = {
      {"an interrupt during the upload test", false, ""},
      {"a second interrupt during the clean-up", false, held_detach},
      {"kill -9 during the upload test", true, ""},
  };
  const std::vector<std::string> local_before = LocalDatasets();
  // The master's /tmp but for the diagnostics files of the failed set-ups.
  auto MasterTmp = [] {
    std::vector<std::string> out;
    for (const std::string& name : MasterTmpFiles("")) {
      if (name.rfind("calibrate-blob-storage-errors-", 0) != 0) out.push_back(name);
    }
    return out;
  };
  const std::vector<std::string> tmp_before = MasterTmp();
  for (const Point& p : points) {
    SCOPED_TRACE(p.name);
    ops::set_role::Sim("clear-inject", "h1", {});
    ops::set_role::Sim(
        "inject", "h1",
        {Json{{"match", {{"subcommand", "query"}, {"sqlContains", held_load}}}, {"times", 1}, {"delaySeconds", 30}}
             .dump()});
    if (!p.second.empty()) {
      ops::set_role::Sim(
          "inject", "h1",
          {Json{{"match", {{"subcommand", "query"}, {"sqlContains", p.second}}}, {"times", 1}, {"delaySeconds", 30}}
               .dump()});
    }
    // The statements travel to the host on standard input: they show only in
    // the host's dravikctl, and an earlier point's held load may still run
    // there until its delay ends.
    ASSERT_TRUE(tests::support::WaitForProcessWith(held_load, /*present=*/false, MasterMounts()));
    auto program = user.Start(args);
    bool holding = false;
    for (int i = 0; i < 3 && !holding; ++i)
      holding = tests::support::WaitForProcessWith(held_load, true, MasterMounts());
    ASSERT_TRUE(holding) << program->Wait().out;
    if (p.kill) {
      program->Kill();
    } else {
      program->Interrupt(/*group=*/true);
    }
    if (!p.second.empty()) {
      ASSERT_TRUE(tests::support::WaitForProcessWith(p.second, true, MasterMounts())) << program->Wait().out;
      program->Interrupt(/*group=*/false);
    }
    const tests::support::Finished ended = program->Wait();
    ops::set_role::Sim("clear-inject", "h1", {});
    if (!p.kill) {
      EXPECT_EQ(ended.status, 130) << ended.out << ended.err;
      EXPECT_THAT(ended.err, ::testing::EndsWith("interrupted\n"));
      EXPECT_THAT(ended.out, Not(HasSubstr("✘")));
    }
    if (!p.kill && p.second.empty()) {
      EXPECT_EQ(ended.err, "interrupted\n") << ended.out;
      EXPECT_EQ(CacheSizes(), (std::vector<std::string>{"5000", "5000"}));
      EXPECT_TRUE(Database("calibrate_storage").is_null());
      EXPECT_FALSE(Detached("calibrate_storage").is_null());
      EXPECT_EQ(MasterTmp(), tmp_before);
      EXPECT_EQ(LocalDatasets(), local_before);
      ops::set_role::Sim("cluster", "h1", {"patch", Json{{"detachedDatabases", Json::array()}}.dump()});
      continue;
    }
    if (!p.kill) {
      EXPECT_THAT(ended.err, AllOf(HasSubstr("the clean-up was abandoned"),
                                   HasSubstr("the benchmark's database `calibrate_storage` is attached"),
                                   HasSubstr("the dataset copy /tmp/")));
    }
    if (p.kill) EXPECT_NE(CacheSizes(), (std::vector<std::string>{"5000", "5000"})) << ended.out;
    // The next run finishes the undo, then (its set-up made to fail, to
    // end it early) undoes its own.
    FailStatement("CREATE TABLE `calibrate_storage`", "injected set-up");
    std::vector<std::string> with_yes = args;
    with_yes.push_back("--yes");
    auto next = user.Start(with_yes);
    const tests::support::Finished again = next->Wait();
    ops::set_role::Sim("clear-inject", "h1", {});
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    EXPECT_THAT(again.out + again.err, HasSubstr("An earlier run of 'calibrate-blob-storage'"));
    EXPECT_THAT(again.err, HasSubstr("injected set-up"));
    EXPECT_EQ(CacheSizes(), (std::vector<std::string>{"5000", "5000"})) << again.out << again.err;
    EXPECT_TRUE(Database("calibrate_storage").is_null());
    EXPECT_EQ(MasterTmp(), tmp_before);
    EXPECT_EQ(LocalDatasets(), local_before);
    ops::set_role::Sim("cluster", "h1", {"patch", Json{{"detachedDatabases", Json::array()}}.dump()});
  }
}

// With a child aggregator (on h2), credentials from a shared file's profile:
// the dataset goes to the child's host only and the loads run there; its
// copy is removed after the DETACH.
TEST_F(BlobStorage, ChildAggregatorsLoadTheirOwnCopyWithCredentialsFromASharedFile) {
  AwsEnv aws;
  aws.SharedFile();
  const std::string child = "CWCHILD00000000000000000000000000000000A";
  ops::set_role::World w(tests::support::kSudoUser, kWorld);
  ops::set_role::MakeNode(w, "h2", child, 3320, kRootPassword);
  auto master = model::host_selection::ConnectPrivilegeClient(ops::set_role::Long(), w.env, w.Host("h1"),
                                                              host::privilege::UserDravik);
  ASSERT_TRUE(master.ok()) << master.error().Message();
  ASSERT_FALSE((*master)->AddAggregator(Long(), {"h2", 3320, "", kRootPassword}));
  const size_t from1 = ops::set_role::CallCount("h1"), from2 = ops::set_role::CallCount("h2");
  Ran ran = RunBlob({"-vv"});
  ASSERT_FALSE((*master)->RemoveAggregator(Long(), {"h2", 3320}));
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.out;
  ExpectNoSecret(ran);
  const std::string copy = Capture(ran.out, "✓ Successfully deleted (\\S+) from the h2\n");
  ASSERT_FALSE(copy.empty()) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("✓ Successfully copied the dataset to host h2\n✓ Successfully performed an upload test\n"));
  EXPECT_THAT(ran.out, ::testing::EndsWith("✓ Successfully detached `calibrate_storage` database\n✓ Successfully deleted " +
                                           copy + " from the h2\n"));
  EXPECT_THAT(Statements("h1", from1, "LOAD DATA"), ::testing::IsEmpty());
  const std::vector<std::string> loads = Statements("h2", from2, "LOAD DATA INFILE '" + copy + "/data.csv'");
  EXPECT_GE(loads.size(), 2u);
  EXPECT_THAT(Statements("h1", from1, "CREATE DATABASE"),
              ::testing::ElementsAre(HasSubstr("CREDENTIALS '{\"aws_access_key_id\":\"" + kAccessKey)));
  EXPECT_FALSE(fsys::exists(SshHosts::Get()->HostTmp("h2") + copy.substr(4)));
}

}  // namespace
}  // namespace traskel::programs::report::world::calibrate

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv, traskel::programs::report::world::calibrate::kWorld);
}

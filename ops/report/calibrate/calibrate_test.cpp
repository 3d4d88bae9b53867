/*
 * Checks the calibration, from its flag rules to its clean-up, without a cluster. The arithmetic
 * and the grade bounds are tested as plain tables; whole runs go through a fixture that pairs a
 * local host, where archives are really unpacked and files written, with a fake master that takes
 * the SQL. The fake keeps the statements of the run and of its clean-up in one ordered list and
 * moves the clock that times the phases, so tests can check exact positions and durations. That
 * list and the captured output both grow over repeated runs until a test clears them.
 */
#include "ops/report/calibrate/calibrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/core/stream.h"
#include "base/fs/fs.h"
#include "base/io/errors.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"

namespace traskel::ops::report::calibrate {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Cores come first, partitions second: "2:1" asks for one partition per two cores. Set returns an
// error that is false on success, and it must accept even "0:1" and "17:1" here, because the range
// is left to CheckCalibrateFlags.
base::flags::PflagRatio Ratio(const char* text) {
  base::flags::PflagRatio r;
  EXPECT_FALSE(r.Set(text));
  return r;
}

TEST(CalibrateTest, FlagsPartitionsAndGrades) {
  struct FlagCase {
    const char* data_path;
    const char* ratio;
    const char* want;
  };
  // An empty path is not a relative path: it means the dataset is to be downloaded. 16:16 is the
  // upper bound still accepted, and 0 and 17 are refused on either side of the ratio, each with a
  // message naming the side at fault.
  const FlagCase flags[] = {
      {"", "2:1", ""},
      {"/", "16:16", ""},
      {"data/ds.tar.gz", "2:1", "--data-path flag must specify an absolute path"},
      {"", "0:1", "CPU core count must be greater than 0"},
      {"", "1:0", "partition count must be greater than 0"},
      {"", "17:1", "CPU core count in ratio must be lower or equal to 16"},
      {"", "1:17", "partition count in ratio must be lower or equal to 16"},
  };
  for (const FlagCase& c : flags) {
    CalibrateOptions o;
    o.DataPath = c.data_path;
    o.PartitionRatio = Ratio(c.ratio);
    base::core::Error err = CheckCalibrateFlags(o);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.data_path << " " << c.ratio;
  }

  struct PartitionCase {
    const char* cores;
    const char* ratio;
    const char* want;  // the count or the error
  };
  // The count is cores·y/x rounded up: 15 cores at 2:1 give 7.5 and so 8, 10 at 4:1 give 2.5 and
  // so 3, and 3 at 1:2 give 6. Rounding up keeps a single core at one partition, so only a core
  // count of 0 yields the refused 0.
  const PartitionCase partitions[] = {
      {"16", "2:1", "8"},
      {"15", "2:1", "8"},
      {"1", "2:1", "1"},
      {"10", "4:1", "3"},
      {"3", "1:2", "6"},
      {"0", "2:1", "0 is invalid; partition count must be greater than 0"},
      {"x", "2:1",
       "an error occurred while parsing CPU cores from the query result: strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
  };
  for (const PartitionCase& c : partitions) {
    base::core::Result<std::string> p = CalculatePartitions(c.cores, Ratio(c.ratio));
    EXPECT_EQ(p.ok() ? *p : p.error().Message(), c.want) << c.cores << " " << c.ratio;
  }

  // Values one millisecond below each bound and on it show that 720 s already leaves FAST and 960
  // s already counts as SLOW.
  const std::pair<std::chrono::nanoseconds, const char*> grades[] = {
      {0s, "FAST"},          {719999ms, "FAST"},          {720s, "INTERMEDIATE"},
      {959999ms, "INTERMEDIATE"}, {960s, "SLOW"},         {3h, "SLOW"},
  };
  for (const auto& [total, want] : grades) EXPECT_EQ(GradeCalibration(total), want) << total.count();
  // The red escape sequence appears only with the second argument false and the third true; either
  // of the other two combinations gives the bare word.
  EXPECT_EQ(driver::GetStringForScore("SLOW", false, true), "\033[31mSLOW\033[0m");
  EXPECT_EQ(driver::GetStringForScore("SLOW", true, true), "SLOW");
  EXPECT_EQ(driver::GetStringForScore("FAST", false, false), "FAST");
}

// The master aggregator as a statement runner: it records what it is sent,
// advances a clock for the timed statements and fails the first statement
// that starts with `fail`.
struct FakeMaster {
  // Guards the list of statements and the clock, which the runner changes while Count and the
  // run's clock function read them. It is not recursive, so code holding it must not call Count or
  // Reset.
  std::mutex mu;
  // In order of arrival, across all queriers made from this object; tests address statements by
  // index, so a new statement in the run shifts the later ones.
  std::vector<std::string> sent;
  // Stays set after a match, so later statements with the same prefix fail too; choose one that
  // the clean-up's statements do not share. Empty injects nothing.
  std::string fail;
  std::string cancel_on;  // cancels the run's context when a statement starts with it
  base::core::CancelFunc cancel_run;
  bool calibrate_exists = false;
  // The answer to the SHOW VARIABLES look-up, and therefore the value the clean-up is expected to
  // restore.
  std::string counters = "OFF";
  base::core::Clock::time_point now{};
  // With six loads and 56 queries the defaults add up to 600 + 56 = 656 s, which grades as FAST.
  base::core::Clock::duration per_load = 100s, per_query = 1s;
  std::string result_value;  // what the result queries answer, when set

  // Leaves result_value and cancel_run alone: the first keeps what a test gave it, the second is
  // replaced at the start of each Run.
  void Reset() {
    std::lock_guard lock(mu);
    sent.clear();
    fail.clear();
    cancel_on.clear();
    calibrate_exists = false;
    counters = "OFF";
    now = {};
    per_load = 100s;
    per_query = 1s;
  }

  // An empty prefix matches nothing. Without that test rfind would find it at position 0 of any
  // string, and an unset fail or cancel_on would hit the first statement.
  static bool Starts(const std::string& s, const std::string& prefix) {
    return !prefix.empty() && s.rfind(prefix, 0) == 0;
  }

  // Binds one context to the shared record. The run and its clean-up ask for queriers on different
  // contexts, yet their statements land in the same list. The runner keeps a pointer to this
  // object, which must outlive the querier.
  db::sql::Querier QuerierOn(const base::core::ContextPtr& ctx) {
    auto runner = [this, ctx](const std::string& sql) -> base::core::Result<db::dravikctl::outputv1::Query> {
      // A statement on a finished context is refused before it is recorded, so a clean-up
      // statement found in the list after an interrupt must have come over a context that was
      // still live.
      if (ctx->Done()) return ctx->Err();
      std::lock_guard lock(mu);
      // Recorded before any injected failure, so the failing statement itself counts as sent.
      sent.push_back(sql);
      // The cancel function runs with mu held, so nothing that cancelling sets off may take the
      // lock.
      if (Starts(sql, cancel_on) && cancel_run) {
        cancel_run();
        return ctx->Err();
      }
      if (Starts(sql, fail)) return base::core::Errorf("injected failure of {}", sql.substr(0, 20));
      db::dravikctl::outputv1::Query q;
      // Must stand before the plain SELECT branch below, which would otherwise answer the database
      // look-up with a result row and make the database seem to exist.
      if (Starts(sql, "SELECT SCHEMA_NAME")) {
        q.Columns = {"SCHEMA_NAME"};
        if (calibrate_exists) q.Rows.push_back({{"SCHEMA_NAME", "calibrate"}});
      } else if (Starts(sql, "SHOW VARIABLES LIKE 'read_advanced_counters'")) {
        q.Columns = {"Variable_name", "Value"};
        q.Rows.push_back({{"Variable_name", "read_advanced_counters"}, {"Value", counters}});
      } else if (Starts(sql, "USING calibrate LOAD")) {
        // Only loads and queries prefixed with the database move the clock; look-ups, set-up,
        // analyses and result queries take no time at all.
        now += per_load;
      } else if (Starts(sql, "USING calibrate SELECT")) {
        now += per_query;
      } else if (Starts(sql, "SELECT")) {
        q.Columns = {"result"};
        q.Rows.push_back({{"result", result_value.empty() ? "row of " + sql.substr(0, 30) : result_value}});
      }
      return q;
    };
    return db::sql::Querier(runner, ctx, 1);
  }

  // Matches prefixes, not whole statements, so "DROP DATABASE" counts the set-up's drop together
  // with the clean-up's.
  size_t Count(const std::string& prefix) {
    std::lock_guard lock(mu);
    return std::count_if(sent.begin(), sent.end(), [&](const std::string& s) { return Starts(s, prefix); });
  }
};

const char* const kDatasetFiles[] = {"disttable2.csv",          "disttable2_cs.csv",  "foreignstring440k.csv",
                                     "foreignstring440k_cs.csv", "primarystring2.csv", "primarystring2_cs.csv"};

// Gives each test its own directory tree and a ready set of options. File work happens for real on
// this machine, while SQL goes no further than master_.
class CalibrateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/calibrate-test-XXXXXX";
    root_ = mkdtemp(pattern);
    // The space in the name makes a results path that was passed unquoted to a shell fall apart.
    tmp_ = root_ + "/host tmp";
    stdfs::create_directories(tmp_);
    // The master's temporary directory, for the results file.
    setenv("TMPDIR", tmp_.c_str(), 1);
    stdfs::create_directories(root_ + "/ds");
    // One line is enough, since the fake master never opens the files; only their presence
    // matters.
    for (const char* f : kDatasetFiles) std::ofstream(root_ + "/ds/" + f) << "A1,1\n";
    archive_ = root_ + "/dataset.tar.gz";
    // Packing "." from inside ds puts the files at the top of the archive, so they land directly
    // in the unpack directory, where the load statements expect them.
    ASSERT_EQ(std::system(("tar -czf '" + archive_ + "' -C '" + root_ + "/ds' .").c_str()), 0);
    // Where the dataset is unpacked: a quote and a backslash in the path.
    work_ = root_ + "/it's\\work";
    stdfs::create_directories(work_);
    exec_ = base::proc::NewCommander({base::proc::Execer});
    host_ = host::connection::Local(exec_, std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
    out_ = std::make_shared<base::core::StringWriter>();
    io_ = base::io::NewManager(std::make_shared<base::core::StringReader>(answers_), out_,
                               std::make_shared<base::core::StringWriter>());
    io_->SetDisableSpinner(true);
    options_.DataPath = archive_;
    // With the 16 cores Run reports by default this gives the 8 partitions the tests look for.
    options_.PartitionRatio = Ratio("2:1");
    (void)options_.RunQueriesCount.Set("2");
    (void)options_.TempDir.Set(work_);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    stdfs::remove_all(root_);
  }

  // Performs one run on a fresh context, so an interrupt in one run does not reach the next. An
  // empty `cores` makes the core count fail, while "0" is a successful count that the partition
  // calculation refuses. The target carries no journal.
  base::core::Error Run(const std::string& cores = "16") {
    auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
    master_.cancel_run = cancel;
    CalibrateTarget target;
    target.querier = [this](const base::core::ContextPtr& c) { return master_.QuerierOn(c); };
    target.host = host_;
    target.count_cores = [cores](const base::core::ContextPtr&) -> base::core::Result<std::string> {
      if (cores.empty()) return base::core::MakeError("no leaves");
      return cores;
    };
    // download_url stays empty, so the address comes from DatasetDownloadURL and a test can set it
    // through the environment.
    CalibrateSeams seams;
    seams.colors = colors_;
    // Reads the fake's time, so measured durations depend on the statements sent and not on the
    // speed of the machine.
    seams.now = [this] {
      std::lock_guard lock(master_.mu);
      return master_.now;
    };
    base::core::Error err = RunCalibrate(*io_, ctx, options_, target, seams);
    cancel();
    return err;
  }

  // Builds a new manager, because the input is handed over at construction, and makes it
  // interactive so that prompts are answered from `text`. The output writer is kept, so earlier
  // output remains in front of the new.
  void Answer(const std::string& text) {
    answers_ = text;
    io_ = base::io::NewManager(std::make_shared<base::core::StringReader>(answers_), out_,
                               std::make_shared<base::core::StringWriter>());
    io_->SetDisableSpinner(true);
    io_->SetInteractive(true);
  }

  // Looks at one level only, and the order of the names is unspecified.
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

  // root_ holds everything and is removed at the end; tmp_ receives the results file and work_ the
  // unpacked dataset.
  std::string root_, tmp_, archive_, work_, answers_;
  base::proc::Commander exec_;
  std::shared_ptr<host::connection::Connection> host_;
  std::shared_ptr<base::core::StringWriter> out_;
  std::unique_ptr<base::io::Manager> io_;
  CalibrateOptions options_;
  FakeMaster master_;
  bool colors_ = false;
};

TEST_F(CalibrateRunTest, ARunLoadsQueriesGradesWritesItsResultsAndCleansUp) {
  master_.counters = "ON";  // put back as it was
  ASSERT_FALSE(Run());
  // Two look-ups, counters on, the 50 set-up statements one by one, 6
  // loads, 6 analyses, the 28 queries twice over, 3 results, 2 clean-up
  // statements.
  EXPECT_EQ(master_.sent.size(), 2u + 1u + 50u + 6u + 6u + 56u + 3u + 2u);
  // Positions in a full run: 0 and 1 the look-ups, 2 the counters, 3 to 52 the set-up, 53 to 58
  // the loads, 59 to 64 the analyses, 65 to 120 the queries, 121 to 123 the results, 124 and 125
  // the clean-up.
  EXPECT_EQ(master_.sent[2], "SET GLOBAL read_advanced_counters = ON");
  EXPECT_EQ(master_.sent[3], "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */");
  EXPECT_EQ(master_.sent[14], "CREATE DATABASE IF NOT EXISTS calibrate PARTITIONS 8");
  EXPECT_EQ(master_.Count("USING calibrate LOAD"), 6u);
  EXPECT_EQ(master_.Count("USING calibrate SELECT /*!calibrate_reshuff_rs_q1*/"), 2u);
  EXPECT_EQ(master_.sent[65].substr(0, 53), "USING calibrate SELECT /*!calibrate_reshuff_rs_q1*/ C");
  // The 28 queries run as a whole round and then again, rather than each one twice in a row.
  EXPECT_EQ(master_.sent[65 + 28], master_.sent[65]);
  // The unpacked directory's path stands escaped inside the quoted literal.
  const std::string& load = master_.sent[53];
  // Once C++ has read the literal, the quote stands as \' and the backslash as \\, so the path
  // cannot end the SQL string early.
  EXPECT_THAT(load, HasSubstr("DATA INFILE '" + root_ + "/it\\'s\\\\work/tmp."));
  EXPECT_THAT(load, HasSubstr("/disttable2.csv' INTO TABLE disttable2"));
  // The counters were on before the run, so restoring them repeats the statement at index 2; only
  // its position tells the two apart.
  EXPECT_EQ(master_.sent[master_.sent.size() - 2], "SET GLOBAL read_advanced_counters = ON");
  EXPECT_EQ(master_.sent.back(), "DROP DATABASE IF EXISTS calibrate");

  // 600 s of loads and 56 s of queries: FAST, the status line alone.
  std::string out = out_->str();
  EXPECT_THAT(out, HasSubstr("✓ Calculated partition count: 8\n"));
  EXPECT_THAT(out, HasSubstr("FAST: workload finished in 10m56s\n"));
  EXPECT_THAT(out, Not(HasSubstr("Partition And Topology\n")));
  EXPECT_THAT(out, HasSubstr("✓ Calibrate cleanup complete\n"));
  // The results file holds every table; the unpacked dataset is gone.
  std::vector<std::string> files = Entries(tmp_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], ::testing::MatchesRegex("calibrate-results-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{6}\\.csv"));
  EXPECT_THAT(out, HasSubstr("✓ Results written to " + tmp_ + "/" + files[0] + " on the Master Aggregator\n"));
  // Mode 0644: other users of the host can read the results, only the owner can change them.
  EXPECT_EQ(stdfs::status(tmp_ + "/" + files[0]).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                stdfs::perms::others_read);
  std::ifstream in(tmp_ + "/" + files[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, HasSubstr("FAST: workload finished in 10m56s\n"));
  EXPECT_THAT(text, HasSubstr("Partition And Topology\n"));
  EXPECT_THAT(text, HasSubstr("Queries Performance\n"));
  EXPECT_TRUE(Entries(work_).empty());
  // The archive named by --data-path stays.
  EXPECT_TRUE(stdfs::exists(archive_));
}

TEST_F(CalibrateRunTest, ASlowRunPrintsTheResultsAndARetainedDatabaseStays) {
  // Six loads of 160 s make 960 s, and the 56 queries bring the total to 1016 s, or 16m56s, past
  // the SLOW bound.
  master_.per_load = 160s;
  options_.RetainDatabase = true;
  ASSERT_FALSE(Run());
  std::string out = out_->str();
  EXPECT_THAT(out, HasSubstr("SLOW: workload finished in 16m56s\n"));
  EXPECT_THAT(out, HasSubstr("Partition And Topology\n"));
  // The counters are restored even when the database is retained.
  EXPECT_EQ(master_.sent.back(), "SET GLOBAL read_advanced_counters = OFF");
  EXPECT_EQ(master_.Count("DROP DATABASE"), 1u);  // the set-up's own
}

// A --data-path that names nothing on the master's host fails with that
// cause first, before anything is asked of the cluster.
TEST_F(CalibrateRunTest, AMissingDatasetIsNamedAsTheCause) {
  options_.DataPath = root_ + "/no/such.tar.gz";
  base::core::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no such file on the master aggregator's host: " + options_.DataPath);
  EXPECT_THAT(out_->str(), HasSubstr("✘ Failed to unpack " + options_.DataPath + " into "));
  EXPECT_EQ(master_.Count("CREATE"), 0u);
}

// On a terminal with colours the grade is coloured; what the cluster
// answered stays escaped beside it, and the results file holds the plain word.
TEST_F(CalibrateRunTest, TheGradeIsColouredAndTheAnswersStayEscaped) {
  // The slow grade is needed here for more than its colour: a FAST run leaves the result tables
  // off the terminal, and the hostile answer would not show there.
  master_.per_load = 160s;
  master_.result_value = "evil\x1b]0;T\a";
  colors_ = true;
  ASSERT_FALSE(Run());
  std::string out = out_->str();
  EXPECT_THAT(out, HasSubstr("\x1b[31mSLOW\x1b[0m: workload finished in 16m56s\n"));
  EXPECT_THAT(out, HasSubstr("evil\\x1b]0;T\\a"));
  EXPECT_THAT(out, Not(HasSubstr("evil\x1b")));
  std::vector<std::string> files = Entries(tmp_);
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(tmp_ + "/" + files[0]);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Position 0 matters: a colour sequence before the word would push it further in.
  EXPECT_EQ(text.rfind("SLOW: workload finished in 16m56s\n", 0), 0u) << text;
}

TEST_F(CalibrateRunTest, AFailureAtEachStepUndoesWhatTheRunChanged) {
  struct Case {
    const char* fail;    // the first statement to fail
    std::string cores;   // the leaves' core total
    const char* line;    // the failure line
    bool cluster_undone; // the clean-up statements were sent
  };
  // The undo is due from the moment a change is attempted. A failed look-up leaves nothing to put
  // back, but a failure of the SET GLOBAL statement itself already calls for both clean-up
  // statements.
  const Case cases[] = {
      {"", "", "✘ Error while calculating partition count\n", false},
      {"", "0", "✘ Error while calculating partition count\n", false},
      {"SHOW VARIABLES", "16", "✘ Cluster preparation failed\n", false},
      {"SET GLOBAL read_advanced_counters = ON", "16", "✘ Cluster preparation failed\n", true},
      {"CREATE TABLE `calibrate`.`foreignstring440k`", "16", "✘ Cluster preparation failed\n", true},
      {"USING calibrate LOAD /*!calibrate_load_cs_4*/", "16", "✘ Loading data into tables failed\n", true},
      {"ANALYZE", "16", "✘ Analyzing tables failed\n", true},
      {"USING calibrate SELECT /*!calibrate_spj_rs_q1*/", "16", "✘ Calibration queries failed\n", true},
      {"SELECT 'primarystring2' AS table_name", "16", "✘ Retrieving calibration results failed\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail + std::string(" cores ") + c.cores);
    master_.Reset();
    master_.fail = c.fail;
    // Without this the failure line of an earlier case could satisfy the check of a later one.
    out_->clear();
    base::core::Error err = Run(c.cores);
    ASSERT_TRUE(err);
    EXPECT_THAT(out_->str(), HasSubstr(c.line));
    // The count is tested first so that back() is not called on an empty list when a run stops
    // before sending anything.
    EXPECT_EQ(master_.Count("DROP DATABASE IF EXISTS calibrate") >= 1 &&
                  master_.sent.back() == "DROP DATABASE IF EXISTS calibrate",
              c.cluster_undone);
    EXPECT_EQ(master_.Count("SET GLOBAL read_advanced_counters = OFF"), c.cluster_undone ? 1u : 0u);
    EXPECT_TRUE(Entries(work_).empty());
    // No results file is left behind, even when the run fails as late as the result queries.
    EXPECT_TRUE(Entries(tmp_).empty());
  }
  // A missing dataset file fails the loads before any is sent.
  master_.Reset();
  std::string ds = root_ + "/ds";
  stdfs::remove(ds + "/primarystring2.csv");
  ASSERT_EQ(std::system(("tar -czf '" + archive_ + "' -C '" + ds + "' .").c_str()), 0);
  out_->clear();
  base::core::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::MatchesRegex("file .*/primarystring2.csv does not exist on the Master Aggregator"));
  // One missing file stops all six loads, yet the database has been set up by then and still has
  // to be dropped.
  EXPECT_EQ(master_.Count("USING calibrate LOAD"), 0u);
  EXPECT_EQ(master_.sent.back(), "DROP DATABASE IF EXISTS calibrate");
}

TEST_F(CalibrateRunTest, AnInterruptedRunStillUndoesItsChanges) {
  // The context is cancelled while the first analysis is being sent, after the counters, the
  // database and the loads have already changed the cluster.
  master_.cancel_on = "ANALYZE";
  base::core::Error err = Run();
  ASSERT_TRUE(err);
  EXPECT_THAT(out_->str(), HasSubstr("✘ Analyzing tables failed\n"));
  EXPECT_THAT(out_->str(), HasSubstr("✓ Calibrate cleanup complete\n"));
  EXPECT_EQ(master_.sent.back(), "DROP DATABASE IF EXISTS calibrate");
  EXPECT_TRUE(Entries(work_).empty());
}

TEST_F(CalibrateRunTest, AnExistingCalibrateDatabaseIsDroppedOnlyWhenTheUserAgrees) {
  master_.calibrate_exists = true;
  Answer("n\n");
  base::core::Error err = Run();
  EXPECT_TRUE(err.Is(base::io::ErrNoConfirm)) << err.Message();
  EXPECT_EQ(master_.sent.size(), 1u);  // the look-up alone
  EXPECT_TRUE(Entries(work_).empty());

  // Reset also clears calibrate_exists, so it has to be set again for the second run.
  master_.Reset();
  master_.calibrate_exists = true;
  Answer("y\n");
  ASSERT_FALSE(Run());
  EXPECT_EQ(master_.sent.back(), "DROP DATABASE IF EXISTS calibrate");
}

TEST_F(CalibrateRunTest, TheDatasetIsDownloadedWhenNoPathIsGivenAndRemovedAfterwards) {
  // A wget that copies the archive to its -O target.
  std::string bin = root_ + "/bin";
  stdfs::create_directories(bin);
  // The script relies on the argument order: the address first, the output path third. It notes
  // the address in a file, which also serves as proof that a download was attempted.
  std::ofstream(bin + "/wget") << "#!/bin/sh\necho \"$1\" > '" << root_ << "/url'\ncp '" << archive_ << "' \"$3\"\n";
  stdfs::permissions(bin + "/wget", stdfs::perms::owner_all);
  std::string path = std::getenv("PATH");
  // Put in front of the search path, the script is found before an installed wget, and no network
  // is used.
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  setenv("TRASKEL_CALIBRATE_DATASET_URL", "https://example.test/calibrate-dataset.tar.gz", 1);
  options_.DataPath.clear();

  // Declining the download ends the run without an error, before any statement is sent or wget is
  // started.
  Answer("n\n");
  EXPECT_FALSE(Run());
  EXPECT_TRUE(master_.sent.empty());
  EXPECT_FALSE(stdfs::exists(root_ + "/url"));

  // A bare Enter accepts the download.
  Answer("\n");
  base::core::Error err = Run();
  // The environment is restored before the assertion, which would leave the test on failure and
  // pass the altered PATH on to later tests.
  setenv("PATH", path.c_str(), 1);
  unsetenv("TRASKEL_CALIBRATE_DATASET_URL");
  ASSERT_FALSE(err) << err.Message();
  std::ifstream url(root_ + "/url");
  std::string fetched;
  std::getline(url, fetched);
  EXPECT_EQ(fetched, "https://example.test/calibrate-dataset.tar.gz");
  EXPECT_THAT(out_->str(), HasSubstr("✓ Dataset downloaded to the Master Aggregator inside " + work_ + "/"));
  EXPECT_THAT(out_->str(), ::testing::ContainsRegex("/calibrate-dataset-[0-9-]+T[0-9]{6}\\.tar\\.gz\n"));
  EXPECT_THAT(out_->str(), HasSubstr("deleted from the Master Aggregator\n"));
  // Both the downloaded archive and the files unpacked from it are gone, unlike an archive the
  // user named, which is kept.
  EXPECT_TRUE(Entries(work_).empty());
}

}  // namespace
}  // namespace traskel::ops::report::calibrate

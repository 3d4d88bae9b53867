#include "ops/report/calibrate/blob_storage_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "base/core/interrupt.h"
#include "base/core/stream.h"
#include "base/fs/fs.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "model/journal/journal.h"
#include "tests/support/fake_sleep.h"

namespace traskel::ops::report::calibrate {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Query = db::dravikctl::outputv1::Query;

// Every node of a small cluster as one statement log: each statement is
// recorded as "<node>: <sql>"; the first that starts with `fail` fails, and
// each that starts with a key of `answers` fails with its error.
struct FakeCluster {
  // Guards the log and both failure settings. It is not recursive, so code that holds it must not
  // call Log() or Index().
  std::mutex mu;
  std::vector<std::string> log;
  // Works once: the first match clears it, so an undo statement with the same start can still
  // succeed. Empty means no failure.
  std::string fail;
  // Unlike `fail`, an entry stays in force for every matching statement until the map is replaced.
  // If two keys match, the first in sorted order wins.
  std::map<std::string, base::core::Error> answers;

  // The querier keeps a pointer to this object and its own copies of the node name and context, so
  // the FakeCluster must outlive it.
  db::sql::Querier On(const std::string& node, const base::core::ContextPtr& ctx) {
    return db::sql::Querier(
        [this, node, ctx](const std::string& sql) -> base::core::Result<Query> {
          // A statement on a finished context gets that context's error and is not logged, so a
          // log entry means its context was still live.
          if (ctx->Done()) return ctx->Err();
          std::lock_guard lock(mu);
          // Logged before the failure checks, so a statement that is made to fail can still be
          // found by Index().
          log.push_back(node + ": " + sql);
          // Compared with the bare SQL, without the node prefix: whichever node sends a matching
          // statement first gets the failure. The error quotes the whole statement, credentials
          // included, which lets a test check that the run masks them.
          if (!fail.empty() && sql.rfind(fail, 0) == 0) {
            fail.clear();
            return base::core::Errorf("dravikctl query failed for {}", sql);
          }
          for (const auto& [start, err] : answers) {
            if (sql.rfind(start, 0) == 0) return err;
          }
          // A statement that matches nothing below succeeds with no columns and no rows.
          Query q;
          // Adds column names as well as the row, so it is meant for one call per query; a second
          // call would repeat the columns. Names are copied before the map is moved into Rows.
          auto row = [&](std::map<std::string, std::string> r) {
            for (const auto& [k, v] : r) q.Columns.push_back(k);
            q.Rows.push_back(std::move(r));
          };
          // 777 is the leaves' own cache size, the value that the tests expect to be set again
          // during clean-up.
          if (sql.rfind("SHOW VARIABLES", 0) == 0)
            row({{"Variable_name", "maximum_blob_cache_size_mb"}, {"Value", "777"}});
          if (sql.find("MAX(UPLOAD_QUEUE_WAIT_SECS)") != std::string::npos) {
            row({{kUploadQueueWait, "0"}, {kUploadRate, "9"}});
          } else if (sql.find("SUM(BLOB_CACHE_DOWNLOAD_MB_PER_SEC)") != std::string::npos) {
            // Each sample reads 40, so the average is 40.000000 however many samples a run takes.
            // This branch must stay ahead of the eviction one below: a statement that asks for
            // both sums would otherwise get no download rate.
            row({{kDownloadRate, "40"}, {kEvictionRate, "0"}});
          } else if (sql.find("MV_CACHED_BLOBS") != std::string::npos) {
            // SUM over no rows is NULL in SQL, so this answer describes a cache that holds no
            // blobs.
            row({{"sum(size)", "NULL"}});
          } else if (sql.find("SUM(BLOB_CACHE_EVICTION_MB_PER_SEC)") != std::string::npos) {
            row({{kEvictionRate, "0"}});
          }
          return q;
        },
        ctx, 1);
  }
  // Returns a copy taken under the lock, so callers can walk it while holding nothing.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
  // Position of the first entry that starts with `prefix`, node name included, or npos when there
  // is none.
  size_t Index(const std::string& prefix) {
    std::vector<std::string> l = Log();
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i].rfind(prefix, 0) == 0) return i;
    }
    return std::string::npos;
  }
};

// Gives each test a fresh root folder with one subfolder per host, plus a run configured for short
// tests.
class BlobStorageRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/blob-run-test-XXXXXX";
    root_ = mkdtemp(pattern);
    // mktemp does not create the directory that TMPDIR names, so each host's folder has to exist
    // before its first command.
    for (const char* d : {"local", "master", "c1", "c2", "c3"}) stdfs::create_directories(root_ + "/" + d);
    out_ = std::make_shared<base::core::StringWriter>();
    io_ = base::io::NewManager(std::make_shared<base::core::StringReader>(""), out_,
                               std::make_shared<base::core::StringWriter>());
    io_->SetDisableSpinner(true);
    // The first test shows how this URL is split: `bkt/p` becomes the S3 path and `region=r`
    // becomes the CONFIG entry.
    auto info = sinkless_storage::NewStorageInfo(base::core::Context::Background(), "s3://bkt/p?region=r", nullptr, [] {
      return base::core::Result<model::backup::repository::AWSCreds>(
          model::backup::repository::AWSCreds{"AKID", "SECRET", "", "env"});
    });
    run_.storage = *info;
    // Replaces the defaults of 10 and 2 minutes. `now` stays empty, so the installed clock
    // measures these spans.
    run_.upload_duration = 50ms;
    run_.download_duration = 20ms;
    run_.sleep = sleep_.Func();
    run_.seed = 1;
    run_.local_tmpdir = root_ + "/local";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // A host whose temporary directory (mktemp) is its own folder here.
  host::connection::ConnectionPtr Host(const std::string& name) {
    const std::string tmp = root_ + "/" + name;
    base::proc::Commander exec = base::proc::NewCommander({base::proc::Execer});
    base::proc::Commander with_tmp = [exec, tmp](const base::core::ContextPtr& ctx, const std::string& program,
                                                 const std::vector<std::string>& args) {
      base::proc::CmdPtr cmd = exec(ctx, program, args);
      // Set on each command instead of in the test's own environment, so several hosts can exist
      // side by side in one process.
      cmd->SetEnv("TMPDIR", tmp);
      return cmd;
    };
    return host::connection::Local(with_tmp, std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
  }

  // Names in `children` must be folders made by SetUp, unless the host is the broken one. The
  // default empty `broken_host` matches no child, so all connections succeed. The functions hold
  // `this`, so the cluster must not outlive the fixture.
  BlobStorageCluster Cluster(std::vector<std::string> children, std::string broken_host = "") {
    BlobStorageCluster c;
    c.master_querier = [this](const base::core::ContextPtr& ctx) { return cluster_.On("master", ctx); };
    c.master_host = Host("master");
    c.master_host_name = "master";
    // Statements sent through `master_querier` are logged as "master", while those sent through
    // `querier` with this ID are logged as "MA". The prefix therefore tells which route a
    // statement took.
    c.master_node_id = "MA";
    c.leaves = [](const base::core::ContextPtr&) -> base::core::Result<std::vector<model::queries::MVNode>> {
      std::vector<model::queries::MVNode> rows(2);
      // The first test expects 750000 for this leaf's upload cache, three quarters of its 1000000
      // MB.
      rows[0].ID = "11", rows[0].TotalDataDiskMB = 1000000;
      // With no disk size to take a share of, this leaf covers the other way of sizing the cache;
      // the failure table uses 10240 for it.
      rows[1].ID = "12", rows[1].TotalDataDiskMB = 0;
      return rows;
    };
    c.roles = [children](const base::core::ContextPtr&, std::vector<AggregatorHost>& out,
                         std::vector<std::string>& leaves) -> base::core::Error {
      for (const std::string& h : children) out.push_back({h, {"CA-" + h}});
      leaves = {"L1", "L2"};
      return {};
    };
    c.connection = [this, broken_host](const base::core::ContextPtr&,
                                       const std::string& host) -> base::core::Result<host::connection::ConnectionPtr> {
      // The child copy test compares this text in full, so the two must change together.
      if (host == broken_host) return base::core::Errorf("ssh: connect to host {}: refused", host);
      return Host(host);
    };
    c.querier = [this](const base::core::ContextPtr& ctx, const std::string& id,
                       bool) -> base::core::Result<db::sql::Querier> { return cluster_.On(id, ctx); };
    // Ties L1 to the row with 1000000 MB and the other leaf to the row with 0.
    c.mv_node_id = [](const base::core::ContextPtr&, const std::string& id) -> base::core::Result<std::string> {
      return id == "L1" ? std::string("11") : std::string("12");
    };
    c.count_cores = [](const base::core::ContextPtr&) -> base::core::Result<std::string> { return std::string("3"); };
    return c;
  }

  // Names directly inside a host's folder, in no particular order, so tests check the count before
  // they look at an element.
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(root_ + "/" + dir)) names.push_back(e.path().filename().string());
    return names;
  }

  std::string root_;
  std::shared_ptr<base::core::StringWriter> out_;
  std::unique_ptr<base::io::Manager> io_;
  // Declared before `run_`, so it is destroyed after the sleep function that `run_` holds.
  tests::support::FakeSleep sleep_;
  BlobStorageRun run_;
  FakeCluster cluster_;
};

TEST_F(BlobStorageRunTest, ARunOnTheMasterAloneRatesTheStoreAndUndoesEverythingInOrder) {
  base::core::Error err = RunCalibrateBlobStorage(*io_, base::core::Context::Background(), Cluster({}), run_);
  ASSERT_FALSE(err) << err.Message();
  std::vector<std::string> log = cluster_.Log();
  ASSERT_GE(log.size(), 4u);
  // An exact match at index 0 also shows that no other statement comes before the database is
  // created.
  EXPECT_EQ(log[0],
            "master: CREATE DATABASE `calibrate_storage` PARTITIONS 2 ON S3 \"bkt/p\" CONFIG '{\"region\":\"r\"}' "
            "CREDENTIALS '{\"aws_access_key_id\":\"AKID\",\"aws_secret_access_key\":\"SECRET\"}'");
  // Loads run on the master aggregator only, into its copy.
  EXPECT_NE(cluster_.Index("MA: LOAD DATA INFILE '" + root_ + "/master/tmp."), std::string::npos);
  // The leaves' caches: sized for the upload, 0 and 1024 for the download,
  // then their own value again, after which the database is detached.
  const size_t upload_size = cluster_.Index("L1: SET GLOBAL maximum_blob_cache_size_mb = 750000");
  const size_t download_size = cluster_.Index("L2: SET GLOBAL maximum_blob_cache_size_mb = 1024");
  const size_t restore = cluster_.Index("L1: SET GLOBAL maximum_blob_cache_size_mb = 777");
  const size_t detach = cluster_.Index("master: DETACH DATABASE `calibrate_storage`");
  EXPECT_LT(upload_size, download_size);
  EXPECT_LT(download_size, restore);
  EXPECT_LT(restore, detach);
  // Index() gives the first match, so equality with the last position means the master sent
  // exactly one DETACH and nothing followed it. Together with the comparisons above, it also shows
  // that all four statements were found, since npos is larger than any real index.
  EXPECT_EQ(detach, cluster_.Log().size() - 1);
  std::string out = out_->str();
  EXPECT_THAT(out, HasSubstr("✓ Calibrate databases created\n"));
  EXPECT_THAT(out, ::testing::ContainsRegex("✓ Prepared dataset: " + root_ + "/local/calibrate-blob-storage[^/]+/data.csv\\. Total size: 49 MB\n"));
  EXPECT_THAT(out, HasSubstr("Overall upload test rated storage as: FAST\n"));
  EXPECT_THAT(out, HasSubstr("Average throughput for the blob storage downloads: 40.000000\n"));
  const size_t detached = out.find("✓ Successfully detached `calibrate_storage` database\n");
  const size_t deleted = out.find(" deleted from the Master Aggregator\n");
  ASSERT_NE(detached, std::string::npos);
  EXPECT_LT(detached, deleted);
  // Left behind: the results file on the master host, nothing else.
  std::vector<std::string> master = Entries("master");
  ASSERT_EQ(master.size(), 1u);
  EXPECT_THAT(master[0], ::testing::StartsWith("calibrate-blob-storage-results-"));
  EXPECT_TRUE(Entries("local").empty());
}

// After the upload test's loads the run waits for the store's upload queue:
// the progress line says so and names the longest wait.
TEST_F(BlobStorageRunTest, TheWaitForTheUploadQueueIsShown) {
  io_->SetDisableSpinner(false);  // a pipe: each progress text is a line
  base::core::Error err = RunCalibrateBlobStorage(*io_, base::core::Context::Background(), Cluster({}), run_);
  ASSERT_FALSE(err) << err.Message();
  std::string out = out_->str();
  size_t upload = out.find("Performing an upload test\n"),
         waiting = out.find("Waiting for the upload queue to drain (at most 15m0s)\n"),
         done = out.find("✓ Successfully performed an upload test\n");
  // Stops the test here when the line is missing, because npos would pass the comparison with
  // `upload` below.
  ASSERT_NE(waiting, std::string::npos) << out;
  EXPECT_LT(upload, waiting);
  EXPECT_LT(waiting, done);
}

TEST_F(BlobStorageRunTest, EachFailureUndoesWhatWasChangedBeforeIt) {
  struct Case {
    const char* fail;
    const char* line;
    // Whether a DETACH must appear in the log. A plain failure of CREATE DATABASE leaves nothing
    // to detach; each later failure does.
    bool detached;
  };
  // Listed in the order the run reaches them. The size 10240 picks out the second leaf, because
  // the first one is set to 750000.
  const Case cases[] = {
      {"CREATE DATABASE", "✘ Cluster preparation failed\n", false},
      {"CREATE TABLE", "✘ Cluster preparation failed\n", true},
      {"SET GLOBAL maximum_blob_cache_size_mb = 10240", "✘ Failed to prepare the blob cache\n", true},
      {"LOAD DATA", "✘ Failed to perform an upload test\n", true},
      {"OPTIMIZE", "✘ Failed to optimize the test table\n", true},
      {"SELECT sum(value)", "✘ Failed to perform the download test\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    {
      std::lock_guard lock(cluster_.mu);
      cluster_.log.clear();
      // Set again for each case, since the previous run used it up.
      cluster_.fail = c.fail;
    }
    out_->clear();
    // Removes what the previous case left, such as its diagnostics file, so the counts below cover
    // one run.
    for (const char* d : {"master", "local"}) {
      for (const std::string& e : Entries(d)) stdfs::remove_all(root_ + "/" + d + "/" + e);
    }
    base::core::Error err = RunCalibrateBlobStorage(*io_, base::core::Context::Background(), Cluster({}), run_);
    ASSERT_TRUE(err);
    EXPECT_THAT(out_->str(), HasSubstr(c.line));
    // Compares both ways: a DETACH that should not have been sent fails the case just as a missing
    // one does.
    EXPECT_EQ(cluster_.Index("master: DETACH") != std::string::npos, c.detached);
    EXPECT_THAT(err.Message(), Not(HasSubstr("SECRET")));
    EXPECT_TRUE(Entries("local").empty());
    // The first leaf was resized before a failure at the second: set back.
    if (std::string(c.fail).rfind("SET GLOBAL", 0) == 0) {
      EXPECT_NE(cluster_.Index("L1: SET GLOBAL maximum_blob_cache_size_mb = 777"), std::string::npos);
    }
    std::vector<std::string> left = Entries("master");
    // A failed CREATE leaves a diagnostics file on the master host. Later failures leave nothing
    // there, not even a results file.
    if (std::string(c.fail).rfind("CREATE", 0) == 0) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_THAT(left[0], ::testing::StartsWith("calibrate-blob-storage-errors-"));
      EXPECT_THAT(out_->str(), HasSubstr("A diagnostics file has been written to " + root_ + "/master/" + left[0]));
      if (std::string(c.fail) == "CREATE DATABASE") EXPECT_THAT(err.Message(), HasSubstr("CREDENTIALS *****"));
    } else {
      EXPECT_TRUE(left.empty());
    }
  }
}

// Cut short by the interrupt, a CREATE DATABASE may have made the database
// or not: it stays written down until the run's end detaches it, and a
// database that is not there leaves nothing written down either.
TEST_F(BlobStorageRunTest, ADatabaseWhoseCreateWasInterruptedIsDetachedWhereItIs) {
  for (bool made : {true, false}) {
    SCOPED_TRACE(made ? "made" : "not made");
    {
      std::lock_guard lock(cluster_.mu);
      cluster_.log.clear();
      // Assigning the whole map drops the entries of the previous turn. CREATE is interrupted in
      // both turns; they differ in how DETACH is answered.
      cluster_.answers = {{"CREATE DATABASE", base::core::Wrap(base::core::ErrInterrupted, "dravikctl query")}};
      if (!made) {
        cluster_.answers["DETACH DATABASE"] =
            base::core::MakeError(std::string("Error 1049: Unknown database '") + kBlobDatabase + "'");
      }
    }
    out_->clear();
    std::shared_ptr<base::fs::Fs> fs(base::fs::NewOsFs());
    run_.journal = model::journal::Journal::Open(*fs, "", "calibrate", "/state.hcl");
    EXPECT_TRUE(RunCalibrateBlobStorage(*io_, base::core::Context::Background(), Cluster({}), run_));
    EXPECT_NE(cluster_.Index("master: DETACH DATABASE"), std::string::npos);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(run_.journal->Empty()) << run_.journal->Entries().front().Left;
    // An unknown database counts as already detached, so the clean-up must not report it as an
    // error.
    EXPECT_THAT(out_->str(), Not(HasSubstr("Error while executing cleanup queries")));
    for (const char* d : {"master", "local"}) {
      for (const std::string& e : Entries(d)) stdfs::remove_all(root_ + "/" + d + "/" + e);
    }
  }
}

// The cluster keeps the default parallelism of 1, so hosts are handled one at a time: c1 and c2
// have their copies before c3 refuses the connection.
TEST_F(BlobStorageRunTest, ACopyFailureOnTheThirdChildRemovesTheCopiesMadeAndDetaches) {
  base::core::Error err =
      RunCalibrateBlobStorage(*io_, base::core::Context::Background(), Cluster({"c1", "c2", "c3"}, "c3"), run_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ssh: connect to host c3: refused");
  std::string out = out_->str();
  EXPECT_THAT(out, HasSubstr("✓ Successfully copied the dataset to host c2\n"));
  EXPECT_THAT(out, HasSubstr("✘ Failed to connect to the Child Aggregator host c3\n"));
  EXPECT_THAT(out, ::testing::ContainsRegex("✓ Successfully deleted " + root_ + "/c1/tmp\\.[^ ]+ from the c1\n"));
  EXPECT_THAT(out, ::testing::ContainsRegex("✓ Successfully deleted " + root_ + "/c2/tmp\\.[^ ]+ from the c2\n"));
  EXPECT_TRUE(Entries("c1").empty());
  EXPECT_TRUE(Entries("c2").empty());
  EXPECT_NE(cluster_.Index("master: DETACH"), std::string::npos);
  // The copies come before any change to the leaves, so a failure at this stage must leave L1
  // without a single statement.
  EXPECT_EQ(cluster_.Index("L1:"), std::string::npos);
}

}  // namespace
}  // namespace traskel::ops::report::calibrate

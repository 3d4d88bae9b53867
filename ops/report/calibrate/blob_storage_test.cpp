/*
 * Exercises the blob storage calibration with scripted queriers in place of a cluster, from
 * dataset generation and cache sizing to the timed loads, the scoring and the error text. Scripted
 * feeds canned answers to the code under test and keeps the SQL it was sent, so tests can compare
 * exact statements, their order and their number. Fake sleeps and a hand-moved clock let a
 * 900-pause timeout and minute-long scans finish quickly. The last two tests turn to the hosts:
 * one copies a real file through local commands, the other measures how many removals overlap.
 */
#include "ops/report/calibrate/blob_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "base/core/stream.h"
#include "base/fs/fs.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "host/connection/connection.h"
#include "tests/support/fake_sleep.h"

#include <filesystem>
#include <fstream>

namespace traskel::ops::report::calibrate {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Query = db::dravikctl::outputv1::Query;

// A querier whose answers a test scripts; it records what it was sent.
struct Scripted {
  std::mutex mu;
  std::vector<std::string> sent;
  // `n` is the 1-based number of the statement, so a script can treat the first one differently.
  // Left unset, every statement succeeds with an empty result.
  std::function<base::core::Result<Query>(const std::string& sql, size_t n)> answer;

  // The querier holds a pointer to this object, so the Scripted must outlive it.
  db::sql::Querier Querier(base::core::ContextPtr ctx = base::core::Context::Background()) {
    return db::sql::Querier(
        [this](const std::string& sql) -> base::core::Result<Query> {
          size_t n;
          {
            std::lock_guard lock(mu);
            sent.push_back(sql);
            n = sent.size();
          }
          // Called after the lock is released: an answer may block or call Count itself, and two
          // streams can be inside it together. Holding `mu` here would deadlock the failing-load
          // script further down.
          return answer ? answer(sql, n) : Query{};
        },
        ctx, 1);
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard lock(mu);
    return std::count_if(sent.begin(), sent.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
};

Query Row(std::map<std::string, std::string> row) {
  Query q;
  // Column names are collected before `row` is moved from; they come out in the map's key order,
  // not in the order the caller wrote them.
  for (const auto& [k, v] : row) q.Columns.push_back(k);
  q.Rows.push_back(std::move(row));
  return q;
}

struct Batches final : base::core::Writer {
  std::vector<std::string> writes;
  base::core::Error Write(std::string_view data) override {
    writes.emplace_back(data);
    return {};
  }
};

TEST(BlobStorageTest, Dataset) {
  EXPECT_EQ(DatasetRows(1), 645277);
  // Four times 645277 is 2581108, but the count for 4 is 2581110: the fraction of a row has to
  // survive until after the multiplication.
  EXPECT_EQ(DatasetRows(4), 4 * DatasetRows(1) + 2);

  Batches out;
  ASSERT_FALSE(GenerateData(out, 25000, 7));
  ASSERT_EQ(out.writes.size(), 3u);
  const std::regex row("[0-9]{1,19},0\\.[0-9]{6},[a-zA-Z]{10}");
  size_t long_ids = 0;
  for (size_t i = 0; i < 3; ++i) {
    std::istringstream in(out.writes[i]);
    size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      // Checked before std::stoull, which throws on text that is no number or does not fit.
      // Nineteen digits always fit an unsigned 64-bit value, so the next check can compare with
      // the largest signed one.
      ASSERT_TRUE(std::regex_match(line, row)) << line;
      const std::string id = line.substr(0, line.find(','));
      ASSERT_LE(std::stoull(id), 9223372036854775807ull);
      // If ids are spread evenly up to the signed limit, about 1.1 percent have fewer than 18
      // digits, some 270 of 25000; the bound of 24000 leaves room for that.
      if (id.size() >= 18) ++long_ids;
    }
    EXPECT_EQ(lines, i < 2 ? 10000u : 5000u);
    // getline accepts a last line without a newline, so the ending is checked separately;
    // otherwise the last row of a batch could run into the first row of the next.
    EXPECT_EQ(out.writes[i].back(), '\n');
  }
  EXPECT_GT(long_ids, 24000u);  // mostly 19 digits: beyond int

  Batches same, other, none;
  ASSERT_FALSE(GenerateData(same, 25000, 7));
  ASSERT_FALSE(GenerateData(other, 25000, 8));
  ASSERT_FALSE(GenerateData(none, 0, 7));
  // Equal third arguments give equal bytes and equal batch borders, another value gives other
  // data. Zero rows produce no write at all, not an empty one.
  EXPECT_EQ(same.writes, out.writes);
  EXPECT_NE(other.writes, out.writes);
  EXPECT_TRUE(none.writes.empty());
}

TEST(BlobStorageTest, CacheSizesScoresAndResults) {
  // The rows fit one rule: the smaller of total minus 204800 and three quarters of total, but at
  // least 10240. For 215039 the difference is 10239 and is raised to 10240; at 819200 both terms
  // are 614400; above that the three quarters win, as 675000 for 900000.
  const std::pair<int64_t, int64_t> sizes[] = {
      {0, 10240},           {204800 + 10239, 10240}, {204800 + 10240, 10240},
      {4 * 204800, 614400}, {900000, 675000},        {1000000, 750000},
  };
  for (const auto& [total, want] : sizes) EXPECT_EQ(UploadCacheSizeMB(total), want) << total;

  // A limit belongs to the slower grade, so 120 is already INTERMEDIATE and 180 is SLOW. NaN
  // compares false with any limit and still has to come out as FAST.
  const std::pair<double, const char*> scores[] = {
      {119.9, "FAST"}, {120, "INTERMEDIATE"}, {179.9, "INTERMEDIATE"}, {180, "SLOW"}, {std::nan(""), "FAST"}};
  for (const auto& [x, want] : scores) EXPECT_EQ(BlobStorageScore(x), want) << x;

  Metrics upload{{kUploadQueueWait, std::vector<std::string>(45, "500")}, {kUploadRate, {}}};
  upload[kUploadQueueWait].push_back("NULL");
  upload[kUploadQueueWait].push_back("12.5");  // 47: the first 45 go
  Metrics download{{kDownloadRate, std::vector<std::string>(45, "4")}, {kEvictionRate, {"1"}}};
  auto r = ProcessCalibrateBlobStorageResults(upload, download);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(r->UploadTestMetrics[kUploadQueueWait], ElementsAre("NULL", "12.5"));
  EXPECT_EQ(r->DownloadTestMetrics[kDownloadRate].size(), 45u);
  EXPECT_EQ(r->MaxUploadQueueWaitingTimeSecs, 12.5);
  EXPECT_EQ(r->AverageDownloadedMBPerSec, 4);
  EXPECT_EQ(SetCalibrateBlobStorageScore(*r, false, true).Score, "\033[32mFAST\033[0m");
  EXPECT_EQ(SetCalibrateBlobStorageScore(*r, true, true).Score, "FAST");

  struct Bad {
    Metrics upload, download;
    const char* want;
  };
  // The upload side needs a maximum and the download side an average, so a missing series is
  // reported differently for each. In the last row the single sample "x" reaches the parser, so a
  // short series is not trimmed away first.
  const Bad bad[] = {
      {{}, {{kDownloadRate, {"1"}}}, "failed to find a maximum value in an empty slice"},
      {{{kUploadQueueWait, {"1"}}}, {}, "failed to calculate an average value for an empty slice"},
      {{{kUploadQueueWait, {"x"}}}, {{kDownloadRate, {"1"}}}, "strconv.ParseFloat: parsing \"x\": invalid syntax"},
  };
  for (const Bad& b : bad) {
    auto e = ProcessCalibrateBlobStorageResults(b.upload, b.download);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Message(), b.want);
  }
}

TEST(BlobStorageTest, UploadCachesAreSetAndEveryChangedLeafIsRestored) {
  Scripted a, b, c;
  for (Scripted* s : {&a, &b, &c}) {
    s->answer = [](const std::string& sql, size_t) -> base::core::Result<Query> {
      if (sql.rfind("SHOW VARIABLES", 0) == 0) return Row({{"Variable_name", "x"}, {"Value", "2048"}});
      return Query{};
    };
  }
  std::vector<model::queries::MVNode> rows(3);
  rows[0].ID = "1", rows[0].TotalDataDiskMB = 1000000;
  rows[1].ID = "2", rows[1].TotalDataDiskMB = 0;
  rows[2].ID = "3", rows[2].TotalDataDiskMB = 0;
  // The second leaf fails its SET GLOBAL.
  b.answer = [](const std::string& sql, size_t) -> base::core::Result<Query> {
    if (sql.rfind("SHOW VARIABLES", 0) == 0) return Row({{"Variable_name", "x"}, {"Value", "4096"}});
    return base::core::MakeError("leaf 2 refused");
  };
  std::vector<LeafQuerier> leaves = {{"1", a.Querier()}, {"2", b.Querier()}, {"3", c.Querier()}};
  // The restore function comes back even with an error, because leaves before the failing one have
  // been changed by then.
  auto [restore, err] = PrepareBlobCacheForUploadTest(rows, leaves);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "leaf 2 refused");
  EXPECT_THAT(a.sent, ElementsAre("SHOW VARIABLES LIKE 'maximum_blob_cache_size_mb'",
                                  "SET GLOBAL maximum_blob_cache_size_mb = 750000"));
  // Leaves are handled in order and the first failure ends the work, so the third is not even
  // asked for its current value.
  EXPECT_TRUE(c.sent.empty());
  ASSERT_FALSE(restore(leaves));
  EXPECT_EQ(a.sent.back(), "SET GLOBAL maximum_blob_cache_size_mb = 2048");
  // Its SET GLOBAL was refused, so nothing changed there and restore must not write the old value.
  EXPECT_EQ(b.Count("SET GLOBAL maximum_blob_cache_size_mb = 4096"), 0u);

  // A row without a querier ends the preparation without error.
  Scripted d;
  d.answer = a.answer;
  std::vector<LeafQuerier> only_first = {{"1", d.Querier()}};
  auto [restore2, err2] = PrepareBlobCacheForUploadTest(rows, only_first);
  EXPECT_FALSE(err2);
  EXPECT_EQ(d.sent.size(), 2u);
}

TEST(BlobStorageTest, TheCacheDrainsOrTimesOut) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> polls;  // cached, evicted; the last repeats
    size_t sleeps;
    const char* err;
  };
  // Both readings must settle: 50 cached with nothing evicted still means another sleep, so the
  // third case pauses twice. Upper-case NULL counts as empty but lower-case null does not, which
  // drives the last case through 900 pauses into the timeout.
  const Case cases[] = {
      {{{"0", "0"}}, 0, ""},
      {{{"NULL", "0"}}, 0, ""},
      {{{"100", "3"}, {"50", "0"}, {"NULL", "NULL"}}, 2, ""},
      {{{"null", "0"}}, 900, "failed to clean up the blob cache; operation timed out"},
  };
  for (const Case& c : cases) {
    Scripted master, leaf;
    size_t poll = 0;
    master.answer = [&](const std::string& sql, size_t) -> base::core::Result<Query> {
      const auto& p = c.polls[std::min(poll, c.polls.size() - 1)];
      if (sql.find("MV_CACHED_BLOBS") != std::string::npos) return Row({{"sum(size)", p.first}});
      // Moving on after the eviction query gives both queries of a round the same pair, since the
      // cached size is read first.
      ++poll;
      return Row({{kEvictionRate, p.second}});
    };
    tests::support::FakeSleep sleep;
    base::core::Error err = PrepareBlobCacheForDownloadTest(master.Querier(), {{"1", leaf.Querier()}}, sleep.Func());
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_EQ(sleep.Pauses().size(), c.sleeps);
    EXPECT_EQ(leaf.sent.front(), "SET GLOBAL maximum_blob_cache_size_mb = 0");
    // After a drain the cache is set to 1024; after a timeout the last statement is still the one
    // that set it to 0.
    EXPECT_EQ(leaf.sent.back(), *c.err ? leaf.sent.front() : "SET GLOBAL maximum_blob_cache_size_mb = 1024");
    EXPECT_EQ(master.sent.back(),
              "SELECT SUM(BLOB_CACHE_EVICTION_MB_PER_SEC) FROM INFORMATION_SCHEMA.MV_SINKLESS_STATUS_EXTENDED WHERE "
              "database_name=\"calibrate_storage\"");
  }
}

TEST(BlobStorageTest, TheUploadMonitorWaitsForADrainedQueueWithinABound) {
  struct Case {
    std::vector<std::string> waits;  // the queue wait of each sample; the last repeats
    const char* err;
  };
  // The monitor wants five zero samples at the end before it stops. The text "0.0" does not count
  // as drained, so the second case runs until the monitor gives up.
  const Case cases[] = {
      {{"3", "2", "0", "0", "0", "0", "0"}, ""},
      {{"0.0"}, "upload queue did not drain; operation timed out"},
  };
  for (const Case& c : cases) {
    Scripted master;
    master.answer = [&](const std::string& sql, size_t n) -> base::core::Result<Query> {
      EXPECT_EQ(sql,
                "SELECT MAX(UPLOAD_QUEUE_WAIT_SECS),SUM(UPLOAD_MB_PER_SEC) FROM "
                "INFORMATION_SCHEMA.MV_SINKLESS_STATUS_EXTENDED WHERE database_name=\"calibrate_storage\"");
      return Row({{kUploadQueueWait, c.waits[std::min(n - 1, c.waits.size() - 1)]}, {kUploadRate, "1.5"}});
    };
    tests::support::FakeSleep sleep;
    TestOutcome out = UploadTest(base::core::Context::Background(), master.Querier(), {}, 0, 0s, 1s, sleep.Func());
    EXPECT_EQ(out.monitor_err ? out.monitor_err.Message() : "", c.err);
    EXPECT_FALSE(out.test_err);
    if (!*c.err) {
      const std::vector<std::string>& waits = out.metrics[kUploadQueueWait];
      // An ASSERT, because end() - 5 on a shorter vector would point before its beginning.
      ASSERT_GE(waits.size(), 5u);
      EXPECT_THAT(std::vector<std::string>(waits.end() - 5, waits.end()), ElementsAre("0", "0", "0", "0", "0"));
      EXPECT_EQ(out.metrics[kUploadRate].size(), waits.size());
    } else {
      EXPECT_TRUE(out.metrics.empty());
      EXPECT_LE(master.sent.size(), 900u + 1000u);
    }
  }
}

TEST(BlobStorageTest, LoadsSpreadOverTheAggregatorsAndTheirErrorsCombine) {
  Scripted master, agg1, agg2;
  master.answer = [](const std::string&, size_t) -> base::core::Result<Query> {
    return Row({{kUploadQueueWait, "0"}, {kUploadRate, "1"}});
  };
  agg2.answer = [](const std::string&, size_t n) -> base::core::Result<Query> {
    // Each load takes at least 5 ms, so a stream fits about 20 into the 100 ms duration, and two
    // streams clearly outnumber one.
    std::this_thread::sleep_for(5ms);
    return Query{};
  };
  agg1.answer = agg2.answer;
  std::vector<Loader> loaders = {{agg1.Querier(), "/tmp/it's/data.csv"}, {agg2.Querier(), "/tmp/b/data.csv"}};
  tests::support::FakeSleep sleep;
  TestOutcome ok = UploadTest(base::core::Context::Background(), master.Querier(), loaders, 3, 100ms, 1s, sleep.Func());
  EXPECT_FALSE(ok.test_err);
  EXPECT_FALSE(ok.monitor_err);
  ASSERT_GT(agg1.sent.size(), 0u);
  ASSERT_GT(agg2.sent.size(), 0u);
  // The quote in the path is escaped for the SQL literal. The line terminator is a real newline
  // character between the quotes, not a backslash and an n.
  EXPECT_EQ(agg1.sent[0],
            "LOAD DATA INFILE '/tmp/it\\'s/data.csv' INTO TABLE `calibrate_storage`.`t` FIELDS TERMINATED BY ',' "
            "LINES TERMINATED BY '\n'");
  // Two streams on the first aggregator, one on the second.
  EXPECT_GT(agg1.sent.size(), agg2.sent.size());

  Scripted bad;
  bad.answer = [&bad](const std::string&, size_t n) -> base::core::Result<Query> {
    // Both streams are in a statement before the first fails.
    for (int i = 0; i < 200 && bad.Count("LOAD") < 2; ++i) std::this_thread::sleep_for(5ms);
    // The first statement fails at once and the second 50 ms later, which fixes the order of the
    // combined message.
    std::this_thread::sleep_for(n == 1 ? 0ms : 50ms);
    return base::core::Errorf("load {} failed", n);
  };
  std::vector<Loader> failing = {{bad.Querier(), "/d"}};
  TestOutcome failed =
      UploadTest(base::core::Context::Background(), master.Querier(), failing, 2, 10s, 1s, sleep.Func());
  // The streams' errors are joined by a newline. There is no third one although the duration is 10
  // s, so a stream stops at its first failure.
  EXPECT_EQ(failed.test_err.Message(), "load 1 failed\nload 2 failed");
}

TEST(BlobStorageTest, TheDownloadTestScansAtLeastOnceAndForItsDuration) {
  Scripted master, scanner;
  master.answer = [](const std::string&, size_t) -> base::core::Result<Query> {
    return Row({{kDownloadRate, "7"}, {kEvictionRate, "0"}});
  };
  base::core::Clock::time_point now{};
  scanner.answer = [&](const std::string&, size_t) -> base::core::Result<Query> {
    now += 25s;
    return Query{};
  };
  tests::support::FakeSleep sleep;
  TestOutcome out = DownloadTest(master.Querier(), scanner.Querier(), 60s, 1s, sleep.Func(), [&] { return now; });
  EXPECT_FALSE(out.test_err);
  EXPECT_EQ(scanner.sent.size(), 3u);  // 0, 25, 50 s; stops past 60 s
  EXPECT_EQ(scanner.sent[0], "SELECT sum(value), sum(id), sum(length(text)) FROM `calibrate_storage`.`t`");

  // One scan longer than the whole test is still sent.
  Scripted once;
  once.answer = [&](const std::string&, size_t) -> base::core::Result<Query> {
    now += 100s;
    return Query{};
  };
  // `now` is not reset and starts here at 75 s, so the duration has to be measured from the test's
  // own start. The scan ends 100 s later, past the 60 s, and no second one follows.
  TestOutcome one = DownloadTest(master.Querier(), once.Querier(), 60s, 1s, sleep.Func(), [&] { return now; });
  EXPECT_EQ(once.sent.size(), 1u);
  EXPECT_FALSE(one.monitor_err);
}

TEST(BlobStorageTest, TheDiagnosticsTextHidesTheCredentials) {
  auto info = sinkless_storage::NewStorageInfo(base::core::Context::Background(), "s3://b/p?region=r", nullptr, [] {
    return base::core::Result<model::backup::repository::AWSCreds>(
        model::backup::repository::AWSCreds{"AKID", "SECRET", "", "env"});
  });
  ASSERT_TRUE(info.ok());
  Scripted master;
  master.answer = [](const std::string& sql, size_t) -> base::core::Result<Query> {
    // The error repeats the whole statement, credentials included, so the masking has to cover the
    // error as well as the listed statements.
    return base::core::Errorf("dravikctl query --sql {}: Error 1064", sql);
  };
  auto [statements, err, created] =
      PrepareClusterBeforeCalibrateBlobStorageRun(master.Querier(), "4", *info->GetSinklessSettings());
  EXPECT_FALSE(created);
  ASSERT_TRUE(err);
  // Two statements are reported though one was sent: the refused CREATE DATABASE ends the
  // preparation, and the text still shows the full list.
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(master.sent.size(), 1u);
  std::string text = CreateSinklessDatabaseErrorsText(statements, err, *info);
  EXPECT_THAT(text, ::testing::StartsWith(
                        "Failed to create database on the specified sinkless settings:\nCREATE DATABASE "
                        "`calibrate_storage` PARTITIONS 4 ON S3 \"b/p\" CONFIG '{\"region\":\"r\"}' CREDENTIALS "
                        "*****;\nCREATE TABLE `calibrate_storage`.t(id bigint"));
  EXPECT_THAT(text, HasSubstr("\nThe following error has occurred: dravikctl query --sql CREATE DATABASE"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("SECRET")));
  EXPECT_THAT(text, HasSubstr("Error 1064\nPlease check the documentation https://"));
  EXPECT_NE(text.back(), '\n');
}

}  // namespace
}  // namespace traskel::ops::report::calibrate

namespace traskel::ops::report::calibrate {
namespace {

TEST(BlobStorageTest, CopiesAreReadableByTheServerAndAFailedSendKeepsItsDirectory) {
  char pattern[] = "/tmp/blob-copy-test-XXXXXX";
  const std::string root = mkdtemp(pattern);
  base::proc::Commander exec = base::proc::NewCommander({base::proc::Execer});
  // Each command runs with TMPDIR set to `root`, so the directories the copy makes land there and
  // the final remove_all takes them along.
  base::proc::Commander with_tmp = [exec, root](const base::core::ContextPtr& ctx, const std::string& program,
                                                const std::vector<std::string>& args) {
    base::proc::CmdPtr cmd = exec(ctx, program, args);
    cmd->SetEnv("TMPDIR", root);
    return cmd;
  };
  auto host = host::connection::Local(with_tmp, std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
  std::ofstream(root + "/local.csv") << "1,0.5,abcdefghij\n";

  auto [dir, err] = CopyDatasetToHost(base::core::Context::Background(), *host, root + "/local.csv");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dir.rfind(root + "/tmp.", 0), 0u);
  namespace stdfs = std::filesystem;
  // Read and search rights for others let a server under another account open the file; mktemp -d
  // alone gives 0700. The mask leaves out the set-id and sticky bits.
  EXPECT_EQ(stdfs::status(dir).permissions() & stdfs::perms::all, static_cast<stdfs::perms>(0755));
  EXPECT_EQ(stdfs::status(dir + "/data.csv").permissions() & stdfs::perms::all, static_cast<stdfs::perms>(0644));

  // The source is missing, yet the directory on the host was already made, so it is returned along
  // with the error.
  auto [kept, failed] = CopyDatasetToHost(base::core::Context::Background(), *host, root + "/missing.csv");
  EXPECT_TRUE(failed);
  ASSERT_FALSE(kept.empty());  // for the caller to remove
  EXPECT_TRUE(stdfs::is_directory(kept));
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace traskel::ops::report::calibrate

namespace traskel::ops::report::calibrate {
namespace {

// Removals that stay until as many of them have been in flight at once as
// `target` (or ten seconds have passed), and a moment longer; the most seen
// at once is kept.
class GatedRemovals final : public base::fs::Fs {
 public:
  explicit GatedRemovals(int target) : target_(target) {}

  base::core::Error RemoveAll(const std::string& path) override {
    std::unique_lock lock(mu_);
    // `most_` never falls, so once the target is reached later removals pass the first wait at
    // once. With a target of 3 and 8 hosts, the first three hold each other and the rest go on to
    // the short wait.
    most_ = std::max(most_, ++running_);
    cv_.notify_all();
    // Waiting releases the lock and lets other workers in. The ten seconds keep a run that never
    // reaches the target from hanging; Most() then shows the shortfall.
    cv_.wait_for(lock, 10s, [&] { return most_ >= target_; });
    // Then a little longer, for any removal beyond the bound to show.
    cv_.wait_for(lock, 20ms, [&] { return running_ > target_; });
    // No notify is needed: both wait conditions can turn true only when another removal starts.
    --running_;
    if (path.ends_with("/fails")) return base::core::MakeError("injected");
    return {};
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

  base::core::Result<base::fs::FilePtr> OpenFile(const std::string&, int, base::fs::Mode) override { return Unused(); }
  base::core::Result<base::fs::FileInfo> Stat(const std::string&) override { return Unused(); }
  base::core::Result<base::fs::FileInfo> Lstat(const std::string&) override { return Unused(); }
  base::core::Result<std::vector<base::fs::FileInfo>> ReadDir(const std::string&) override { return Unused(); }
  base::core::Error Mkdir(const std::string&, base::fs::Mode) override { return Unused(); }
  base::core::Error MkdirAll(const std::string&, base::fs::Mode) override { return Unused(); }
  base::core::Error Remove(const std::string&) override { return Unused(); }
  base::core::Error Rename(const std::string&, const std::string&) override { return Unused(); }
  base::core::Error Chmod(const std::string&, base::fs::Mode) override { return Unused(); }
  base::core::Error Chown(const std::string&, uint32_t, uint32_t) override { return Unused(); }
  base::core::Error Symlink(const std::string&, const std::string&) override { return Unused(); }
  base::core::Result<std::string> Readlink(const std::string&) override { return Unused(); }
  base::core::Error SyncDir(const std::string&) override { return Unused(); }
  bool IsOs() const override { return false; }

 private:
  static base::core::Error Unused() { return base::core::MakeError("not used by the removal"); }

  const int target_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int most_ = 0;
};

// The hosts' dataset directories are removed on the worker pool: never more
// hosts at once than the parallelism, however many there are, and one line
// per host, failures included.
TEST(BlobStorageTest, DatasetRemovalWorksNoMoreHostsAtOnceThanTheParallelism) {
  struct Case {
    int parallelism;
    int hosts;
    int most;
  };
  // `most` is the smaller of the other two numbers. The unreached host added below has no
  // connection, so it starts no removal and does not raise the count: in the second case four
  // workers still overlap on two hosts.
  for (const Case& c : std::vector<Case>{{3, 8, 3}, {4, 2, 2}, {1, 3, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.parallelism << " workers, " << c.hosts << " hosts");
    auto fs = std::make_shared<GatedRemovals>(c.most);
    auto conn = host::connection::Local(base::proc::NewCommander({base::proc::Execer}), fs);
    std::vector<HostDirectory> hosts;
    for (int i = 0; i < c.hosts; ++i) {
      hosts.push_back({"host" + std::to_string(i), conn, {}, "/data/h" + std::to_string(i) + (i == 0 ? "/fails" : "")});
    }
    // The connection is null and its error already known, so the removal has to report that error
    // without using the connection.
    hosts.push_back({"unreached", nullptr, base::core::MakeError("no route"), "/data/unreached"});
    auto out = std::make_shared<base::core::StringWriter>();
    auto io = base::io::NewManager(std::make_shared<base::core::StringReader>(""), out,
                                   std::make_shared<base::core::StringWriter>());
    io->SetDisableSpinner(true);

    std::vector<std::string> removed =
        RemoveDataFromHosts(*io, base::core::Context::Background(), hosts, c.parallelism);
    EXPECT_EQ(fs->Most(), c.most);
    // The result lists successes alone: 8 hosts make 9 entries with the unreached one, less that
    // one and host0, so 7.
    EXPECT_EQ(removed.size(), static_cast<size_t>(c.hosts - 1));
    EXPECT_THAT(out->str(), HasSubstr("✘ Failed to delete /data/h0/fails from the host0: injected\n"));
    EXPECT_THAT(out->str(), HasSubstr("✘ Failed to delete /data/unreached from the unreached: no route\n"));
    for (int i = 1; i < c.hosts; ++i) {
      EXPECT_THAT(out->str(), HasSubstr("✓ Successfully deleted /data/h" + std::to_string(i) + " from the host" +
                                        std::to_string(i)));
    }
  }
}

}  // namespace
}  // namespace traskel::ops::report::calibrate

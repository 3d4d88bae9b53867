/*
 * Measures how a cluster writes to and reads from its blob storage, and cleans up afterwards. A
 * CSV file is generated locally and copied to the hosts; load threads put it into a table while a
 * monitor thread samples the sinkless status view, and scans then read the table back under a
 * second monitor. The leaves' blob cache is resized before the upload and emptied before the
 * download, so that the scans reach the storage. The series become a maximum wait, a mean rate and
 * a score. Steps that fail halfway hand back what the caller has to undo.
 */
#include "ops/report/calibrate/blob_storage.h"

#include "base/core/interrupt.h"
#include "db/sql/ddl.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/core/collections.h"
#include "base/core/docs.h"
#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/io/exit.h"
#include "base/proc/run_output.h"
#include "host/connection/temp_nodes.h"
#include "model/queries/results.h"
#include "ops/report/calibrate/catalogue.h"

namespace traskel::ops::report::calibrate {
namespace {

using db::sql::Querier;

constexpr std::string_view kStorageDocsURL = TRASKEL_DOCS_BASE "/db/latest/manage-data/local-and-unlimited-database-storage/";
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The expression texts serve as column names too: Sample() looks its values up by the same
// strings, so both must get the same list. {"a", "b"} gives SELECT a,b.
std::string SamplingQuery(const std::vector<std::string>& expressions) {
  std::string list;
  for (const std::string& e : expressions) list += (list.empty() ? "" : ",") + e;
  return fmt::format("SELECT {} FROM INFORMATION_SCHEMA.MV_SINKLESS_STATUS_EXTENDED WHERE database_name=\"{}\"", list,
                     kBlobDatabase);
}

base::core::Error SetBlobCacheMaxSize(const Querier& q, int64_t mb) {
  return q.Execute({fmt::format("SET GLOBAL maximum_blob_cache_size_mb = {}", mb)});
}

base::core::Error SetBlobCacheMaxSizeAllNodes(const std::vector<LeafQuerier>& leaves, int64_t mb) {
  for (const LeafQuerier& leaf : leaves) {
    if (base::core::Error err = SetBlobCacheMaxSize(leaf.Querier, mb)) return err;
  }
  return {};
}

// A command whose output is read byte for byte, without a terminal.
base::core::Error RunBinary(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                            const std::string& program, const std::vector<std::string>& args) {
  base::proc::CmdPtr cmd = comm(ctx, program, args);
  cmd->SetBinaryOutput();
  base::proc::Output out = base::proc::RunAndGetOutput(*cmd);
  return out.err;
}

// A sum over no rows is NULL in SQL, which here means empty just as 0 does. The comparison is
// textual.
bool Drained(const std::string& value) { return value == "0" || value == "NULL"; }

}  // namespace

// Multiplies before dividing, because integer division drops the rest: with a ratio of 3 to 2, 5
// partitions give 15 / 2 = 7 rows, while 5 * (3 / 2) would give 5.
int64_t DatasetRows(int64_t partitions) {
  return partitions * kRowsPerPartitionNumerator / kRowsPerPartitionDenominator;
}

// Writes rows of a number, a fraction and ten letters, one batch per Write, so memory stays at one
// batch whatever the row count. The seed fixes the sequence of random numbers. Zero or fewer rows
// write nothing, and the first failed write ends the work.
base::core::Error GenerateData(base::core::Writer& out, int64_t rows, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::string batch;
  // 40 bytes is the longest row: up to 19 digits, 8 characters for the fraction, 10 letters, two
  // commas and the line feed.
  batch.reserve(kRowsPerBatch * 40);
  char number[32];
  while (rows > 0) {
    const int64_t n = std::min<int64_t>(rows, static_cast<int64_t>(kRowsPerBatch));
    batch.clear();
    for (int64_t i = 0; i < n; ++i) {
      // The shift clears the top bit, so the number fits a signed 64-bit integer.
      auto [end, ec] = std::to_chars(number, number + sizeof number, rng() >> 1);
      batch.append(number, end);
      batch += ',';
      float v = unit(rng);
      // Rounding in the float distribution can yield the excluded upper bound; the largest float
      // below 1 takes its place.
      if (v >= 1.0f) v = std::nextafter(1.0f, 0.0f);
      // Six decimals, rounded as printf rounds.
      int len = std::snprintf(number, sizeof number, "%.6f", static_cast<double>(v));
      batch.append(number, static_cast<size_t>(len));
      batch += ',';
      for (int c = 0; c < 10; ++c) batch += kLetters[(rng() >> 1) % 52];
      batch += '\n';
    }
    if (base::core::Error err = out.Write(batch)) return err;
    rows -= n;
  }
  return {};
}

base::core::Result<std::string> PrepareDataset(base::io::API& io, int64_t partitions, const std::string& tmpdir,
                                               uint64_t seed) {
  std::string pattern = base::fs::Join(tmpdir.empty() ? "/tmp" : tmpdir, "calibrate-blob-storageXXXXXX");
  // mkdtemp replaces the six X in place, so `pattern` must be writable and end in them. A failure
  // here leaves nothing to remove, hence no call of `fail`.
  if (mkdtemp(pattern.data()) == nullptr) return base::core::Errorf("mkdtemp {}: {}", pattern, std::strerror(errno));
  const std::string dir = pattern;
  const std::string path = base::fs::Join(dir, kDatasetFile);
  io.Spin("Generating data").Ignore();
  // Ends the spinner and removes the directory with whatever was written to it. An error of the
  // removal is dropped so that the caller sees the first cause.
  auto fail = [&](base::core::Error err) -> base::core::Result<std::string> {
    io.Fail("Failed to generate data").Ignore();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return err;
  };
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return fail(base::core::Errorf("open {}: {}", path, std::strerror(errno)));
  std::setvbuf(file, nullptr, _IOFBF, 4096);
  struct FileWriter final : base::core::Writer {
    std::FILE* f;
    std::string path;
    base::core::Error Write(std::string_view data) override {
      // Flushing with each batch makes a full disk show in the batch that hit it, not at fclose.
      if (std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fflush(f) != 0) {
        return base::core::Errorf("write {}: {}", path, std::strerror(errno));
      }
      return {};
    }
  } writer;
  writer.f = file;
  writer.path = path;
  base::core::Error err = GenerateData(writer, DatasetRows(partitions), seed);
  // The file is closed in either case, but an earlier write error takes precedence over one from
  // closing.
  if (std::fclose(file) != 0 && !err) err = base::core::Errorf("close {}: {}", path, std::strerror(errno));
  if (err) return fail(err);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(base::core::Errorf("stat {}: {}", path, std::strerror(errno)));
  io.Succeed(fmt::format("Prepared dataset: {}. Total size: {} MB", path, st.st_size / 1048576)).Ignore();
  return path;
}

// Fills the partition count and the sinkless settings into the stored statements and runs them in
// order. If one fails the statements are still returned, since the error report lists them;
// `created` tells the caller whether there may be a database to detach.
SetUpOutcome PrepareClusterBeforeCalibrateBlobStorageRun(const Querier& master, const std::string& partitions,
                                                         const std::string& clause) {
  SetUpOutcome out;
  base::core::Result<std::vector<std::string>> statements =
      GetSQLQueriesFromBoxFilesSequence(base::resources_packer::Resources(), kGroupSetUpBlobStorageDatabases,
                                        {{"PARTITION_COUNT", partitions}, {"SINKLESS_SETTINGS", clause}});
  if (!statements.ok()) {
    out.err = statements.error();
    return out;
  }
  out.statements = *statements;
  for (size_t i = 0; i < out.statements.size(); ++i) {
    if ((out.err = master.Execute({out.statements[i]}))) {
      // A CREATE DATABASE that the interrupt cut short may have made it.
      if (i == 0 && base::io::EndsAsInterrupted(out.err)) out.created = true;
      return out;
    }
    if (i == 0) out.created = true;  // CREATE DATABASE
  }
  return out;
}

std::string CreateSinklessDatabaseErrorsText(const std::vector<std::string>& statements, const base::core::Error& err,
                                             const sinkless_storage::StorageInfo& storage) {
  std::string joined;
  for (size_t i = 0; i < statements.size(); ++i) joined += (i ? ";\n" : "") + statements[i];
  std::string text = fmt::format(
      "Failed to create database on the specified sinkless settings:\n{}\nThe following error has occurred: {}\n"
      "Please check the documentation {}",
      joined, err ? err.Message() : "", kStorageDocsURL);
  // Masked once the text is complete, because the credentials may stand in the statements as well
  // as in the server's error.
  return sinkless_storage::MaskCredentials(text, storage);
}

base::core::Result<std::string> SaveCreateSinklessDatabaseErrorsOnMaster(const base::core::ContextPtr& ctx,
                                                                         const std::vector<std::string>& statements,
                                                                         const base::core::Error& err,
                                                                         const sinkless_storage::StorageInfo& storage,
                                                                         host::connection::Connection& master) {
  return driver::SaveToFileOnMaster(ctx, CreateSinklessDatabaseErrorsText(statements, err, storage),
                                    "calibrate-blob-storage-errors-%s.csv", master);
}

// Makes a temporary directory, sends the file and opens both for reading. From the moment the
// directory exists it is returned even with an error, so that the caller can delete it; an empty
// name means none was made.
DatasetCopy CopyDatasetToHost(const base::core::ContextPtr& ctx, host::connection::Connection& host,
                              const std::string& local_path) {
  // The transfer arrives as the SSH login user: the directory and the file
  // are that user's, whatever the host's escalation.
  const auto* over_ssh = dynamic_cast<const host::connection::RemoteConnection*>(&host);
  base::proc::Commander comm = over_ssh ? over_ssh->LoginCommander() : host.Commander();
  base::core::Result<std::string> dir = host::connection::CreateRemoteTempFSNode(ctx, comm, "", true);
  if (!dir.ok()) return {"", dir.error()};
  const std::string remote = base::fs::Join(*dir, kDatasetFile);
  if (base::core::Error err = host.Fs()->SendFile(ctx, local_path, remote)) return {*dir, err};
  // LOAD DATA INFILE reads the file as the node's server.
  if (base::core::Error err = RunBinary(ctx, comm, "chmod", {"755", *dir})) return {*dir, err};
  if (base::core::Error err = RunBinary(ctx, comm, "chmod", {"644", remote})) return {*dir, err};
  return {*dir, {}};
}

// Takes what the disk holds beyond 204800 MB, at least 10240 and at most three quarters of the
// disk. 100000 gives 10240; 300000 gives 95200; 1000000 gives 750000, as 795200 would exceed the
// three quarters.
int64_t UploadCacheSizeMB(int64_t total_mb) {
  const int64_t outside = total_mb - 204800;
  if (outside < 10240) return 10240;
  const int64_t three_quarters = static_cast<int64_t>(0.75 * static_cast<double>(total_mb));
  return std::min(outside, three_quarters);
}

// Sets each leaf's cache to a size drawn from its disk and remembers the old value. `restore`
// comes back with an error as well, because leaves handled earlier are changed by then and the
// caller has to put them back.
BlobCachePreparation PrepareBlobCacheForUploadTest(const std::vector<model::queries::MVNode>& leaves,
                                                   const std::vector<LeafQuerier>& queriers,
                                                   const NoteBlobCache& note) {
  // Each changed leaf's MV_NODES ID and its value before.
  auto remembered = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  // Shares the list through the shared_ptr, so it sees the entries added after this point and
  // outlives the function. The queriers come as an argument, so the caller may restore over other
  // connections.
  auto restore = [remembered](const std::vector<LeafQuerier>& with) -> base::core::Error {
    std::vector<base::core::Error> errors;
    for (const auto& [id, value] : *remembered) {
      auto leaf = std::find_if(with.begin(), with.end(), [&](const LeafQuerier& q) { return q.MVNodeID == id; });
      base::core::Result<int64_t> mb = base::core::ParseInt(value);
      // A missing querier or an unreadable value becomes that leaf's error and the loop goes on,
      // so one bad leaf does not keep the others at the changed size.
      base::core::Error err = leaf == with.end() ? base::core::Errorf("no querier for leaf {}", id)
                              : mb.ok()          ? SetBlobCacheMaxSize(leaf->Querier, *mb)
                                                 : mb.error();
      if (err) errors.insert(errors.begin(), err);
    }
    return base::core::Combine(errors);
  };
  for (const model::queries::MVNode& row : leaves) {
    const LeafQuerier* leaf = nullptr;
    for (const LeafQuerier& q : queriers) {
      if (q.MVNodeID == row.ID) leaf = &q;
    }
    if (leaf == nullptr) break;
    base::core::Result<std::string> before =
        model::queries::GetVariableAsStringQuerier(leaf->Querier, "maximum_blob_cache_size_mb");
    if (!before.ok()) return {restore, before.error()};
    // The old value is handed out before the change; if noting it fails, this leaf is left as it
    // was.
    if (note) {
      if (base::core::Error err = note(leaf->MVNodeID, *before)) return {restore, err};
    }
    // Remembered first: a change that an interrupt cut short may have been
    // made; one the leaf refused was not.
    remembered->emplace_back(leaf->MVNodeID, *before);
    if (base::core::Error err = SetBlobCacheMaxSize(leaf->Querier, UploadCacheSizeMB(row.TotalDataDiskMB))) {
      if (!base::core::InterruptNoted()) remembered->pop_back();
      return {restore, err};
    }
  }
  return {restore, {}};
}

base::core::Error RunOptimizeTable(const Querier& master) {
  return master.Execute({fmt::format("OPTIMIZE TABLE {}.{} FULL", kBlobDatabase, kBlobTable)});
}

// Size 0 makes the leaves evict their blobs; this then polls once a second until they are gone, or
// gives up after kMaxDrainPolls. On an error or timeout the size is not put back, so the caller
// has to set it again.
base::core::Error CleanupBlobCache(const Querier& master, const std::vector<LeafQuerier>& leaves,
                                   const base::core::SleepFunc& sleep) {
  if (base::core::Error err = SetBlobCacheMaxSizeAllNodes(leaves, 0)) return err;
  for (int poll = 0; poll < kMaxDrainPolls; ++poll) {
    base::core::Result<std::string> cached = model::queries::GetSingleValueFromQuerier(
        master, "SELECT sum(size) FROM INFORMATION_SCHEMA.MV_CACHED_BLOBS WHERE status = \"Cached\"");
    if (!cached.ok()) return cached.error();
    base::core::Result<std::string> evicting =
        model::queries::GetSingleValueFromQuerier(master, SamplingQuery({kEvictionRate}));
    if (!evicting.ok()) return evicting.error();
    // Both have to be empty in one round: nothing counted as cached does not yet mean that
    // evictions have ended.
    if (Drained(*cached) && Drained(*evicting)) return {};
    if (base::core::Error err =
            (sleep ? sleep : base::core::SleepFunc(base::core::Sleep))(master.context(), std::chrono::seconds(1))) {
      return err;
    }
  }
  return base::core::MakeError("failed to clean up the blob cache; operation timed out");
}

base::core::Error PrepareBlobCacheForDownloadTest(const Querier& master, const std::vector<LeafQuerier>& leaves,
                                                  const base::core::SleepFunc& sleep) {
  // Emptied first: blobs left from the upload would be served from the cache and the scans would
  // not measure the storage.
  if (base::core::Error err = CleanupBlobCache(master, leaves, sleep)) return err;
  return SetBlobCacheMaxSizeAllNodes(leaves, kDownloadCacheSizeMB);
}

// ---------------------------------------------------------------- monitors

SinklessMonitor::SinklessMonitor(Querier master, std::vector<std::string> expressions,
                                 std::map<std::string, std::string> expected, base::core::Clock::duration interval,
                                 base::core::SleepFunc sleep)
    : master_(std::move(master)),
      expressions_(std::move(expressions)),
      expected_(std::move(expected)),
      interval_(interval),
      sleep_(sleep ? std::move(sleep) : base::core::SleepFunc(base::core::Sleep)) {
  // Started in the body, when every member is initialised, because Loop() uses them at once.
  thread_ = std::thread([this] { Loop(); });
}

SinklessMonitor::~SinklessMonitor() { Stop(); }

// Adds one value to each series, so they keep equal length; a failed read adds none. The pause
// comes after the reading, so the first sample is taken at once.
base::core::Error SinklessMonitor::Sample() {
  base::core::Result<db::dravikctl::outputv1::Query> result = master_.Read(SamplingQuery(expressions_));
  if (!result.ok()) return result.error();
  if (result->Rows.empty()) return base::core::MakeError("the sinkless status sample has no row");
  for (const std::string& e : expressions_) metrics_[e].push_back(model::queries::GetField(result->Rows.front(), e));
  sleep_(master_.context(), interval_).Ignore();
  return {};
}

// True when the last kStableSamples values of each expected expression equal the expected text. If
// that were 3 and "0" expected, 5, 0, 0 is not stable and 5, 0, 0, 0 is. Without expectations it
// is true at once.
bool SinklessMonitor::Stable() const {
  for (const auto& [expression, value] : expected_) {
    auto it = metrics_.find(expression);
    if (it == metrics_.end() || it->second.size() < static_cast<size_t>(kStableSamples)) return false;
    for (size_t i = it->second.size() - kStableSamples; i < it->second.size(); ++i) {
      if (it->second[i] != value) return false;
    }
  }
  return true;
}

void SinklessMonitor::Loop() {
  // This thread writes err_ and metrics_ without a lock, which holds because Stop() reads them
  // after join().
  while (!quit_.load()) {
    if (base::core::Error err = Sample()) {
      err_ = err;
      return;  // answered once the quit signal comes
    }
  }
  // The upload queue drains after the loads: a bounded wait for it.
  for (int sample = 0; !expected_.empty() && !Stable(); ++sample) {
    if (sample >= kMaxDrainPolls) {
      err_ = base::core::MakeError("upload queue did not drain; operation timed out");
      return;
    }
    if (base::core::Error err = Sample()) {
      err_ = err;
      return;
    }
  }
}

MonitorAnswer SinklessMonitor::Stop() {
  // The destructor calls Stop() again after an explicit call; the second call gets an empty answer
  // without an error.
  if (stopped_) return {};
  stopped_ = true;
  quit_.store(true);
  // Returns after the drain phase, so for uploads this blocks until the queue is quiet, a sample
  // fails or the polls run out.
  thread_.join();
  if (err_) return {{}, err_};
  return {std::move(metrics_), {}};
}

// Expects a queue wait of "0", which makes Stop() wait for the uploads still queued.
std::unique_ptr<SinklessMonitor> MonitorUploadingBlobs(const Querier& master, base::core::Clock::duration interval,
                                                       base::core::SleepFunc sleep) {
  return std::make_unique<SinklessMonitor>(master, std::vector<std::string>{kUploadQueueWait, kUploadRate},
                                           std::map<std::string, std::string>{{kUploadQueueWait, "0"}}, interval,
                                           std::move(sleep));
}

std::unique_ptr<SinklessMonitor> MonitorDownloadBlobs(const Querier& master, base::core::Clock::duration interval,
                                                      base::core::SleepFunc sleep) {
  return std::make_unique<SinklessMonitor>(master, std::vector<std::string>{kDownloadRate, kEvictionRate},
                                           std::map<std::string, std::string>{}, interval, std::move(sleep));
}

// The monitor starts before the first load and stops after the last, so its series cover the whole
// test and the drain that follows. Errors of the monitor and of the loads are returned apart.
TestOutcome UploadTest(const base::core::ContextPtr& ctx, const Querier& master, const std::vector<Loader>& loaders,
                       int64_t streams, base::core::Clock::duration duration, base::core::Clock::duration interval,
                       const base::core::SleepFunc& sleep, const NowFunc& now, const std::function<void()>& draining) {
  std::unique_ptr<SinklessMonitor> monitor = MonitorUploadingBlobs(master, interval, sleep);
  auto clock = [&now] { return now ? now() : base::core::Clock::now(); };
  const base::core::Clock::time_point deadline = clock() + duration;
  // Ended by the first load error; the duration is tested before each
  // statement, so that one in progress runs to its end.
  auto [load_ctx, cancel] = base::core::WithCancel(ctx);
  std::mutex mu;
  std::vector<base::core::Error> errors;
  std::vector<std::thread> threads;
  for (int64_t i = 0; i < streams && !loaders.empty(); ++i) {
    // Round robin: 5 streams over 2 loaders use 0, 1, 0, 1, 0. Without loaders no thread is
    // started.
    const Loader& loader = loaders[static_cast<size_t>(i) % loaders.size()];
    // The init-capture binds to the vector element, which outlives the loop body; load_ctx and
    // cancel are copied into each thread.
    threads.emplace_back([&, &loader = loader, load_ctx = load_ctx, cancel = cancel] {
      const std::string statement =
          fmt::format("LOAD DATA INFILE '{}' INTO TABLE `{}`.`{}` FIELDS TERMINATED BY ',' LINES TERMINATED BY '\n'",
                      model::queries::EscapeString(loader.Path), kBlobDatabase, kBlobTable);
      while (!load_ctx->Done() && clock() < deadline) {
        if (base::core::Error err = loader.Querier.Execute({statement})) {
          // Several streams can fail at about the same time, hence the lock; cancel() then makes
          // the others leave their loops.
          std::lock_guard lock(mu);
          errors.push_back(err);
          cancel();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  cancel();
  // Told before Stop(), which may block for the length of the drain.
  if (draining) draining();
  MonitorAnswer answer = monitor->Stop();
  return {std::move(answer.metrics), answer.err, base::core::Combine(errors)};
}

TestOutcome DownloadTest(const Querier& master, const Querier& scanner, base::core::Clock::duration duration,
                         base::core::Clock::duration interval, const base::core::SleepFunc& sleep, const NowFunc& now) {
  auto clock = [&] { return now ? now() : base::core::Clock::now(); };
  std::unique_ptr<SinklessMonitor> monitor = MonitorDownloadBlobs(master, interval, sleep);
  const base::core::Clock::time_point start = clock();
  const std::string scan = fmt::format("SELECT sum(value), sum(id), sum(length(text)) FROM `{}`.`{}`", kBlobDatabase,
                                       kBlobTable);
  base::core::Error err;
  // Tested before each scan, so one in progress runs to its end and the test may last longer than
  // `duration`.
  while (!(clock() > start + duration)) {
    if ((err = scanner.Execute({scan}))) break;
  }
  MonitorAnswer answer = monitor->Stop();
  return {std::move(answer.metrics), answer.err, err};
}

// ---------------------------------------------------------------- results

base::core::Result<model::outputv1::CalibrateBlobStorageResults> ProcessCalibrateBlobStorageResults(Metrics upload,
                                                                                                    Metrics download) {
  for (Metrics* m : {&upload, &download}) {
    for (auto& [name, series] : *m) {
      // Drops the warm-up when something remains after it: with 3 warm-up samples, 10 values
      // become 7, while a series of 3 is kept whole.
      if (series.size() > kWarmUpSamples) series.erase(series.begin(), series.begin() + kWarmUpSamples);
    }
  }
  model::outputv1::CalibrateBlobStorageResults r;
  base::core::Result<std::vector<double>> waits = base::core::ParseStringSliceAsFloat64(upload[kUploadQueueWait]);
  if (!waits.ok()) return waits.error();
  base::core::Result<double> max = base::core::MaxInSlice(*waits);
  if (!max.ok()) return max.error();
  base::core::Result<std::vector<double>> rates = base::core::ParseStringSliceAsFloat64(download[kDownloadRate]);
  if (!rates.ok()) return rates.error();
  base::core::Result<double> mean = base::core::MeanInSlice(*rates);
  if (!mean.ok()) return mean.error();
  r.UploadTestMetrics = std::move(upload);
  r.DownloadTestMetrics = std::move(download);
  r.MaxUploadQueueWaitingTimeSecs = *max;
  r.AverageDownloadedMBPerSec = *mean;
  return r;
}

// `x` is the longest queue wait in seconds: 119.9 is FAST, 120 INTERMEDIATE and 180 SLOW.
std::string BlobStorageScore(double x) {
  if (x >= 120 && x < 180) return "INTERMEDIATE";
  if (x >= 180) return "SLOW";
  return "FAST";
}

model::outputv1::CalibrateBlobStorageResults& SetCalibrateBlobStorageScore(
    model::outputv1::CalibrateBlobStorageResults& results, bool file_mode, bool colors) {
  results.Score = driver::GetStringForScore(BlobStorageScore(results.MaxUploadQueueWaitingTimeSecs), file_mode, colors);
  return results;
}

base::core::Result<std::string> SaveCalibrateBlobStoreResultsToFileOnMaster(
    const base::core::ContextPtr& ctx, const model::outputv1::CalibrateBlobStorageResults* results,
    host::connection::Connection& master, std::string* path) {
  if (results == nullptr) return base::core::MakeError("result is nil");
  base::core::Result<std::string> text = model::outputv1::GetPrettyFormatCalibrateBlobStorageResults(*results, true);
  if (!text.ok()) return text.error();
  return driver::SaveToFileOnMaster(ctx, *text, "calibrate-blob-storage-results-%s.csv", master, path);
}

// ---------------------------------------------------------------- clean-up

bool CleanupClusterAfterCalibrateBlobStorage(base::io::API& io, const Querier& master) {
  io.Spin(fmt::format("Cleanup of the `{}` database", kBlobDatabase)).Ignore();
  if (base::core::Error err = master.Execute({fmt::format("DETACH DATABASE `{}`", kBlobDatabase)})) {
    // Never made (its CREATE was cut short before it ran), or gone already.
    if (err.Message().find("Error 1049") != std::string::npos) {
      // MySQL's 1049 means an unknown database. It counts as cleaned, so this may be called again
      // after a success.
      io.StopSpin();
      return true;
    }
    io.Fail("Error while executing cleanup queries").Ignore();
    return false;
  }
  io.Succeed(fmt::format("Successfully detached `{}` database", kBlobDatabase)).Ignore();
  return true;
}

// Deletes on the hosts in parallel and returns the directories that are gone, which tells the
// caller what remains.
std::vector<std::string> RemoveDataFromHosts(base::io::API& io, const base::core::ContextPtr& ctx,
                                             const std::vector<HostDirectory>& hosts, int parallelism) {
  std::vector<std::string> removed;
  if (hosts.empty()) return removed;
  struct Report {
    const HostDirectory* host;
    base::core::Error err;
  };
  // Unbuffered: each report is printed as it comes.
  auto reports = std::make_shared<base::core::Channel<Report>>(0);
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const HostDirectory& h : hosts) {
    units.push_back([&h, reports](const base::core::ContextPtr& c) {
      // A host without a connection reports that as its error, so it still gets a line of output
      // and counts towards `printed`.
      base::core::Error err = h.Connection
                                  ? h.Connection->Fs()->RemoveAll(c, h.Directory)
                                  : (h.ConnectionErr ? h.ConnectionErr : base::core::MakeError("no connection"));
      reports->Send(Report{&h, std::move(err)});
    });
  }
  io.Spin("Deleting dataset").Ignore();
  auto finished = base::concurrency::ParallelExecuteWithCancel(ctx, parallelism, std::move(units),
                                                               base::concurrency::NewDoneChan());
  size_t printed = 0;
  // Runs on the calling thread alone, so `removed` needs no lock.
  auto print = [&](const Report& r) {
    if (r.err) {
      io.Fail(fmt::format("Failed to delete {} from the {}: {}", r.host->Directory, r.host->Host, r.err.Message()))
          .Ignore();
    } else {
      io.Succeed(fmt::format("Successfully deleted {} from the {}", r.host->Directory, r.host->Host)).Ignore();
      removed.push_back(r.host->Directory);
    }
    if (++printed < hosts.size()) io.Spin("Deleting dataset").Ignore();
  };
  while (auto r = reports->Receive(finished.Context())) print(*r);
  // The first loop ends with the work's context; a report pending at that moment is taken up by
  // the loop below.
  finished.Wait();
  while (auto r = reports->TryReceive()) print(*r);
  return removed;
}

}  // namespace traskel::ops::report::calibrate

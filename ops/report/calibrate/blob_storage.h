// The steps of the blob-storage benchmark (`plenk-report
// calibrate-blob-storage`): the generated dataset, the benchmark database on
// unlimited storage, the dataset copies, the leaves' blob caches, the upload
// and download tests with their metrics monitors, the results and the
// clean-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <atomic>
#include <memory>
#include <thread>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/core/stream.h"
#include "base/io/api.h"
#include "db/sql/querier.h"
#include "host/connection/connection.h"
#include "model/outputv1/calibrate.h"
#include "model/queries/cluster.h"
#include "ops/report/calibrate/calibrate.h"
#include "ops/report/sinkless_storage/sinkless_storage.h"

namespace traskel::ops::report::calibrate {

using model::outputv1::Metrics;

inline constexpr const char* kBlobDatabase = "calibrate_storage";
inline constexpr const char* kBlobTable = "t";
inline constexpr const char* kDatasetFile = "data.csv";
inline constexpr int64_t kRowsPerPartitionNumerator = 25165824;
inline constexpr int64_t kRowsPerPartitionDenominator = 39;
inline constexpr size_t kRowsPerBatch = 10000;
inline constexpr int kStableSamples = 5;
inline constexpr size_t kWarmUpSamples = 45;
inline constexpr int kMaxDrainPolls = 900;
inline constexpr int64_t kDownloadCacheSizeMB = 1024;
inline constexpr const char* kUploadQueueWait = "MAX(UPLOAD_QUEUE_WAIT_SECS)";
inline constexpr const char* kUploadRate = "SUM(UPLOAD_MB_PER_SEC)";
inline constexpr const char* kDownloadRate = "SUM(BLOB_CACHE_DOWNLOAD_MB_PER_SEC)";
inline constexpr const char* kEvictionRate = "SUM(BLOB_CACHE_EVICTION_MB_PER_SEC)";

// ---- dataset

// The rows asked for `partitions` partitions: the product first, then the
// integer division.
int64_t DatasetRows(int64_t partitions);

// Writes `rows` CSV rows "id,value,text" (a 63-bit id, a number in [0, 1)
// with six decimals, ten letters), one Write of at most 10000 rows each, from
// a generator seeded with `seed`.
base::core::Error GenerateData(base::core::Writer& out, int64_t rows, uint64_t seed);

// A new directory "calibrate-blob-storage<suffix>" in `tmpdir` with
// data.csv for the partition count, announced and reported through `io`.
// Gives the file's path; on failure the directory is removed again.
base::core::Result<std::string> PrepareDataset(base::io::API& io, int64_t partitions, const std::string& tmpdir,
                                               uint64_t seed);

// ---- set-up and files on the master

// The set-up statements (also as far as read on failure), the first error,
// and whether the database was created (its statement succeeded).
struct SetUpOutcome {
  std::vector<std::string> statements;
  base::core::Error err;
  // The database is this run's: its CREATE DATABASE ran, or the interrupt
  // cut it short and it may have.
  bool created = false;
};
SetUpOutcome PrepareClusterBeforeCalibrateBlobStorageRun(const db::sql::Querier& master, const std::string& partitions,
                                                         const std::string& clause);

// The diagnostics text of a failed set-up, the credentials masked.
std::string CreateSinklessDatabaseErrorsText(const std::vector<std::string>& statements, const base::core::Error& err,
                                             const sinkless_storage::StorageInfo& storage);

base::core::Result<std::string> SaveCreateSinklessDatabaseErrorsOnMaster(const base::core::ContextPtr& ctx,
                                                                         const std::vector<std::string>& statements,
                                                                         const base::core::Error& err,
                                                                         const sinkless_storage::StorageInfo& storage,
                                                                         host::connection::Connection& master);

// A new remote directory (mktemp) holding the local file as data.csv, both
// readable by the node's server. The directory is given whenever mktemp made
// it, also with the error of a failed send.
struct DatasetCopy {
  std::string Dir;
  base::core::Error Err;
};
DatasetCopy CopyDatasetToHost(const base::core::ContextPtr& ctx, host::connection::Connection& host,
                              const std::string& local_path);

// ---- blob caches

// The upload test's cache size for a leaf's data disk of `total_mb`.
int64_t UploadCacheSizeMB(int64_t total_mb);

// One leaf of the cluster: its MV_NODES ID and its querier.
struct LeafQuerier {
  std::string MVNodeID;
  db::sql::Querier Querier;
};

// Sets every leaf's maximum_blob_cache_size_mb for the upload test, in the
// order of `leaves`. Gives the operation that sets each leaf changed so far
// back to its own value (also when a later leaf failed) through the leaf
// queriers it is given (made for the clean-up's context), and the error.
// `note` (when given) hears each leaf's value before it changes and may
// refuse the change.
using RestoreBlobCaches = std::function<base::core::Error(const std::vector<LeafQuerier>& queriers)>;
using NoteBlobCache = std::function<base::core::Error(const std::string& mv_node_id, const std::string& before)>;
struct BlobCachePreparation {
  RestoreBlobCaches Restore;
  base::core::Error Err;
};
BlobCachePreparation PrepareBlobCacheForUploadTest(const std::vector<model::queries::MVNode>& leaves,
                                                   const std::vector<LeafQuerier>& queriers,
                                                   const NoteBlobCache& note = {});

base::core::Error RunOptimizeTable(const db::sql::Querier& master);
// Every leaf's cache to 0, then waits (at most 900 polls, `sleep` between)
// until nothing is cached and nothing is evicted.
base::core::Error CleanupBlobCache(const db::sql::Querier& master, const std::vector<LeafQuerier>& leaves,
                                   const base::core::SleepFunc& sleep);
base::core::Error PrepareBlobCacheForDownloadTest(const db::sql::Querier& master,
                                                  const std::vector<LeafQuerier>& leaves,
                                                  const base::core::SleepFunc& sleep);

// ---- monitors and tests

struct MonitorAnswer {
  Metrics metrics;
  base::core::Error err;
};

// Samples the expressions from MV_SINKLESS_STATUS_EXTENDED through `master`
// until Stop. With `expected` values, Stop waits until the last five samples
// of each such expression equal its text, at most 900 samples ("upload queue
// did not drain; operation timed out").
class SinklessMonitor {
 public:
  SinklessMonitor(db::sql::Querier master, std::vector<std::string> expressions,
                  std::map<std::string, std::string> expected, base::core::Clock::duration interval,
                  base::core::SleepFunc sleep);
  ~SinklessMonitor();
  SinklessMonitor(const SinklessMonitor&) = delete;
  SinklessMonitor& operator=(const SinklessMonitor&) = delete;
  MonitorAnswer Stop();

 private:
  void Loop();
  base::core::Error Sample();
  bool Stable() const;

  db::sql::Querier master_;
  std::vector<std::string> expressions_;
  std::map<std::string, std::string> expected_;
  base::core::Clock::duration interval_;
  base::core::SleepFunc sleep_;
  std::atomic<bool> quit_{false};
  Metrics metrics_;
  base::core::Error err_;
  std::thread thread_;
  bool stopped_ = false;
};

std::unique_ptr<SinklessMonitor> MonitorUploadingBlobs(const db::sql::Querier& master,
                                                       base::core::Clock::duration interval,
                                                       base::core::SleepFunc sleep);
std::unique_ptr<SinklessMonitor> MonitorDownloadBlobs(const db::sql::Querier& master,
                                                      base::core::Clock::duration interval,
                                                      base::core::SleepFunc sleep);

struct TestOutcome {
  Metrics metrics;
  base::core::Error monitor_err;
  base::core::Error test_err;
};

// One aggregator's loads: its querier and the dataset's path on its host.
struct Loader {
  db::sql::Querier Querier;
  std::string Path;
};

// `streams` concurrent LOAD DATA loops spread over the loaders, for
// `duration` (a statement in progress runs to its end), while the upload
// monitor samples.
// `duration` passes on `now` (the steady clock when empty).
// `draining`, when given, is called once the loads have ended, before the
// wait for the upload queue.
TestOutcome UploadTest(const base::core::ContextPtr& ctx, const db::sql::Querier& master,
                       const std::vector<Loader>& loaders, int64_t streams, base::core::Clock::duration duration,
                       base::core::Clock::duration interval, const base::core::SleepFunc& sleep,
                       const NowFunc& now = {}, const std::function<void()>& draining = {});

// Scans back to back on `scanner` for at least `duration` (one at least)
// while the download monitor samples.
TestOutcome DownloadTest(const db::sql::Querier& master, const db::sql::Querier& scanner,
                         base::core::Clock::duration duration, base::core::Clock::duration interval,
                         const base::core::SleepFunc& sleep, const NowFunc& now = {});

// ---- results

base::core::Result<model::outputv1::CalibrateBlobStorageResults> ProcessCalibrateBlobStorageResults(Metrics upload,
                                                                                                    Metrics download);
std::string BlobStorageScore(double max_upload_queue_wait_secs);
model::outputv1::CalibrateBlobStorageResults& SetCalibrateBlobStorageScore(
    model::outputv1::CalibrateBlobStorageResults& results, bool file_mode, bool colors);
// `path`, when given, gets the file's path also when writing fails.
base::core::Result<std::string> SaveCalibrateBlobStoreResultsToFileOnMaster(
    const base::core::ContextPtr& ctx, const model::outputv1::CalibrateBlobStorageResults* results,
    host::connection::Connection& master, std::string* path = nullptr);

// ---- clean-up

// True when the database was detached, or is not there (Error 1049).
bool CleanupClusterAfterCalibrateBlobStorage(base::io::API& io, const db::sql::Querier& master);

// Removes each host's directory on the worker pool (`parallelism` hosts at
// once); one line per host, as each removal ends.
struct HostDirectory {
  std::string Host;
  host::connection::ConnectionPtr Connection;  // none: the connection failed
  base::core::Error ConnectionErr;
  std::string Directory;
};
// The directories removed come back.
std::vector<std::string> RemoveDataFromHosts(base::io::API& io, const base::core::ContextPtr& ctx,
                                             const std::vector<HostDirectory>& hosts, int parallelism);

}  // namespace traskel::ops::report::calibrate

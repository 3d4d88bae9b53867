// The timed calibration of a cluster (`plenk-report calibrate`): the dataset
// archive on the master aggregator's host, the `calibrate` database, timed
// loads and queries, the grade, the results file and the clean-up.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/flags/numbers.h"
#include "base/flags/paths.h"
#include "base/flags/text.h"
#include "base/io/api.h"
#include "db/sql/querier.h"
#include "host/connection/connection.h"
#include "model/journal/journal.h"
#include "model/outputv1/calibrate.h"
#include "ops/report/driver/validate_env.h"

namespace traskel::ops::report::calibrate {

using NowFunc = std::function<base::core::Clock::time_point()>;

inline constexpr const char* kCalibrateDatabase = "calibrate";
inline constexpr int64_t kMaxRatioValue = 16;
inline constexpr std::chrono::seconds kFastBelow{720};
inline constexpr std::chrono::seconds kSlowFrom{960};

// The address the dataset archive is downloaded from: the setting
// TRASKEL_CALIBRATE_DATASET_URL, else the published archive.
std::string DatasetDownloadURL();

struct CalibrateOptions {
  std::string SQLUser = "root";
  base::flags::PflagRequiredString SQLPassword;
  base::flags::PflagRatio PartitionRatio;
  std::string DataPath;
  bool RetainDatabase = false;
  base::flags::PflagPositiveInt RunQueriesCount;
  base::flags::PflagAbsPath TempDir;
};

// The checks before the run: an absolute --data-path, a ratio within 1..16.
base::core::Error CheckCalibrateFlags(const CalibrateOptions& o);

// The smallest partition count not below cores·y/x, in decimal; the cores as
// the server wrote them.
base::core::Result<std::string> CalculatePartitions(const std::string& cores, const base::flags::PflagRatio& ratio);

// "FAST" below 720 s, "SLOW" from 960 s, "INTERMEDIATE" between.
std::string GradeCalibration(std::chrono::nanoseconds total);

// The grade word for the terminal and for result files; the name of result
// files; the result file on the master's host.
using driver::GetStringForScore;
using driver::generateFilenameWithTimestamp;
using driver::SaveToFileOnMaster;

// "USING <db> <statement>" for every statement.
std::vector<std::string> AddUsingPrefixToQueries(const std::string& db, std::vector<std::string> statements);

// The six dataset files in `dir` by load placeholder, each escaped as SQL
// string content; a file missing on the host fails with "file <path> does
// not exist on the Master Aggregator".
base::core::Result<std::map<std::string, std::string>> GetMasterHostLoadDataFilePaths(const base::core::ContextPtr& ctx,
                                                                                      host::connection::Fs& fs,
                                                                                      const std::string& dir);

// What a run needs of the cluster, made by the command: a querier on the
// master aggregator for a given context (the run's, or the clean-up's own),
// the master's host and the leaves' CPU core total.
// What the run changes and must put back (the counters, the database, the
// dataset's files on the master's host) goes into `journal` first, when
// there is one; the master's host and node are named there.
struct CalibrateTarget {
  std::function<db::sql::Querier(const base::core::ContextPtr& ctx)> querier;
  host::connection::ConnectionPtr host;
  std::function<base::core::Result<std::string>(const base::core::ContextPtr& ctx)> count_cores;
  std::string host_name;
  std::string master_id;
  model::journal::JournalPtr journal;
};

// How each journal entry of a run that did not finish is put back, over the
// master of `target` (a dataset file on another host: over `connection`).
std::map<std::string, model::journal::Restorer> CalibrateRestorers(
    const CalibrateTarget& target,
    std::function<base::core::Result<host::connection::ConnectionPtr>(const base::core::ContextPtr& ctx,
                                                                      const std::string& host)>
        connection);

// The clock of the timed phases when a run's seams name none: the steady
// clock unless a test installed another. Installs `now` (none: the steady
// clock) and returns the one it replaced.
NowFunc SetClock(NowFunc now);

struct CalibrateSeams {
  NowFunc now;                             // the installed clock when empty
  std::string download_url;                // DatasetDownloadURL() when empty
  bool colors = false;                     // the terminal's status in colour
};

// Steps 3 to 17 of the run: dataset, partition count, preparation, timed
// loads and queries, results, grade, results file, output, clean-up. The
// clean-up runs on a context of its own (kCleanupTimeout), so that an
// interrupt of the run does not keep it from undoing the run's changes.
// What a clean-up could not put back is named with the commands that do.
base::core::Error RunCalibrate(base::io::API& io, const base::core::ContextPtr& ctx, const CalibrateOptions& o,
                               const CalibrateTarget& target, const CalibrateSeams& seams = {});

}  // namespace traskel::ops::report::calibrate

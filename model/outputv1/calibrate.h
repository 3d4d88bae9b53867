// The results of the calibration commands: the timed workload and the
// blob-storage throughput test. Their texts also fill the results files
// ("file mode"), which always hold every detail.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"
#include "base/io/output/own_colours.h"
#include "db/dravikctl/outputv1/query.h"

namespace traskel::model::outputv1 {

struct CalibrateQueryResult {
  std::string Name;                           // "name"
  db::dravikctl::outputv1::Query Result;      // "result"
};

// JSON {"queries_status", "duration" (nanoseconds), "queries_results"}.
struct Calibrate final : base::io::output::Formatter, base::io::output::OwnColours {
  std::string QueriesStatus;                  // "FAST", "INTERMEDIATE" or "SLOW"
  std::chrono::nanoseconds Duration{0};
  std::vector<CalibrateQueryResult> QueriesResults;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
  // The status as GetStringForScore coloured it.
  std::vector<std::string> OwnColouredWords() const override { return {QueriesStatus}; }
};

using Metrics = std::map<std::string, std::vector<std::string>>;

// JSON members named as the fields; the longest upload queue wait shows only there.
struct CalibrateBlobStorageResults final : base::io::output::Formatter, base::io::output::OwnColours {
  Metrics UploadTestMetrics;
  Metrics DownloadTestMetrics;
  double MaxUploadQueueWaitingTimeSecs = 0;
  double AverageDownloadedMBPerSec = 0;
  std::string Score;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
  std::vector<std::string> OwnColouredWords() const override { return {Score}; }
};

base::core::Json ToJson(const Calibrate& record);
base::core::Json ToJson(const CalibrateBlobStorageResults& record);

// "<status>: workload finished in <duration>\n"; then, unless the status
// holds FAST (or always in file mode), each query's name and result table.
base::core::Result<std::string> GetPrettyFormatCalibrateResults(const Calibrate& record, bool file_mode);

// The rating line and the average-throughput line (six decimals); in file
// mode each is followed by its metrics heading and table.
base::core::Result<std::string> GetPrettyFormatCalibrateBlobStorageResults(const CalibrateBlobStorageResults& record,
                                                                           bool file_mode);

// One column per metric, in name order; row i holds every metric's i-th
// sample, as many rows as the longest metric has samples (shorter ones leave
// their cells empty). No samples at all: ErrEmptyTable.
base::core::Result<std::string> PrettyPrintMetrics(const Metrics& metrics);

}  // namespace traskel::model::outputv1

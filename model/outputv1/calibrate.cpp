/*
 * Turns the two calibration records into JSON or text. Each Format builds the JSON tree first,
 * whichever format is asked for, and gives JSONOrText a callback that makes the text. Those
 * callbacks pass file_mode as false, so a caller that wants the full details calls the
 * GetPrettyFormat functions itself with true. An error from any table ends the text at once, and
 * the part already built is dropped.
 */
#include "model/outputv1/calibrate.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/core/textcompat.h"
#include "base/io/output/marshal.h"
#include "base/io/output/table.h"
#include "model/outputv1/render.h"

namespace traskel::model::outputv1 {

base::core::Json ToJson(const Calibrate& r) {
  base::core::Json results = base::core::Json::array();
  for (const CalibrateQueryResult& q : r.QueriesResults) {
    results.push_back(base::core::Json{{"name", q.Name}, {"result", db::dravikctl::outputv1::ToJson(q.Result)}});
  }
  // The duration is written as a whole count of nanoseconds, so 250 ms becomes 250000000.
  return base::core::Json{{"queries_status", r.QueriesStatus},
                          {"duration", static_cast<int64_t>(r.Duration.count())},
                          {"queries_results", std::move(results)}};
}

base::core::Json ToJson(const CalibrateBlobStorageResults& r) {
  return base::core::Json{{"UploadTestMetrics", r.UploadTestMetrics},
                          {"DownloadTestMetrics", r.DownloadTestMetrics},
                          {"MaxUploadQueueWaitingTimeSecs", r.MaxUploadQueueWaitingTimeSecs},
                          {"AverageDownloadedMBPerSec", r.AverageDownloadedMBPerSec},
                          {"Score", r.Score}};
}

base::core::Result<std::string> GetPrettyFormatCalibrateResults(const Calibrate& r, bool file_mode) {
  std::string out =
      fmt::format("{}: workload finished in {}\n", r.QueriesStatus, base::core::FormatDuration(r.Duration));
  // A search, not an equality test, because the status may carry colour codes around the word.
  if (r.QueriesStatus.find("FAST") != std::string::npos && !file_mode) return out;
  for (const CalibrateQueryResult& q : r.QueriesResults) {
    base::core::Result<std::string> table = q.Result.Format(base::io::output::TextFormat);
    if (!table) return table.error();
    out += q.Name + "\n" + *table;
  }
  return out;
}

base::core::Result<std::string> PrettyPrintMetrics(const Metrics& metrics) {
  std::vector<std::string> header;
  size_t rows = 0;
  // The first pass collects the column names and the longest sample count: with one sample in "a"
  // and three in "b", rows is 3.
  for (const auto& [name, samples] : metrics) {
    header.push_back(name);
    rows = std::max(rows, samples.size());
  }
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader(std::move(header));
  for (size_t i = 0; i < rows; ++i) {
    std::vector<std::string> cells;
    // The map is walked in the same key order as for the header, which keeps every cell under its
    // own name. For a = {x} and b = {1, 2, 3} the rows are (x, 1), ("", 2) and ("", 3).
    for (const auto& [name, samples] : metrics) cells.push_back(i < samples.size() ? samples[i] : "");
    table.Append(std::move(cells));
  }
  return table.Format(base::io::output::TextFormat);
}

base::core::Result<std::string> GetPrettyFormatCalibrateBlobStorageResults(const CalibrateBlobStorageResults& r,
                                                                           bool file_mode) {
  std::string out = fmt::format("Overall upload test rated storage as: {}\n", r.Score);
  // The upload table belongs between the rating and the throughput line, hence two separate
  // file_mode checks instead of one.
  if (file_mode) {
    base::core::Result<std::string> upload = PrettyPrintMetrics(r.UploadTestMetrics);
    if (!upload) return upload.error();
    out += "Upload test metrics:\n" + *upload;
  }
  out += fmt::format("Average throughput for the blob storage downloads: {:.6f}\n",
                     r.AverageDownloadedMBPerSec);
  if (file_mode) {
    base::core::Result<std::string> download = PrettyPrintMetrics(r.DownloadTestMetrics);
    if (!download) return download.error();
    out += "Download test metrics:\n" + *download;
  }
  return out;
}

base::core::Result<std::string> Calibrate::Format(base::io::output::Format format) const {
  return JSONOrText(format, ToJson(*this),
                [this] { return GetPrettyFormatCalibrateResults(*this, false); });
}

base::core::Result<std::string> CalibrateBlobStorageResults::Format(base::io::output::Format format) const {
  return JSONOrText(format, ToJson(*this),
                [this] { return GetPrettyFormatCalibrateBlobStorageResults(*this, false); });
}

}  // namespace traskel::model::outputv1

// What the readers of many collectors share: a collector's file entries
// together with its data decoded into a record.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::collectors::helpers {

// The entries, empty when the collector has none.
base::core::Result<std::vector<schema::FileInfo>> GetReaderFiles(schema::CollectorReader& reader);

struct FilesAndData {
  std::vector<schema::FileInfo> Files;
  base::core::Error Err;
};
// The entries of collector `id` on `host` and its data decoded by
// `destination`; the entries come back even when decoding fails.
FilesAndData GetFilesAndUnmarshalCollectorOutput(
    schema::ReportReader& report, const std::string& host,
    const std::function<base::core::Error(const base::core::Json&)>& destination, const std::string& id);

template <class T>
FilesAndData GetFilesAndUnmarshalCollectorOutput(schema::ReportReader& report,
                                                 const std::string& host, T* record,
                                                 const std::string& id) {
  return GetFilesAndUnmarshalCollectorOutput(
      report, host, [record](const base::core::Json& json) { return UnmarshalJSON(json, record); }, id);
}

// A status reader's result: the decoded record (absent on failure), the
// entries and the error.
template <class T>
struct StatusRead {
  std::optional<T> Record;
  std::vector<schema::FileInfo> Files;
  base::core::Error Err;
};
template <class T>
StatusRead<T> ReadStatus(schema::ReportReader& report, const std::string& host, const std::string& id) {
  StatusRead<T> out;
  T record{};
  FilesAndData read = GetFilesAndUnmarshalCollectorOutput(report, host, &record, id);
  out.Files = std::move(read.Files);
  out.Err = read.Err;
  if (out.Err.ok()) out.Record = std::move(record);
  return out;
}

// The entry named `name` among the collector's entries: an entry carrying
// an error gives that text; none gives "<name> not found among files".
base::core::Result<schema::FileInfo> FileOfCollector(schema::ReportReader& report, const std::string& host,
                                                     const std::string& id, const std::string& name);
// The collector's entries.
base::core::Result<std::vector<schema::FileInfo>> FilesOfCollector(schema::ReportReader& report,
                                                                   const std::string& host, const std::string& id);

}  // namespace traskel::ops::report::collectors::helpers

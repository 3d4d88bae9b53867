/*
 * Looks up what a collector stored for a host in a report and hands back its file entries: all of
 * them, one by name, or together with its decoded data. A failed lookup or listing ends the call
 * with that error, while a decoding error travels beside the entries.
 */
#include <nlohmann/json.hpp>

#include "ops/report/collectors/helpers/readers.h"

namespace traskel::ops::report::collectors::helpers {

base::core::Result<std::vector<schema::FileInfo>> GetReaderFiles(schema::CollectorReader& reader) {
  auto has = reader.HasFiles();
  if (!has.ok()) return has.error();
  if (!*has) return std::vector<schema::FileInfo>{};
  return reader.Files();
}

FilesAndData GetFilesAndUnmarshalCollectorOutput(
    schema::ReportReader& report, const std::string& host,
    const std::function<base::core::Error(const base::core::Json&)>& destination, const std::string& id) {
  auto reader = report.Collector(host, id);
  if (!reader.ok()) return {{}, reader.error()};
  auto files = GetReaderFiles(**reader);
  if (!files.ok()) return {{}, files.error()};
  base::core::Error err = (*reader)->Unmarshal(destination);
  return {std::move(*files), err};
}

// Asks for the entries without the HasFiles check of GetReaderFiles, so a collector without
// entries gets whatever Files() answers.
base::core::Result<std::vector<schema::FileInfo>> FilesOfCollector(schema::ReportReader& report,
                                                                   const std::string& host, const std::string& id) {
  auto reader = report.Collector(host, id);
  if (!reader.ok()) return reader.error();
  return (*reader)->Files();
}

base::core::Result<schema::FileInfo> FileOfCollector(schema::ReportReader& report, const std::string& host,
                                                     const std::string& id, const std::string& name) {
  auto files = FilesOfCollector(report, host, id);
  if (!files.ok()) return files.error();
  for (schema::FileInfo& entry : *files) {
    // The first entry with this name decides, even when it carries an error; a later one of the
    // same name is not tried.
    if (entry.Path != name) continue;
    if (!entry.Err.empty()) return base::core::MakeError(entry.Err);
    return std::move(entry);
  }
  return base::core::Errorf("{} not found among files", name);
}

}  // namespace traskel::ops::report::collectors::helpers

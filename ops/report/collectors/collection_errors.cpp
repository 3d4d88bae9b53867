/*
 * Turns a collection failure into a report entry and reads it back. The write side wraps an error
 * in a collector that emits one file named "error". The read side treats a host without that
 * collector, or with no files under it, as having no failure, but reports an error if files exist
 * and none is named "error".
 */
#include <nlohmann/json.hpp>

#include "ops/report/collectors/collection_errors.h"

#include "ops/report/collectors/helpers/readers.h"
#include "ops/report/collectors/helpers/shell.h"

namespace traskel::ops::report::collectors {

schema::Collector CollectionErrors(const base::core::Error& err) {
  schema::Collector c;
  c.ID = kCollectionErrorsID;
  c.Description = "Records errors during report collection";
  // The error is captured by copy because the collector runs after the caller's reference may be
  // gone.
  c.Collect = [err](const base::core::ContextPtr&, const schema::CollectorEnv&, const schema::OptValues&) {
    schema::CollectResult result;
    // Leaves Output null, so a clean run records nothing.
    if (err.ok()) return result;
    result.Output = std::make_unique<schema::CollectorOutput>();
    result.Output->Files.push_back({"error", {}, "", schema::NewBytesBody(err.Message())});
    return result;
  };
  return c;
}

base::core::Result<std::string> ReadFileEntry(const schema::FileInfo& entry) {
  // The entry's own error is checked before its body, so a failed read keeps its original text.
  if (!entry.Err.empty()) return base::core::MakeError(entry.Err);
  if (!entry.Body) return base::core::MakeError("missing file contents");
  return helpers::ReadBody(entry.Body);
}

base::core::Result<std::string> CollectionErrorsReader(schema::ReportReader& report, const std::string& host) {
  auto has = report.HasCollector(host, kCollectionErrorsID);
  if (!has.ok()) return has.error();
  if (!*has) return std::string();
  auto reader = report.Collector(host, kCollectionErrorsID);
  if (!reader.ok()) return reader.error();
  auto has_files = (*reader)->HasFiles();
  if (!has_files.ok()) return has_files.error();
  if (!*has_files) return std::string();
  auto files = (*reader)->Files();
  if (!files.ok()) {
    return base::core::Wrapf(files.error(), "failed to read files for collector '{}'", kCollectionErrorsID);
  }
  for (const schema::FileInfo& entry : *files) {
    if (entry.Path != "error") continue;
    auto text = ReadFileEntry(entry);
    if (!text.ok()) {
      return base::core::Wrapf(text.error(), "failed to read file '{}' from collector '{}'", "error",
                               kCollectionErrorsID);
    }
    return text;
  }
  return base::core::Errorf("missing file '{}' from collector '{}'", "error", kCollectionErrorsID);
}

}  // namespace traskel::ops::report::collectors

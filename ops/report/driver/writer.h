// The report archive: a gzip-compressed tar whose entries all begin with
// the report name N:
//
//   N/index.json                 the ReportIndex (written last by a writer)
//   N/H/I.error                  collector I failed on host directory H
//   N/H/I.json                   its data
//   N/H/I.files.json             its file list (path, sourcePaths, err)
//   N/H/I/P                      the body of each file entry, in list order
//   N/globalInfo/I...            the same for cluster-wide collectors
//
// Entries are regular files only, mode 0644 and owner 0 without names when a
// writer makes them; a packed directory keeps each file's mode, size and
// modification time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/core/error.h"
#include "base/core/json.h"
#include "base/core/stream.h"
#include "base/fs/fs.h"
#include "base/text/string_set.h"
#include "ops/report/schema/schema.h"
#include "ops/report/schema/targz.h"

namespace traskel::ops::report::driver {

inline constexpr const char* kGlobalInfoDir = "globalInfo";
inline constexpr const char* kIndexFile = "index.json";

struct ReportIndexHost {
  base::text::StringSet Collectors = base::text::NewStringSet({});  // "collectors"
  std::string GeneratedBy;                              // "generatedBy"
  std::chrono::system_clock::time_point Timestamp;      // "timestamp"
  std::string Directory;                                // "directory"
};

struct ReportIndex {
  std::map<std::string, ReportIndexHost> Hosts;     // "hosts"
  std::string GeneratedBy;                          // "generatedBy"
  std::chrono::system_clock::time_point Timestamp;  // "timestamp"
  std::string TraskelVersion;                       // "traskelVersion"
};

base::core::Json ToJson(const ReportIndexHost& host);
base::core::Json ToJson(const ReportIndex& index);
base::core::Error UnmarshalJSON(const base::core::Json& json, ReportIndexHost* host);
base::core::Error UnmarshalJSON(const base::core::Json& json, ReportIndex* index);

// A body that could not be read in full: its entry was padded with zero
// bytes to its declared size, so the archive stays valid, and the writer
// went on with the collector's other entries.
class BodyError final : public base::core::ErrorInfo {
 public:
  BodyError(std::string entry, std::string reason, base::core::Error cause = {})
      : base::core::ErrorInfo(std::move(cause)), entry_(std::move(entry)), reason_(std::move(reason)) {}
  std::string Message() const override;
  const std::string& Entry() const { return entry_; }

 private:
  std::string entry_;
  std::string reason_;
};

// Whether a file entry's path stays inside its collector's directory: not
// empty, not absolute, no NUL, and not leaving it once cleaned.
bool IsContainedPath(const std::string& path);

class ReportWriter {
 public:
  // A host writer: its index records every collector written. `out` must
  // outlive the writer; the caller closes it after Close.
  ReportWriter(base::core::Writer& out, std::string name, std::string generated_by,
               std::chrono::system_clock::time_point timestamp, std::string version);
  // A writer of global collectors: its index is null.
  ReportWriter(base::core::Writer& out, std::string name);

  const std::string& Name() const { return name_; }
  const ReportIndex* Index() const { return idx_.get(); }

  // One entry of exactly the body's size measured when the call starts: a
  // body that grows is cut there; one that yields fewer bytes or fails is
  // padded and gives a BodyError. The body is closed once copied.
  base::core::Error WriteFile(const std::string& path, const schema::Body& body);
  // The value's JSON, indented, with a final line feed.
  base::core::Error WriteJSON(const std::string& path, const base::core::Json& value);
  // One collector's output and error; the host entry of the index records
  // it. A BodyError of one entry does not stop the others: the first one is
  // returned after all were written. Any other failure ends the call.
  base::core::Error WriteCollector(const std::string& host, const std::string& id, schema::CollectorOutput* output,
                                   const base::core::Error& collection_err, bool is_global);
  // Writes the index and ends both streams.
  base::core::Error Close();

 private:
  schema::TarGzWriter tar_;
  std::string name_;
  std::unique_ptr<ReportIndex> idx_;
};

// Packs `src_dir` into a gzip-compressed tar on `out`: one entry per regular
// file, named by its path relative to the parent of src_dir, in lexical walk
// order. Each file is streamed; `out` stays open.
base::core::Error PackReport(base::fs::Fs& fs, const std::string& src_dir, base::core::Writer& out);

}  // namespace traskel::ops::report::driver

// The contract between the report framework and its plug-ins: collectors
// gather one kind of diagnostic data on a host (or for the whole cluster),
// checkers judge the data of a report.
//
// A collect function returns a `CollectResult`: its output and its error
// travel together, as a collector may produce both (the archive keeps both).
// The same pair shape serves every later function that can return partial
// data with an error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/json.h"
#include "base/proc/cmd.h"
#include "ops/report/check/check.h"
#include "ops/report/schema/options.h"

#include <nlohmann/json.hpp>
#include "base/core/result.h"
#include "base/core/stream.h"
#include "base/fs/fs.h"

namespace traskel::base::io {
class Logger;
}
namespace traskel::db::dravikctl::client {
class Client;
}
namespace traskel::model::env {
struct Paths;
}  // namespace traskel::model::env

namespace traskel::model::config {
class HostState;
}  // namespace traskel::model::config

namespace traskel::ops::report::schema {

// The content of a file entry: read once by the archive writer, which closes
// it when done. Either an open file or bytes in memory.
class ReadSeekerAt : public base::core::Reader {
 public:
  // Reads at `offset` without moving the position used by Read.
  virtual base::core::Result<size_t> ReadAt(char* buffer, size_t size, int64_t offset) = 0;
  // whence as for lseek; returns the new offset.
  virtual base::core::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // Releases an open file; bytes in memory need nothing.
  virtual base::core::Error Close() { return {}; }
};
using Body = std::shared_ptr<ReadSeekerAt>;

// The most of one file that a collector reads whole (a kernel file of /proc
// or /sys, a node's configuration file): far above any of them, the bound
// of a host command's whole answer.
inline constexpr size_t kMaxFileReadOnceBytes = size_t{64} << 20;

// A body over bytes in memory.
Body NewBytesBody(std::string bytes);
// A body over an open file, closed by Close (or when the last owner goes).
Body NewFileBody(base::fs::FilePtr file);

// One file entry of a collector's output.
struct FileInfo {
  std::string Path;                      // "path": relative to the collector's directory
  std::vector<std::string> SourcePaths;  // "sourcePaths", left out when empty
  std::string Err;                       // "err", left out when empty
  schema::Body Body;                             // not serialised; empty when Err explains its absence
};
base::core::Json ToJson(const FileInfo& info);
base::core::Error UnmarshalJSON(const base::core::Json& json, FileInfo* info);
base::core::Json ToJson(const std::vector<FileInfo>& files);
base::core::Error UnmarshalJSON(const base::core::Json& json, std::vector<FileInfo>* files);

// What a collect function returns: structured data (written as the
// collector's .json entry when present) and file entries in the order they
// were added. The adding operations never fail: a failure to open, read or
// compress becomes the entry's Err text.
struct CollectorOutput {
  std::optional<base::core::Json> Data;
  std::vector<FileInfo> Files;

  void AddReaderWithMultipleSources(std::vector<std::string> sources, std::string path, Body body,
                                    const base::core::Error& err);
  void AddReaderWithSource(std::string source, std::string path, Body body, const base::core::Error& err);
  // The source list holds one empty text.
  void AddReader(std::string path, Body body, const base::core::Error& err);
  // Opens the file now; its content is read when the report is written.
  void AddFile(base::fs::Fs& fs, const std::string& source, std::string path);
  // Reads the whole file now, at most kMaxFileReadOnceBytes of it (past it
  // the entry's error names the bound).
  void AddFileReadOnce(base::fs::Fs& fs, const std::string& source, std::string path);
  // An entry "<path>.tar.gz" holding one tar entry named path with the
  // bytes, or an entry named path with the error's text.
  void AddCompressedDataWithMultipleSources(std::vector<std::string> sources, std::string path, const std::string& data,
                                            const base::core::Error& err);
  void AddCompressedDataWithSource(std::string source, const std::string& path, const std::string& data,
                                   const base::core::Error& err);
  // One AddFile entry per file below `source` (depth first, lexical order),
  // named by destination joined with the path relative to source. Only a
  // failure of the walk itself is returned; entries added before it stay.
  base::core::Error AddAllFilesRecursive(base::fs::Fs& fs, const std::string& source, const std::string& destination);
};
using CollectorOutputPtr = std::unique_ptr<CollectorOutput>;

// A gzip-compressed tar holding one entry named `path` (mode 0644, owner 0,
// modified now) with `data`.
base::core::Result<std::string> CompressDataWithTarGz(const std::string& path, const std::string& data);

// What a collect function may use on the host being collected.
struct CollectorEnv {
  base::io::Logger* Logger = nullptr;
  base::proc::Commander Exec;
  db::dravikctl::client::Client* Ctl = nullptr;
  base::fs::Fs* Fs = nullptr;
  std::string Version;
  std::string CommitHash;
  const model::env::Paths* Paths = nullptr;
  const model::config::HostState* State = nullptr;
};

// The output of one collect function and the error of the collector as a
// whole; either, both or neither may be set.
struct CollectResult {
  CollectorOutputPtr Output;
  base::core::Error Err;
};
using CollectFn = std::function<CollectResult(const base::core::ContextPtr&, const CollectorEnv&, const OptValues&)>;

struct Collector {
  std::string ID;
  std::string Description;
  bool ExcludedByDefault = false;
  bool ValidForPreinstall = false;
  bool PerformanceRelated = false;
  bool AlertingRelated = false;
  bool KubeMetadata = false;
  bool MaskIP = false;
  bool ExcludedGlobal = false;
  bool Global = false;
  std::vector<Opt> Opts;
  CollectFn Collect;
};

class ReportReader;

struct Checker {
  std::string ID;
  std::string Description;
  bool ValidForPreinstall = false;
  bool PerformanceRelated = false;
  schema::Threshold Threshold;
  bool AlertingRelated = false;
  bool MaskIP = false;
  bool ExcludeGlobal = false;
  // Never fails: every problem becomes a result.
  std::function<std::vector<check::Result>(ReportReader&)> Check;
};

// One collector's output on one host, as a checker reads it.
class CollectorReader {
 public:
  virtual ~CollectorReader() = default;
  // The file entries with their bodies opened.
  virtual base::core::Result<std::vector<FileInfo>> Files() = 0;
  virtual base::core::Result<bool> HasFiles() = 0;
  // Decodes the collector's data into `destination`.
  virtual base::core::Error Unmarshal(const std::function<base::core::Error(const base::core::Json&)>& destination) = 0;

  // Decodes the data into any record with an UnmarshalJSON(json, T*).
  template <class T>
  base::core::Error UnmarshalInto(T* record) {
    return Unmarshal([record](const base::core::Json& json) { return UnmarshalJSON(json, record); });
  }
};
using CollectorReaderPtr = std::unique_ptr<CollectorReader>;

// A checker's view of one report.
class ReportReader {
 public:
  virtual ~ReportReader() = default;
  virtual base::core::Result<CollectorReaderPtr> Collector(const std::string& host, const std::string& id) = 0;
  virtual base::core::Result<bool> HasCollector(const std::string& host, const std::string& id) = 0;
  // In no fixed order.
  virtual std::vector<std::string> Hosts() = 0;
  // A printable label of the node ("h1:3306 (K7M2P9Q4R8)"), or the ID.
  virtual std::string NodeInfo(const std::string& node_id) = 0;
};

}  // namespace traskel::ops::report::schema

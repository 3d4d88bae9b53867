// Reading a report: the unpacking of report archives into directories, and
// the reader that checkers get over an unpacked report directory R, which
// holds R/index.json and, per host directory H and collector I, R/H/I.json,
// R/H/I.files.json, R/H/I.error and the file entries below R/H/I.
//
// Reports come from elsewhere and host archives from remote hosts, so names
// read from them never reach outside their directory: unpacking refuses
// entries that would land outside the output directory, the reader refuses
// host directories and file-list paths that would leave the report, and
// links and devices in an archive are passed over.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "ops/report/driver/writer.h"
#include "ops/report/schema/schema.h"
#include "ops/report/schema/targz.h"

namespace traskel::ops::report::driver {

// The most a JSON file of a report (its index, a collector's data or file
// list) may hold; a real one holds far less.
inline constexpr int64_t kMaxJSONBytes = int64_t{64} << 20;

// What an unpack may write (schema's UnpackLimits, shared with the readers
// of a report's own compressed entries).
using schema::UnpackLimits;

// The archive of one host (a pod, an SSH host) in a collection: at most
// 4 GiB whatever it packs to, which keeps the disk. Real reports pack about
// seven times, but a log made of one repeated line packs 300 to 700 times,
// as tightly as deflate can (a file of zeros, 1028 times): data that deflate
// packed unpacks whatever its ratio, and only the holes of sparse entries go
// past the ratio.
inline constexpr UnpackLimits kHostArchiveLimits{.TotalBytes = int64_t{4} << 30};

// Decodes the first JSON value of the file at `path`; a file larger than
// kMaxJSONBytes is refused.
base::core::Result<base::core::Json> ReadJSON(base::fs::Fs& fs, const std::string& path);

// Refuses a `path` of the report directory `dir` that is not a regular file
// reached through directories of its own (a symbolic link would lead out of
// the report); a path that does not exist passes.
base::core::Error CheckReportFile(base::fs::Fs& fs, const std::string& dir, const std::string& path);

// Whether a host name or directory read from a report may name a directory
// of it: not empty, ".", or "..", and without "/" or NUL.
bool IsPlainName(const std::string& name);

class ReportReader;

class CollectorReader final : public schema::CollectorReader {
 public:
  CollectorReader(ReportReader* report, std::string prefix)
      : report_(report), prefix_(std::move(prefix)) {}
  base::core::Result<std::vector<schema::FileInfo>> Files() override;
  base::core::Result<bool> HasFiles() override;
  base::core::Error Unmarshal(const std::function<base::core::Error(const base::core::Json&)>& destination) override;

 private:
  ReportReader* report_;
  std::string prefix_;
};

class ReportReader final : public schema::ReportReader {
 public:
  // A reader over an index already in memory.
  ReportReader(base::fs::Fs& fs, std::string dir, ReportIndex idx)
      : fs_(fs), dir_(std::move(dir)), idx_(std::move(idx)) {}

  base::core::Result<schema::CollectorReaderPtr> Collector(const std::string& host, const std::string& id) override;
  base::core::Result<bool> HasCollector(const std::string& host, const std::string& id) override;
  std::vector<std::string> Hosts() override;
  std::string NodeInfo(const std::string& node_id) override;

  base::fs::Fs& Fs() { return fs_; }
  const std::string& Dir() const { return dir_; }
  const ReportIndex& Index() const { return idx_; }

 private:
  base::fs::Fs& fs_;
  std::string dir_;
  ReportIndex idx_;
  std::map<std::string, std::string> node_info_cache_;
};

// The reader over `dir`, its index read from dir/index.json. On failure the
// error comes with a reader whose index is empty.
struct NewReportReaderResult {
  std::unique_ptr<ReportReader> Reader;
  base::core::Error Err;
};
NewReportReaderResult NewReportReader(base::fs::Fs& fs, const std::string& dir);

// Unpacks a whole report into `output_dir`, dropping the report name. An
// archive past `limits` is refused, and the program's interrupt ends the
// unpack (ErrInterrupted); what was written stays for the caller to remove.
base::core::Error UnpackReport(base::fs::Fs& fs, const std::string& archive, const std::string& output_dir,
                               const UnpackLimits& limits = {});

// Unpacks one host's archive (the entries of its host directory), or a
// global archive (every entry), into `output_dir`, dropping the report name
// and the host or globalInfo directory. A host archive returns the host's
// entry of its index; a global one returns none.
base::core::Result<std::optional<ReportIndexHost>> UnpackDataFromReport(base::fs::Fs& fs, const std::string& archive,
                                                                        const std::string& hostname,
                                                                        const std::string& host_directory,
                                                                        const std::string& output_dir, bool is_global,
                                                                        const UnpackLimits& limits = {});

// The one host of a host archive's index: its name and directory; both
// empty for an archive without index.
struct HostnameFromReport {
  std::string Hostname;
  std::string Directory;
};
base::core::Result<HostnameFromReport> GetHostnameFromReport(base::fs::Fs& fs, const std::string& archive);

}  // namespace traskel::ops::report::driver

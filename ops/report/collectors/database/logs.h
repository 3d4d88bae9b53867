// The node log collectors: the newest part of each node's audit, command
// and trace log within a byte budget, marked when it was cut, optionally
// compressed one archive per node; and the reader that hands the logs back
// by node, unpacked.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "ops/report/schema/schema.h"
#include "ops/report/schema/targz.h"

namespace traskel::ops::report::collectors::database {

// A run of digits and an optional unit in powers of 1024 ("10MB", "30 mb",
// "100000"); "Kb", "Mb", ... (bits) are refused.
base::core::Result<uint64_t> ParseLogSize(const std::string& text);
// "512 B", "10.0 MB", "1024.0 KB".
std::string PrintSize(uint64_t size);
// The line put in front of a log that was cut.
std::string TruncationLine(uint64_t budget);

bool ModificationTimeDescending(const base::fs::FileInfo& a, const base::fs::FileInfo& b);

struct CombinedLogs {
  std::string Bytes;
  std::vector<std::string> Sources;  // newest first
};
// The newest regular files of `dir`, oldest first, within `budget` bytes;
// the file that does not fit contributes its end from a line start and the
// truncation line goes in front. Marked exactly when the files together
// exceed the budget.
base::core::Result<CombinedLogs> CombineRecentLogs(base::fs::Fs& fs, const std::string& dir, uint64_t budget);

schema::CollectResult CollectAuditLogs(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                       const schema::OptValues& opts);
schema::CollectResult CollectCommandLogs(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                         const schema::OptValues& opts);
schema::CollectResult CollectTraceLogs(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                       const schema::OptValues& opts);
// The truth-value validator of the compression options.
base::core::Error ValidateTruthValue(const std::string& value);
base::core::Error ValidateLogSize(const std::string& value);

// Entries whose path ends in "tar.gz" replaced by their first member, each
// read from a file of its own (never held whole) and unpacked within
// `limits`, the report's own; a member past them fails the call naming the
// entry and the bound.
base::core::Result<std::vector<schema::FileInfo>> UncompressFileInfos(const std::vector<schema::FileInfo>& files,
                                                                      const schema::UnpackLimits& limits = {});
// The stored log of every node of `host` by node ID.
base::core::Result<std::map<std::string, schema::FileInfo>> DravikLogsReader(schema::ReportReader& report,
                                                                             const schema::Collector& collector,
                                                                             const std::string& host);

}  // namespace traskel::ops::report::collectors::database

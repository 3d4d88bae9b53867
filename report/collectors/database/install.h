// How the database software and the report tool are installed on a host:
// the node-control program and its files, the server processes' limits, and
// the tool's own version, paths and files. None of these collectors fails;
// what goes wrong is written into its data.
#pragma once

#include <optional>
#include <string>

#include "report/schema/schema.h"
#include "util/core/json.h"
#include "util/fs/fs.h"

namespace report::collectors::database {

// Owner, group and permission bits of a path; Err holds the last failure.
struct PathStat {
  std::string Path;  // "path"
  std::string Err;   // "err"
  uint32_t UID = 0;  // "uid"
  uint32_t Gid = 0;  // "gid"
  std::string User;  // "user"
  std::string Group; // "group"
  std::string Perm;  // "perm": four octal digits
};
util::Json ToJson(const PathStat& s);
PathStat GetPathStat(util::fs::Fs& fs, const std::string& path);

// Where `program` is found: a path with a "/" when it names an executable
// file, a bare name along `search_path` (PATH's form); empty when nothing is.
std::string FindExecutable(const std::string& program, const std::string& search_path);

schema::CollectResult CollectDravikctlInfo(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                           const schema::OptValues& opts);
schema::CollectResult CollectDravikdProcessLimits(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                  const schema::OptValues& opts);
// Listings ("ls -ltr") and disk usage ("du -hca") of every node's
// directories, read from the node's variables.
schema::CollectResult CollectNodeDirectoriesDiskUsage(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                      const schema::OptValues& opts);
schema::CollectResult CollectTraskelConfig(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                           const schema::OptValues& opts);
schema::CollectResult CollectTraskelEnv(const util::ContextPtr& ctx, const schema::CollectorEnv& env,
                                        const schema::OptValues& opts);

// Whether the host's dravikctlInfo found the node-control program.
util::Result<bool> IsDravikctlInstalled(schema::ReportReader& report, const std::string& host);

}  // namespace report::collectors::database

// How the database software and the report tool are installed on a host:
// the node-control program and its files, the server processes' limits, and
// the tool's own version, paths and files. None of these collectors fails;
// what goes wrong is written into its data.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/fs/fs.h"
#include "ops/report/collectors/helpers/readers.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::collectors::database {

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
base::core::Json ToJson(const PathStat& s);
PathStat GetPathStat(base::fs::Fs& fs, const std::string& path);

// Where `program` is found: a path with a "/" when it names an executable
// file, a bare name along `search_path` (PATH's form); empty when nothing is.
std::string FindExecutable(const std::string& program, const std::string& search_path);

schema::CollectResult CollectDravikctlInfo(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                           const schema::OptValues& opts);
schema::CollectResult CollectDravikdProcessLimits(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                  const schema::OptValues& opts);
// Listings ("ls -ltr") and disk usage ("du -hca") of every node's
// directories, read from the node's variables.
schema::CollectResult CollectNodeDirectoriesDiskUsage(const base::core::ContextPtr& ctx,
                                                      const schema::CollectorEnv& env, const schema::OptValues& opts);
schema::CollectResult CollectTraskelConfig(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                           const schema::OptValues& opts);
schema::CollectResult CollectTraskelEnv(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                        const schema::OptValues& opts);

// Whether the host's dravikctlInfo found the node-control program.
base::core::Result<bool> IsDravikctlInstalled(schema::ReportReader& report, const std::string& host);

// The nodes whose limits dravikdProcessLimits recorded, and what failed.
struct DravikdProcessesInfo {
  std::vector<std::string> DravikIds;  // "processes"
  std::string Err;                     // "error"
};
base::core::Error UnmarshalJSON(const base::core::Json& json, DravikdProcessesInfo* r);
// The record comes back with the entries also when it does not decode; a
// missing collector gives neither.
helpers::StatusRead<DravikdProcessesInfo> DravikdProcessesReader(schema::ReportReader& report,
                                                                 const std::string& host);

// Permission bits and owner of one of a node's files or directories; for a
// directory, the paths under it that someone other than the node's process
// user owns, by owner. The owners map is absent for files and for
// directories that were not walked.
struct FileStat {
  uint32_t Permissions = 0;  // "permissions": the mode's permission bits, as a number
  std::string Owner;         // "owner"
  std::string Err;           // "error"
  std::optional<std::map<std::string, std::vector<std::string>>> NonDravikFilesOwners;  // "nonDravikFilesOwners"
};
struct NodePermissions {
  std::string Err;         // "err"
  std::string DravikID;    // "dravikID"
  std::string DravikUser;  // "dravikUser": who runs the node's server process
  FileStat AuditLogsStat;  // "auditLogsStat"
  FileStat DataStat;       // "dataStat"
  FileStat DravikCnfStat;  // "dravikCnfStat"
  FileStat TraceLogsStat;  // "traceLogsStat"
  FileStat PlancacheStat;  // "plancacheStat"
};
struct InstalledPermissions {
  std::optional<std::vector<NodePermissions>> Nodes;  // "nodes": absent when the nodes could not be listed
  std::string Err;                                    // "error"
};
base::core::Json ToJson(const FileStat& s);
base::core::Json ToJson(const InstalledPermissions& r);
base::core::Error UnmarshalJSON(const base::core::Json& json, InstalledPermissions* r);

// The user name of the file's numeric owner.
base::core::Result<std::string> GetOwnerFromStat(const base::fs::FileInfo* info);
// The status of `path` (links followed) and, for a directory, the owners
// other than `process_user` of everything under it, walked in lexical order
// without following links. An entry whose status or owner cannot be read
// ends the walk; what was gathered stays.
FileStat CollectFileStats(base::fs::Fs& fs, const std::string& path, const std::string& process_user);
// The user running the node's server process: the process ID from the
// node's pid file, then `ps`. The command's standard error goes to
// `stderr_text`.
base::core::Result<std::string> GetNodeProcessOwner(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                    base::fs::Fs& fs, const std::string& dravik_id,
                                                    std::string& stderr_text);
// Owners and permissions of every node's directories and .cnf file against
// the user that runs the node.
schema::CollectResult CollectInstalledPermissions(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                  const schema::OptValues& opts);
// No record when the report lacks the collector or its data does not decode.
helpers::StatusRead<InstalledPermissions> InstalledPermissionsReader(schema::ReportReader& report,
                                                                     const std::string& host);

}  // namespace traskel::ops::report::collectors::database

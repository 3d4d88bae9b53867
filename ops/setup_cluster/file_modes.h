// Before existing nodes are registered: their directories and .cnf file must
// carry the required permission bits and belong to the user that runs the
// nodes, or a node started later would fail on its own files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/proc/cmd.h"

namespace traskel::model::env {
struct Env;
}
namespace traskel::db::dravikctl::client {
struct RegisterNodeArgs;
}

namespace traskel::ops::setup_cluster {

// The set-up's nodes by host (plan.h); the host-side check below needs none
// of the planner.
template <class T>
struct PerHost;

struct FilePermissions {
  uint32_t RequiredFileMode = 0;
  bool MustExist = false;
};
using DirFilePermissions = std::map<std::string, FilePermissions>;

struct NodeResult {
  int64_t Port = 0;
  std::vector<base::core::Error> Errors;
};

struct HostResult {
  std::string Hostname;
  base::core::Error GlobalErr;
  std::vector<NodeResult> Nodes;
};

// Every node of every host is examined; one error listing every problem, or
// the first host-level failure.
base::core::Error validateExistingNodesFileModes(const base::core::ContextPtr& ctx, model::env::Env& env,
                                                 const PerHost<db::dravikctl::client::RegisterNodeArgs>& nodes);

// One path: its permission bits, its owner (when `user` is given) and, for a
// directory, the owners of everything below it.
base::core::Error ValidateExistingFileModes(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                            const std::string& path, const std::string& user, uint32_t required,
                                            bool must_exist, bool checking_nodes);

// The question ValidateExistingFileModes asks of a path first (its owner
// and mode), and the same check given that question's answer: its output,
// or the command's error.
std::vector<std::string> FileStatCommand(const std::string& path);
base::core::Error ValidateFileModesOfStat(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                          const std::string& path, const base::core::Result<std::string>& stat_output,
                                          const std::string& user, uint32_t required, bool must_exist,
                                          bool checking_nodes);

// "rwxr-x---" of the low nine bits with the leading "-" removed.
std::string PermissionText(uint32_t mode);

// None when no node has an error.
base::core::Error GenerateValidateFilesOutput(const std::vector<HostResult>& results);

}  // namespace traskel::ops::setup_cluster

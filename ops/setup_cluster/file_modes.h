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

namespace traskel::config {
struct Env;
}
namespace dravikctl::client {
struct RegisterNodeArgs;
}

namespace deploy::setup_cluster {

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
  std::vector<util::Error> Errors;
};

struct HostResult {
  std::string Hostname;
  util::Error GlobalErr;
  std::vector<NodeResult> Nodes;
};

// Every node of every host is examined; one error listing every problem, or
// the first host-level failure.
util::Error validateExistingNodesFileModes(const util::ContextPtr& ctx, traskel::config::Env& env,
                                           const PerHost<dravikctl::client::RegisterNodeArgs>& nodes);

// One path: its permission bits, its owner (when `user` is given) and, for a
// directory, the owners of everything below it.
util::Error ValidateExistingFileModes(const util::ContextPtr& ctx, const commander::Commander& comm,
                                      const std::string& path, const std::string& user, uint32_t required,
                                      bool must_exist, bool checking_nodes);

// The question ValidateExistingFileModes asks of a path first (its owner
// and mode), and the same check given that question's answer: its output,
// or the command's error.
std::vector<std::string> FileStatCommand(const std::string& path);
util::Error ValidateFileModesOfStat(const util::ContextPtr& ctx, const commander::Commander& comm,
                                    const std::string& path, const util::Result<std::string>& stat_output,
                                    const std::string& user, uint32_t required, bool must_exist, bool checking_nodes);

// "rwxr-x---" of the low nine bits with the leading "-" removed.
std::string PermissionText(uint32_t mode);

// None when no node has an error.
util::Error GenerateValidateFilesOutput(const std::vector<HostResult>& results);

}  // namespace deploy::setup_cluster

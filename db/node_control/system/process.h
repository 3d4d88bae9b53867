// The lowest layer of node handling on the node's own host: the node's files
// found through its .cnf, processes started as daemons under the database
// user, inspected and signalled by pid, and the server program asked to check
// a configuration or name its version. Stateless; every call reads afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/fs/userinfo.h"
#include "base/proc/cmd.h"
#include "base/proc/pid.h"
#include "db/dravik/cnf/cnf.h"
#include "db/dravik/connection.h"
#include "db/dravik/errors.h"
#include "db/dravik/node_enums.h"

namespace traskel::base::io {
class Logger;
}

namespace traskel::db::node_control::system {

using Pid = int64_t;

// The node's .cnf, parsed with every managed key filled in.
base::core::Result<dravik::cnf::ConfigFile> GetDravikConfigFile(base::fs::Fs& fs, const std::string& configPath);
base::core::Result<std::string> GetDravikDatadir(base::fs::Fs& fs, const std::string& configPath);
// The node ID of DATADIR/dravik_id, trimmed ("dravik_id file not found at
// <path>" when there is none).
base::core::Result<std::string> DravikID(base::fs::Fs& fs, const std::string& configPath);
base::core::Result<std::string> GetDravikIDInDir(base::fs::Fs& fs, const std::string& datadir);
base::core::Result<std::string> GetDravikPidfilePath(base::fs::Fs& fs, const std::string& configPath);
base::core::Result<Pid> LoadDravikPidfile(base::fs::Fs& fs, const std::string& configPath);
// The role of DATADIR/dravik_role; an error means the role is Unknown.
base::core::Result<dravik::Role> DravikRole(base::fs::Fs& fs, const std::string& configPath);

// Starts `binaryName` as the leader of a new session under `user`, on the
// background context (the caller's context does not bound it), and leaves it
// running unwaited. With `stderrLogging` its standard error is appended to
// TRACELOGSDIR/stderr. As root, the child gets the user's own supplementary
// groups (the runner's rule).
base::core::Result<Pid> Start(base::fs::Fs& fs, const base::proc::Commander& exec, const base::fs::UserInfo* user,
                              const std::string& binaryName, const std::vector<std::string>& binaryArgs,
                              const dravik::cnf::Config& conf, bool stderrLogging);

// Running when `pid` is a live process (not a zombie, not a thread of
// another process) whose command line contains `cmdlineSubstring`; else
// Stopped. Never fails.
dravik::ProcessState Status(Pid pid, const std::string& cmdlineSubstring);
// The --auto-restart setting on the process's command line (Unspecified when
// absent).
base::core::Result<dravik::AutoRestart> AutoRestartFlag(Pid pid);
// SIGTERM; a refusal names the target's uids and who asked.
base::core::Error Stop(Pid pid);
base::core::Error Kill(Pid pid);
// SIGKILL to the whole process group that `pid` leads.
base::core::Error KillGroup(Pid pid);
// SIGUSR2: turns on a safe wrapper's staged automatic restarts.
base::core::Error EnableAutoRestart(Pid pid);

// Runs the server program with `binaryArgs` and "--help" as the caller; a
// failure is "config values failed to validate: <its standard error>".
base::core::Error ValidateConfig(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                 const std::string& binaryName, const std::vector<std::string>& binaryArgs);
// The version that "<binary> --defaults-file <cnf> --user <uid> --version"
// prints.
base::core::Result<std::string> Version(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                        const base::fs::UserInfo* user, const std::string& binaryPath,
                                        const std::string& configPath);
const std::regex& ReDravikVersion();

using ConnectFunc =
    std::function<base::core::Result<std::shared_ptr<dravik::Queryable>>(const base::core::ContextPtr&)>;
// Calls `connect` every `interval` (the first time after one interval) until
// it succeeds, a login-type server error ends the poll, or `ctx` ends.
base::core::Result<std::shared_ptr<dravik::Queryable>> PollForConnection(const base::core::ContextPtr& ctx,
                                                                         base::io::Logger* log,
                                                                         const ConnectFunc& connect,
                                                                         std::chrono::nanoseconds interval);

// The numbered server error in `err`'s chain, or null. The client library's
// transport failures (nothing listening, connection lost while greeting)
// are not answers of a server and give null too.
const dravik::MySQLError* ServerErrorOf(const base::core::Error& err);

// The base name of the server program's safe wrapper.
inline constexpr const char* kDravikdSafe = "dravikd_safe";

}  // namespace traskel::db::node_control::system

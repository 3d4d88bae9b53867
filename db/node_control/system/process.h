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

namespace io {
class Logger;
}

namespace dravikctl::system {

using Pid = int64_t;

// The node's .cnf, parsed with every managed key filled in.
util::Result<dravik::cnf::ConfigFile> GetDravikConfigFile(util::fs::Fs& fs, const std::string& configPath);
util::Result<std::string> GetDravikDatadir(util::fs::Fs& fs, const std::string& configPath);
// The node ID of DATADIR/dravik_id, trimmed ("dravik_id file not found at
// <path>" when there is none).
util::Result<std::string> DravikID(util::fs::Fs& fs, const std::string& configPath);
util::Result<std::string> GetDravikIDInDir(util::fs::Fs& fs, const std::string& datadir);
util::Result<std::string> GetDravikPidfilePath(util::fs::Fs& fs, const std::string& configPath);
util::Result<Pid> LoadDravikPidfile(util::fs::Fs& fs, const std::string& configPath);
// The role of DATADIR/dravik_role; an error means the role is Unknown.
util::Result<dravik::Role> DravikRole(util::fs::Fs& fs, const std::string& configPath);

// Starts `binaryName` as the leader of a new session under `user`, on the
// background context (the caller's context does not bound it), and leaves it
// running unwaited. With `stderrLogging` its standard error is appended to
// TRACELOGSDIR/stderr. As root, the child gets the user's own supplementary
// groups (the runner's rule).
util::Result<Pid> Start(util::fs::Fs& fs, const commander::Commander& exec, const util::UserInfo* user,
                        const std::string& binaryName, const std::vector<std::string>& binaryArgs,
                        const dravik::cnf::Config& conf, bool stderrLogging);

// Running when `pid` is a live process (not a zombie, not a thread of
// another process) whose command line contains `cmdlineSubstring`; else
// Stopped. Never fails.
dravik::ProcessState Status(Pid pid, const std::string& cmdlineSubstring);
// The --auto-restart setting on the process's command line (Unspecified when
// absent).
util::Result<dravik::AutoRestart> AutoRestartFlag(Pid pid);
// SIGTERM; a refusal names the target's uids and who asked.
util::Error Stop(Pid pid);
util::Error Kill(Pid pid);
// SIGKILL to the whole process group that `pid` leads.
util::Error KillGroup(Pid pid);
// SIGUSR2: turns on a safe wrapper's staged automatic restarts.
util::Error EnableAutoRestart(Pid pid);

// Runs the server program with `binaryArgs` and "--help" as the caller; a
// failure is "config values failed to validate: <its standard error>".
util::Error ValidateConfig(const util::ContextPtr& ctx, const commander::Commander& exec,
                           const std::string& binaryName, const std::vector<std::string>& binaryArgs);
// The version that "<binary> --defaults-file <cnf> --user <uid> --version"
// prints.
util::Result<std::string> Version(const util::ContextPtr& ctx, const commander::Commander& exec,
                                  const util::UserInfo* user, const std::string& binaryPath,
                                  const std::string& configPath);
const std::regex& ReDravikVersion();

using ConnectFunc = std::function<util::Result<std::shared_ptr<dravik::Queryable>>(const util::ContextPtr&)>;
// Calls `connect` every `interval` (the first time after one interval) until
// it succeeds, a login-type server error ends the poll, or `ctx` ends.
util::Result<std::shared_ptr<dravik::Queryable>> PollForConnection(const util::ContextPtr& ctx, io::Logger* log,
                                                                   const ConnectFunc& connect,
                                                                   std::chrono::nanoseconds interval);

// The numbered server error in `err`'s chain, or null. The client library's
// transport failures (nothing listening, connection lost while greeting)
// are not answers of a server and give null too.
const dravik::MySQLError* ServerErrorOf(const util::Error& err);

// The base name of the server program's safe wrapper.
inline constexpr const char* kDravikdSafe = "dravikd_safe";

}  // namespace dravikctl::system

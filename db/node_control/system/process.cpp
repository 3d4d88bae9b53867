/*
 * Finds a node's files through its .cnf and handles its processes by pid, through /proc and
 * kill(2). The file readers form a chain: the parsed .cnf gives the data directory or the pidfile
 * path, and that gives the ID, the role or the pid. Status and AutoRestartFlag work on the same
 * split of /proc/<pid>/cmdline, while Status and Stop share the parser of /proc/<pid>/status.
 * Programs run through the caller's Commander: Start leaves its child running, whereas
 * ValidateConfig and Version wait for theirs. PollForConnection relies on ServerErrorOf to tell a
 * server's answer from a failure to reach one.
 */
#include "db/node_control/system/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "base/io/api.h"
#include "base/proc/run_output.h"
#include "base/text/text_format.h"
#include "db/dravik/enum_names.h"
#include "db/dravik/errors.h"

namespace traskel::db::node_control::system {

namespace cnf = dravik::cnf;

namespace {

// Leaves *out alone on failure. An empty file still succeeds with empty text: copying no
// characters sets the fail bit of ss, not of `in`, and only in.bad() is tested.
bool ReadProcFile(Pid pid, const char* name, std::string* out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = ss.str();
  return true;
}

// The words of /proc/<pid>/cmdline.
base::core::Result<std::vector<std::string>> Cmdline(Pid pid) {
  std::string raw;
  // Whatever the cause, the error reads as a missing file, also for a pid of zero or less.
  if (pid <= 0 || !ReadProcFile(pid, "cmdline", &raw)) {
    return base::core::Errorf("open /proc/{}/cmdline: {}", pid, base::core::ErrnoText(ENOENT));
  }
  std::vector<std::string> words;
  size_t start = 0;
  // Words end in NUL, so "a\0\0b\0" gives "a", "" and "b": an empty argument is kept, and the
  // closing NUL adds no extra word because start then equals raw.size().
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    // Text without a closing NUL is taken up to its end; start then passes raw.size() and the loop
    // stops.
    if (end == std::string::npos) end = raw.size();
    words.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// A "Name:\tv1\tv2..." line of /proc/<pid>/status.
std::vector<std::string> StatusField(const std::string& status, const std::string& name) {
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    // The colon is part of the prefix, so a longer field name that merely begins with `name` does
    // not match.
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream words(line.substr(name.size() + 1));
    std::vector<std::string> out;
    std::string w;
    while (words >> w) out.push_back(w);
    return out;
  }
  // No such line gives an empty list, so callers check the size before they index.
  return {};
}

base::core::Error SignalError(int errnum) {
  if (errnum == ESRCH) return base::core::MakeError("os: process already finished");
  return base::core::MakeError(base::core::ErrnoText(errnum));
}

// Pids of zero or less are turned away because kill() gives them another meaning: 0 is the
// caller's own process group and -1 is every process it may signal.
base::core::Error Send(Pid pid, int sig) {
  if (pid <= 0) return base::core::Errorf("os: invalid pid {}", pid);
  if (kill(static_cast<pid_t>(pid), sig) != 0) return SignalError(errno);
  return {};
}

// CR_SOCKET_CREATE_ERROR, CR_CONNECTION_ERROR, CR_CONN_HOST_ERROR,
// CR_UNKNOWN_HOST, CR_SERVER_GONE_ERROR, CR_SERVER_LOST.
bool IsTransportError(int n) { return n == 2001 || n == 2002 || n == 2003 || n == 2005 || n == 2006 || n == 2013; }

}  // namespace

base::core::Result<cnf::ConfigFile> GetDravikConfigFile(base::fs::Fs& fs, const std::string& configPath) {
  auto bytes = base::fs::ReadFile(fs, configPath);
  if (!bytes.ok()) return bytes.error();
  return cnf::Unmarshal(configPath, *bytes);
}

base::core::Result<std::string> GetDravikDatadir(base::fs::Fs& fs, const std::string& configPath) {
  auto conf = GetDravikConfigFile(fs, configPath);
  if (!conf.ok()) return conf.error();
  return conf->GetManaged(cnf::DataDir);
}

base::core::Result<std::string> DravikID(base::fs::Fs& fs, const std::string& configPath) {
  auto datadir = GetDravikDatadir(fs, configPath);
  if (!datadir.ok()) return datadir.error();
  return GetDravikIDInDir(fs, *datadir);
}

base::core::Result<std::string> GetDravikIDInDir(base::fs::Fs& fs, const std::string& datadir) {
  std::string path = base::fs::Join(datadir, "dravik_id");
  auto info = fs.Stat(path);
  if (!info.ok()) {
    // Only a missing file gets the message of its own; other Stat failures, such as a denied
    // directory, pass through unchanged.
    if (base::fs::IsNotExist(info.error())) return base::core::Errorf("dravik_id file not found at {}", path);
    return info.error();
  }
  auto bytes = base::fs::ReadFile(fs, path);
  if (!bytes.ok()) return bytes.error();
  return base::text::TrimSpace(*bytes);
}

base::core::Result<std::string> GetDravikPidfilePath(base::fs::Fs& fs, const std::string& configPath) {
  auto conf = GetDravikConfigFile(fs, configPath);
  if (!conf.ok()) return conf.error();
  return conf->GetManaged(cnf::PidFile);
}

// Only reads the number. Whether that process still lives, and is the expected program, is a
// question for Status.
base::core::Result<Pid> LoadDravikPidfile(base::fs::Fs& fs, const std::string& configPath) {
  auto path = GetDravikPidfilePath(fs, configPath);
  if (!path.ok()) return path.error();
  auto pid = base::proc::NewPidFile(fs, *path);
  if (!pid.ok()) return pid.error();
  return Pid{*pid};
}

base::core::Result<dravik::Role> DravikRole(base::fs::Fs& fs, const std::string& configPath) {
  auto datadir = GetDravikDatadir(fs, configPath);
  if (!datadir.ok()) return datadir.error();
  auto bytes = base::fs::ReadFile(fs, base::fs::Join(*datadir, "dravik_role"));
  if (!bytes.ok()) return bytes.error();
  // Trimmed, then compared with case: " MASTER_AGGREGATOR\n" is Master, but "leaf" is an error.
  // The word UNKNOWN is a successful result, unlike a file that cannot be read.
  std::string role(base::text::TrimSpace(*bytes));
  if (role == "LEAF") return dravik::Role::Leaf;
  if (role == "UNKNOWN") return dravik::Role::Unknown;
  if (role == "AGGREGATOR") return dravik::Role::Aggregator;
  if (role == "MASTER_AGGREGATOR") return dravik::Role::Master;
  return base::core::Errorf("Unrecognized role {} string in dravik_role file", role);
}

base::core::Result<Pid> Start(base::fs::Fs& fs, const base::proc::Commander& exec, const base::fs::UserInfo* user,
                              const std::string& binaryName, const std::vector<std::string>& binaryArgs,
                              const cnf::Config& conf, bool stderrLogging) {
  // The daemon must outlive whatever the caller waits for: the runner would
  // kill it when the context it was made with ends.
  base::proc::CmdPtr cmd = exec(base::core::Context::Background(), binaryName, binaryArgs);
  std::shared_ptr<base::fs::File> stderrFile;
  if (stderrLogging) {
    std::string path = base::fs::Join(conf.GetManaged(cnf::TracelogsDir), "stderr");
    // Opened here, before the child exists, so a failure starts nothing. O_APPEND keeps the output
    // of earlier runs.
    auto f = fs.OpenFile(path, O_RDWR | O_CREAT | O_APPEND, 0644);
    if (!f.ok()) return base::core::Wrap(f.error(), "cannot open stderr for logging");
    stderrFile = std::move(*f);
    cmd->SetStderr(stderrFile);
  }
  if (user == nullptr) return base::core::MakeError("Violated invariant: user must not be nil");
  // Credentials and daemon mode are settings of the command and must be in place before
  // cmd->Start().
  cmd->SetCredential(static_cast<uint32_t>(user->UID), static_cast<uint32_t>(user->GID));
  cmd->SetDaemonize();
  auto pid = cmd->Start();
  if (!pid.ok()) return pid.error();
  // The command object is dropped unwaited: the process lives on, and the
  // caller reaps it by pid.
  return Pid{pid->Value()};
}

dravik::ProcessState Status(Pid pid, const std::string& cmdlineSubstring) {
  using dravik::ProcessState;
  if (pid <= 0) return ProcessState::Stopped;
  std::string stat, status;
  if (!ReadProcFile(pid, "stat", &stat) || !ReadProcFile(pid, "status", &status)) return ProcessState::Stopped;
  // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses, so
  // the last ')' is the one that counts. In "42 (a) b) S 1" it is at index 8, and the state at
  // index 10.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return ProcessState::Stopped;
  char state = stat[paren + 2];
  auto tgid = StatusField(status, "Tgid");
  // /proc also opens for a thread's ID, but Tgid then names the owning process: thread 43 of
  // process 42 shows Tgid 42 and is reported Stopped.
  if (tgid.empty() || tgid[0] != std::to_string(pid)) return ProcessState::Stopped;
  // A zombie keeps its /proc entry until it is reaped. Its command line is empty, which an empty
  // cmdlineSubstring would still match, so the state has to be tested.
  if (state == 'Z') return ProcessState::Stopped;
  auto words = Cmdline(pid);
  if (!words.ok()) return ProcessState::Stopped;
  std::string line;
  // Joined with single spaces, so the substring may span words, as "--user 1000" does. An empty
  // substring matches whatever live process the pid names.
  for (size_t i = 0; i < words->size(); ++i) {
    if (i > 0) line += ' ';
    line += (*words)[i];
  }
  return line.find(cmdlineSubstring) != std::string::npos ? ProcessState::Running : ProcessState::Stopped;
}

base::core::Result<dravik::AutoRestart> AutoRestartFlag(Pid pid) {
  auto words = Cmdline(pid);
  if (!words.ok()) return words.error();
  std::optional<std::string> value;
  const std::vector<std::string>& w = *words;
  // The last setting before a "--" wins: "--auto-restart=a --auto-restart b" leaves "b". Both
  // spellings are accepted.
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word == "--") break;
    if (word == "--auto-restart") {
      // The next word is taken even when it begins with '-'. As the very last word the option has
      // no value, and `value` stays as it was.
      if (i + 1 < w.size()) value = w[++i];
      continue;
    }
    if (word.rfind("--auto-restart=", 0) == 0) {
      value = word.substr(std::string("--auto-restart=").size());
      continue;
    }
    // Any other option takes the word after it as its value.
    if (word.size() > 1 && word[0] == '-' && word.find('=') == std::string::npos && i + 1 < w.size() &&
        (w[i + 1].empty() || w[i + 1][0] != '-')) {
      ++i;
    }
  }
  if (!value) return dravik::AutoRestart::Unspecified;
  dravik::AutoRestart out = dravik::AutoRestart::Unspecified;
  if (base::core::Error err = dravik::UnmarshalFlag(*value, &out)) return err;
  return out;
}

base::core::Error Stop(Pid pid) {
  if (pid <= 0) return base::core::Errorf("os: invalid pid {}", pid);
  if (kill(static_cast<pid_t>(pid), SIGTERM) == 0) return {};
  // Saved at once, since later calls may overwrite errno.
  int errnum = errno;
  base::core::Error cause = SignalError(errnum);
  if (errnum != EPERM) return cause;
  base::fs::UserInfo me = base::fs::GetCurrentUserInfo();
  std::string status;
  std::vector<std::string> uids;
  // The Uid line lists the real, effective, saved and filesystem uids in that order, and can be
  // read even where signalling is refused.
  if (ReadProcFile(pid, "status", &status)) uids = StatusField(status, "Uid");
  if (uids.size() >= 4) {
    return base::core::Wrapf(
        cause, "failed to signal process (real uid={}, effective uid={}, saved uid={}, fs uid={}), we are {}", uids[0],
        uids[1], uids[2], uids[3], me.String());
  }
  // Used when the uids could not be read, for instance because the target has ended since the
  // refusal.
  return base::core::Wrapf(cause, "failed to signal dravikd process, we are user {}", me.String());
}

base::core::Error Kill(Pid pid) { return Send(pid, SIGKILL); }

base::core::Error KillGroup(Pid pid) {
  // The limit is 1 here, not 0: negating 1 gives -1, which kill() takes as every process the
  // caller may signal.
  if (pid <= 1) return base::core::Errorf("os: invalid pid {}", pid);
  if (kill(-static_cast<pid_t>(pid), SIGKILL) != 0) return SignalError(errno);
  return {};
}

// SIGUSR2 ends a process that has no handler for it, so `pid` must be a wrapper that handles the
// signal.
base::core::Error EnableAutoRestart(Pid pid) { return Send(pid, SIGUSR2); }

base::core::Error ValidateConfig(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                 const std::string& binaryName, const std::vector<std::string>& binaryArgs) {
  // A copy, so the caller's list does not gain the extra option.
  std::vector<std::string> args = binaryArgs;
  args.push_back("--help");
  auto cmd = exec(ctx, binaryName, args);
  auto errOut = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit);
  cmd->SetStderr(errOut);
  base::proc::RunResult res = cmd->Run();
  if (res.err)
    return base::core::Wrapf(res.err, "config values failed to validate: {}", base::proc::Truncate(errOut->str()));
  return {};
}

const std::regex& ReDravikVersion() {
  // Group 1 is the version with its suffix: "Ver 7.3.2-rc1 compatible with" gives "7.3.2-rc1",
  // while "Ver seven compatible with" does not match. Compiled once, on first use.
  static const std::regex re(R"(Ver\s(\d+\.\d+\.\d+(-.+)?)\scompatible\swith)");
  return re;
}

base::core::Result<std::string> Version(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                        const base::fs::UserInfo* user, const std::string& binaryPath,
                                        const std::string& configPath) {
  if (user == nullptr) return base::core::MakeError("Violated invariant: user must not be nil");
  // The user goes only into the arguments, as a numeric uid; no credential is set on the command
  // here.
  auto cmd = exec(ctx, binaryPath, {"--defaults-file", configPath, "--user", std::to_string(user->UID), "--version"});
  auto out = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit);
  auto errOut = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit);
  cmd->SetStdout(out);
  cmd->SetStderr(errOut);
  base::proc::RunResult res = cmd->Run();
  if (res.err) return base::core::Wrapf(res.err, "dravikd --version failed: {}", base::proc::Truncate(errOut->str()));
  // Kept in a variable because the match results point into this string.
  std::string text = out->str();
  std::smatch m;
  if (std::regex_search(text, m, ReDravikVersion())) return m[1].str();
  return base::core::Errorf("Cannot identify version in output string: {}", text);
}

base::core::Result<std::shared_ptr<dravik::Queryable>> PollForConnection(const base::core::ContextPtr& ctx,
                                                                         base::io::Logger* log,
                                                                         const ConnectFunc& connect,
                                                                         std::chrono::nanoseconds interval) {
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (ctx->WaitUntil(next)) return ctx->Err();
    // Counted from the previous due time, not from now, so the time spent in `connect` does not
    // stretch the rhythm. With a 50 ms interval, attempts are due at 50, 100 and 150 ms.
    next += interval;
    auto conn = connect(ctx);
    if (conn.ok()) return conn;
    const dravik::MySQLError* server = ServerErrorOf(conn.error());
    // Nothing answered yet, as is normal while a server starts, so the poll goes on without
    // logging.
    if (server == nullptr) continue;
    int n = server->Number;
    // Transport failures never get this far, so the 2000 to 2199 range stands for the remaining
    // client errors: 2002 is retried above, 2050 ends the poll. Server errors outside this list
    // are logged and retried.
    if (n == 1045 || n == 1193 || n == 1712 || (n >= 2000 && n <= 2199)) return conn.error();
    if (log != nullptr) log->Logf("Unexpected server error: {}", fmt::format("Error {}: {}", n, server->Text));
  }
}

const dravik::MySQLError* ServerErrorOf(const base::core::Error& err) {
  const dravik::MySQLError* server = err.As<dravik::MySQLError>();
  if (server == nullptr || IsTransportError(server->Number)) return nullptr;
  return server;
}

}  // namespace traskel::db::node_control::system

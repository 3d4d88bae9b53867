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
#include "db/dravik/enum_names.h"
#include "db/dravik/errors.h"

namespace dravikctl::system {

namespace cnf = dravik::cnf;

namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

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
util::Result<std::vector<std::string>> Cmdline(Pid pid) {
  std::string raw;
  if (pid <= 0 || !ReadProcFile(pid, "cmdline", &raw)) {
    return util::Errorf("open /proc/{}/cmdline: {}", pid, util::ErrnoText(ENOENT));
  }
  std::vector<std::string> words;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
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
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream words(line.substr(name.size() + 1));
    std::vector<std::string> out;
    std::string w;
    while (words >> w) out.push_back(w);
    return out;
  }
  return {};
}

util::Error SignalError(int errnum) {
  if (errnum == ESRCH) return util::MakeError("os: process already finished");
  return util::MakeError(util::ErrnoText(errnum));
}

util::Error Send(Pid pid, int sig) {
  if (pid <= 0) return util::Errorf("os: invalid pid {}", pid);
  if (kill(static_cast<pid_t>(pid), sig) != 0) return SignalError(errno);
  return {};
}

// CR_SOCKET_CREATE_ERROR, CR_CONNECTION_ERROR, CR_CONN_HOST_ERROR,
// CR_UNKNOWN_HOST, CR_SERVER_GONE_ERROR, CR_SERVER_LOST.
bool IsTransportError(int n) { return n == 2001 || n == 2002 || n == 2003 || n == 2005 || n == 2006 || n == 2013; }

}  // namespace

util::Result<cnf::ConfigFile> GetDravikConfigFile(util::fs::Fs& fs, const std::string& configPath) {
  auto bytes = util::fs::ReadFile(fs, configPath);
  if (!bytes.ok()) return bytes.error();
  return cnf::Unmarshal(configPath, *bytes);
}

util::Result<std::string> GetDravikDatadir(util::fs::Fs& fs, const std::string& configPath) {
  auto conf = GetDravikConfigFile(fs, configPath);
  if (!conf.ok()) return conf.error();
  return conf->GetManaged(cnf::DataDir);
}

util::Result<std::string> DravikID(util::fs::Fs& fs, const std::string& configPath) {
  auto datadir = GetDravikDatadir(fs, configPath);
  if (!datadir.ok()) return datadir.error();
  return GetDravikIDInDir(fs, *datadir);
}

util::Result<std::string> GetDravikIDInDir(util::fs::Fs& fs, const std::string& datadir) {
  std::string path = util::fs::Join(datadir, "dravik_id");
  auto info = fs.Stat(path);
  if (!info.ok()) {
    if (util::fs::IsNotExist(info.error())) return util::Errorf("dravik_id file not found at {}", path);
    return info.error();
  }
  auto bytes = util::fs::ReadFile(fs, path);
  if (!bytes.ok()) return bytes.error();
  return Trim(*bytes);
}

util::Result<std::string> GetDravikPidfilePath(util::fs::Fs& fs, const std::string& configPath) {
  auto conf = GetDravikConfigFile(fs, configPath);
  if (!conf.ok()) return conf.error();
  return conf->GetManaged(cnf::PidFile);
}

util::Result<Pid> LoadDravikPidfile(util::fs::Fs& fs, const std::string& configPath) {
  auto path = GetDravikPidfilePath(fs, configPath);
  if (!path.ok()) return path.error();
  auto pid = util::NewPidFile(fs, *path);
  if (!pid.ok()) return pid.error();
  return Pid{*pid};
}

util::Result<dravik::Role> DravikRole(util::fs::Fs& fs, const std::string& configPath) {
  auto datadir = GetDravikDatadir(fs, configPath);
  if (!datadir.ok()) return datadir.error();
  auto bytes = util::fs::ReadFile(fs, util::fs::Join(*datadir, "dravik_role"));
  if (!bytes.ok()) return bytes.error();
  std::string role = Trim(*bytes);
  if (role == "LEAF") return dravik::Role::Leaf;
  if (role == "UNKNOWN") return dravik::Role::Unknown;
  if (role == "AGGREGATOR") return dravik::Role::Aggregator;
  if (role == "MASTER_AGGREGATOR") return dravik::Role::Master;
  return util::Errorf("Unrecognized role {} string in dravik_role file", role);
}

util::Result<Pid> Start(util::fs::Fs& fs, const commander::Commander& exec, const util::UserInfo* user,
                        const std::string& binaryName, const std::vector<std::string>& binaryArgs,
                        const cnf::Config& conf, bool stderrLogging) {
  // The daemon must outlive whatever the caller waits for: the runner would
  // kill it when the context it was made with ends.
  commander::CmdPtr cmd = exec(util::Context::Background(), binaryName, binaryArgs);
  std::shared_ptr<util::fs::File> stderrFile;
  if (stderrLogging) {
    std::string path = util::fs::Join(conf.GetManaged(cnf::TracelogsDir), "stderr");
    auto f = fs.OpenFile(path, O_RDWR | O_CREAT | O_APPEND, 0644);
    if (!f.ok()) return util::Wrap(f.error(), "cannot open stderr for logging");
    stderrFile = std::move(*f);
    cmd->SetStderr(stderrFile);
  }
  if (user == nullptr) return util::MakeError("Violated invariant: user must not be nil");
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
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return ProcessState::Stopped;
  char state = stat[paren + 2];
  auto tgid = StatusField(status, "Tgid");
  if (tgid.empty() || tgid[0] != std::to_string(pid)) return ProcessState::Stopped;
  if (state == 'Z') return ProcessState::Stopped;
  auto words = Cmdline(pid);
  if (!words.ok()) return ProcessState::Stopped;
  std::string line;
  for (size_t i = 0; i < words->size(); ++i) {
    if (i > 0) line += ' ';
    line += (*words)[i];
  }
  return line.find(cmdlineSubstring) != std::string::npos ? ProcessState::Running : ProcessState::Stopped;
}

util::Result<dravik::AutoRestart> AutoRestartFlag(Pid pid) {
  auto words = Cmdline(pid);
  if (!words.ok()) return words.error();
  std::optional<std::string> value;
  const std::vector<std::string>& w = *words;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& word = w[i];
    if (word == "--") break;
    if (word == "--auto-restart") {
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
  if (util::Error err = dravik::UnmarshalFlag(*value, &out)) return err;
  return out;
}

util::Error Stop(Pid pid) {
  if (pid <= 0) return util::Errorf("os: invalid pid {}", pid);
  if (kill(static_cast<pid_t>(pid), SIGTERM) == 0) return {};
  int errnum = errno;
  util::Error cause = SignalError(errnum);
  if (errnum != EPERM) return cause;
  util::UserInfo me = util::GetCurrentUserInfo();
  std::string status;
  std::vector<std::string> uids;
  if (ReadProcFile(pid, "status", &status)) uids = StatusField(status, "Uid");
  if (uids.size() >= 4) {
    return util::Wrapf(cause,
                       "failed to signal process (real uid={}, effective uid={}, saved uid={}, fs uid={}), we are {}",
                       uids[0], uids[1], uids[2], uids[3], me.String());
  }
  return util::Wrapf(cause, "failed to signal dravikd process, we are user {}", me.String());
}

util::Error Kill(Pid pid) { return Send(pid, SIGKILL); }

util::Error KillGroup(Pid pid) {
  if (pid <= 1) return util::Errorf("os: invalid pid {}", pid);
  if (kill(-static_cast<pid_t>(pid), SIGKILL) != 0) return SignalError(errno);
  return {};
}

util::Error EnableAutoRestart(Pid pid) { return Send(pid, SIGUSR2); }

util::Error ValidateConfig(const util::ContextPtr& ctx, const commander::Commander& exec,
                           const std::string& binaryName, const std::vector<std::string>& binaryArgs) {
  std::vector<std::string> args = binaryArgs;
  args.push_back("--help");
  auto cmd = exec(ctx, binaryName, args);
  auto errOut = std::make_shared<util::LimitedWriter>(commander::kErrorOutputLimit);
  cmd->SetStderr(errOut);
  commander::RunResult res = cmd->Run();
  if (res.err) return util::Wrapf(res.err, "config values failed to validate: {}", commander::Truncate(errOut->str()));
  return {};
}

const std::regex& ReDravikVersion() {
  static const std::regex re(R"(Ver\s(\d+\.\d+\.\d+(-.+)?)\scompatible\swith)");
  return re;
}

util::Result<std::string> Version(const util::ContextPtr& ctx, const commander::Commander& exec,
                                  const util::UserInfo* user, const std::string& binaryPath,
                                  const std::string& configPath) {
  if (user == nullptr) return util::MakeError("Violated invariant: user must not be nil");
  auto cmd = exec(ctx, binaryPath, {"--defaults-file", configPath, "--user", std::to_string(user->UID), "--version"});
  auto out = std::make_shared<util::LimitedWriter>(commander::kErrorOutputLimit);
  auto errOut = std::make_shared<util::LimitedWriter>(commander::kErrorOutputLimit);
  cmd->SetStdout(out);
  cmd->SetStderr(errOut);
  commander::RunResult res = cmd->Run();
  if (res.err) return util::Wrapf(res.err, "dravikd --version failed: {}", commander::Truncate(errOut->str()));
  std::string text = out->str();
  std::smatch m;
  if (std::regex_search(text, m, ReDravikVersion())) return m[1].str();
  return util::Errorf("Cannot identify version in output string: {}", text);
}

util::Result<std::shared_ptr<dravik::Queryable>> PollForConnection(const util::ContextPtr& ctx, io::Logger* log,
                                                                   const ConnectFunc& connect,
                                                                   std::chrono::nanoseconds interval) {
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    if (ctx->WaitUntil(next)) return ctx->Err();
    next += interval;
    auto conn = connect(ctx);
    if (conn.ok()) return conn;
    const dravik::MySQLError* server = ServerErrorOf(conn.error());
    if (server == nullptr) continue;
    int n = server->Number;
    if (n == 1045 || n == 1193 || n == 1712 || (n >= 2000 && n <= 2199)) return conn.error();
    if (log != nullptr) log->Logf("Unexpected server error: {}", fmt::format("Error {}: {}", n, server->Text));
  }
}

const dravik::MySQLError* ServerErrorOf(const util::Error& err) {
  const dravik::MySQLError* server = err.As<dravik::MySQLError>();
  if (server == nullptr || IsTransportError(server->Number)) return nullptr;
  return server;
}

}  // namespace dravikctl::system

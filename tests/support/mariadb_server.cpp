/*
 * Starts throw-away MariaDB servers for tests and holds the process helpers they need. The system
 * tables are installed once into a template directory that later runs reuse under a file lock;
 * MariaDBServer::Start copies it into a directory of its own, adds start-up SQL and configuration,
 * and leaves the launch to StartOnLoopbackPort, which tries another port when one was taken.
 * Children are forked by Spawn and collected through WaitChild, or by the start loop when they
 * exit early. Shared keeps one server for the whole test process.
 */
#include "tests/support/mariadb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::tests::support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
}

std::string ReadTail(const std::string& path, size_t max = 3000) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > max ? s.substr(s.size() - max) : s;
}

// Forks a child that runs `argv` with its output going to `out_fd`, dying
// with this process. Returns the child's PID or -1.
pid_t Spawn(const std::vector<std::string>& argv, int out_fd) {
  // Built before the fork, because allocating in the child could deadlock on a lock that another
  // thread held at that moment.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls until exec.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever come; a changed parent
  // PID shows that case.
  if (getppid() != parent) _exit(127);
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  // The duplicates do not inherit close-on-exec, so they survive the exec while the original
  // descriptor closes.
  dup2(out_fd, 1);
  dup2(out_fd, 2);
  // A process group of its own keeps a Ctrl-C at the terminal from reaching the child directly.
  setpgid(0, 0);
  execvp(args[0], args.data());
  _exit(127);
}

// The status of a child after `timeout`, killing it then; -1 when killed.
int WaitChild(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls every 5 ms. The child is looked at before the clock, so even a timeout of 0 collects one
  // that has already ended. A child ended by a signal also gives -1.
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be ignored, so this blocking wait ends soon and leaves no zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A CA and a server certificate for 127.0.0.1/localhost signed by it, and a
// second CA that signed nothing.
std::string MakeCerts(const std::string& d) {
  TestCA ca(d);
  ca.Issue("server");
  TestCA other(d, "other-ca", "Traskel Other CA");
  std::string error = ca.error().empty() ? other.error() : ca.error();
  return error.empty() ? std::string() : "making test certificates failed: " + error;
}

// Settings that make a throw-away server start fast.
const char kFastSettings[] =
    "skip-name-resolve\n"
    "innodb-buffer-pool-size=32M\n"
    "innodb-log-file-size=4M\n"
    "innodb-flush-method=nosync\n"
    "innodb-flush-log-at-trx-commit=0\n"
    "innodb-doublewrite=0\n"
    "skip-log-bin\n"
    "performance-schema=0\n"
    "loose-aria-log-file-size=8M\n";

// mariadbd refuses to run as root unless it is told to by name.
std::string UserLine() { return geteuid() == 0 ? "user=root\n" : ""; }

// The datadir with the system tables, installed once per machine and server
// version and then only copied.
// `rebuild`: the caller found the template damaged.
std::string TemplateDir(std::string* error, bool rebuild = false) {
  std::string version;
  RunProgram({"mariadbd", "--version"}, &version, 30);
  // The version and the settings both enter the key, so a change in either leads to a fresh
  // template instead of a datadir made under other conditions. The user ID in the path keeps users
  // apart.
  size_t key = std::hash<std::string>{}(version + kFastSettings);
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/traskel-mariadb-template-" +
                     std::to_string(geteuid()) + "-" + std::to_string(key);
  std::string data = base + "/data";
  std::error_code ec;
  // Needs no lock: "ready" is written last, after a successful install, so whoever sees it sees a
  // finished datadir.
  if (!rebuild && fs::exists(base + "/ready", ec)) return data;

  // The lock file lies beside `base`, not in it, since a rebuild removes `base` while the lock is
  // held.
  int lock = open((base + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    *error = "cannot lock " + base + ".lock";
    if (lock >= 0) close(lock);
    return {};
  }
  // Made anew when missing, or when it was found damaged and no one has
  // made it again meanwhile.
  if (!fs::exists(base + "/ready", ec) || (rebuild && !fs::exists(data + "/mysql/user.frm", ec) &&
                                           !fs::exists(data + "/mysql/global_priv.frm", ec))) {
    // Clears what an interrupted install may have left, as that has files but no "ready".
    fs::remove_all(base, ec);
    fs::create_directories(base, ec);
    std::string cnf = base + "/my.cnf";
    WriteFile(cnf, "[server]\ndatadir=" + data + "\n" + UserLine() + kFastSettings);
    std::string out;
    int rc = RunProgram({"mariadb-install-db", "--defaults-file=" + cnf, "--skip-test-db",
                         "--auth-root-authentication-method=socket"},
                        &out, 300);
    if (rc != 0) {
      *error = "mariadb-install-db failed: " + out;
      // Without this a half-made datadir would stay on disk; the next caller starts from nothing.
      fs::remove_all(base, ec);
    } else {
      WriteFile(base + "/ready", "");
    }
  }
  flock(lock, LOCK_UN);
  close(lock);
  // `error` doubles as the result flag, so it must be empty when the function is called.
  return error->empty() ? data : std::string();
}

// Whether what listens on the loopback `port` greets (a MySQL server
// speaks first) within 2 s.
bool Greets(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool greeted = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    // A connection alone proves little, as the kernel completes it before the server takes it.
    // poll also wakes on a hang-up, hence the read of one byte, which gives 0 when the peer has
    // closed.
    greeted = poll(&p, 1, 2000) == 1 && read(fd, &byte, 1) == 1;
  }
  close(fd);
  return greeted;
}

std::mutex g_shared_mu;
std::unique_ptr<MariaDBServer> g_shared;
std::string g_shared_error;
// Remembers the attempt, not its success, so that a failed start is not repeated by each test that
// asks.
bool g_shared_tried = false;

}  // namespace

// Port 0 makes the kernel choose, and getsockname tells which it chose. The port is free again
// once the socket closes, so another program may take it before the caller does;
// StartOnLoopbackPort retries for that reason. Returns 0 on failure.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

pid_t SpawnProcess(const std::vector<std::string>& argv, const std::string& log_path) {
  int log = open(log_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return -1;
  pid_t pid = Spawn(argv, log);
  // The child holds its own copy of the descriptor, so the parent's can go at once.
  close(log);
  return pid;
}

int StopProcess(pid_t pid, int timeout_seconds) {
  // kill with 0 would signal this process's own group, and with -1 every process it may signal.
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  return WaitChild(pid, std::chrono::seconds(timeout_seconds));
}

// Standard output and standard error share one pipe, so `output` has both in the order written. It
// is also filled when the program fails or is killed, which lets callers put it in their error
// messages; it stays untouched when the pipe or the fork fails.
int RunProgram(const std::vector<std::string>& argv, std::string* output, int timeout_seconds) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = Spawn(argv, fds[1]);
  // While the parent held the write end, read would never report the end of the output.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  std::string out;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Reading and waiting share one deadline: with 30 s allowed and the output closed after 2 s, the
  // program has 28 s left to exit. Once the time is used up, the clamp to 0 has it killed unless
  // it has already ended.
  int status = WaitChild(pid, std::max(left, std::chrono::milliseconds(0)));
  if (output) *output = std::move(out);
  return status;
}

// Makes at most five attempts, each with up to 60 s to become ready. A `first_port` of 3307 is
// used for the first attempt only and the other four take free ports; 0 means a free port from the
// start. On success the caller owns the running child and must stop it; on failure the PID is -1
// and no child is left.
ServerOnPort StartOnLoopbackPort(int first_port, const std::function<pid_t(int port)>& spawn,
                                 const std::function<bool(int port)>& ready, const std::string& log_path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = attempt == 0 && first_port != 0 ? first_port : FreeLoopbackPort();
    const pid_t pid = spawn(port);
    if (pid < 0) return {-1, 0, "cannot be started"};
    bool taken = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // Its log says so (not every server's does at every log level), or
        // another program listens there now.
        const std::string log = ReadTail(log_path);
        // Only a taken port is worth another attempt. When neither the log nor a look at the port
        // shows one, the server failed for a reason of its own, which its log is returned to
        // explain.
        if (log.find("Address already in use") == std::string::npos && !AnyListensOn("127.0.0.1", port)) {
          return {-1, 0, "exited during start-up:\n" + log};
        }
        taken = true;
        break;
      }
      // What answers on the port is the server only once it listens there.
      if (ListensOn(pid, "127.0.0.1", port) && ready(port)) return {pid, port, ""};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!taken) {
      StopProcess(pid);
      return {-1, 0, "did not answer within 60 s:\n" + ReadTail(log_path)};
    }
  }
  return {-1, 0, "found its port taken five times:\n" + ReadTail(log_path)};
}

MariaDBServer::MariaDBServer() : MariaDBServer(Options{}) {}
MariaDBServer::MariaDBServer(Options options) : options_(std::move(options)) {}
MariaDBServer::~MariaDBServer() { Stop(); }

const std::string& MariaDBServer::dir() const {
  // Callers get a reference, so the empty string returned before Start must outlive the call.
  static const std::string none;
  return dir_ ? dir_->path() : none;
}
std::string MariaDBServer::ca_file() const { return dir() + "/ca.pem"; }
std::string MariaDBServer::other_ca_file() const { return dir() + "/other-ca.pem"; }
std::string MariaDBServer::socket() const { return dir() + "/mysqld.sock"; }

std::string MariaDBServer::Start() {
  if (running()) return {};
  std::string error;
  std::string tmpl = TemplateDir(&error);
  if (tmpl.empty()) return error;
  dir_ = std::make_unique<TempDir>();
  const std::string& d = dir_->path();
  if (options_.tls) {
    if (std::string err = MakeCerts(d); !err.empty()) return err;
  }
  std::error_code ec;
  // Each server works on its own copy, so nothing a test writes reaches the template.
  fs::copy(tmpl, d + "/data", fs::copy_options::recursive, ec);
  if (ec || !fs::exists(d + "/data/mysql/global_priv.frm", ec)) {  // the template was removed under us: make it again
    fs::remove_all(d + "/data", ec);
    // `error` is still empty here, as the first call succeeded. Under the lock, TemplateDir checks
    // again whether the tables are missing, so of several processes that find the damage, one
    // rebuilds.
    tmpl = TemplateDir(&error, true);
    if (tmpl.empty()) return error;
    ec.clear();
    fs::copy(tmpl, d + "/data", fs::copy_options::recursive, ec);
    if (ec) return "copying the datadir template failed: " + ec.message();
  }

  std::string init =
      "CREATE USER IF NOT EXISTS 'tester'@'%' IDENTIFIED BY 'pw-Test1';\n"
      "GRANT ALL ON *.* TO 'tester'@'%' WITH GRANT OPTION;\n"
      "CREATE USER IF NOT EXISTS 'tlsuser'@'%' IDENTIFIED BY 'pw-Tls1' REQUIRE SSL;\n"
      "GRANT SELECT ON *.* TO 'tlsuser'@'%';\n";
  // These come after the users above, so they may refer to them.
  for (const auto& sql : options_.init_sql) init += sql + "\n";
  WriteFile(d + "/init.sql", init);

  // Called once for each attempt, and writes the configuration anew because the port differs.
  auto spawn = [&](int port) {
    std::string cnf = "[server]\ndatadir=" + d + "/data\nsocket=" + socket() + "\nport=" + std::to_string(port) +
                      "\nbind-address=127.0.0.1\npid-file=" + d + "/mysqld.pid\nlog-error=" + d +
                      "/error.log\ninit-file=" + d + "/init.sql\n" + UserLine() + kFastSettings;
    if (options_.tls) {
      cnf += "ssl-ca=" + ca_file() + "\nssl-cert=" + d + "/server.pem\nssl-key=" + d + "/server.key\n";
    }
    WriteFile(d + "/my.cnf", cnf);
    std::error_code removed;
    // StartOnLoopbackPort searches this log for a taken port; a line left by an earlier attempt
    // would make an unrelated failure look like one.
    fs::remove(d + "/error.log", removed);
    return SpawnProcess({"mariadbd", "--defaults-file=" + d + "/my.cnf"}, d + "/stdout.log");
  };
  // Ready once it greets: the start-up statements have run then.
  ServerOnPort server = StartOnLoopbackPort(options_.first_port, spawn, Greets, d + "/error.log");
  pid_ = server.pid;
  port_ = server.port;
  if (pid_ < 0) return "mariadbd " + server.problem + ReadTail(d + "/stdout.log");
  return {};
}

void MariaDBServer::Stop() {
  if (pid_ > 0) {
    StopProcess(pid_);
    pid_ = -1;
  }
}

bool MariaDBServer::RunSql(const std::string& sql, std::string* out) const {
  std::string output;
  // --no-defaults must come first to count, and keeps the machine's own client settings out. Rows
  // arrive as tab-separated lines without a header; on failure `out` holds the client's message,
  // as RunProgram merges both streams.
  int rc = RunProgram({"mariadb", "--no-defaults", "--protocol=tcp", "-h", host(), "-P", std::to_string(port_),
                       "-u", kUser, std::string("--password=") + kPassword, "--skip-ssl", "--batch",
                       "--skip-column-names", "-e", sql},
                      &output, 60);
  if (out) *out = std::move(output);
  return rc == 0;
}

// Returns null when the one attempt failed, with the reason in SharedError. The lock is held
// during the start, so threads that call meanwhile wait for the same server.
MariaDBServer* MariaDBServer::Shared() {
  std::lock_guard lock(g_shared_mu);
  if (!g_shared_tried) {
    g_shared_tried = true;
    auto server = std::make_unique<MariaDBServer>();
    g_shared_error = server->Start();
    if (g_shared_error.empty()) g_shared = std::move(server);
  }
  return g_shared.get();
}

const std::string& MariaDBServer::SharedError() { return g_shared_error; }

bool MariaDBServer::Required() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr || *ci == '\0') return false;
  std::string value(ci);
  // "False" and "FALSE" thus count as "false", while "1" or "true" makes the server required. The
  // cast to unsigned char is needed because tolower is undefined for negative values.
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value != "false" && value != "0";
}

}  // namespace traskel::tests::support

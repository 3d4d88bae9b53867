#include "tests/support/processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace traskel::tests::support {

bool RunInProcesses(int count, const std::function<bool(int index)>& work) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  std::vector<pid_t> children;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) {
      ok = false;
      break;
    }
    if (pid == 0) {
      ::close(ready[1]);
      char go;
      // Blocks until the parent closes its end, which releases all at once.
      (void)!::read(ready[0], &go, 1);
      ::_exit(work(i) ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ok = false;
    }
  }
  return ok;
}

namespace {

std::string SlurpProcFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ExecVectors::ExecVectors(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env)
    : words_{program} {
  words_.insert(words_.end(), args.begin(), args.end());
  // A variable given in `env` replaces this process's own of that name (a
  // program reads the first of two).
  auto given = [&](std::string_view var) {
    const size_t eq = var.find('=');
    for (const std::string& e : env) {
      if (eq != std::string_view::npos && e.size() > eq && e.compare(0, eq + 1, var.substr(0, eq + 1)) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!given(*e)) vars_.push_back(*e);
  }
  vars_.insert(vars_.end(), env.begin(), env.end());
  for (std::string& w : words_) argv_.push_back(w.data());
  argv_.push_back(nullptr);
  for (std::string& v : vars_) envp_.push_back(v.data());
  envp_.push_back(nullptr);
}

StartedProgram::StartedProgram(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env, const std::string& dir,
                               const std::string& input)
    : out_(dir + "/started.out"), err_(dir + "/started.err") {
  const std::string in = input.empty() ? std::string("/dev/null") : dir + "/started.in";
  if (!input.empty()) std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  ExecVectors vectors(program, args, env);
  // As /proc shows it. Read back from there just after the start, it may
  // still be empty: the exec lets the starter go before it has laid out the
  // new program's arguments.
  cmdline_ = program + '\0';
  for (const std::string& arg : args) cmdline_ += arg + '\0';
  if (posix_spawn(&pid_, program.c_str(), &actions, &attr, vectors.argv(), vectors.envp()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

StartedProgram::~StartedProgram() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    Wait();
  }
}

bool StartedProgram::WaitForChildWith(const std::string& word) {
  // Looked for every few milliseconds: a step's command (one call over SSH)
  // may end within a tenth of a second, between two looks further apart.
  // A look reads the status only of processes not seen before, and the
  // command line of the program's children again: a forked copy runs its
  // command a moment later.
  std::set<pid_t> others, children;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    std::set<pid_t> present;
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = proc.path().filename();
      char* end = nullptr;
      const long number = std::strtol(name.c_str(), &end, 10);
      if (name.empty() || *end != '\0') continue;
      const pid_t pid = static_cast<pid_t>(number);
      present.insert(pid);
      if (others.count(pid)) continue;
      if (!children.count(pid)) {
        std::string stat = SlurpProcFile(proc.path() / "stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
        std::istringstream fields(stat.substr(paren + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        (ppid == pid_ ? children : others).insert(pid);
        if (ppid != pid_) continue;
      }
      const std::string cmdline = SlurpProcFile(proc.path() / "cmdline");
      // The program's own copies (forked, their command not yet run) carry
      // the program's command line, which may hold the word too.
      if (cmdline.empty() || cmdline == cmdline_) continue;
      if (cmdline.find(word) != std::string::npos) return true;
    }
    // A number whose process has gone may be given to a new one.
    for (auto* seen : {&others, &children}) {
      std::erase_if(*seen, [&](pid_t pid) { return !present.count(pid); });
    }
    ::usleep(5000);
  }
  return false;
}

void StartedProgram::Interrupt(bool group) {
  if (pid_ > 0) ::kill(group ? -pid_ : pid_, SIGINT);
}

void StartedProgram::Signal(int signal, bool group) {
  if (pid_ > 0) ::kill(group ? -pid_ : pid_, signal);
}

void StartedProgram::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

Finished StartedProgram::Wait() {
  if (pid_ <= 0) return finished_;
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return finished_;
  pid_ = -1;
  finished_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  finished_.out = SlurpProcFile(out_);
  finished_.err = SlurpProcFile(err_);
  return finished_;
}

HeldLock::HeldLock(const std::string& path) {
  int taken[2], release[2];
  if (::pipe2(taken, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(taken[0]);
    ::close(taken[1]);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(taken[0]);
    ::close(release[1]);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0640);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    char c = 'x';
    if (fd < 0 || ::fcntl(fd, F_SETLKW, &lock) != 0 || ::write(taken[1], &c, 1) != 1) ::_exit(1);
    (void)!::read(release[0], &c, 1);  // until the other end is closed
    ::_exit(0);
  }
  ::close(taken[1]);
  ::close(release[0]);
  char c;
  const bool held = pid > 0 && ::read(taken[0], &c, 1) == 1;
  ::close(taken[0]);
  release_ = release[1];
  pid_ = pid;
  if (!held) Release();
}

void HeldLock::Release() {
  if (release_ >= 0) ::close(release_);
  release_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

namespace {

// Each process's ID and command line as the kernel keeps it (each word
// ended by a NUL).
std::vector<std::pair<std::string, std::string>> RawCommandLines() {
  std::vector<std::pair<std::string, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    found.emplace_back(name, text.str());
  }
  return found;
}

// Each process's ID and command line, words apart by blanks.
std::vector<std::pair<std::string, std::string>> CommandLines() {
  std::vector<std::pair<std::string, std::string>> found = RawCommandLines();
  for (auto& [pid, line] : found) {
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
  }
  return found;
}

}  // namespace

std::string OwnProcessList() {
  // Each process's parent, to tell this program's descendants from the
  // processes of other test programs that run beside it with the same words.
  std::map<std::string, std::string> parents;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = SlurpProcFile(entry.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string state, ppid;
    fields >> state >> ppid;
    parents[pid] = ppid;
  }
  const std::string self = std::to_string(::getpid());
  auto descends = [&](std::string pid) {
    for (int depth = 0; depth < 64 && !pid.empty() && pid != "0"; ++depth) {
      if (pid == self) return true;
      auto parent = parents.find(pid);
      if (parent == parents.end()) return false;
      pid = parent->second;
    }
    return false;
  };
  const std::string own = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  std::string list;
  for (const auto& [pid, line] : CommandLines()) {
    if (pid == self || !descends(pid)) continue;
    std::error_code link_ec;
    const std::string ns = std::filesystem::read_symlink("/proc/" + pid + "/ns/net", link_ec);
    if (!link_ec && ns == own) list += line + "\n";
  }
  return list;
}

std::string ProcessesWith(const std::string& word, const std::string& mounts) {
  std::string list;
  for (const auto& [pid, line] : CommandLines()) {
    if (line.find(word) == std::string::npos) continue;
    if (!mounts.empty()) {
      std::ifstream in("/proc/" + pid + "/mountinfo");
      std::stringstream table;
      table << in.rdbuf();
      if (table.str().find(mounts) == std::string::npos) continue;
    }
    list += line + "\n";
  }
  return list;
}

int SshMastersUnder(const std::string& dir) {
  int count = 0;
  for (const auto& [pid, line] : CommandLines()) {
    if (line.find(dir + "/") != std::string::npos && line.find("ControlMaster=yes") != std::string::npos) ++count;
  }
  return count;
}

namespace {

// The inodes of the sockets open in the descriptor directory `fds`.
std::set<std::string> SocketsOf(const std::string& fds, std::error_code& ec) {
  std::set<std::string> sockets;
  for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  return sockets;
}

// A TCP socket that listens, as /proc/net/tcp shows it.
struct Listener {
  std::string inode;
  int port = 0;
};

// The TCP sockets of the machine's network namespace that listen at the
// IPv4 address `ipv4` now; nullopt when it is no address.
std::optional<std::vector<Listener>> ListenersAt(const std::string& ipv4) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, ipv4.c_str(), &wanted) != 1) return std::nullopt;
  // /proc/net/tcp shows an address as the hexadecimal of its 32 bits as this
  // machine holds them.
  char address[16];
  std::snprintf(address, sizeof address, "%08X:", wanted.s_addr);
  std::vector<Listener> listeners;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.starts_with(address)) {
      listeners.push_back({inode, std::stoi(local.substr(9), nullptr, 16)});
    }
  }
  return listeners;
}

// The ports of the TCP sockets that process `pid` listens on at `ipv4`, as
// they are now; nullopt when the process has ended (or `ipv4` is no
// address).
std::optional<std::vector<int>> ListenersNow(pid_t pid, const std::string& ipv4) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  std::set<std::string> sockets = SocketsOf(fds, ec);
  if (ec && !std::filesystem::exists(fds)) return std::nullopt;
  // A child holds this process's sockets from its fork to its exec: those
  // are not the server's.
  if (pid != ::getpid()) {
    std::error_code own_ec;
    for (const std::string& own : SocketsOf("/proc/self/fd", own_ec)) sockets.erase(own);
  }
  const auto listeners = ListenersAt(ipv4);
  if (!listeners) return std::nullopt;
  std::vector<int> ports;
  for (const Listener& l : *listeners) {
    if (sockets.count(l.inode) != 0) ports.push_back(l.port);
  }
  return ports;
}

}  // namespace

int ListeningPort(pid_t pid, const std::string& ipv4) {
  for (int i = 0; i < 600; ++i) {
    const auto ports = ListenersNow(pid, ipv4);
    if (!ports) return 0;
    if (!ports->empty()) return ports->front();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

bool AnyListensOn(const std::string& ipv4, int port) {
  const auto listeners = ListenersAt(ipv4);
  return listeners &&
         std::any_of(listeners->begin(), listeners->end(), [port](const Listener& l) { return l.port == port; });
}

bool ListensOn(pid_t pid, const std::string& ipv4, int port) {
  const auto ports = ListenersNow(pid, ipv4);
  return ports && std::find(ports->begin(), ports->end(), port) != ports->end();
}

int KillSshMasters(const std::function<bool(const std::vector<std::string>& words)>& which) {
  return SignalSshMasters(which, SIGKILL);
}

int SignalSshMasters(const std::function<bool(const std::vector<std::string>& words)>& which, int signal) {
  int killed = 0;
  for (const auto& [pid, cmdline] : RawCommandLines()) {
    std::vector<std::string> words;
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = std::min(cmdline.find('\0', start), cmdline.size());
      words.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    if (std::find(words.begin(), words.end(), "-oControlMaster=yes") == words.end() || !which(words)) continue;
    if (::kill(std::stoi(pid), signal) == 0) ++killed;
  }
  return killed;
}

bool AnyProcessWith(const std::string& word, const std::string& mounts) {
  return !ProcessesWith(word, mounts).empty();
}

bool WaitForProcessWith(const std::string& word, bool present, const std::string& mounts) {
  for (int i = 0; i < 600; ++i) {
    if (AnyProcessWith(word, mounts) == present) return true;
    ::usleep(100000);
  }
  return false;
}

bool OpenHere(const std::string& path) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

}  // namespace traskel::tests::support

/*
 * Gives a test program real SSH hosts by running it twice. Started as root, the program brings the
 * world up by script, prepares a home and a pseudo-terminal, then forks a child that drops to the
 * runner's account and executes the same binary. The world's directory in the environment tells
 * that second run to load the hosts instead of starting a world. SshHosts is filled once from the
 * world's files, and its log queries read the disk afresh at each call. The parent waits, kills
 * what is left of the child's session, and then stops the world.
 */
#include "tests/support/ssh_hosts.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace traskel::tests::support {
namespace {

// Set just before the exec; its presence marks the process as the child. The two terminal
// variables carry descriptor numbers as decimal text, since the open descriptors survive the exec.
constexpr const char* kWorldEnv = "TRASKEL_SSH_WORLD";
constexpr const char* kTtyMasterEnv = "TRASKEL_TTY_MASTER_FD";
constexpr const char* kTtySlaveEnv = "TRASKEL_TTY_SLAVE_FD";

std::string ReadFileOrThrow(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode, uid_t uid,
               gid_t gid) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    close(fd);
    throw std::runtime_error("short write to " + path);
  }
  // open() reduces the mode by the umask and ignores it for an existing file, so the exact mode is
  // set here.
  fchmod(fd, mode);
  if (fchown(fd, uid, gid) != 0) {
    close(fd);
    throw std::runtime_error("cannot chown " + path);
  }
  close(fd);
}

void MakeDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  // An existing directory is accepted because mkdtemp has already made the home itself, as root;
  // the calls below then give it its mode and owner.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + path);
  }
  chmod(path.c_str(), mode);
  if (chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot chown " + path);
}

std::string WorldScript(const std::string& name) {
  return SourceDir() + "/tests/world/" + name;
}

// Runs a shell command line and returns its standard output.
std::string Capture(const std::string& command, int* status) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Kills every process left in the session that the child led.
void KillSession(pid_t sid) {
  // A process can fork between the scan and its kill, so scans repeat until one finds nobody, with
  // at most 50 pauses of 20 ms, about a second.
  for (int round = 0; round < 50; ++round) {
    bool found = false;
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (dirent* e = readdir(proc)) {
      char* end;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The command name stands in parentheses and may hold spaces or a ")" itself, so the last
      // one ends it. From "42 (a) b) S 1 42 42" the rest is "S 1 42 42", which gives session 42.
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
      std::istringstream rest(line.substr(close_paren + 2));
      std::string state;
      long ppid, pgrp, session;
      rest >> state >> ppid >> pgrp >> session;
      // A zombie cannot be killed and stays listed until its parent reaps it; counting it would
      // use up all the rounds.
      if (session == sid && state != "Z") {
        kill(static_cast<pid_t>(pid), SIGKILL);
        found = true;
      }
    }
    closedir(proc);
    if (!found) return;
    usleep(20000);
  }
}

// A signal handler gets no argument of ours, hence the global. It returns to -1 once the child is
// reaped, because the kernel may reuse the pid.
pid_t g_child = -1;
void Forward(int sig) {
  if (g_child > 0) kill(g_child, sig);
}

// Compares prefixes, so "--benchmark_list_tests=true" counts as well as the bare flag.
bool ListingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
    if (std::strncmp(argv[i], "--benchmark_list_tests", 22) == 0) return true;
  }
  return false;
}

// Returns the child's exit status, or 1 when the set-up fails. `argv` must end with a null
// pointer, as it goes to execv unchanged.
int RunAsRunner(char** argv, const std::vector<std::string>& specs) {
  // up creates the users; look the runner up afterwards.
  std::string cmd = "'" + WorldScript("up") + "' --owner " + std::to_string(getpid());
  // The quotes keep the shell from splitting or expanding a spec, so a spec must not hold a single
  // quote itself.
  for (const auto& s : specs) cmd += " --host '" + s + "'";
  int status = 0;
  std::string world = Trim(Capture(cmd, &status));
  if (status != 0 || world.empty()) {
    std::fprintf(stderr, "could not start the SSH test hosts\n");
    return 1;
  }
  // Only the last line of the script's output names the world's directory; earlier lines are
  // dropped.
  if (auto nl = world.rfind('\n'); nl != std::string::npos) world = world.substr(nl + 1);
  passwd* pw = getpwnam(kRunner);
  if (!pw) {
    std::fprintf(stderr, "no user %s\n", kRunner);
    return 1;
  }
  // getpwnam returns storage that a later lookup may overwrite, so the fields are copied at once.
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  std::string runner_home = pw->pw_dir;

  // A private home for this run, mounted over the runner's home in the child.
  char home_template[] = "/tmp/traskel-run-XXXXXX";
  if (!mkdtemp(home_template)) return 1;
  std::string home = home_template;
  int rc = 1;
  try {
    MakeDir(home, 0700, uid, gid);
    MakeDir(home + "/.ssh", 0700, uid, gid);
    MakeDir(home + "/tmp", 0700, uid, gid);
    MakeDir(home + "/.traskel-world", 0700, uid, gid);
    MakeDir(home + "/.traskel-world/passwords", 0700, uid, gid);
    // Not a default identity: only what names the key logs in with it.
    WriteFile(home + "/.ssh/world_key", ReadFileOrThrow(world + "/client/id_ed25519"), 0600, uid, gid);
    WriteFile(home + "/.ssh/world_key.pub", ReadFileOrThrow(world + "/client/id_ed25519.pub"), 0644, uid,
              gid);
    WriteFile(home + "/.ssh/known_hosts", "", 0600, uid, gid);
    for (const char* user : {kPasswordUser, kSudoPwUser}) {
      WriteFile(home + "/.traskel-world/passwords/" + user,
                ReadFileOrThrow(world + "/passwords/" + user), 0600, uid, gid);
    }

    // O_NOCTTY keeps the terminal from becoming the parent's own. The master is opened without
    // O_CLOEXEC because the child's exec must keep it.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    char slave_name[128];
    if (ptsname_r(master, slave_name, sizeof slave_name) != 0) throw std::runtime_error("ptsname");
    if (chown(slave_name, uid, gid) != 0) throw std::runtime_error("chown pty");

    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
      auto die = [](const char* what) {
        std::fprintf(stderr, "test runner set-up: %s: %s\n", what, std::strerror(errno));
        _exit(127);
      };
      // Taking a controlling terminal needs a session leader that has none. The new session's id
      // is also the child's pid, which KillSession relies on.
      if (setsid() < 0) die("setsid");
      int slave = open(slave_name, O_RDWR);
      if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) die("controlling terminal");
      if (unshare(CLONE_NEWNS) != 0) die("unshare");
      // A new namespace keeps the propagation of the mounts it copies; without this, the bind
      // mount below could show on the whole machine.
      if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount private");
      if (mount(home.c_str(), runner_home.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        die("mount home");
      }
      // Groups go first and the user last: after setresuid the process may no longer change its
      // groups. The mounts above need root too.
      if (initgroups(kRunner, gid) != 0) die("initgroups");
      if (setresgid(gid, gid, gid) != 0) die("setresgid");
      if (setresuid(uid, uid, uid) != 0) die("setresuid");
      // Has to follow the identity changes, since the kernel clears this setting when the
      // effective user or group changes.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // These describe the session that started the root process. SSH_AUTH_SOCK, for one, would
      // let ssh offer keys from that user's agent.
      for (const char* v : {"SUDO_USER", "SUDO_UID", "SUDO_GID", "SUDO_COMMAND", "SSH_AUTH_SOCK",
                            "XDG_RUNTIME_DIR", "MAIL"}) {
        unsetenv(v);
      }
      setenv("HOME", runner_home.c_str(), 1);
      setenv("USER", kRunner, 1);
      setenv("LOGNAME", kRunner, 1);
      setenv("TMPDIR", (runner_home + "/tmp").c_str(), 1);
      setenv(kWorldEnv, world.c_str(), 1);
      setenv(kTtyMasterEnv, std::to_string(master).c_str(), 1);
      setenv(kTtySlaveEnv, std::to_string(slave).c_str(), 1);
      if (chdir(runner_home.c_str()) != 0) die("chdir");
      // Finds the same binary even when argv[0] is a relative path, which the chdir above would
      // break.
      execv("/proc/self/exe", argv);
      die("exec");
    }
    g_child = child;
    signal(SIGINT, Forward);
    signal(SIGTERM, Forward);
    close(master);
    int child_status = 0;
    // A handled signal may interrupt the wait; the parent must go on until the child has really
    // ended.
    while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
    }
    g_child = -1;
    KillSession(child);
    // Death by a signal is reported as a shell does it: SIGKILL, 9, gives 137.
    rc = WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 128 + WTERMSIG(child_status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "SSH test hosts: %s\n", e.what());
    rc = 1;
  }
  // Reached after a normal run and after a caught exception alike. A failure to stop the world or
  // remove the home leaves `rc` as it is.
  int down_status = 0;
  Capture("'" + WorldScript("down") + "' '" + world + "'", &down_status);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}

}  // namespace

Terminal::Terminal(int master_fd) : fd_(master_fd) {
  // Blocks in read() without the lock, so Expect and Transcript can work meanwhile. The thread
  // starts here in the body, when the other members already exist.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      // On Linux, reading the master fails with EIO once the last slave descriptor is closed, so
      // an error counts as the end just like 0.
      if (n <= 0) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      transcript_.append(buf, n);
      cv_.notify_all();
    }
  });
}

Terminal::~Terminal() {
  // A terminal whose other side has closed has a finished reader; the
  // test's own terminal lives as long as the process, and its reader too.
  bool closed = false;
  {
    std::unique_lock lock(mu_);
    closed = cv_.wait_for(lock, std::chrono::seconds(2), [&] { return closed_; });
  }
  if (closed) {
    // The reader sets closed_ just before it returns, so this join does not wait for more output.
    reader_.join();
  } else {
    reader_.detach();
  }
}

bool Terminal::Expect(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t pos = std::string::npos;
  bool found = cv_.wait_for(lock, timeout, [&] {
    // Searches after the previous match only: once "Password:" has matched at position 0, matched_
    // is 9 and a second Expect needs a new prompt. A failed wait leaves matched_ alone.
    pos = transcript_.find(text, matched_);
    return pos != std::string::npos || closed_;
  });
  // The wait also ends when the terminal closes, with `found` true but no position. Text that came
  // before the close still matches, as the search runs first.
  if (!found || pos == std::string::npos) return false;
  matched_ = pos + text.size();
  return true;
}

void Terminal::Type(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // write() may take only part of the text; the loop sends the rest.
    text.remove_prefix(n);
  }
}

std::string Terminal::Transcript() {
  std::lock_guard lock(mu_);
  return transcript_;
}

SshHosts* LoadSshHosts() {
  const char* world = std::getenv(kWorldEnv);
  if (!world || !*world) return nullptr;
  auto* hosts = new SshHosts();
  hosts->dir_ = world;
  const char* home = std::getenv("HOME");
  hosts->home_ = home ? home : "";
  std::istringstream assignments(ReadFileOrThrow(hosts->dir_ + "/world.env"));
  for (std::string line; std::getline(assignments, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "WORLD_BRIDGE_IPV4") hosts->bridge_ipv4_ = value;
    if (name == "WORLD_BRIDGE_IPV6") hosts->bridge_ipv6_ = value;
  }
  std::istringstream tsv(ReadFileOrThrow(hosts->dir_ + "/hosts.tsv"));
  std::string line;
  // Columns are read by position, so their order here must match the file. An empty column leaves
  // its field empty without shifting the later ones.
  while (std::getline(tsv, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    TestHost h;
    std::string sessions;
    std::getline(fields, h.name, '\t');
    std::getline(fields, h.ipv4, '\t');
    std::getline(fields, h.ipv6, '\t');
    std::getline(fields, h.netns, '\t');
    std::getline(fields, sessions, '\t');
    std::getline(fields, h.host_key_pub, '\t');
    std::string systemctl;
    std::getline(fields, h.dir, '\t');
    std::getline(fields, systemctl, '\t');
    std::getline(fields, h.dravikctl, '\t');
    std::getline(fields, h.tar_install_dir, '\t');
    // Anything but "no" counts as installed, a missing column included.
    h.systemctl = systemctl != "no";
    h.max_sessions = std::atoi(sessions.c_str());
    hosts->hosts_.push_back(h);
  }
  for (const char* env : {kTtyMasterEnv, kTtySlaveEnv}) {
    // The descriptors had to survive the exec into this program, but programs started by the tests
    // must not inherit them. The slave stays open here, so the reader sees no end of the terminal
    // between two such programs.
    if (const char* fd = std::getenv(env)) fcntl(std::atoi(fd), F_SETFD, FD_CLOEXEC);
  }
  if (const char* fd = std::getenv(kTtyMasterEnv)) {
    hosts->tty_ = std::make_unique<Terminal>(std::atoi(fd));
  }
  return hosts;
}

SshHosts* SshHosts::Get() {
  // Built at the first call and kept until the process ends, and the terminal's reader with it. A
  // null result is kept too, so later calls do not look again.
  static SshHosts* hosts = LoadSshHosts();
  return hosts;
}

const TestHost& SshHosts::Host(std::string_view name) const {
  for (const auto& h : hosts_) {
    if (h.name == name) return h;
  }
  throw std::runtime_error("no test host " + std::string(name));
}

std::string SshHosts::Password(std::string_view user) const {
  // Only the users whose files RunAsRunner copied into the home have one; another name throws.
  return ReadFileOrThrow(home_ + "/.traskel-world/passwords/" + std::string(user));
}

std::string SshHosts::HostTmp(std::string_view name) const {
  return dir_ + "/hosts/" + std::string(name) + "/tmp";
}

std::string SshHosts::HostRoot(std::string_view name) const {
  return dir_ + "/hosts/" + std::string(name) + "/root";
}

std::string SshHosts::HostFile(std::string_view name, std::string_view path) const {
  // The machine's /lib, /bin and /sbin are links into /usr.
  std::string p(path);
  // `path` must be absolute. "/lib/systemd/system/a.service" becomes
  // "/usr/lib/systemd/system/a.service", which matches none of the other links.
  for (const char* link : {"/lib/", "/bin/", "/sbin/"}) {
    if (p.starts_with(link)) p = "/usr" + p;
  }
  return HostRoot(name) + p;
}

std::string SshHosts::SimSettings(std::string_view name) const {
  return dir_ + "/hosts/" + std::string(name) + "/sim/settings.json";
}

std::string SshHosts::DravikctlCallLog(std::string_view name) const {
  return dir_ + "/hosts/" + std::string(name) + "/sim/log/calls.jsonl";
}

std::string SshHosts::SystemctlDir(std::string_view name) const {
  return dir_ + "/hosts/" + std::string(name) + "/systemd";
}

std::vector<std::string> SshHosts::DravikctlCalls(std::string_view name, size_t from) const {
  std::vector<std::string> calls;
  std::vector<std::string> lines = ReadLines(DravikctlCallLog(name));
  // `from` counts non-empty lines, as CallLogLengths does, and not the calls returned: lines that
  // do not parse are skipped below.
  for (size_t i = from; i < lines.size(); ++i) {
    // A line still being written is read again by the next look.
    const nlohmann::json entry = nlohmann::json::parse(lines[i], nullptr, false);
    if (!entry.is_object() || !entry.contains("argv")) continue;
    const nlohmann::json& argv = entry["argv"];
    std::string text;
    // Starts at 1 to leave out the program's name. Arguments "--json --config P delete-node
    // --stop" give "delete-node --stop".
    for (size_t a = 1; a < argv.size(); ++a) {
      const std::string arg = argv[a];
      if (arg == "--json" || arg == "--yes" || arg == "--verbose-json") continue;
      if (arg == "--config") {
        ++a;
        continue;
      }
      text += (text.empty() ? "" : " ") + arg;
    }
    calls.push_back(text);
  }
  return calls;
}

bool SshHosts::InjectionTaken(std::string_view name) const {
  // The simulation counts each rule's uses in its state directory before
  // the call sleeps or fails.
  std::ifstream in(dir_ + "/hosts/" + std::string(name) + "/sim/state/inject-counts.json");
  if (!in) return false;
  const nlohmann::json taken = nlohmann::json::parse(in, nullptr, false);
  // With exceptions turned off, a half-written file parses to a discarded value and counts as not
  // taken, so a waiting caller simply looks again.
  if (!taken.is_object()) return false;
  for (const auto& [rule, times] : taken.items()) {
    // Counts are not compared with an earlier state, so a rule used by a previous call gives true
    // as well.
    if (times.is_number() && times.get<int>() > 0) return true;
  }
  return false;
}

bool SshHosts::WaitForInjectionTaken(std::string_view name) const {
  // 600 looks 100 ms apart make the minute.
  for (int i = 0; i < 600; ++i) {
    if (InjectionTaken(name)) return true;
    ::usleep(100000);
  }
  return false;
}

bool SshHosts::WaitForDravikctlCall(const std::map<std::string, size_t>& since, std::string_view subcommand,
                                    std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The space keeps a longer name from matching: "stop" accepts "stop --force" but not "stop-all".
  const std::string with_flags = std::string(subcommand) + " ";
  // Looks once before checking the deadline, so a zero limit still finds a call already logged.
  do {
    for (const auto& [host, from] : since) {
      for (const std::string& call : DravikctlCalls(host, from)) {
        if (call == subcommand || call.starts_with(with_flags)) return true;
      }
    }
    ::usleep(100000);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::map<std::string, size_t> SshHosts::CallLogLengths(const std::vector<std::string>& names) const {
  std::map<std::string, size_t> lengths;
  // Take the lengths before starting the action; a call logged earlier than this count is not seen
  // by a wait that uses it. A host without a log yet counts 0.
  for (const std::string& name : names) lengths[name] = ReadLines(DravikctlCallLog(name)).size();
  return lengths;
}

std::vector<std::string> SshHosts::ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> DefaultHostSpecs() {
  return {"h1", "h2:maxsessions=3", "h3:keygroup=shared", "h4:keygroup=shared"};
}

int RunGoogleTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

int RunWithSshHostsIfSelected(int argc, char** argv,
                              const std::vector<std::string>& host_specs) {
  bool over_ssh = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A plain, case-sensitive text search: "Parser.*" skips the world, while "Parser.*-*Ssh*"
    // starts it. The child gets the same arguments, decides the same way and so reaches
    // RunWithSshHosts too.
    if (arg.starts_with("--gtest_filter=")) over_ssh = arg.find("Ssh") != std::string_view::npos;
  }
  if (over_ssh) return RunWithSshHosts(argc, argv, host_specs);
  return RunGoogleTests(argc, argv);
}

int RunWithSshHosts(int argc, char** argv, const std::vector<std::string>& host_specs,
                    const TestRunner& run) {
  std::vector<char*> original(argv, argv + argc);
  // execv needs the list to end with a null pointer.
  original.push_back(nullptr);
  bool child = std::getenv(kWorldEnv) != nullptr;
  if (!child && geteuid() == 0 && !ListingOnly(argc, argv)) {
    return RunAsRunner(original.data(), host_specs);
  }
  // Loads the hosts before the tests, so that the reader collects terminal output from the start
  // and the descriptors are closed to programs that the tests run.
  if (child) SshHosts::Get();
  return run(argc, argv);
}

}  // namespace traskel::tests::support

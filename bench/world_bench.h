// What the benchmarks over the test world's hosts share: the host list, a
// shell runner, a cluster over the hosts, the simulated dravikctl's injected
// latency, the parallel-ssh baseline (a plain fan-out of the same dravikctl
// calls) and a user running one of the programs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/core/context.h"
#include "base/core/stream.h"
#include "base/fs/fs.h"
#include "base/proc/exec.h"
#include "base/text/shellquote.h"
#include "fleet/system/host.h"
#include "model/config/state.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {

// "h1" ... "h<count>", each with `options` after a colon when given.
inline std::vector<std::string> HostSpecs(int count, const std::string& options = "") {
  std::vector<std::string> specs;
  for (int i = 1; i <= count; ++i) specs.push_back("h" + std::to_string(i) + (options.empty() ? "" : ":" + options));
  return specs;
}

// The build tree the running benchmark lies in.
inline std::string BuildDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// How long one shell command of a benchmark (a baseline run, a step of a
// world's set-up) may take before it is ended: the slowest, a 250-host
// baseline under load, takes about a minute.
constexpr int kShellBoundSeconds = 1200;

// `command` for /bin/sh under that bound (TERM, then KILL ten seconds
// later), its standard input /dev/null.
inline std::string Bounded(const std::string& command) {
  return "timeout -k 10 " + std::to_string(kShellBoundSeconds) + " sh -c " + base::text::Shellquote(command) +
         " </dev/null";
}

// Runs `command` with /bin/sh, its output discarded; its exit status (124
// when it ran out of its bound), -1 when it did not exit.
inline int Sh(const std::string& command) {
  int status = std::system(("(" + Bounded(command) + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `command` with /bin/sh and returns its standard output (standard
// error discarded); `*status` gets its exit status when given.
inline std::string ShOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(("(" + Bounded(command) + ") 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int raw = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// The one-minute load average, to stand beside every figure.
inline double Load() {
  double load[1] = {-1};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The round trip to the world's first host in milliseconds, as a TCP
// connection to its sshd takes it (the median of five connections): the
// link's delay (TRASKEL_WORLD_DELAY_MS) and what the load adds to it. -1
// when no connection was made.
inline double RoundTripMs() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(22);
  if (::inet_pton(AF_INET, tests::support::SshHosts::Get()->Hosts().front().ipv4.c_str(), &address.sin_addr) != 1) {
    return -1;
  }
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const auto end = std::chrono::steady_clock::now();
    ::close(fd);
    if (connected) times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  if (times.empty()) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// The largest figures of a process and the processes below it while it
// ran: its open descriptors, its threads and the processes of its tree (it
// included: the SSH masters, the sessions over them, their children).
struct TreePeak {
  long fds = 0, threads = 0, processes = 0;
};

// Samples the tree of the program that this process runs under
// /usr/bin/time every 150 ms from construction to Stop, keeping the largest
// of each figure. The program and its tree run as this process's user, so
// /proc shows them.
class TreeSampler {
 public:
  TreeSampler() : thread_([this] { Loop(); }) {}
  ~TreeSampler() { Stop(); }
  TreePeak Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  // The children of `pid`: those of every thread, as any may fork.
  static std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      for (pid_t child; in >> child;) children.push_back(child);
    }
    return children;
  }
  static long Entries(const std::string& dir) {
    long n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  void Sample() {
    std::vector<pid_t> tree;
    for (pid_t child : Children(::getpid())) {
      std::string name;
      std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), name);
      if (name != "time") continue;
      for (pid_t program : Children(child)) tree.push_back(program);
    }
    if (tree.empty()) return;
    const pid_t program = tree.front();
    // Breadth first; the tree is the program's, bounded by what it started.
    for (size_t i = 0; i < tree.size() && i < 100000; ++i) {
      for (pid_t child : Children(tree[i])) tree.push_back(child);
    }
    const std::string proc = "/proc/" + std::to_string(program);
    peak_.fds = std::max(peak_.fds, Entries(proc + "/fd"));
    peak_.threads = std::max(peak_.threads, Entries(proc + "/task"));
    peak_.processes = std::max(peak_.processes, static_cast<long>(tree.size()));
  }
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      Sample();
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(150), [this] { return stop_; });
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  TreePeak peak_;
  std::thread thread_;
};

// The world's size: the number in the environment variable `variable`,
// else `fallback`.
inline int WorldHosts(const char* variable, int fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// The CPUs this process may run on (its affinity mask); the world's hosts,
// started by it, run on the same ones.
inline cpu_set_t BenchCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    CPU_ZERO(&set);
    CPU_SET(0, &set);
  }
  return set;
}

// The programs' default worker count: four per CPU this process may run on.
inline int DefaultWorkers() {
  const cpu_set_t set = BenchCpus();
  return 4 * CPU_COUNT(&set);
}

// The busy time so far of the CPUs this process may run on, in ms: user,
// nice, system, irq, softirq and steal of each in /proc/stat (guest time is
// inside user). It holds all the work on them: this process, the program
// and its SSH clients, and the world's hosts (their sshd, shells, sudo and
// dravikctl). -1 when /proc/stat shows none of them.
inline double BusyCpuMs() {
  static const double ms_per_tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const cpu_set_t set = BenchCpus();
  std::ifstream in("/proc/stat");
  unsigned long long ticks = 0;
  bool seen = false;
  for (std::string line; std::getline(in, line);) {
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice"
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq)) continue;
    fields >> steal;  // absent on old kernels
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set)) continue;
    ticks += user + nice + system + irq + softirq + steal;
    seen = true;
  }
  return seen ? static_cast<double>(ticks) * ms_per_tick : -1;
}

// The busy time of the benchmark's CPUs over the measured iterations of a
// case: each Count() spans one iteration, from its call to the end of the
// value it returns, so that the set-up between iterations is left out.
class CpuMeter {
 public:
  class Span {
   public:
    explicit Span(CpuMeter* meter) : meter_(meter), start_(BusyCpuMs()) {}
    ~Span() {
      const double end = BusyCpuMs();
      if (start_ < 0 || end < 0) return;
      meter_->busy_ms_ += end - start_;
      ++meter_->iterations_;
    }
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

   private:
    CpuMeter* meter_;
    double start_;
  };

  [[nodiscard]] Span Count() { return Span(this); }

  // The busy ms of an iteration, averaged over those counted; -1 before any.
  double PerIteration() const { return iterations_ > 0 ? busy_ms_ / iterations_ : -1; }

  // The counters `cpu_ms` (PerIteration) and `cpus` (how many CPUs it covers).
  void Counters(benchmark::State& state) const {
    const cpu_set_t set = BenchCpus();
    state.counters["cpu_ms"] = PerIteration();
    state.counters["cpus"] = CPU_COUNT(&set);
  }

 private:
  double busy_ms_ = 0;
  int iterations_ = 0;
};

// Every host's dravikctl waits `seconds` before each answer (none until a
// benchmark asks; the hosts are set only when the value changes).
inline void InjectLatency(double seconds) {
  static double current = 0;
  if (seconds == current) return;
  tests::support::SshHosts* world = tests::support::SshHosts::Get();
  for (const auto& h : world->Hosts()) {
    Sh(world->SimProgram() + " set --settings " + world->SimSettings(h.name) +
       " 'latencySeconds={\"*\": " + std::to_string(seconds) + "}'");
  }
  current = seconds;
}

// ssh's options for a login with the world's key, no config and no
// known-hosts bookkeeping.
inline std::string SshOptions() {
  return " -F /dev/null -i " + tests::support::SshHosts::Get()->PrivateKey() +
         " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null";
}

// A parallel-ssh command line running `remote` as `user` on the first
// `count` hosts of the world (all when 0), `parallelism` at a time; `extra`
// goes to ssh after the login options.
inline std::string ParallelSsh(int parallelism, const std::string& extra,
                               const std::string& remote = "dravikctl --json --yes list-nodes",
                               const std::string& user = tests::support::kDravikGroupUser, int count = 0) {
  static tests::support::TempDir dir;
  const std::string hosts_file = dir.path() + "/hosts" + std::to_string(count);
  {
    std::ofstream out(hosts_file);
    int written = 0;
    for (const auto& h : tests::support::SshHosts::Get()->Hosts()) {
      if (count > 0 && written++ == count) break;
      out << h.ipv4 << "\n";
    }
  }
  return "parallel-ssh -p " + std::to_string(parallelism) + " -h " + hosts_file + " -l " + user + " -x '" +
         SshOptions() + extra + "' " + base::text::Shellquote(remote);
}

// ssh running `remote` as `user` on `host`.
inline std::string Ssh(const std::string& host, const std::string& remote,
                       const std::string& user = tests::support::kDravikGroupUser) {
  return "ssh" + SshOptions() + " " + user + "@" + tests::support::SshHosts::Get()->Host(host).ipv4 + " " +
         base::text::Shellquote(remote);
}

// Shell lines for control masters to every host of the world as the sudo
// user, their sockets in `dir`: `mux` are ssh's options for them, `open`
// starts them all side by side, `close` ends them.
struct ControlMasters {
  std::string mux, open, close;
};
inline ControlMasters ControlMastersIn(const std::string& dir) {
  ControlMasters m;
  m.mux = SshOptions() + " -o ControlPath=" + dir + "/%h.sock";
  for (const auto& h : tests::support::SshHosts::Get()->Hosts()) {
    const std::string login = std::string(tests::support::kSudoUser) + "@" + h.ipv4;
    m.open += "ssh" + m.mux + " -o ControlMaster=yes -o ControlPersist=600 -fN " + login + " & ";
    m.close += "ssh" + m.mux + " -O exit " + login + " 2>/dev/null; ";
  }
  m.open += "wait";
  return m;
}

// A parallel-ssh hosts file of the world's first `count` hosts (their
// addresses), kept for the process.
inline std::string HostsFile(int count) {
  static tests::support::TempDir dir;
  const std::string path = dir.path() + "/hosts-" + std::to_string(count);
  std::ofstream out(path);
  for (int i = 0; i < count; ++i) out << tests::support::SshHosts::Get()->Hosts()[i].ipv4 << "\n";
  return path;
}

// A cluster over every host of the world: a master aggregator on h1 and a
// leaf on each other host, each a running node on port 3306, made through
// dravikctl over ssh (`parallelism` hosts at a time, 0 for all at once).
// Built once per process; false when it could not be.
inline bool BuildCluster(int parallelism = 0) {
  static const bool built = [parallelism] {
    constexpr const char* kDravikctl = "dravikctl --json --yes";
    const std::string id_of = R"sed( | sed -n 's/.*"dravikId": "\([0-9A-F]*\)".*/\1/p')sed";
    const std::string as_dravik = std::string("sudo -n -u dravik ") + kDravikctl;
    const std::string node = "id=$(" + as_dravik + " create-node --port 3306 --no-start" + id_of + ") && " +
                             as_dravik + " start-node --dravik-id $id";
    const int at_once =
        parallelism > 0 ? parallelism : static_cast<int>(tests::support::SshHosts::Get()->Hosts().size());
    if (Sh(ParallelSsh(at_once, "", node, tests::support::kSudoUser)) != 0) return false;
    std::string topology = std::string("id=$(") + kDravikctl + " list-nodes" + id_of + ") && " + kDravikctl +
                           " bootstrap-aggregator --host h1 --dravik-id $id";
    const auto& hosts = tests::support::SshHosts::Get()->Hosts();
    for (size_t i = 1; i < hosts.size(); ++i) {
      topology += std::string(" && ") + kDravikctl + " add-leaf --host " + hosts[i].name + " --port 3306";
    }
    return Sh(Ssh("h1", topology)) == 0;
  }();
  return built;
}

// A writer that notes when each line of a program's output came.
class TimedLines final : public base::core::Writer {
 public:
  struct Line {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  base::core::Error Write(std::string_view data) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    for (char c : data) {
      if (c != '\n') {
        partial_ += c;
        continue;
      }
      lines_.push_back({now, std::move(partial_)});
      partial_.clear();
    }
    text_.append(data);
    return {};
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  std::string partial_, text_;
};

// Writes `lines` to `path`, each after the milliseconds since the first:
// a program's -vvv log for finding where a run's time went.
inline void WriteTimedLog(const std::vector<TimedLines::Line>& lines, const std::string& path) {
  if (lines.empty()) return;
  std::ofstream out(path);
  const auto start = lines.front().at;
  for (const auto& line : lines) {
    out << std::chrono::duration_cast<std::chrono::milliseconds>(line.at - start).count() << " " << line.text << "\n";
  }
}

// Writes the log of every measured run of a case: `path`.1, `path`.2, ...
// numbered over all the cases and repetitions of the process in the order
// run, and `path` the last one's, so that a slow run among fast ones keeps
// its log.
inline void WriteRunLogs(const std::vector<std::vector<TimedLines::Line>>& runs, const std::string& path) {
  static int written = 0;
  for (const auto& run : runs) WriteTimedLog(run, path + "." + std::to_string(++written));
  if (!runs.empty()) WriteTimedLog(runs.back(), path);
}

// A user of one of the programs with directories of its own and the first
// `count` world hosts registered as `login`. Every run is a process of its
// own, so it sets up its SSH masters anew (cold), as a user's command does.
class ProgramUser {
 public:
  ProgramUser(std::string program, int count, const std::string& login = tests::support::kDravikGroupUser)
      : program_(std::move(program)) {
    char pattern[] = "/tmp/tbenchXXXXXX";  // short: the SSH control sockets live below it
    runtime_ = ::mkdtemp(pattern);
    const std::string state_dir = dir_.path() + "/data/quarneldb-traskel";
    std::filesystem::create_directories(state_dir);
    std::ofstream(state_dir + "/traskel-state.hcl").close();
    std::vector<fleet::system::HostPtr> hosts;
    for (int i = 0; i < count; ++i) {
      const tests::support::TestHost& h = tests::support::SshHosts::Get()->Hosts()[i];
      hosts.push_back(fleet::system::NewRemoteHost(
          h.name, "", "", h.tar_install_dir, "",
          fleet::system::Credentials{22, login, h.ipv4, tests::support::SshHosts::Get()->PrivateKey()}));
    }
    fs_ = base::fs::NewOsFs();
    model::config::StateManager state;
    state.LinkToDisk(fs_.get(), state_dir + "/traskel-state.hcl", base::fs::UserInfo{::getuid(), ::getgid()});
    ok_ = !state.Transaction([&](const auto&) { return hosts; });
  }
  ~ProgramUser() { std::filesystem::remove_all(runtime_); }

  // Runs the program with `args` (and `env`, NAME=VALUE each); false when it
  // fails, with its output in `out`.
  bool Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return Launch(BuildDir() + "/programs/" + program_, args, env);
  }

  // Run, under GNU time: `peak_kb` gets the program's peak resident set in
  // kB (-1 when time wrote none) and `prog_cpu_ms` its user and system CPU
  // time with that of the children it reaped, its SSH clients (-1 when time
  // wrote none); `cpu` counts the run as one iteration.
  bool RunMeasured(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    const std::string file = dir_.path() + "/peak_kb";
    std::vector<std::string> wrapped = {"-f", "%M %U %S", "-o", file, BuildDir() + "/programs/" + program_};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    std::filesystem::remove(file);
    TreeSampler sampler;
    bool ran = false;
    {
      const auto counted = cpu.Count();
      ran = Launch("/usr/bin/time", wrapped, env);
    }
    const TreePeak tree = sampler.Stop();
    measured_lines.push_back(lines);
    peak.fds = std::max(peak.fds, tree.fds);
    peak.threads = std::max(peak.threads, tree.threads);
    peak.processes = std::max(peak.processes, tree.processes);
    // time's last line is the figures (a failed command's status comes
    // first): "KB USER SYSTEM", the times in seconds.
    peak_kb = -1;
    prog_cpu_ms = -1;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line.find_first_not_of("0123456789. ") != std::string::npos) continue;
      std::istringstream fields(line);
      long kb = -1;
      double user_s = -1, system_s = -1;
      if (!(fields >> kb >> user_s >> system_s) || !(fields >> std::ws).eof()) continue;
      peak_kb = kb;
      prog_cpu_ms = 1000 * (user_s + system_s);
    }
    if (prog_cpu_ms >= 0) {
      prog_cpu_total_ms_ += prog_cpu_ms;
      ++prog_cpu_runs_;
    }
    return ran;
  }
  // `prog_cpu_ms` averaged over every RunMeasured so far; -1 before any.
  double ProgCpuPerRun() const { return prog_cpu_runs_ > 0 ? prog_cpu_total_ms_ / prog_cpu_runs_ : -1; }
  bool ok() const { return ok_; }
  // How long one run may take.
  std::chrono::seconds timeout{600};
  std::string out;
  // The lines of `out`, each with the moment it came.
  std::vector<TimedLines::Line> lines;
  // Those of each RunMeasured so far, in the order run.
  std::vector<std::vector<TimedLines::Line>> measured_lines;
  long peak_kb = -1;
  double prog_cpu_ms = -1;
  // The largest of every RunMeasured so far (sampled every 150 ms).
  TreePeak peak;
  // The busy time of the benchmark's CPUs over every RunMeasured so far.
  CpuMeter cpu;

 private:
  bool Launch(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), timeout);
    auto cmd = base::proc::NewCommander({base::proc::Execer})(ctx, program, args);
    cmd->SetEnv("XDG_CONFIG_HOME", dir_.path() + "/config");
    cmd->SetEnv("XDG_DATA_HOME", dir_.path() + "/data");
    cmd->SetEnv("XDG_CACHE_HOME", dir_.path() + "/cache");
    cmd->SetEnv("XDG_RUNTIME_DIR", runtime_);
    for (const auto& pair : env) {
      const size_t eq = pair.find('=');
      cmd->SetEnv(pair.substr(0, eq), pair.substr(eq + 1));
    }
    auto stdout_text = std::make_shared<TimedLines>();
    cmd->SetStdout(stdout_text);
    cmd->SetStderr(stdout_text);
    bool ran = cmd->Run().code == 0;
    cancel();
    out = stdout_text->str();
    lines = stdout_text->lines();
    return ran;
  }

  std::string program_;
  tests::support::TempDir dir_;
  std::string runtime_;
  std::unique_ptr<base::fs::Fs> fs_;
  bool ok_ = false;
  double prog_cpu_total_ms_ = 0;
  int prog_cpu_runs_ = 0;
};

// The counters of a program's case beside its time: the largest open
// descriptors, threads and local processes of `user`'s measured runs, the
// CPU time a run cost (all of the benchmark's CPUs, cpu_ms; the program and
// its reaped children, prog_cpu_ms) and the round trip to the first host
// when the case ended.
inline void TreeCounters(benchmark::State& state, const ProgramUser& user) {
  user.cpu.Counters(state);
  state.counters["prog_cpu_ms"] = user.ProgCpuPerRun();
  state.counters["peak_fds"] = static_cast<double>(user.peak.fds);
  state.counters["peak_threads"] = static_cast<double>(user.peak.threads);
  state.counters["peak_procs"] = static_cast<double>(user.peak.processes);
  state.counters["rtt_ms"] = RoundTripMs();
}

// Registers one timed run over `hosts` hosts: big worlds take seconds a
// run, so one run says enough there, three elsewhere.
inline void RegisterRun(const std::string& name, const std::function<void(benchmark::State&)>& fn, int hosts) {
  benchmark::RegisterBenchmark(name.c_str(), fn)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(hosts > 64 ? 1 : 3);
}

// A run of a program or its baseline over the first `hosts` hosts with
// `workers` at a time (0: the program's default).
using SizedRun = std::function<void(benchmark::State&, int hosts, int workers)>;
using Registrar = std::function<void(const std::string&, const std::function<void(benchmark::State&)>&, int hosts)>;

// Registers, for each of `sizes` that a world of `world` hosts holds, the
// baseline at the default worker count's parallelism ("BASELINE/N/pW") right
// before the program at its default ("PROGRAM/N/default_workers"), so that
// both see about the same load; and past the worker count both again with a
// worker a host ("BASELINE/N/pN", "PROGRAM/N/workers_per_host"). Up to the
// worker count every host has a worker of its own already.
inline void RegisterEachSize(const Registrar& add, const std::vector<int>& sizes, int world,
                             const std::string& program, const SizedRun& run_program, const std::string& baseline,
                             const SizedRun& run_baseline) {
  const int workers = DefaultWorkers();
  for (int n : sizes) {
    if (n > world) continue;
    const std::string size = "/" + std::to_string(n);
    add(baseline + size + "/p" + std::to_string(workers), [=](benchmark::State& s) { run_baseline(s, n, workers); },
        n);
    add(program + size + "/default_workers", [=](benchmark::State& s) { run_program(s, n, 0); }, n);
    if (n <= workers) continue;
    add(baseline + size + "/p" + std::to_string(n), [=](benchmark::State& s) { run_baseline(s, n, n); }, n);
    add(program + size + "/workers_per_host", [=](benchmark::State& s) { run_program(s, n, n); }, n);
  }
}

// A benchmark program's main: starts a world of the hosts `specs` (as
// root) and runs the benchmarks in it as the test user.
inline int RunBenchmarks(int argc, char** argv, const std::vector<std::string>& specs) {
  return tests::support::RunWithSshHosts(argc, argv, specs, [](int c, char** v) {
    benchmark::Initialize(&c, v);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}

// The same over `hosts` default hosts.
inline int RunBenchmarks(int argc, char** argv, int hosts) { return RunBenchmarks(argc, argv, HostSpecs(hosts)); }

}  // namespace traskel::bench

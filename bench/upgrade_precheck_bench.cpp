// plenk-deploy's `upgrade --precheck-only --yes --file-path P` over a
// cluster of N test hosts (the master aggregator on h1, a leaf on each
// other host, all on the world's 8.1.30 server deb) whose dravikctl answers
// each call after 50 ms of injected latency, as a user runs it (one process
// per run, its SSH masters cold), against replays of its work:
//
//   PrecheckOnly/N/...  plenk-deploy --yes upgrade --precheck-only
//                       --file-path P (P: the 8.1.31 deb), at the default
//                       worker count (four per CPU) and with --parallelism N
//   Replay/N/pW         the dravikctl calls one run made (from the hosts'
//                       call logs): each host's calls up to the last call on
//                       a host other than the master's, in one login and one
//                       session a host (parallel-ssh -p W, W the program's
//                       worker count), then the calls that came after them
//                       on the master's host, one after another, each an ssh
//                       of its own over a control master opened during the
//                       fan-out (the checks there depend on the answers of
//                       every host, and the program makes them in turn too)
//   SequentialReplay/16 every call of the run one after another, each an ssh
//                       of its own over control masters to every host opened
//                       side by side (the earlier baseline; in a 16-host
//                       world only)
//
// The world holds UPGRADE_BENCH_HOSTS hosts (16 unless it says otherwise);
// the sizes 16, 64, 128 and 250 run when the world holds them, each over a
// cluster of exactly its hosts (the cluster grows from size to size: the
// checks compare the cluster's nodes with the hosts registered). The peak
// resident memory of the program's runs is the counter peak_kb, the load the
// one-minute load at the end; cpu_ms is the CPU a run cost on all the
// benchmark's CPUs (the hosts' work included), prog_cpu_ms the program's own
// with its reaped children. UPGRADE_BENCH_LOG=FILE runs the program at
// -vvv and keeps each run's log (FILE.1, FILE.2, ... and FILE the last), each line after the
// milliseconds since the start; UPGRADE_BENCH_CALLS=FILE writes the recorded
// calls there. Target: PrecheckOnly <= 1.3x Replay at the same parallelism.
// Run as root (it starts the test world and runs as the test user).
//
// One run over 16 hosts, the scripts' optimised build (-O2), 8 cores shared
// with six other engineers' builds and tests (load 16-20):
//   PrecheckOnly       41705 ms    SequentialReplay  46823 ms (89 calls)
// 0.89x the replay: the run's 89 dravikctl calls cost about 0.5 s each here
// (SSH session, sudo, the simulated program's start, 50 ms injected), and
// most of them come one after another (the checks on the master's host).
//
// With the hosts' set-up, escalations and version questions side by side,
// Release, 3 CPUs (12 default workers), load 27-59: 1.45-1.69x the replay at
// 16 hosts, 2.0x at 64, 1.95-2.07x at 128, 1.81-2.13x at 250 (bench/README.md
// has the table); the program's extra remote commands per host (about five,
// each a session under sudo, against the replay's one session) cost CPU the
// hosts' logins already take.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/text/shellquote.h"
#include "bench/world_bench.h"
#include "tests/support/https_double.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::bench {
namespace {

using bench::Sh;
using tests::support::SshHosts;

// The hosts of the world: UPGRADE_BENCH_HOSTS, else 16.
int Hosts() { return bench::WorldHosts("UPGRADE_BENCH_HOSTS", 16); }

std::string ServerDeb(const std::string& dir, const std::string& version) {
  const std::string builder = std::filesystem::path(SshHosts::Get()->SimProgram()).parent_path() / "server-package";
  const std::string out = dir + "/path-" + version;
  if (Sh(builder + " --format deb --version " + version + " --out " + dir + " > " + out) != 0) return "";
  std::string text;
  std::getline(std::ifstream(out), text);
  return text;
}

// A parallel-ssh hosts file of the world's hosts from..to-1 (their
// addresses).
std::string HostRange(const std::string& dir, int from, int to) {
  const std::string path = dir + "/hosts-" + std::to_string(from) + "-" + std::to_string(to);
  std::ofstream out(path);
  for (int i = from; i < to; ++i) out << SshHosts::Get()->Hosts()[i].ipv4 << "\n";
  return path;
}

// parallel-ssh, `parallelism` at a time, as the sudo user over the hosts of
// `hosts_file`.
std::string Pssh(int parallelism, const std::string& hosts_file, const std::string& remote) {
  return "parallel-ssh -t 0 -p " + std::to_string(parallelism) + " -h " + hosts_file + " -l " +
         tests::support::kSudoUser + " -x '" + bench::SshOptions() + "' " + base::text::Shellquote(remote);
}

struct World {
  tests::support::TempDir dir;
  std::string old, next;  // the 8.1.30 and 8.1.31 debs
  std::unique_ptr<tests::support::TestCA> ca;
  std::unique_ptr<tests::support::HttpsDouble> service;  // knows no release
  std::vector<std::string> env;
  int hosts = 0;  // the hosts in the cluster: the world's first ones
  std::string failed;  // the step that failed; empty when the cluster stands
};

// The packages and the release service, made once per process.
World& Made() {
  static World* world = [] {
    auto* w = new World();
    w->old = ServerDeb(w->dir.path(), "8.1.30");
    w->next = ServerDeb(w->dir.path(), "8.1.31");
    if (w->old.empty() || w->next.empty()) {
      w->failed = "building the packages";
      return w;
    }
    std::filesystem::create_directories(w->dir.path() + "/ca");
    w->ca = std::make_unique<tests::support::TestCA>(w->dir.path() + "/ca");
    w->failed = "starting the release service";
    if (!w->ca->error().empty()) return w;
    w->service = std::make_unique<tests::support::HttpsDouble>(w->ca->Issue("release"));
    if (!w->service->Start().empty()) return w;
    w->env = {"TRASKEL_RELEASE_SERVICE_URL=" + w->service->URL(""),
              "TRASKEL_RELEASE_SERVICE_CA_FILE=" + w->ca->ca_file()};
    w->failed.clear();
    return w;
  }();
  return *world;
}

// A cluster over the world's first `hosts` hosts, each on the 8.1.30 deb: the
// master aggregator on h1, a leaf on each other host. Grown, never shrunk:
// the sizes run from small to big, and each runs over a cluster of exactly
// its hosts (the checks compare the cluster's view with the hosts registered).
World& Cluster(int hosts) {
  World& w = Made();
  if (!w.failed.empty() || w.hosts >= hosts) return w;
  bench::InjectLatency(0);
  const std::string range = HostRange(w.dir.path(), w.hosts, hosts);
  const std::string copy = "parallel-scp -t 0 -p 64 -h " + range + " -l " + tests::support::kSudoUser + " -x '" +
                           bench::SshOptions() + "' " + w.old + " /tmp/old.deb";
  w.failed = "installing 8.1.30";
  if (Sh(copy) != 0 || Sh(Pssh(64, range, "sudo -n dpkg --install /tmp/old.deb && rm -f /tmp/old.deb")) != 0) return w;
  w.failed = "creating the nodes";
  const std::string id_of = R"sed( | sed -n 's/.*"dravikId": "\([0-9A-F]*\)".*/\1/p')sed";
  const std::string as_dravik = "sudo -n -u dravik dravikctl --json --yes";
  const std::string node = "id=$(" + as_dravik + " create-node --port 3306 --no-start" + id_of + ") && " +
                           as_dravik + " start-node --dravik-id $id";
  if (Sh(Pssh(64, range, node)) != 0) return w;
  std::string topology = "true";
  if (w.hosts == 0) {
    topology = "id=$(" + as_dravik + " list-nodes" + id_of + ") && " + as_dravik +
               " bootstrap-aggregator --host h1 --dravik-id $id";
  }
  for (int i = std::max(w.hosts, 1); i < hosts; ++i) {
    topology += " && " + as_dravik + " add-leaf --host " + SshHosts::Get()->Hosts()[i].name + " --port 3306";
  }
  w.failed = "joining the nodes";
  if (Sh(bench::Ssh("h1", topology, tests::support::kSudoUser)) != 0) return w;
  bench::InjectLatency(0.05);
  w.hosts = hosts;
  w.failed.clear();
  return w;
}

const std::vector<std::string> kArgs = {"--yes", "upgrade", "--precheck-only", "--file-path"};

// The program's arguments at `parallelism` workers (0: the default).
std::vector<std::string> Args(const World& w, int parallelism) {
  std::vector<std::string> args = kArgs;
  args.push_back(w.next);
  if (parallelism > 0) args.insert(args.begin(), {"--parallelism", std::to_string(parallelism)});
  return args;
}

void PrecheckOnly(benchmark::State& state, int hosts, int parallelism) {
  World& w = Cluster(hosts);
  if (!w.failed.empty()) {
    state.SkipWithError(("cannot build the cluster: " + w.failed).c_str());
    return;
  }
  bench::ProgramUser user("plenk-deploy", hosts, tests::support::kSudoUser);
  std::vector<std::string> args = Args(w, parallelism);
  const char* log = std::getenv("UPGRADE_BENCH_LOG");
  if (log != nullptr) args.insert(args.begin(), "-vvv");
  long peak_kb = 0;
  for (auto _ : state) {
    if (!user.RunMeasured(args, w.env)) {
      state.SkipWithError(("plenk-deploy failed: " + user.out).substr(0, 2000).c_str());
      break;
    }
    peak_kb = std::max(peak_kb, user.peak_kb);
  }
  if (log != nullptr) bench::WriteRunLogs(user.measured_lines, log);
  state.counters["hosts"] = hosts;
  state.counters["workers"] = parallelism > 0 ? parallelism : bench::DefaultWorkers();
  state.counters["peak_kb"] = static_cast<double>(peak_kb);
  bench::TreeCounters(state, user);
  state.counters["load"] = bench::Load();
}

// One recorded call: on which host, as whom, with which arguments.
struct Call {
  std::string time, host, user;
  std::vector<std::string> args;
  // The remote command that makes the call again as the sudo user; an
  // argument equal to `id` (when given) becomes "$id".
  std::string Remote(const std::string& id = "") const {
    std::string remote = user == tests::support::kSudoUser ? "" : "sudo -n -u " + user + " ";
    remote += "dravikctl";
    for (const auto& a : args)
      remote += " " + (!id.empty() && a == id ? std::string("\"$id\"") : base::text::Shellquote(a));
    return remote;
  }
};

// The calls of one program run over the first `hosts` hosts, in the order
// of their times; empty when the run failed.
std::vector<Call> Record(World& w, int hosts, int parallelism) {
  const auto& world = SshHosts::Get()->Hosts();
  std::vector<size_t> marks;
  for (int i = 0; i < hosts; ++i) marks.push_back(SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(world[i].name)).size());
  bench::ProgramUser user("plenk-deploy", hosts, tests::support::kSudoUser);
  std::vector<Call> calls;
  if (!user.Run(Args(w, parallelism), w.env)) return calls;
  for (int i = 0; i < hosts; ++i) {
    const auto lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(world[i].name));
    for (size_t k = marks[i]; k < lines.size(); ++k) {
      auto entry = nlohmann::json::parse(lines[k], nullptr, false);
      if (entry.is_discarded()) continue;
      Call c{entry.value("time", ""), world[i].name, entry.value("user", ""), {}};
      const auto argv = entry.value("argv", std::vector<std::string>{});
      if (argv.size() > 1) c.args.assign(argv.begin() + 1, argv.end());
      calls.push_back(std::move(c));
    }
  }
  std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.time < b.time; });
  if (const char* dump = std::getenv("UPGRADE_BENCH_CALLS")) {
    std::ofstream out(dump);
    for (const Call& c : calls) out << c.time << " " << c.host << " " << c.Remote() << "\n";
  }
  return calls;
}

// The calls logged so far on the first `hosts` hosts.
size_t LoggedCalls(int hosts) {
  size_t n = 0;
  for (int i = 0; i < hosts; ++i) {
    n += SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(SshHosts::Get()->Hosts()[i].name)).size();
  }
  return n;
}

// A node ID as dravikctl prints it: 40 hex digits.
bool IsNodeID(const std::string& text) {
  return text.size() == 40 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The baseline of one run's calls over the first `hosts` hosts, as shell
// lines: `fan_out` makes every host's calls up to the last call on a host
// other than the master's, each host in one login and one session
// (parallel-ssh, `parallelism` at a time); then `master` makes the calls
// that came after it on the master's host (h1), one after another, each an
// ssh of its own over a control master opened during the fan-out, as the
// program makes them.
struct Baseline {
  std::string fan_out, master;
  size_t fan_out_calls = 0, master_calls = 0;
};

Baseline BaselineOf(const std::vector<Call>& calls, int hosts, int parallelism, const std::string& dir) {
  const std::string master_host = SshHosts::Get()->Hosts()[0].name;
  std::string last_elsewhere;
  for (const Call& c : calls) {
    if (c.host != master_host) last_elsewhere = std::max(last_elsewhere, c.time);
  }
  // Each host's calls of the fan-out with its node's ID as "$id"; the hosts
  // whose scripts read the same share one arm of a `case` on the address
  // the session came in on.
  std::map<std::string, std::vector<const Call*>> per_host;
  Baseline b;
  const std::string socket = dir + "/h1.sock";
  const std::string mux = bench::SshOptions() + " -o ControlPath=" + socket;
  const std::string login = std::string(tests::support::kSudoUser) + "@" + SshHosts::Get()->Host(master_host).ipv4;
  for (const Call& c : calls) {
    if (c.host == master_host && c.time > last_elsewhere) {
      b.master +=
          "ssh" + mux + " -o ControlMaster=no " + login + " " + base::text::Shellquote(c.Remote()) + " >/dev/null; ";
      ++b.master_calls;
    } else {
      per_host[c.host].push_back(&c);
      ++b.fan_out_calls;
    }
  }
  std::map<std::string, std::string> arms;  // script -> the addresses that run it
  std::string ids;
  for (const auto& [host, list] : per_host) {
    std::string id;
    for (const Call* c : list) {
      for (const auto& a : c->args) {
        if (IsNodeID(a)) id = a;
      }
    }
    std::string script;
    for (const Call* c : list) script += c->Remote(id) + " >/dev/null; ";
    const std::string ip = SshHosts::Get()->Host(host).ipv4;
    arms[script] += (arms[script].empty() ? "" : "|") + ip;
    if (!id.empty()) ids += ip + ") id=" + id + ";; ";
  }
  std::string remote = "set -- $SSH_CONNECTION; case $3 in " + ids + "esac; case $3 in ";
  for (const auto& [script, ips] : arms) remote += ips + ") " + script + ";; ";
  remote += "esac";
  b.fan_out = "ssh" + mux + " -o ControlMaster=yes -o ControlPersist=600 -fN " + login + " & " +
              Pssh(parallelism, bench::HostsFile(hosts), remote) + "; s=$?; wait; exit $s";
  b.master += "ssh" + mux + " -O exit " + login + " 2>/dev/null";
  return b;
}

// The calls of a run at the default worker count over `hosts` hosts,
// recorded once per size.
const std::vector<Call>& Recorded(World& w, int hosts) {
  static std::map<int, std::vector<Call>> recorded;
  auto it = recorded.find(hosts);
  if (it == recorded.end()) it = recorded.emplace(hosts, Record(w, hosts, 0)).first;
  return it->second;
}

void Replay(benchmark::State& state, int hosts, int parallelism) {
  World& w = Cluster(hosts);
  if (!w.failed.empty()) {
    state.SkipWithError(("cannot build the cluster: " + w.failed).c_str());
    return;
  }
  const std::vector<Call>& calls = Recorded(w, hosts);
  if (calls.empty()) {
    state.SkipWithError("the program run made no calls");
    return;
  }
  tests::support::TempDir sockets;
  const Baseline b = BaselineOf(calls, hosts, parallelism, sockets.path());
  const size_t before = LoggedCalls(hosts);
  bench::CpuMeter cpu;
  for (auto _ : state) {
    const auto counted = cpu.Count();
    if (Sh(b.fan_out) != 0) {
      state.SkipWithError("parallel-ssh failed");
      break;
    }
    Sh(b.master);
  }
  // What the hosts logged: the replay made the calls it says.
  const double replayed = static_cast<double>(LoggedCalls(hosts) - before) / std::max<int64_t>(state.iterations(), 1);
  if (replayed != static_cast<double>(calls.size())) {
    state.SkipWithError(("the hosts logged " + std::to_string(replayed) + " calls a replay, not " +
                         std::to_string(calls.size())).c_str());
  }
  cpu.Counters(state);
  state.counters["hosts"] = hosts;
  state.counters["workers"] = parallelism;
  state.counters["fan_out_calls"] = static_cast<double>(b.fan_out_calls);
  state.counters["master_calls"] = static_cast<double>(b.master_calls);
  state.counters["load"] = bench::Load();
}

// Every call of the run one after another, each an ssh of its own over
// control masters to every host opened side by side for the run (cold, like
// the program's).
void SequentialReplay(benchmark::State& state, int hosts) {
  World& w = Cluster(hosts);
  if (!w.failed.empty()) {
    state.SkipWithError(("cannot build the cluster: " + w.failed).c_str());
    return;
  }
  const std::vector<Call>& calls = Recorded(w, hosts);
  if (calls.empty()) {
    state.SkipWithError("the program run made no calls");
    return;
  }
  tests::support::TempDir sockets;
  const auto [mux, open, close] = bench::ControlMastersIn(sockets.path());
  std::string replay;
  for (const Call& c : calls) {
    replay += "ssh" + mux + " -o ControlMaster=no " + tests::support::kSudoUser + "@" +
              SshHosts::Get()->Host(c.host).ipv4 + " " + base::text::Shellquote(c.Remote()) + " >/dev/null; ";
  }
  bench::CpuMeter cpu;
  for (auto _ : state) {
    const auto counted = cpu.Count();
    Sh(open);
    Sh(replay);
    Sh(close);
  }
  cpu.Counters(state);
  state.counters["hosts"] = hosts;
  state.counters["calls"] = static_cast<double>(calls.size());
  state.counters["load"] = bench::Load();
}

void RegisterAll() {
  const int world = Hosts();
  bench::RegisterEachSize(bench::RegisterRun, {16, 64, 128, 250}, world, "PrecheckOnly", PrecheckOnly, "Replay",
                          Replay);
  // The old baseline: every call one after another (minutes at the big
  // sizes, where it says little).
  if (world == 16)
    bench::RegisterRun(
        "SequentialReplay/16", [](auto& s) { SequentialReplay(s, 16); }, 16);
}

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) {
  traskel::bench::RegisterAll();
  return traskel::bench::RunBenchmarks(argc, argv,
                                       traskel::bench::HostSpecs(traskel::bench::Hosts(), "dravikctl=later"));
}

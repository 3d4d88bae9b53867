// plenk-deploy's `setup-cluster --cluster-file F --skip-validate-env` of a
// cluster of the world's test hosts that start unregistered and empty (the
// master aggregator on h1 and one leaf on each host, high availability and
// optimisation on, no install), whose dravikctl answers each call after
// 50 ms of injected latency, as a user runs it (one process per run, its
// SSH masters cold), against a replay of its work:
//
//   SetupCluster   plenk-deploy --yes setup-cluster --cluster-file F
//                  --skip-validate-env
//   Replay         the dravikctl calls one run made (from the hosts' call
//                  logs), each as its user, over SSH control masters opened
//                  side by side for the run (cold, like the program's): the
//                  calls on the master's host that act on the cluster one
//                  after another, every other stretch of calls as one stage
//                  per host, the hosts side by side (xargs -P the host count)
//
// Between runs (not timed) every node is deleted and the simulated cluster
// forgets its members; the replay's hosts hand out the node IDs of the
// recorded run, so that its calls find the nodes they name.
// SETUP_CLUSTER_BENCH_CALLS=1 prints the replay's stages.
// Target: SetupCluster <= 1.3x Replay. Run as root (it starts the test
// world and runs as the test user).
//
// The world holds 16 hosts unless SETUP_CLUSTER_BENCH_HOSTS says otherwise
// (64, 128 and 250 add those sizes to the planning cases); SetupCluster and
// Replay run over every host of the world.
//
// Planning/N: the same command over the first N hosts without --yes,
// stopped at its confirmation, against one ssh-keyscan of the N hosts plus
// parallel-ssh true (KeyscanAndPssh/N; both without injected latency). Each
// size runs at the program's default worker count (four per CPU) against
// parallel-ssh -p that count, and with --parallelism N against -p N; the
// counter peak_kb is the program's peak resident memory.
// SETUP_CLUSTER_BENCH_LOG=FILE runs the planning at -vvv and keeps the last
// run's log in FILE, each line after the milliseconds since the start.
// Target: Planning <= 1.3x KeyscanAndPssh.
//
// The scripts' optimised build (-O2), 8 cores shared with seven other
// engineers' builds and tests, in ms:
//   KeyscanAndPssh 20329, Planning 36883 (1.81x; load 28-39)
//   Replay 133262 (216 calls, 44 stages; load 16-39)
//   SetupCluster 109233 (0.82x the replay; load 16-28; an earlier run at
//   load 22-28 took 138426)
// Planning missed its target then: it opened the 16 hosts' SSH masters one
// after another (the connections of the hosts to register, in order).
//
// With the masters opened side by side, Release build, 3 of 16 cores
// (taskset -c 8-10, 12 workers) beside other builds and worlds, the median
// runs (bench/README.md has every run): Planning/KeyscanAndPssh at 12
// workers 0.80x (16 hosts), 0.96x (64), 0.99x (128), 1.24x (250, 8774 ms,
// load 27-29); at one worker per host 0.80x, 1.08x, 1.19x, 1.20x (250,
// four runs of 1.06x-1.38x, load 27-77); single 250-host runs at load
// 50-97 reach 1.42x: the 250-host size misses 1.3x in 4 runs of 9.
// Peak memory 17.5 MB at 16 hosts, 32 MB at 250 (12 workers).
// SetupCluster/Replay, same build and cores: 14822/11523 ms at 16 hosts
// (1.29x, load 83-87), 46086/34984 ms at 64 (1.32x, 790 calls, load 24-32).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/text/shellquote.h"
#include "bench/world_bench.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

using bench::Sh;
using tests::support::SshHosts;

// The hosts of the world: SETUP_CLUSTER_BENCH_HOSTS, else 16.
int Hosts() { return bench::WorldHosts("SETUP_CLUSTER_BENCH_HOSTS", 16); }

constexpr int kMasterPort = 3306;
constexpr int kLeafPort = 3307;
constexpr const char* kPassword = "secret";

std::string Ip(const std::string& name) { return SshHosts::Get()->Host(name).ipv4; }

// The cluster description of the world's first `count` hosts (all when
// 0), each by its address, the master on h1.
std::string ClusterFile(int count = 0) {
  static tests::support::TempDir dir;
  static std::map<int, std::string> files;
  const auto& hosts = SshHosts::Get()->Hosts();
  if (count <= 0 || count > static_cast<int>(hosts.size())) count = static_cast<int>(hosts.size());
  std::string& path = files[count];
  if (path.empty()) {
    std::string yaml = "high_availability: true\nskip_install: true\nroot_password: " + std::string(kPassword) + "\noptimize: true\nhosts:\n";
    for (int i = 0; i < count; ++i) {
      const auto& h = hosts[i];
      yaml += "- hostname: " + h.ipv4 + "\n  ssh:\n    user: " + tests::support::kSudoUser + "\n    host: " + h.ipv4 +
              "\n    private_key: " + SshHosts::Get()->PrivateKey() + "\n  nodes:\n";
      if (h.name == "h1") yaml += "  - role: Master\n    config:\n      port: " + std::to_string(kMasterPort) + "\n";
      yaml += "  - role: Leaf\n    config:\n      port: " + std::to_string(kLeafPort) + "\n";
    }
    path = dir.path() + "/cluster-" + std::to_string(count) + ".yaml";
    std::ofstream(path) << yaml;
  }
  return path;
}

// The simulated cluster knows the hosts by the addresses the description
// names (once per process); every dravikctl call waits `latency` seconds.
void PrepareWorld(double latency) {
  static bool named = false;
  if (!named) {
    for (const auto& h : SshHosts::Get()->Hosts()) {
      Sh(SshHosts::Get()->SimProgram() + " set --settings " + SshHosts::Get()->SimSettings(h.name) +
         " 'aliases=[\"" + h.ipv4 + "\"]'");
    }
    named = true;
  }
  bench::InjectLatency(latency);
}

std::string Pssh(const std::string& remote) {
  const int hosts = static_cast<int>(SshHosts::Get()->Hosts().size());
  return "parallel-ssh -t 0 -p " + std::to_string(hosts) + " -h " + bench::HostsFile(hosts) + " -l " +
         tests::support::kSudoUser + " -x '" + bench::SshOptions() + "' " + base::text::Shellquote(remote);
}

// Deletes every node of every host and empties the cluster's membership.
bool TearDown() {
  bool ok = Sh(Pssh("sudo -n -u dravik dravikctl --json --yes delete-node --all --stop")) == 0;
  ok = Sh(SshHosts::Get()->SimProgram() + " cluster --settings " + SshHosts::Get()->SimSettings("h1") +
          " patch '{\"members\": [], \"variables\": {}}'") == 0 && ok;
  return ok;
}

const std::vector<std::string> kArgs = {"--yes", "setup-cluster", "--cluster-file", "", "--skip-validate-env"};

std::vector<std::string> Args(int count = 0) {
  std::vector<std::string> args = kArgs;
  args[3] = ClusterFile(count);
  return args;
}

void BM_SetupCluster(benchmark::State& state) {
  PrepareWorld(0.05);
  for (auto _ : state) {
    state.PauseTiming();
    // Unregistered hosts: a user whose state file lists none.
    auto user = std::make_unique<bench::ProgramUser>("plenk-deploy", 0, tests::support::kSudoUser);
    state.ResumeTiming();
    bool ran = user->Run(Args());
    state.PauseTiming();
    if (!ran) {
      state.SkipWithError(("plenk-deploy failed: " + user->out).substr(0, 3000).c_str());
      TearDown();
      break;
    }
    if (!TearDown()) {
      state.SkipWithError("cannot take the cluster down");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["hosts"] = static_cast<double>(SshHosts::Get()->Hosts().size());
  state.counters["load"] = bench::Load();
}

// One recorded call: on which host, as whom, with which arguments, from
// when to when (milliseconds of the day; the log gives the end and the
// duration).
struct Call {
  std::string host, user;
  std::vector<std::string> args;
  long start = 0, end = 0;
  int status = 0;
  std::string error;  // the end of a failed call's standard error
  std::string Subcommand() const {
    for (const auto& a : args) {
      if (a.rfind("--", 0) != 0) return a;
    }
    return "";
  }
  bool Has(const std::string& flag) const { return std::find(args.begin(), args.end(), flag) != args.end(); }
  std::string Flag(const std::string& name) const {
    auto it = std::find(args.begin(), args.end(), name);
    return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
  }
};

// "2026-12-17T01:25:53.123Z" as milliseconds since midnight.
long Millis(const std::string& time) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(time.c_str() + std::min<size_t>(time.size(), 11), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) return 0;
  return ((h * 60L + m) * 60 + s) * 1000 + ms;
}

// The calls logged on every host from `marks` on, in the order of their
// starts.
std::vector<Call> CallsSince(const std::vector<size_t>& marks) {
  std::vector<Call> calls;
  for (size_t i = 0; i < SshHosts::Get()->Hosts().size(); ++i) {
    const std::string& name = SshHosts::Get()->Hosts()[i].name;
    const auto lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(name));
    for (size_t k = marks[i]; k < lines.size(); ++k) {
      auto entry = nlohmann::json::parse(lines[k], nullptr, false);
      if (entry.is_discarded()) continue;
      Call c{name, entry.value("user", ""), {}};
      const auto argv = entry.value("argv", std::vector<std::string>{});
      if (argv.size() > 1) c.args.assign(argv.begin() + 1, argv.end());
      c.end = Millis(entry.value("time", ""));
      c.start = c.end - entry.value("durationMs", 0L);
      c.status = entry.value("exitStatus", 0);
      c.error = entry.value("stderr", "");
      calls.push_back(std::move(c));
    }
  }
  std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
  return calls;
}

std::vector<size_t> Marks() {
  std::vector<size_t> marks;
  for (const auto& h : SshHosts::Get()->Hosts()) marks.push_back(SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(h.name)).size());
  return marks;
}

int Failed(const std::vector<Call>& calls) {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const Call& c) { return c.status != 0; }));
}

// The first failed call, for the error message.
std::string FirstFailure(const std::vector<Call>& calls) {
  for (const Call& c : calls) {
    if (c.status != 0) return c.host + " " + c.user + " " + c.Subcommand() + ": " + c.error;
  }
  return "";
}

// The standard output of `command`.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct Recording {
  std::vector<Call> calls;
  std::map<std::string, std::vector<std::string>> ids;  // host -> IDs its create-node calls handed out
  std::string failed;
};

// The calls of one program run, and the IDs of the nodes it created.
Recording Record() {
  Recording r;
  const std::vector<size_t> marks = Marks();
  bench::ProgramUser user("plenk-deploy", 0, tests::support::kSudoUser);
  if (!user.Run(Args())) {
    r.failed = "plenk-deploy failed: " + user.out;
    TearDown();
    return r;
  }
  r.calls = CallsSince(marks);
  // The nodes by port, then the IDs in the order the host created them.
  for (const auto& h : SshHosts::Get()->Hosts()) {
    auto listed = nlohmann::json::parse(
        Output(bench::Ssh(h.name, "sudo -n -u dravik dravikctl --json --yes list-nodes", tests::support::kSudoUser)),
        nullptr, false);
    std::map<std::string, std::string> by_port;
    if (!listed.is_discarded()) {
      for (const auto& n : listed.value("nodes", nlohmann::json::array())) {
        by_port[std::to_string(n.value("port", 0))] = n.value("dravikId", "");
      }
    }
    for (const Call& c : r.calls) {
      if (c.host != h.name || c.Subcommand() != "create-node") continue;
      auto id = by_port.find(c.Flag("--port"));
      if (id == by_port.end()) {
        r.failed = "no node of port " + c.Flag("--port") + " on " + h.name;
        break;
      }
      r.ids[h.name].push_back(id->second);
    }
  }
  if (!TearDown()) r.failed = "cannot take the cluster down";
  return r;
}

// A call on the master's host that acts on the whole cluster.
bool MasterSide(const Call& c) {
  static const std::set<std::string> kCluster = {"bootstrap-aggregator", "add-leaf", "add-aggregator", "query"};
  const std::string sub = c.Subcommand();
  return c.host == "h1" && (kCluster.count(sub) > 0 || (sub == "update-config" && c.Has("--set-global")));
}

// The replay's stages, in the order of the calls: each master-side call
// alone; the listings of the nodes of every host (the program's view of
// the cluster) as one stage; every other stretch of calls as one stage
// that each host runs in order, the hosts side by side (the same work on
// every host, whether the program ran it host after host or side by side),
// until a host repeats a subcommand.
using Stage = std::map<std::string, std::vector<Call>>;  // host -> its calls, in order

std::vector<Stage> Stages(const std::vector<Call>& calls) {
  enum Kind { kMaster, kListing, kWork };
  std::vector<Stage> stages;
  std::vector<Kind> kinds;
  for (const Call& c : calls) {
    const Kind kind = MasterSide(c) ? kMaster : c.Subcommand() == "list-nodes" ? kListing : kWork;
    bool join = !stages.empty() && kind != kMaster && kinds.back() == kind;
    if (join) {
      for (const Call& before : stages.back()[c.host]) join = join && before.Subcommand() != c.Subcommand();
    }
    if (!join) {
      stages.emplace_back();
      kinds.push_back(kind);
    }
    stages.back()[c.host].push_back(c);
  }
  return stages;
}

// The replay as a shell script: a stage of one host runs its calls in
// order, a stage of several one script per host under xargs -P.
std::string ReplayScript(const std::vector<Stage>& stages, const std::string& mux, const std::string& dir) {
  auto remote = [&](const Call& c) {
    std::string text = c.user == tests::support::kSudoUser ? "" : "sudo -n -u " + c.user + " ";
    text += "dravikctl";
    // The call log hides passwords.
    for (const auto& a : c.args) text += " " + base::text::Shellquote(a == "*****" ? kPassword : a);
    return "ssh" + mux + " -o ControlMaster=no " + tests::support::kSudoUser + "@" + Ip(c.host) + " " +
           base::text::Shellquote(text) + " >/dev/null";
  };
  const bool show = std::getenv("SETUP_CLUSTER_BENCH_CALLS") != nullptr;
  std::string script;
  int n = 0;
  for (const Stage& stage : stages) {
    ++n;
    if (show) {
      std::cerr << "stage " << n << "\n";
      for (const auto& [host, list] : stage) {
        std::cerr << "  " << host << ":";
        for (const auto& c : list) std::cerr << " [" << c.user << " " << c.Subcommand() << "]";
        std::cerr << "\n";
      }
    }
    if (stage.size() == 1) {
      for (const Call& c : stage.begin()->second) script += remote(c) + "\n";
      continue;
    }
    std::string files;
    for (const auto& [host, list] : stage) {
      const std::string file = dir + "/stage" + std::to_string(n) + "-" + host + ".sh";
      std::ofstream out(file);
      for (const Call& c : list) out << remote(c) << "\n";
      files += " " + file;
    }
    script += "printf '%s\\n'" + files + " | xargs -P " + std::to_string(SshHosts::Get()->Hosts().size()) + " -n 1 sh\n";
  }
  return script;
}

// The next nodes each host creates get `ids` (none: new ones). A host
// counts the IDs it has handed out of the list, so the list starts with as
// many that it skips.
bool HandOut(const std::map<std::string, std::vector<std::string>>& ids) {
  bool ok = true;
  for (const auto& h : SshHosts::Get()->Hosts()) {
    auto host_state = nlohmann::json::parse(std::ifstream(h.dir + "/sim/state/state.json"), nullptr, false);
    const int used = host_state.is_object() ? host_state.value("idsUsed", 0) : 0;
    nlohmann::json list = nlohmann::json::array();
    auto mine = ids.find(h.name);
    if (mine != ids.end()) {
      for (int i = 0; i < used; ++i) list.push_back("");
      for (const auto& id : mine->second) list.push_back(id);
    }
    ok = Sh(SshHosts::Get()->SimProgram() + " set --settings " + SshHosts::Get()->SimSettings(h.name) + " " +
            base::text::Shellquote("nextIds=" + list.dump())) == 0 &&
         ok;
  }
  return ok;
}

void BM_Replay(benchmark::State& state) {
  PrepareWorld(0.05);
  const Recording rec = Record();
  if (!rec.failed.empty() || rec.calls.empty()) {
    state.SkipWithError(("cannot record a run: " + rec.failed).substr(0, 3000).c_str());
    return;
  }
  tests::support::TempDir sockets;
  const auto [mux, open, close] = bench::ControlMastersIn(sockets.path());
  const std::vector<Stage> stages = Stages(rec.calls);
  const std::string replay = ReplayScript(stages, mux, sockets.path());
  std::ofstream(sockets.path() + "/replay.sh") << replay;
  for (auto _ : state) {
    state.PauseTiming();
    if (!HandOut(rec.ids)) {
      state.SkipWithError("cannot set the node IDs");
      break;
    }
    const std::vector<size_t> marks = Marks();
    state.ResumeTiming();
    Sh(open);
    Sh("sh " + sockets.path() + "/replay.sh");
    Sh(close);
    state.PauseTiming();
    // The replay does the run's work only when its calls fare as the run's.
    const std::vector<Call> replayed = CallsSince(marks);
    if (replayed.size() != rec.calls.size() || Failed(replayed) != Failed(rec.calls)) {
      state.SkipWithError(("the replay made " + std::to_string(replayed.size()) + " calls, " +
                           std::to_string(Failed(replayed)) + " failed; the run " + std::to_string(rec.calls.size()) +
                           ", " + std::to_string(Failed(rec.calls)) + " failed; first: " + FirstFailure(replayed))
                              .substr(0, 3000)
                              .c_str());
      TearDown();
      break;
    }
    if (!TearDown() || !HandOut({})) {
      state.SkipWithError("cannot take the cluster down");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["calls"] = static_cast<double>(rec.calls.size());
  state.counters["stages"] = static_cast<double>(stages.size());
  state.counters["load"] = bench::Load();
}

// Planning alone: the command without --yes and with an empty standard
// input plans the first `hosts` hosts, `parallelism` at a time (0: the
// default), prints the plan and stops at its confirmation.
void Planning(benchmark::State& state, int hosts, int parallelism) {
  PrepareWorld(0);
  std::vector<std::string> args = Args(hosts);
  args.erase(args.begin());
  if (parallelism > 0) args.insert(args.begin(), {"--parallelism", std::to_string(parallelism)});
  const char* log = std::getenv("SETUP_CLUSTER_BENCH_LOG");
  if (log != nullptr) args.insert(args.begin(), "-vvv");
  long peak_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto user = std::make_unique<bench::ProgramUser>("plenk-deploy", 0, tests::support::kSudoUser);
    state.ResumeTiming();
    user->RunMeasured(args);
    state.PauseTiming();
    if (user->out.find("plenk-deploy will perform the following actions:") == std::string::npos) {
      state.SkipWithError(("no plan: " + user->out).substr(0, 3000).c_str());
      break;
    }
    peak_kb = std::max(peak_kb, user->peak_kb);
    if (log != nullptr && !user->lines.empty()) {
      std::ofstream out(log);
      const auto start = user->lines.front().at;
      for (const auto& line : user->lines) {
        out << std::chrono::duration_cast<std::chrono::milliseconds>(line.at - start).count() << " " << line.text
            << "\n";
      }
    }
    state.ResumeTiming();
  }
  state.counters["hosts"] = hosts;
  state.counters["workers"] = parallelism > 0 ? parallelism : bench::DefaultWorkers();
  state.counters["peak_kb"] = static_cast<double>(peak_kb);
  state.counters["load"] = bench::Load();
}

// What planning needs of the hosts at least: their keys (one ssh-keyscan of
// all of them) and a login on each (parallel-ssh -p `parallelism`, cold).
void KeyscanAndPssh(benchmark::State& state, int hosts, int parallelism) {
  std::string scan = "ssh-keyscan";
  for (int i = 0; i < hosts; ++i) scan += " " + SshHosts::Get()->Hosts()[i].ipv4;
  const std::string baseline =
      scan + " && " + bench::ParallelSsh(parallelism, "", "true", tests::support::kSudoUser, hosts);
  for (auto _ : state) {
    if (Sh(baseline) != 0) {
      state.SkipWithError("ssh-keyscan or parallel-ssh failed");
      break;
    }
  }
  state.counters["hosts"] = hosts;
  state.counters["workers"] = parallelism;
  state.counters["load"] = bench::Load();
}

// Planning and its baseline at every size the world holds, at the default
// worker count and at one worker per host; the whole run over all of the
// world's hosts.
void RegisterAll() {
  const int world = Hosts();
  auto add = [](const std::string& name, const std::function<void(benchmark::State&)>& fn, int hosts) {
    // Big worlds take seconds a run: a few runs say enough.
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(hosts > 64 ? 1 : hosts > 16 ? 3 : 5);
  };
  bench::RegisterEachSize(add, {16, 64, 128, 250}, world, "Planning", Planning, "KeyscanAndPssh", KeyscanAndPssh);
  const std::string all = "/" + std::to_string(world);
  benchmark::RegisterBenchmark(("Replay" + all).c_str(), BM_Replay)
      ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(world > 16 ? 1 : 3);
  benchmark::RegisterBenchmark(("SetupCluster" + all).c_str(), BM_SetupCluster)
      ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(world > 16 ? 1 : 3);
}

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) {
  traskel::bench::RegisterAll();
  return traskel::bench::RunBenchmarks(argc, argv, traskel::bench::Hosts());
}

// plenk-admin's `list-nodes --json` and `show-cluster --json` as users run
// them (one process per command, so every run sets up its SSH masters
// anew) over 16 and 64 test hosts whose dravikctl answers each call after
// 50 ms of injected latency, against two baselines:
//
//   .../OneHost                 the same command with one registered host
//   FreshSshListNodes           one fresh ssh to h1 running the calls that
//                               list-nodes makes there
//   ParallelSsh/ListNodes/N     parallel-ssh (-p N) running the dravikctl
//                               calls that list-nodes makes on each of the
//                               N hosts
//   ParallelSsh/ShowCluster/N   the same, then `show-cluster` on the master's
//                               host over one more ssh
//
// The cluster: a master aggregator on h1 and one leaf on each other host of
// the world, 64 hosts unless LISTING_BENCH_HOSTS says otherwise (128 and 250
// add those sizes). Each size runs twice: at the program's default worker
// count (four per CPU) against parallel-ssh -p that count, and with
// --parallelism equal to the host count against parallel-ssh -p that count.
// The program's peak resident memory of each run is the counter peak_kb;
// cpu_ms is the CPU a run cost on all the benchmark's CPUs (the hosts' work
// included), prog_cpu_ms the program's own with its reaped children.
// LISTING_BENCH_LOG=FILE runs the program at -vvv and keeps each run's log
// (FILE.1, FILE.2, ... and FILE the last), each line after the milliseconds since the start.
// Run as root (it starts the test world and runs as the test user);
// --benchmark_filter="OneHost|/16" keeps to the 16-host cases.
//
// Before the hosts were set up side by side: one run, Release build, 8 cores
// shared with other builds (load 3-5), 16 hosts in a 16-host world:
//   ListNodes/OneHost      1063 ms    ListNodes/AllHosts     14714 ms
//   ShowCluster/OneHost    1941 ms    ShowCluster/AllHosts   14662 ms
//   ParallelSsh/ListNodes  3530 ms    ParallelSsh/ShowCluster 4174 ms
// (13.8x one host and 4.2x the baseline for list-nodes): the connection
// manager set up the hosts' SSH connections one after another, about 0.9 s
// each. The listing over connections already up is measured by
// discovery_bench (Discovery/Warm, ParallelSshMux).
//
// With the hosts set up side by side: one iteration each, -O2 build, 8 cores
// shared with other builds (load 13-20), 64-host world:
//   ListNodes/OneHost      1050 ms    ShowCluster/OneHost     1266 ms
//   ListNodes/16           5854 ms    ParallelSsh/ListNodes/16    3567 ms  (1.64x, 5.6x one host)
//   ListNodes/64          21663 ms    ParallelSsh/ListNodes/64   11636 ms  (1.86x)
//   ShowCluster/16         5666 ms    ParallelSsh/ShowCluster/16  3362 ms  (1.69x, 4.5x one host)
//   ShowCluster/64        12058 ms    ParallelSsh/ShowCluster/64 12111 ms  (1.00x)
//
// With the masters forked side by side (a pool of spawner threads instead of
// one) and the client libraries opened on first use, 6 of 8 cores (taskset
// -c 2-7, so the default parallelism is 24) beside other builds:
//   ListNodes/OneHost       508 ms    ShowCluster/OneHost      708 ms   (load 10)
//   ListNodes/16            877 ms    ParallelSsh/ListNodes/16     922 ms  (0.95x, 1.73x one host)
//   ShowCluster/16         1114 ms    ParallelSsh/ShowCluster/16  1121 ms  (0.99x, 1.57x one host)
//   ListNodes/64           3237 ms    ParallelSsh/ListNodes/64    2422 ms  (1.34x, median of 3, load 18-24)
//   ShowCluster/64         2301 ms    ParallelSsh/ShowCluster/64  3005 ms  (0.77x, load 10-20)
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/world_bench.h"
#include "tests/support/ssh_hosts.h"

namespace traskel::bench {
namespace {

constexpr const char* kDravikctl = "dravikctl --json --yes";

// The hosts of the world: LISTING_BENCH_HOSTS, else 64.
int Hosts() { return bench::WorldHosts("LISTING_BENCH_HOSTS", 64); }

using bench::DefaultWorkers;

// The master aggregator on h1 and a leaf on every other host.
bool BuildCluster() { return bench::BuildCluster(16); }

// `args` of plenk-admin with `hosts` registered, `parallelism` workers (0:
// the default).
void Command(benchmark::State& state, std::vector<std::string> args, int hosts, int parallelism) {
  if (!BuildCluster()) {
    state.SkipWithError("cannot build the cluster");
    return;
  }
  bench::InjectLatency(0.05);
  bench::ProgramUser user("plenk-admin", hosts);
  if (!user.ok()) state.SkipWithError("cannot write the state file");
  if (parallelism > 0) args.insert(args.begin(), {"--parallelism", std::to_string(parallelism)});
  const char* log = std::getenv("LISTING_BENCH_LOG");
  if (log != nullptr) args.insert(args.begin(), "-vvv");
  long peak_kb = 0;
  for (auto _ : state) {
    if (!user.RunMeasured(args)) {
      state.SkipWithError(("plenk-admin failed: " + user.out.substr(0, 2000)).c_str());
      break;
    }
    peak_kb = std::max(peak_kb, user.peak_kb);
  }
  if (log != nullptr) bench::WriteRunLogs(user.measured_lines, log);
  state.counters["hosts"] = hosts;
  state.counters["workers"] = parallelism > 0 ? parallelism : DefaultWorkers();
  state.counters["peak_kb"] = static_cast<double>(peak_kb);
  bench::TreeCounters(state, user);
  state.counters["load"] = bench::Load();
}

// The calls that list-nodes makes on a host with a package install: where
// dravikctl's configuration lives, then the listing.
const std::string kListingCalls = std::string(kDravikctl) + " env && " + kDravikctl + " list-nodes";

// parallel-ssh over the first `hosts` hosts, `parallelism` at a time; with
// `show_cluster`, then `show-cluster` on the master's host over one more ssh.
void ParallelSsh(benchmark::State& state, int hosts, int parallelism, bool show_cluster) {
  BuildCluster();
  bench::InjectLatency(0.05);
  std::string command = bench::ParallelSsh(parallelism, "", kListingCalls, tests::support::kDravikGroupUser, hosts);
  if (show_cluster) command += " && " + bench::Ssh("h1", std::string(kDravikctl) + " show-cluster");
  bench::CpuMeter cpu;
  for (auto _ : state) {
    const auto counted = cpu.Count();
    if (bench::Sh(command) != 0) state.SkipWithError("parallel-ssh failed");
  }
  cpu.Counters(state);
  state.counters["hosts"] = hosts;
  state.counters["workers"] = parallelism;
  state.counters["load"] = bench::Load();
}

// One fresh login to h1 running the same calls: the one-host baseline.
void FreshSshListNodes(benchmark::State& state) {
  BuildCluster();
  bench::InjectLatency(0.05);
  const std::string command = bench::Ssh("h1", kListingCalls);
  bench::CpuMeter cpu;
  for (auto _ : state) {
    const auto counted = cpu.Count();
    if (bench::Sh(command) != 0) state.SkipWithError("ssh failed");
  }
  cpu.Counters(state);
  state.counters["hosts"] = 1;
}

void Register(const std::string& name, const std::function<void(benchmark::State&)>& fn, int hosts) {
  // Big worlds take seconds a run: one or two runs say enough.
  benchmark::RegisterBenchmark(name.c_str(), fn)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(hosts > 64 ? 1 : 3);
}

void RegisterAll() {
  const int world = Hosts();
  Register("ListNodes_OneHost", [](auto& s) { Command(s, {"list-nodes", "--json"}, 1, 0); }, 1);
  Register("FreshSshListNodes", FreshSshListNodes, 1);
  Register("ShowCluster_OneHost", [](auto& s) { Command(s, {"show-cluster", "--json"}, 1, 0); }, 1);
  for (const auto& [command, show] : {std::pair{"ListNodes", false}, std::pair{"ShowCluster", true}}) {
    const std::vector<std::string> args = {show ? "show-cluster" : "list-nodes", "--json"};
    bench::RegisterEachSize(
        Register, {16, 64, 128, 250}, world, std::string(command) + "_Hosts",
        [args](auto& s, int hosts, int workers) { Command(s, args, hosts, workers); },
        std::string("ParallelSsh/") + command,
        [show](auto& s, int hosts, int workers) { ParallelSsh(s, hosts, workers, show); });
  }
}

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) {
  traskel::bench::RegisterAll();
  return traskel::bench::RunBenchmarks(argc, argv, traskel::bench::Hosts());
}

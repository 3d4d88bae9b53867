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
// the 64-host world. Run as root (it starts the test world and runs as the
// test user); --benchmark_filter="OneHost|/16" keeps to the 16-host cases.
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

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/world_bench.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"
#include "traskel/config/state.h"
#include "traskel/system/host.h"
#include "util/commander/exec.h"
#include "util/core/context.h"
#include "util/core/stream.h"
#include "util/fs/fs.h"

namespace {

using testsupport::SshHosts;

constexpr int kWorldHosts = 64;
constexpr int kParallelism = 16;
constexpr const char* kDravikctl = "dravikctl --json --yes";

// The master aggregator on h1 and a leaf on every other host.
bool BuildCluster() { return worldbench::BuildCluster(kParallelism); }

void Command(benchmark::State& state, const std::vector<std::string>& args, int hosts) {
  if (!BuildCluster()) {
    state.SkipWithError("cannot build the cluster");
    return;
  }
  worldbench::InjectLatency(0.05);
  worldbench::ProgramUser user("plenk-admin", hosts);
  if (!user.ok()) state.SkipWithError("cannot write the state file");
  for (auto _ : state) {
    if (!user.Run(args)) {
      state.SkipWithError("plenk-admin failed");
      break;
    }
  }
  state.counters["hosts"] = hosts;
}

// The calls that list-nodes makes on a host with a package install: where
// dravikctl's configuration lives, then the listing.
const std::string kListingCalls = std::string(kDravikctl) + " env && " + kDravikctl + " list-nodes";

// parallel-ssh over the first `hosts` hosts, all at once.
void ParallelSshListNodes(benchmark::State& state, int hosts) {
  BuildCluster();
  worldbench::InjectLatency(0.05);
  const std::string command =
      worldbench::ParallelSsh(hosts, "", kListingCalls, testsupport::kDravikGroupUser, hosts);
  for (auto _ : state) {
    if (worldbench::Sh(command) != 0) state.SkipWithError("parallel-ssh failed");
  }
  state.counters["hosts"] = hosts;
}

// One fresh login to h1 running the same calls: the one-host baseline.
void FreshSshListNodes(benchmark::State& state) {
  BuildCluster();
  worldbench::InjectLatency(0.05);
  const std::string command = worldbench::Ssh("h1", kListingCalls);
  for (auto _ : state) {
    if (worldbench::Sh(command) != 0) state.SkipWithError("ssh failed");
  }
  state.counters["hosts"] = 1;
}

void ParallelSshShowCluster(benchmark::State& state, int hosts) {
  BuildCluster();
  worldbench::InjectLatency(0.05);
  const std::string command =
      worldbench::ParallelSsh(hosts, "", kListingCalls, testsupport::kDravikGroupUser, hosts) + " && " +
      worldbench::Ssh("h1", std::string(kDravikctl) + " show-cluster");
  for (auto _ : state) {
    if (worldbench::Sh(command) != 0) state.SkipWithError("parallel-ssh failed");
  }
  state.counters["hosts"] = hosts;
}

#define ADMIN(name, hosts, ...)                                    \
  BENCHMARK_CAPTURE(Command, name, {__VA_ARGS__}, hosts)           \
      ->UseRealTime()                                              \
      ->Unit(benchmark::kMillisecond)                              \
      ->MinTime(3)
#define PARALLEL_SSH(function, name, hosts) \
  BENCHMARK_CAPTURE(function, name, hosts)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3)

ADMIN(ListNodes_OneHost, 1, "list-nodes", "--json");
BENCHMARK(FreshSshListNodes)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
ADMIN(ListNodes_Hosts/16, 16, "list-nodes", "--json");
PARALLEL_SSH(ParallelSshListNodes, ListNodes/16, 16);
ADMIN(ListNodes_Hosts/64, 64, "list-nodes", "--json");
PARALLEL_SSH(ParallelSshListNodes, ListNodes/64, 64);
ADMIN(ShowCluster_OneHost, 1, "show-cluster", "--json");
ADMIN(ShowCluster_Hosts/16, 16, "show-cluster", "--json");
PARALLEL_SSH(ParallelSshShowCluster, ShowCluster/16, 16);
ADMIN(ShowCluster_Hosts/64, 64, "show-cluster", "--json");
PARALLEL_SSH(ParallelSshShowCluster, ShowCluster/64, 64);

}  // namespace

int main(int argc, char** argv) { return worldbench::RunBenchmarks(argc, argv, kWorldHosts); }

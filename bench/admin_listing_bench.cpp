// plenk-admin's `list-nodes --json` and `show-cluster --json` as users run
// them (one process per command, so every run sets up its SSH masters
// anew) over 16 test hosts whose dravikctl answers each call after 50 ms of
// injected latency, against two baselines:
//
//   .../OneHost                 the same command with one registered host
//   ParallelSsh/ListNodes       parallel-ssh (-p 16) running the dravikctl
//                               calls that list-nodes makes on each host
//   ParallelSsh/ShowCluster     the same, then `show-cluster` on the master's
//                               host over one more ssh
//
// The cluster: a master aggregator on h1 and one leaf on each other host.
// Run as root (it starts the test world and runs as the test user).
//
// One run, Release build, 8 cores shared with other builds (load 3-5):
//   ListNodes/OneHost      1063 ms    ListNodes/AllHosts     14714 ms
//   ShowCluster/OneHost    1941 ms    ShowCluster/AllHosts   14662 ms
//   ParallelSsh/ListNodes  3530 ms    ParallelSsh/ShowCluster 4174 ms
// Over 16 hosts list-nodes takes 13.8x one host's time and 4.2x the
// baseline's, show-cluster 7.6x and 3.5x (at load 9-10: 12.7x and 4.1x,
// 8.7x and 4.1x). The connection manager sets up the hosts' SSH
// connections one after another (under its one mutex), about 0.9 s each
// here, while parallel-ssh logs in to all at once; the listing over
// connections already up is measured by discovery_bench (Discovery/Warm,
// ParallelSshMux).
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

constexpr int kHosts = 16;
constexpr int kParallelism = 16;
constexpr const char* kDravikctl = "dravikctl --json --yes";

void Command(benchmark::State& state, const std::vector<std::string>& args, int hosts) {
  if (!worldbench::BuildCluster(kHosts)) {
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

void BM_ParallelSsh_ListNodes(benchmark::State& state) {
  worldbench::BuildCluster(kHosts);
  worldbench::InjectLatency(0.05);
  const std::string command = worldbench::ParallelSsh(kParallelism, "", kListingCalls);
  for (auto _ : state) {
    if (worldbench::Sh(command) != 0) state.SkipWithError("parallel-ssh failed");
  }
}

void BM_ParallelSsh_ShowCluster(benchmark::State& state) {
  worldbench::BuildCluster(kHosts);
  worldbench::InjectLatency(0.05);
  const std::string command = worldbench::ParallelSsh(kParallelism, "", kListingCalls) + " && " +
                              worldbench::Ssh("h1", std::string(kDravikctl) + " show-cluster");
  for (auto _ : state) {
    if (worldbench::Sh(command) != 0) state.SkipWithError("parallel-ssh failed");
  }
}

#define ADMIN(name, hosts, ...)                                    \
  BENCHMARK_CAPTURE(Command, name, {__VA_ARGS__}, hosts)           \
      ->UseRealTime()                                              \
      ->Unit(benchmark::kMillisecond)                              \
      ->MinTime(3)

ADMIN(ListNodes_OneHost, 1, "list-nodes", "--json");
ADMIN(ListNodes_AllHosts, kHosts, "list-nodes", "--json");
ADMIN(ShowCluster_OneHost, 1, "show-cluster", "--json");
ADMIN(ShowCluster_AllHosts, kHosts, "show-cluster", "--json");
BENCHMARK(BM_ParallelSsh_ListNodes)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ParallelSsh_ShowCluster)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) { return worldbench::RunBenchmarks(argc, argv, kHosts); }

// Discovery of a cluster's nodes (`ListNodesAllHosts`) over 16 test hosts
// whose dravikctl answers each call after 50 ms of injected latency,
// `parallelism` 16, against two baselines:
//
//   Discovery/OneHost           one host's listing through the same road
//   Discovery/Warm              all 16 hosts, SSH masters up, after ClearCache
//   Discovery/Cold              all 16 hosts with a fresh connection manager:
//                               the SSH set-ups, which the manager serialises
//   ParallelSsh                 parallel-ssh (-p 16) running
//                               `dravikctl --json --yes list-nodes` on the 16
//   ParallelSshMux              the same through the warm masters' sockets
//
// Targets: Warm <= 1.3x OneHost and <= 1.0x ParallelSsh. Run as root (it
// starts the test world and runs as the test user).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "bench/world_bench.h"
#include "fleet/connection_manager/connection_manager.h"
#include "model/cluster/discovery.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

namespace cm = fleet::connection_manager;
using bench::Sh;
using tests::support::SshHosts;

constexpr int kHosts = 16;
constexpr int kParallelism = 16;

base::core::ContextPtr Ctx() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::minutes(5)).first;
}

// A connection manager over the world's hosts, reached as the node-control
// group member (listing needs no sudo).
struct Cluster {
  Cluster() {
    streams.io->SetInteractive(false);
    manager = cm::NewConnectionManager(base::fs::NewOsFs(), base::proc::NewCommander({base::proc::Execer}), *streams.io,
                                       "/usr/bin/ssh", sockets.path(), 10);
    for (const auto& h : SshHosts::Get()->Hosts()) {
      hosts.push_back(fleet::system::NewRemoteHost(
          h.name, "", "", h.tar_install_dir, "",
          fleet::system::Credentials{22, tests::support::kDravikGroupUser, h.ipv4, SshHosts::Get()->PrivateKey()}));
    }
  }
  ~Cluster() { manager->Close(Ctx()).Ignore(); }

  std::unique_ptr<model::cluster::SessionSnapshot> Snapshot(std::vector<fleet::system::HostPtr> on) {
    return std::make_unique<model::cluster::SessionSnapshot>(
        streams.io.get(), model::cluster::ListHostThrough(manager.get(), streams.io.get()), std::move(on),
        kParallelism);
  }

  base::io::testing::Streams streams;
  tests::support::TempDir sockets;
  cm::ConnectionManagerPtr manager;
  std::vector<fleet::system::HostPtr> hosts;
};

// Every host's dravikctl waits 50 ms before each answer.
void InjectLatency() { bench::InjectLatency(0.05); }

void Discover(benchmark::State& state, Cluster&, model::cluster::SessionSnapshot& snapshot) {
  snapshot.ClearCache();
  std::vector<model::cluster::Node> nodes;
  if (base::core::Error err = snapshot.ListNodesAllHosts(Ctx(), &nodes)) state.SkipWithError(err.Message().c_str());
}

void BM_Discovery_OneHost(benchmark::State& state) {
  InjectLatency();
  Cluster cluster;
  auto snapshot = cluster.Snapshot({cluster.hosts.front()});
  Discover(state, cluster, *snapshot);  // the master and the escalation, once
  for (auto _ : state) Discover(state, cluster, *snapshot);
}

void BM_Discovery_Warm(benchmark::State& state) {
  InjectLatency();
  Cluster cluster;
  auto snapshot = cluster.Snapshot(cluster.hosts);
  Discover(state, cluster, *snapshot);
  for (auto _ : state) Discover(state, cluster, *snapshot);
  state.counters["hosts"] = kHosts;
}

void BM_Discovery_Cold(benchmark::State& state) {
  InjectLatency();
  for (auto _ : state) {
    auto cluster = std::make_unique<Cluster>();
    auto snapshot = cluster->Snapshot(cluster->hosts);
    Discover(state, *cluster, *snapshot);
    state.PauseTiming();  // closing the masters is not discovery
    snapshot.reset();
    cluster.reset();
    state.ResumeTiming();
  }
}

std::string ParallelSsh(const std::string& extra) { return bench::ParallelSsh(kParallelism, extra); }

void BM_ParallelSsh(benchmark::State& state) {
  InjectLatency();
  const std::string command = ParallelSsh("");
  for (auto _ : state) {
    if (Sh(command) != 0) state.SkipWithError("parallel-ssh failed");
  }
}

// pssh through one master per host (ssh -M in the background), so that both
// sides run over warm connections.
void BM_ParallelSshMux(benchmark::State& state) {
  InjectLatency();
  tests::support::TempDir sockets;
  const std::string opts = " -o ControlPath=" + sockets.path() + "/%h.sock";
  const std::string key = bench::SshOptions();
  for (const auto& h : SshHosts::Get()->Hosts()) {
    Sh("ssh" + key + opts + " -o ControlMaster=yes -o ControlPersist=120 -fN " + tests::support::kDravikGroupUser +
       "@" + h.ipv4);
  }
  const std::string command = ParallelSsh(opts + " -o ControlMaster=no");
  for (auto _ : state) {
    if (Sh(command) != 0) state.SkipWithError("parallel-ssh failed");
  }
  for (const auto& h : SshHosts::Get()->Hosts()) {
    Sh("ssh" + key + opts + " -O exit " + tests::support::kDravikGroupUser + "@" + h.ipv4);
  }
}

BENCHMARK(BM_Discovery_OneHost)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Discovery_Warm)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ParallelSsh)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ParallelSshMux)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Discovery_Cold)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) { return traskel::bench::RunBenchmarks(argc, argv, traskel::bench::kHosts); }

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
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "io/testing.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"
#include "traskel/cluster/discovery.h"
#include "traskel/config/connection_manager/connection_manager.h"
#include "util/commander/exec.h"
#include "util/fs/fs.h"

namespace {

namespace cm = traskel::config::connection_manager;
using testsupport::SshHosts;

constexpr int kHosts = 16;
constexpr int kParallelism = 16;

util::ContextPtr Ctx() {
  return util::WithTimeout(util::Context::Background(), std::chrono::minutes(5)).first;
}

std::vector<std::string> HostSpecs() {
  std::vector<std::string> specs;
  for (int i = 1; i <= kHosts; ++i) specs.push_back("h" + std::to_string(i));
  return specs;
}

// A connection manager over the world's hosts, reached as the node-control
// group member (listing needs no sudo).
struct Cluster {
  Cluster() {
    streams.io->SetInteractive(false);
    manager = cm::NewConnectionManager(util::fs::NewOsFs(), commander::NewCommander({commander::Execer}),
                                       *streams.io, "/usr/bin/ssh", sockets.path(), 10);
    for (const auto& h : SshHosts::Get()->Hosts()) {
      hosts.push_back(traskel::system::NewRemoteHost(
          h.name, "", "", h.tar_install_dir, "",
          traskel::system::Credentials{22, testsupport::kDravikGroupUser, h.ipv4,
                                       SshHosts::Get()->PrivateKey()}));
    }
  }
  ~Cluster() { manager->Close(Ctx()).Ignore(); }

  std::unique_ptr<traskel::cluster::SessionSnapshot> Snapshot(std::vector<traskel::system::HostPtr> on) {
    return std::make_unique<traskel::cluster::SessionSnapshot>(
        streams.io.get(), traskel::cluster::ListHostThrough(manager.get(), streams.io.get()),
        std::move(on), kParallelism);
  }

  io::testing::Streams streams;
  testsupport::TempDir sockets;
  cm::ConnectionManagerPtr manager;
  std::vector<traskel::system::HostPtr> hosts;
};

int Sh(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every host's dravikctl waits 50 ms before each answer.
void InjectLatency() {
  static bool done = false;
  if (done) return;
  for (const auto& h : SshHosts::Get()->Hosts()) {
    Sh(SshHosts::Get()->SimProgram() + " set --settings " + SshHosts::Get()->SimSettings(h.name) +
       " 'latencySeconds={\"*\": 0.05}'");
  }
  done = true;
}

void Discover(benchmark::State& state, Cluster&, traskel::cluster::SessionSnapshot& snapshot) {
  snapshot.ClearCache();
  std::vector<traskel::cluster::Node> nodes;
  if (util::Error err = snapshot.ListNodesAllHosts(Ctx(), &nodes)) state.SkipWithError(err.Message().c_str());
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

std::string ParallelSsh(const std::string& extra) {
  static testsupport::TempDir dir;
  std::string hosts_file = dir.path() + "/hosts";
  std::ofstream out(hosts_file);
  for (const auto& h : SshHosts::Get()->Hosts()) out << h.ipv4 << "\n";
  return "parallel-ssh -p " + std::to_string(kParallelism) + " -h " + hosts_file + " -l " +
         testsupport::kDravikGroupUser + " -x '-F /dev/null -i " + SshHosts::Get()->PrivateKey() +
         " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null" + extra +
         "' dravikctl --json --yes list-nodes";
}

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
  testsupport::TempDir sockets;
  const std::string opts = " -o ControlPath=" + sockets.path() + "/%h.sock";
  const std::string key = " -F /dev/null -i " + SshHosts::Get()->PrivateKey() +
                          " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null";
  for (const auto& h : SshHosts::Get()->Hosts()) {
    Sh("ssh" + key + opts + " -o ControlMaster=yes -o ControlPersist=120 -fN " +
       testsupport::kDravikGroupUser + "@" + h.ipv4);
  }
  const std::string command = ParallelSsh(opts + " -o ControlMaster=no");
  for (auto _ : state) {
    if (Sh(command) != 0) state.SkipWithError("parallel-ssh failed");
  }
  for (const auto& h : SshHosts::Get()->Hosts()) {
    Sh("ssh" + key + opts + " -O exit " + testsupport::kDravikGroupUser + "@" + h.ipv4);
  }
}

BENCHMARK(BM_Discovery_OneHost)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Discovery_Warm)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ParallelSsh)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ParallelSshMux)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Discovery_Cold)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return testsupport::RunWithSshHosts(argc, argv, HostSpecs(), [](int c, char** v) {
    benchmark::Initialize(&c, v);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}

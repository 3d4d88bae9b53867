// Connecting and escalating N hosts at once through the worker pool, as a
// command does for the hosts it touches:
//
//   ConnectEscalate/OneManager/N       the process's one connection manager: its
//                                      mutex serialises SSH set-ups and sudo
//                                      dialogues
//   ConnectEscalate/ManagerPerHost/N   baseline: the same steps with a manager per
//                                      host, so that nothing is shared
//
// Each unit connects its host (SSH master, `echo ping` round trip) and
// escalates it to root through sudo without a password (the world's trsudo
// user). Counters: slowest_single_ms, the slowest host connected and
// escalated alone (measured once per N before the runs); ratio, the wall
// time over that. A ratio near 1 means the hosts were set up side by side; a
// ratio near N means one after another. Run as root: it starts 32 test hosts
// (tests/world) and runs as the unprivileged test user.
#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/concurrency/done_chan.h"
#include "base/concurrency/worker_pool.h"
#include "base/fs/fs.h"
#include "base/io/noop.h"
#include "base/proc/exec.h"
#include "fleet/connection_manager/connection_manager.h"
#include "tests/support/ssh_session.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

using fleet::connection_manager::ConnectionManagerPtr;
using fleet::connection_manager::NewConnectionManager;
using fleet::connection_manager::PromptFunc;
namespace privilege = host::privilege;
namespace sys = fleet::system;
using Clock = std::chrono::steady_clock;

constexpr int kMaxHosts = 32;

base::core::ContextPtr Ctx() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::minutes(5)).first;
}

std::vector<sys::HostPtr> Hosts(int n) {
  tests::support::SshHosts* world = tests::support::SshHosts::Get();
  std::vector<sys::HostPtr> hosts;
  for (int i = 1; i <= n; ++i) {
    const auto& h = world->Host("h" + std::to_string(i));
    hosts.push_back(sys::NewRemoteHost(
        h.name, "", "", "", "",
        sys::Credentials{.Username = tests::support::kSudoUser, .Host = h.ipv4, .IdentityFile = world->PrivateKey()}));
  }
  return hosts;
}

const PromptFunc kNoPrompt = [](std::string_view) -> base::core::Result<std::string> {
  return base::core::MakeError("no password expected");
};

struct Managers {
  base::io::NoOp io;
  base::proc::Commander base = base::proc::NewCommander({base::proc::Execer});
  std::list<tests::support::TempDir> dirs;
  ConnectionManagerPtr New() {
    return fleet::connection_manager::NewConnectionManager(
        base::fs::NewOsFs(), base, io, tests::support::SshSession::SshBinary(), dirs.emplace_back().path(), 10);
  }
};

base::core::Error ConnectAndEscalate(const ConnectionManagerPtr& cm, const sys::HostPtr& host) {
  base::core::ContextPtr ctx = Ctx();
  if (base::core::Error err = cm->Connect(ctx, host)) return err;
  return cm->SetPrivilege(ctx, host, privilege::Root, kNoPrompt);
}

// The slowest host of the first n, each connected and escalated alone.
double SlowestSingleMs(int n) {
  static std::vector<double> single;  // per host, measured once
  Managers m;
  std::vector<sys::HostPtr> hosts = Hosts(n);
  for (int i = static_cast<int>(single.size()); i < n; ++i) {
    ConnectionManagerPtr cm = m.New();
    auto start = Clock::now();
    if (base::core::Error err = ConnectAndEscalate(cm, hosts[i])) throw std::runtime_error(err.Message());
    single.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cm->Close(Ctx()).Ignore();
  }
  return *std::max_element(single.begin(), single.begin() + n);
}

// Every host on the worker pool; `shared` uses one manager for all.
void Run(benchmark::State& state, bool shared) {
  const int n = static_cast<int>(state.range(0));
  const double slowest = SlowestSingleMs(n);
  std::vector<sys::HostPtr> hosts = Hosts(n);
  const int workers = 4 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  double wall_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Managers m;
    std::vector<ConnectionManagerPtr> cms;
    for (int i = 0; i < (shared ? 1 : n); ++i) cms.push_back(m.New());
    base::concurrency::ErrorChan errs;
    std::vector<base::concurrency::ParallelWorkUnit> units;
    for (int i = 0; i < n; ++i) {
      units.push_back([&, i, sender = errs.Sender()](const base::core::ContextPtr&) {
        if (base::core::Error err = ConnectAndEscalate(cms[shared ? 0 : i], hosts[i])) sender->Send(err);
      });
    }
    state.ResumeTiming();
    auto start = Clock::now();
    std::vector<base::core::Error> failures =
        base::concurrency::CollectAllErrors(base::concurrency::ParallelExecuteWithCancel(
                                                Ctx(), workers, std::move(units), base::concurrency::NewDoneChan()),
                                            errs);
    wall_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.PauseTiming();
    if (!failures.empty()) state.SkipWithError(failures.front().Message().c_str());
    for (auto& cm : cms) cm->Close(Ctx()).Ignore();
    state.ResumeTiming();
  }
  state.counters["slowest_single_ms"] = slowest;
  state.counters["ratio"] = wall_ms / static_cast<double>(state.iterations()) / slowest;
}

void BM_ConnectEscalate_OneManager(benchmark::State& state) { Run(state, true); }
void BM_ConnectEscalate_ManagerPerHost(benchmark::State& state) { Run(state, false); }

// Interleaved, so that a change of the machine's load hits both alike.
BENCHMARK(BM_ConnectEscalate_ManagerPerHost)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ConnectEscalate_OneManager)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ConnectEscalate_ManagerPerHost)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ConnectEscalate_OneManager)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ConnectEscalate_ManagerPerHost)->Arg(kMaxHosts)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ConnectEscalate_OneManager)->Arg(kMaxHosts)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) {
  std::vector<std::string> specs;
  for (int i = 1; i <= traskel::bench::kMaxHosts; ++i) specs.push_back("h" + std::to_string(i));
  return traskel::tests::support::RunWithSshHosts(argc, argv, specs, [](int c, char** v) {
    benchmark::Initialize(&c, v);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}

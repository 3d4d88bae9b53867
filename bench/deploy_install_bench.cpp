// plenk-deploy's `install --all --file-path P` of a 50 MB server deb (the
// test world's fake server, padded with 50 MiB of random bytes;
// INSTALL_BENCH_PAD_MB=M pads it with M MiB) on N = 1, 4, 16, 64, 128 and
// 250 hosts that have none, as a user runs it (one process per run, so its
// SSH masters start cold), against the plain fan-out a user would script
// with Debian's pssh:
//
//   Install/N/default_workers   plenk-deploy --yes install --all --file-path P
//                               at the default worker count W (four per CPU)
//   Pssh/N/pW                   parallel-scp -p W P to each host's /tmp, then
//                               parallel-ssh -p W 'sudo -n dpkg --install' and rm
//   Install/N/workers_per_host  the same with --parallelism N (N > W only)
//   Pssh/N/pN                   the baseline at -p N
//
// The world holds 16 hosts unless INSTALL_BENCH_HOSTS says otherwise; the
// sizes it holds are registered. Both log in as the sudo user. Between runs
// (not timed) the package is purged again on every host. The counters: hosts,
// workers, the program's peak resident memory (peak_kb), the one-minute
// load and the CPU a run cost (cpu_ms: all the benchmark's CPUs, the hosts'
// work included; prog_cpu_ms: the program's own with its reaped children).
// INSTALL_BENCH_LOG=FILE runs the program at -vvv and keeps each run's log
// (FILE.1, FILE.2, ... and FILE the last), each line after the milliseconds
// since the start.
// Target: Install <= 1.2x Pssh at the same parallelism (1.3x from 64 hosts).
// Run as root (it starts the test world and runs as the test user).
//
// Two runs, the scripts' optimised build (-O2), 8 cores shared with six
// other engineers' builds and tests (load 12-27), in ms:
//            Pssh/1  Install/1   Pssh/4  Install/4  Pssh/16  Install/16
//   first     10926      13623    26984      14185    40652       50197
//   second     8872       7140    10003      13727    20090       54008
// Install/16 took 1.23x and 2.69x the baseline: the target is not met at 16
// hosts, and the figures move by 2x between runs on this machine.
//
// After the SSH masters were forked side by side (a pool of spawner threads
// instead of one), one run on 6 of 8 cores (taskset -c 2-7) beside other
// builds (load 9-12), in ms:
//            Pssh/1  Install/1   Pssh/4  Install/4  Pssh/16  Install/16
//              2297       1162     2976       2493     7745        7910
//              2194       1005     2273       1931     6272        6842
// (the second run at load 1-10): 0.46-0.51x, 0.84-0.85x and 1.02-1.09x the
// baseline: the target is met at every N.
//
// Up to 250 hosts (bench/README.md has the tables), Release, 3 CPUs (12
// default workers), load 23-124: 0.52-0.82x pssh up to 64 hosts with the
// 50 MiB deb; with 5 MiB at 128 and 250 hosts 2.6-2.7x, then 1.6-2.1x once
// the package commands connected and escalated their hosts side by side
// instead of one after another. What remains is about ten remote commands a
// host, each under sudo and a terminal, where pssh runs two.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/text/shellquote.h"
#include "bench/world_bench.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

using bench::DefaultWorkers;
using bench::Sh;
using tests::support::SshHosts;

constexpr const char* kPackage = "quarneldb-server8.1.30";

// The hosts of the world: INSTALL_BENCH_HOSTS, else 16.
int Hosts() { return bench::WorldHosts("INSTALL_BENCH_HOSTS", 16); }

// The deb's padding in MiB: INSTALL_BENCH_PAD_MB, else 50.
int PadMb() {
  const char* value = std::getenv("INSTALL_BENCH_PAD_MB");
  return value != nullptr && *value != '\0' && std::atoi(value) >= 0 ? std::atoi(value) : 50;
}

// The padded server deb, built once per process.
const std::string& Deb() {
  static tests::support::TempDir dir;
  static const std::string path = [] {
    const std::string builder = std::filesystem::path(SshHosts::Get()->SimProgram()).parent_path() / "server-package";
    const std::string out = dir.path() + "/path";
    if (Sh(builder + " --format deb --version 8.1.30 --pad-mb " + std::to_string(PadMb()) + " --out " + dir.path() +
           " > " + out) != 0) {
      return std::string();
    }
    std::string text;
    std::getline(std::ifstream(out), text);
    return text;
  }();
  return path;
}

// parallel-ssh over the first `count` hosts as the sudo user, `parallelism`
// at a time.
std::string Pssh(int count, int parallelism, const std::string& remote) {
  return "parallel-ssh -t 0 -p " + std::to_string(parallelism) + " -h " + bench::HostsFile(count) + " -l " +
         tests::support::kSudoUser + " -x '" + bench::SshOptions() + "' " + base::text::Shellquote(remote);
}

// Takes the package off the first `count` hosts again.
bool Purge(int count) {
  return Sh(Pssh(count, count, std::string("sudo -n dpkg --purge ") + kPackage + " && ! dpkg-query -W " + kPackage)) ==
         0;
}

void Counters(benchmark::State& state, int count, int workers) {
  state.counters["hosts"] = count;
  state.counters["workers"] = workers;
  state.counters["pad_mb"] = PadMb();
  state.counters["load"] = bench::Load();
}

// The program over the first `count` hosts, `parallelism` workers (0: the
// default).
void Install(benchmark::State& state, int count, int parallelism) {
  if (Deb().empty()) {
    state.SkipWithError("cannot build the package");
    return;
  }
  bench::ProgramUser user("plenk-deploy", count, tests::support::kSudoUser);
  if (!user.ok()) state.SkipWithError("cannot write the state file");
  // A run that hangs costs no more than this (the slowest run here, 250
  // hosts under load, took under two minutes).
  user.timeout = std::chrono::seconds(300);
  std::vector<std::string> args = {"--yes", "install", "--all", "--file-path", Deb()};
  if (parallelism > 0) args.insert(args.begin(), {"--parallelism", std::to_string(parallelism)});
  const char* log = std::getenv("INSTALL_BENCH_LOG");
  if (log != nullptr) args.insert(args.begin(), "-vvv");
  long peak_kb = 0;
  for (auto _ : state) {
    if (!user.RunMeasured(args)) {
      // The end says where it stopped; the start is the plan.
      const size_t keep = 3000;
      state.SkipWithError(
          ("plenk-deploy failed: " + user.out.substr(user.out.size() > keep ? user.out.size() - keep : 0)).c_str());
      break;
    }
    peak_kb = std::max(peak_kb, user.peak_kb);
    state.PauseTiming();
    if (!Purge(count)) state.SkipWithError("cannot purge the package");
    state.ResumeTiming();
  }
  if (log != nullptr) bench::WriteRunLogs(user.measured_lines, log);
  Counters(state, count, parallelism > 0 ? parallelism : DefaultWorkers());
  state.counters["peak_kb"] = static_cast<double>(peak_kb);
  bench::TreeCounters(state, user);
}

// The pssh fan-out over the first `count` hosts, `parallelism` at a time.
void Pssh(benchmark::State& state, int count, int parallelism) {
  if (Deb().empty()) {
    state.SkipWithError("cannot build the package");
    return;
  }
  const std::string copy = "parallel-scp -t 0 -p " + std::to_string(parallelism) + " -h " + bench::HostsFile(count) +
                           " -l " + tests::support::kSudoUser + " -x '" + bench::SshOptions() + "' " + Deb() +
                           " /tmp/server.deb";
  const std::string install = copy + " && " + Pssh(count, parallelism, "sudo -n dpkg --install /tmp/server.deb; s=$?; "
                                                                       "rm -f /tmp/server.deb; exit $s");
  bench::CpuMeter cpu;
  for (auto _ : state) {
    {
      const auto counted = cpu.Count();
      if (Sh(install) != 0) {
        state.SkipWithError("pssh failed");
        break;
      }
    }
    state.PauseTiming();
    if (!Purge(count)) state.SkipWithError("cannot purge the package");
    state.ResumeTiming();
  }
  cpu.Counters(state);
  Counters(state, count, parallelism);
}

void RegisterAll() {
  bench::RegisterEachSize(bench::RegisterRun, {1, 4, 16, 64, 128, 250}, Hosts(), "Install", Install, "Pssh",
                          [](auto& s, int hosts, int workers) { Pssh(s, hosts, workers); });
}

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) {
  traskel::bench::RegisterAll();
  return traskel::bench::RunBenchmarks(argc, argv,
                                       traskel::bench::HostSpecs(traskel::bench::Hosts(), "dravikctl=later"));
}

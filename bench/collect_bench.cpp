// plenk-report's `collect` with a fixed collector set, as users run it (one
// process per run, so its SSH masters start cold), against the fan-out a
// user would script with the copy of the program that collect left on each
// host:
//
//   Collect/N/default_workers   plenk-report collect --only <set> -o out.tar.gz
//                               over N hosts at the default worker count
//   Collect/N/workers_per_host  the same with --parallelism N
//   FanOut/N/pP                 xargs -P P, per host: ssh running the copy's
//                               collect-local into the host's /tmp, scp of the
//                               archive, tar xzf into a directory of the host
//                               in one tree; then tar czf of the tree
//
// N is 1 and 4 (the fan-out at -P N), then 16, 64, 128 and 250 as far as
// the world holds them: 16 hosts unless COLLECT_BENCH_HOSTS says otherwise.
// From 16 on, each N runs at the default worker count (four per CPU of the
// affinity mask) against the fan-out at -P that count, and with one worker
// per host against -P N. Counters: hosts, workers, peak_kb (the collecting
// process's largest peak resident set of its runs), load (the one-minute
// load average when the case ended) and the CPU a run cost: cpu_ms, all the
// benchmark's CPUs (the hosts' work included), and prog_cpu_ms, collect's
// own with its reaped children (bench/README.md). COLLECT_BENCH_LOG=FILE runs collect at
// -vvv and keeps each run's log (FILE.1, FILE.2, ... and FILE the last), each line after the
// milliseconds since the start.
//
// Both log in as the same user with plain ssh options (no control master:
// every ssh and scp logs in afresh). A first collect over all hosts, not
// timed, uploads the copy, which every later run reuses. Target: Collect/N
// <= 1.2x FanOut/N at each N up to 16, <= 1.3x at 64, 128 and 250.
//
//   Memory/MB    collect over h1 with `--only securityLimits` and a file of
//                MB MiB of random bytes in the host's /etc/security/limits.d,
//                so that the archive is about that large
//
// Target: the collecting process's peak resident set (peak_kb) the same
// at 1 MiB and 1 GiB. remote_peak_kb is the copy's collect-local on the
// host for the same file (run once more, by hand, under GNU time).
// Run as root (it starts the test world and runs as the test user);
// --benchmark_filter=-Memory/1024 leaves out the 1 GiB case (minutes).
//
// One run, the scripts' build (-O2), 8 cores shared with seven engineers'
// builds and tests (load 22-38), in ms:
//            FanOut/1  Collect/1  FanOut/4  Collect/4  FanOut/16  Collect/16
//   before       2596       5323      5608      11564      10926       22658
//   after        3728       5243      6213       8374      14012       33955
// "before" is the remote collection as it was (nine commands per host after
// the login's test); "after" asks each host in five. Collect takes 1.41x,
// 1.35x and 2.42x the fan-out: the target is missed at every N. Besides the
// commands, the SSH masters start one after another (0.1-0.9 s apart at
// load 29; the 16th 6.6 s after the first), while the fan-out's 32 logins
// run side by side: each master is forked with a parent-death signal, and
// base/proc/spawn.cpp forks every such child in one thread, waiting
// for each to exec.
// Then with the masters forked side by side (a pool of spawner threads),
// libraries opened on first use and this program's SHA-256 hashed while the
// first host logs in, three runs each at load 10-13:
//            FanOut/1  Collect/1  FanOut/4  Collect/4  FanOut/16  Collect/16
//   masters       684        955       912        968       2016        2268
//   + hash        913        705         -          -          -           -
//   + hash        614        678         -          -          -           -
// Collect takes 0.77-1.10x, 1.06x and 1.12x the fan-out (before the hash
// change, one host took 1.40x). On a quieter machine (load 1-9) 16 hosts
// took 1.33x (1380 ms against 1040): the copy on each host is hashed there
// before reuse, and the test world's hosts share this machine's processors.
// With openssl's hash (the processor's SHA instructions) in place of
// sha256sum, two runs at load 4-6:
//            FanOut/1  Collect/1  FanOut/4  Collect/4  FanOut/16  Collect/16
//               526        445       565        483       1065        1045
//               528        448       565        479       1074        1057
// 0.85x, 0.85x and 0.98x: the target is met at every N.
//   Memory/1     1.0 MiB archive     maxrss 22.6 MB (the copy on the host 20.1 MB)
//   Memory/1024  1024.3 MiB archive  maxrss 22.7 MB (the copy on the host 20.0 MB),
//                188 s at load 28: flat, as the target asks.
// Up to 250 hosts (COLLECT_BENCH_HOSTS=250), Release, taskset -c 2-4 (12
// workers), load 27-49: 1.37x the fan-out at 16 hosts, 1.62x at 64, 1.74x
// at 128 and 2.03x at 250 (1.36x, 1.44x, 1.51x, 1.83x with a worker per
// host), peak 20.8 MB at 16 hosts and 38.1 MB at 250; bench/README.md has
// the table and where the time goes (eight remote commands per host).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/core/json.h"
#include "base/text/shellquote.h"
#include "bench/world_bench.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

using bench::DefaultWorkers;
using bench::Sh;
using tests::support::SshHosts;

// Host collectors that run the same on every test host: files, commands and
// one dravikctl listing.
constexpr const char* kCollectors = "osRelease,proc,securityLimits,free,df,uptime,ps,mount";
constexpr const char* kLogin = tests::support::kDravikGroupUser;
constexpr const char* kBigFile = "/etc/security/limits.d/zz-bench.conf";

// The hosts of the world: COLLECT_BENCH_HOSTS, else 16.
int Hosts() { return bench::WorldHosts("COLLECT_BENCH_HOSTS", 16); }

std::string Program() { return bench::BuildDir() + "/programs/plenk-report"; }

// Where collect leaves its copy on a host: the upload directory of the
// host's /tmp and the name of this build.
const std::string& CopyPath() {
  static const std::string path = [] {
    auto parsed = base::core::ParseJson(bench::ShOutput(Program() + " version --json"));
    if (!parsed.ok()) return std::string();
    base::core::Json json = *parsed;
    const std::string version = json.value("version", "");
    const std::string hash = json.value("commitHash", "");
    if (version.empty() || hash.empty()) return std::string();
    return "/tmp/plenk-report/plenk-report-" + version + "-" + hash.substr(0, 10);
  }();
  return path;
}

// One collect over every host, so that each has the copy (once per process).
bool Uploaded() {
  static const bool done = [] {
    if (CopyPath().empty()) return false;
    tests::support::TempDir dir;
    bench::ProgramUser user("plenk-report", Hosts(), kLogin);
    return user.ok() && user.Run({"collect", "--only", kCollectors, "-o", dir / "warm.tar.gz"});
  }();
  return done;
}

void Finish(benchmark::State& state, int hosts, int workers) {
  state.counters["hosts"] = hosts;
  state.counters["workers"] = workers;
  state.counters["load"] = bench::Load();
}

// Times collect over the first `count` hosts with `collectors` and
// `parallelism` workers (0: the default), the largest peak resident set of
// its runs in the counter peak_kb, and returns the archive's size in bytes.
// COLLECT_BENCH_LOG=FILE runs it at -vvv and keeps each run's log (FILE.1,
// FILE.2, ... and FILE the last), each line after the milliseconds since the start.
uintmax_t TimeCollect(benchmark::State& state, int count, const std::string& collectors, int parallelism = 0) {
  tests::support::TempDir dir;
  bench::ProgramUser user("plenk-report", count, kLogin);
  if (!user.ok()) state.SkipWithError("cannot write the state file");
  std::vector<std::string> args = {"collect", "--only", collectors, "-o", dir / "out.tar.gz"};
  if (parallelism > 0) args.insert(args.begin(), {"--parallelism", std::to_string(parallelism)});
  const char* log = std::getenv("COLLECT_BENCH_LOG");
  if (log != nullptr) args.insert(args.begin(), "-vvv");
  long peak_kb = -1;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir / "out.tar.gz");
    state.ResumeTiming();
    if (!user.RunMeasured(args)) {
      state.SkipWithError(("plenk-report failed: " + user.out.substr(0, 2000)).c_str());
      break;
    }
    peak_kb = std::max(peak_kb, user.peak_kb);
  }
  if (log != nullptr) bench::WriteRunLogs(user.measured_lines, log);
  state.counters["peak_kb"] = static_cast<double>(peak_kb);
  bench::TreeCounters(state, user);
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(dir / "out.tar.gz", ec);
  return ec ? 0 : size;
}

void Collect(benchmark::State& state, int count, int parallelism) {
  if (!Uploaded()) {
    state.SkipWithError("cannot upload the copy");
    return;
  }
  TimeCollect(state, count, kCollectors, parallelism);
  Finish(state, count, parallelism > 0 ? parallelism : DefaultWorkers());
}

// The fan-out over the first `count` hosts, `parallelism` hosts at a time.
void FanOut(benchmark::State& state, int count, int parallelism) {
  if (!Uploaded()) {
    state.SkipWithError("cannot upload the copy");
    return;
  }
  tests::support::TempDir dir;
  const std::string ssh_options = bench::SshOptions();
  const std::string remote =
      "rm -f /tmp/fanout.tar.gz && " + CopyPath() + " collect-local --only " + kCollectors + " -o /tmp/fanout.tar.gz";
  // $1 is the host's address.
  const std::string per_host =
      "ssh" + ssh_options + " " + kLogin + "@$1 " + base::text::Shellquote(remote + " >/dev/null") + " && scp -q" +
      ssh_options + " " + kLogin + "@$1:/tmp/fanout.tar.gz " + dir.path() + "/$1.tar.gz && mkdir -p " + dir.path() +
      "/tree/$1 && tar xzf " + dir.path() + "/$1.tar.gz -C " + dir.path() + "/tree/$1";
  const std::string command = "{ rm -rf " + dir.path() + "/tree && xargs -P " + std::to_string(parallelism) +
                              " -n 1 sh -c " + base::text::Shellquote(per_host) + " sh < " + bench::HostsFile(count) +
                              " && tar czf " + dir.path() + "/out.tar.gz -C " + dir.path() + "/tree .; } 2>" +
                              dir.path() + "/errors";
  bench::CpuMeter cpu;
  for (auto _ : state) {
    const auto counted = cpu.Count();
    if (Sh(command) != 0) {
      state.SkipWithError(("the fan-out failed: " + bench::ShOutput("cat " + dir.path() + "/errors")).c_str());
      break;
    }
  }
  cpu.Counters(state);
  Finish(state, count, parallelism);
}

// Runs `remote` on h1 as the sudo user.
int OnH1AsRoot(const std::string& remote) {
  return Sh(bench::Ssh("h1", "sudo -n sh -c " + base::text::Shellquote(remote), tests::support::kSudoUser));
}

void BM_Memory(benchmark::State& state) {
  const long mib = static_cast<long>(state.range(0));
  if (!Uploaded()) {
    state.SkipWithError("cannot upload the copy");
    return;
  }
  if (OnH1AsRoot("head -c " + std::to_string(mib) + "M /dev/urandom > " + kBigFile + " && chmod 644 " + kBigFile) !=
      0) {
    state.SkipWithError("cannot write the file on h1");
    return;
  }
  const uintmax_t size = TimeCollect(state, 1, "securityLimits");
  state.counters["archive_mb"] = static_cast<double>(size) / (1 << 20);
  // The copy's own peak for the same file, on the host.
  const std::string remote = "/usr/bin/time -f %M " + CopyPath() +
                             " collect-local --only securityLimits -o /tmp/memory.tar.gz 2>&1 >/dev/null | tail -n 1;"
                             " rm -f /tmp/memory.tar.gz";
  const std::string peak = bench::ShOutput(bench::Ssh("h1", remote, kLogin));
  state.counters["remote_peak_kb"] = std::atof(peak.c_str());
  OnH1AsRoot(std::string("rm -f ") + kBigFile);
  Finish(state, 1, DefaultWorkers());
}

// Each size's baseline right before the program, so that both see about the
// same load.
void RegisterAll() {
  const int world = Hosts();
  for (int n : {1, 4}) {
    if (n > world) continue;
    const std::string size = "/" + std::to_string(n);
    bench::RegisterRun(
        "FanOut" + size + "/p" + std::to_string(n), [n](auto& s) { FanOut(s, n, n); }, n);
    bench::RegisterRun(
        "Collect" + size + "/default_workers", [n](auto& s) { Collect(s, n, 0); }, n);
  }
  bench::RegisterEachSize(bench::RegisterRun, {16, 64, 128, 250}, world, "Collect", Collect, "FanOut", FanOut);
  benchmark::RegisterBenchmark("Memory", BM_Memory)
      ->Arg(1)
      ->Arg(1024)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
}

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) {
  traskel::bench::RegisterAll();
  return traskel::bench::RunBenchmarks(argc, argv, traskel::bench::Hosts());
}

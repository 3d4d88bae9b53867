// plenk-deploy's `install --all --file-path P` of a 50 MB server deb (the
// test world's fake server, padded with 50 MiB of random bytes) on N = 1, 4
// and 16 hosts that have none, as a user runs it (one process per run, so
// its SSH masters start cold), against the plain fan-out a user would script
// with Debian's pssh:
//
//   Install/N         plenk-deploy --yes install --all --file-path P
//   Pssh/N            parallel-scp -p N P to each host's /tmp, then
//                     parallel-ssh -p N 'sudo -n dpkg --install' and rm
//
// Both log in as the sudo user. Between runs (not timed) the package is
// purged again on every host. Target: Install/N <= 1.2x Pssh/N.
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
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/world_bench.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"
#include "util/shellquote.h"

namespace {

using testsupport::SshHosts;
using worldbench::Sh;

constexpr int kHosts = 16;
constexpr const char* kPackage = "quarneldb-server8.1.30";

// The padded server deb, built once per process.
const std::string& Deb() {
  static testsupport::TempDir dir;
  static const std::string path = [] {
    const std::string builder = std::filesystem::path(SshHosts::Get()->SimProgram()).parent_path() / "server-package";
    const std::string out = dir.path() + "/path";
    if (Sh(builder + " --format deb --version 8.1.30 --pad-mb 50 --out " + dir.path() + " > " + out) != 0) {
      return std::string();
    }
    std::string text;
    std::getline(std::ifstream(out), text);
    return text;
  }();
  return path;
}

// parallel-ssh over the first `count` hosts as the sudo user.
std::string Pssh(int count, const std::string& remote) {
  return "parallel-ssh -t 0 -p " + std::to_string(count) + " -h " + worldbench::HostsFile(count) + " -l " +
         testsupport::kSudoUser + " -x '" + worldbench::SshOptions() + "' " + util::Shellquote(remote);
}

// Takes the package off the first `count` hosts again.
bool Purge(int count) {
  return Sh(Pssh(count, std::string("sudo -n dpkg --purge ") + kPackage + " && ! dpkg-query -W " + kPackage)) == 0;
}

void BM_Install(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (Deb().empty()) {
    state.SkipWithError("cannot build the package");
    return;
  }
  worldbench::ProgramUser user("plenk-deploy", count, testsupport::kSudoUser);
  if (!user.ok()) state.SkipWithError("cannot write the state file");
  for (auto _ : state) {
    if (!user.Run({"--yes", "install", "--all", "--file-path", Deb()})) {
      state.SkipWithError(("plenk-deploy failed: " + user.out).c_str());
      break;
    }
    state.PauseTiming();
    if (!Purge(count)) state.SkipWithError("cannot purge the package");
    state.ResumeTiming();
  }
  state.counters["hosts"] = count;
}

void BM_Pssh(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  if (Deb().empty()) {
    state.SkipWithError("cannot build the package");
    return;
  }
  const std::string copy = "parallel-scp -t 0 -p " + std::to_string(count) + " -h " + worldbench::HostsFile(count) +
                           " -l " + testsupport::kSudoUser + " -x '" + worldbench::SshOptions() + "' " + Deb() +
                           " /tmp/server.deb";
  const std::string install = copy + " && " + Pssh(count, "sudo -n dpkg --install /tmp/server.deb; s=$?; "
                                                          "rm -f /tmp/server.deb; exit $s");
  for (auto _ : state) {
    if (Sh(install) != 0) {
      state.SkipWithError("pssh failed");
      break;
    }
    state.PauseTiming();
    if (!Purge(count)) state.SkipWithError("cannot purge the package");
    state.ResumeTiming();
  }
  state.counters["hosts"] = count;
}

BENCHMARK(BM_Pssh)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Install)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return worldbench::RunBenchmarks(argc, argv, worldbench::HostSpecs(kHosts, "dravikctl=later"));
}

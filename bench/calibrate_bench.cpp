// plenk-report calibrate's own cost over a simulated cluster that answers at
// once (a master aggregator on h1, a leaf on h2 and on h3): the wall time of
// the timed query phase, 30 runs of the 28 calibration queries (840
// statements), from the "Tables analyzed" line to the "Calibration queries
// executed" line of the program's output. Every run is a process of its own
// with its SSH masters started anew (cold), as a user's command is.
//
// Baseline: a shell loop sending the same 840 calls (each with the program's
// own arguments, taken from the master host's call log of a run) with
// `ssh <master> dravikctl --json --yes query ...` over one ControlMaster
// socket, itself started anew for each iteration. Target: the program's time
// at most 1.1 times the loop's.
//
// Run as root (it starts the test world and runs as the test user).
//
// One iteration each with CALIBRATE_BENCH_RUNS=5 (140 statements; the full
// 30 runs took longer than the time there was), machine shared with other
// builds and world tests (load 26-40): query phase 171.9 s, shell loop
// 237.2 s, 0.72x. A call costs about 1.2 s at that load on either side.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/text/shellquote.h"
#include "bench/world_bench.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

using tests::support::SshHosts;

constexpr int kHosts = 3;
// CALIBRATE_BENCH_RUNS in place of 30 runs, for a shorter measurement.
const int kRuns = [] {
  const char* runs = std::getenv("CALIBRATE_BENCH_RUNS");
  return runs && std::atoi(runs) > 0 ? std::atoi(runs) : 30;
}();
const size_t kTimedStatements = 28 * static_cast<size_t>(kRuns);
// The dataset archive on h1, as the host names it.
const std::string kArchive = "/tmp/calibrate-bench-dataset.tar.gz";

// A small dataset archive (six files of a few rows) on h1.
bool PlaceArchive() {
  static const bool placed = [] {
    tests::support::TempDir dir;
    std::string files;
    int rows = 1;
    for (const char* table : {"disttable2", "disttable2_cs", "foreignstring440k", "foreignstring440k_cs",
                              "primarystring2", "primarystring2_cs"}) {
      std::ofstream out(dir.path() + "/" + table + ".csv");
      for (int i = 0; i < rows; ++i) out << "\"A" << 1000000 + i << "\"," << i << "\n";
      files += std::string(" ") + table + ".csv";
      ++rows;
    }
    const std::string archive = SshHosts::Get()->HostTmp("h1") + kArchive.substr(4);
    return bench::Sh("tar -czf " + base::text::Shellquote(archive) + " -C " + base::text::Shellquote(dir.path()) +
                     files + " && chmod 0644 " + base::text::Shellquote(archive)) == 0;
  }();
  return placed;
}

// Seconds from the line `from` to the later line `to` of a run's output.
std::optional<double> Between(const std::vector<bench::TimedLines::Line>& lines, const std::string& from,
                              const std::string& to) {
  std::optional<std::chrono::steady_clock::time_point> start;
  for (const auto& line : lines) {
    if (line.text == from) start = line.at;
    if (line.text == to && start) return std::chrono::duration<double>(line.at - *start).count();
  }
  return std::nullopt;
}

// The calls of h1's call log from line `from` on whose statement starts with
// `prefix`, each as the command line that ran it.
std::vector<std::string> LoggedCalls(size_t from, const std::string& prefix) {
  std::vector<std::string> out;
  const auto lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog("h1"));
  for (size_t i = from; i < lines.size(); ++i) {
    const nlohmann::json argv = nlohmann::json::parse(lines[i], nullptr, false).value("argv", nlohmann::json::array());
    bool timed = false;
    for (size_t a = 0; a + 1 < argv.size(); ++a) {
      if (argv[a] == "--sql" && argv[a + 1].get<std::string>().rfind(prefix, 0) == 0) timed = true;
    }
    if (!timed) continue;
    std::string command = "dravikctl";
    for (size_t a = 1; a < argv.size(); ++a) command += " " + base::text::Shellquote(argv[a].get<std::string>());
    out.push_back(command);
  }
  return out;
}

size_t CallLogSize() { return SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog("h1")).size(); }

// The database stays (the clean-up is not timed) for the baseline's calls;
// the next run drops it (--yes agrees).
const std::vector<std::string> kCalibrate = {"calibrate",  "--yes", "--data-path",      kArchive,
                                             "--run-count", std::to_string(kRuns), "--retain-database"};

// The timed calls of the last run, as the master's host ran them.
std::vector<std::string>& LastRunCalls() {
  static std::vector<std::string> calls;
  return calls;
}

void BM_Calibrate_QueryPhase(benchmark::State& state) {
  if (!bench::BuildCluster(kHosts) || !PlaceArchive()) {
    state.SkipWithError("cannot build the cluster or place the dataset");
    return;
  }
  bench::ProgramUser user("plenk-report", kHosts);
  user.timeout = std::chrono::hours(2);  // 840 calls take long on a loaded machine
  if (!user.ok()) state.SkipWithError("cannot write the state file");
  double whole = 0;
  for (auto _ : state) {
    const size_t from = CallLogSize();
    const auto began = std::chrono::steady_clock::now();
    if (!user.Run(kCalibrate)) {
      state.SkipWithError(("plenk-report failed: " + user.out).c_str());
      break;
    }
    whole += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::optional<double> phase = Between(user.lines, "✓ Tables analyzed", "✓ Calibration queries executed");
    LastRunCalls() = LoggedCalls(from, "USING calibrate SELECT");
    const size_t sent = LastRunCalls().size();
    if (!phase || sent != kTimedStatements) {
      state.SkipWithError(("no query phase of " + std::to_string(kTimedStatements) + " statements (" +
                           std::to_string(sent) + "): " + user.out)
                              .c_str());
      break;
    }
    state.SetIterationTime(*phase);
  }
  state.counters["statements"] = static_cast<double>(kTimedStatements);
  state.counters["whole_run_s"] = benchmark::Counter(whole, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Calibrate_QueryPhase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ShellLoop_SameCalls(benchmark::State& state) {
  if (!bench::BuildCluster(kHosts) || !PlaceArchive()) {
    state.SkipWithError("cannot build the cluster or place the dataset");
    return;
  }
  // The last run of the program (one of its own when none ran) gives the
  // calls, and the tables they read.
  if (LastRunCalls().size() != kTimedStatements) {
    bench::ProgramUser user("plenk-report", kHosts);
    user.timeout = std::chrono::hours(2);
    const size_t from = CallLogSize();
    if (!user.Run(kCalibrate)) {
      state.SkipWithError(("plenk-report failed: " + user.out).c_str());
      return;
    }
    LastRunCalls() = LoggedCalls(from, "USING calibrate SELECT");
  }
  const std::vector<std::string> calls = LastRunCalls();
  if (calls.size() != kTimedStatements) {
    state.SkipWithError("the run's call log lacks its queries");
    return;
  }
  tests::support::TempDir dir;
  const std::string commands = dir.path() + "/commands";
  {
    std::ofstream out(commands, std::ios::binary);
    for (const std::string& c : calls) out << c << '\0';
  }
  const tests::support::TestHost& master = SshHosts::Get()->Host("h1");
  const std::string login = std::string(tests::support::kDravikGroupUser) + "@" + master.ipv4;
  const std::string socket = dir.path() + "/cm";
  const std::string ssh = "ssh" + bench::SshOptions() + " -o ControlPath=" + base::text::Shellquote(socket);
  const std::string start = ssh + " -o ControlMaster=yes -N -f " + login;
  const std::string stop = ssh + " -O exit " + login;
  const std::string loop =
      "bash -c " +
      base::text::Shellquote("while IFS= read -r -d '' c; do " + ssh + " -o ControlMaster=no " + login +
                             " \"$c\" >/dev/null </dev/null || exit 1; done < " + base::text::Shellquote(commands));
  for (auto _ : state) {
    if (bench::Sh(start) != 0) {
      state.SkipWithError("cannot start the ControlMaster");
      break;
    }
    const auto began = std::chrono::steady_clock::now();
    const int status = bench::Sh(loop);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    bench::Sh(stop);
    if (status != 0) {
      state.SkipWithError("a call of the loop failed");
      break;
    }
  }
  // The database the calls read goes with the world.
  state.counters["statements"] = static_cast<double>(calls.size());
}
BENCHMARK(BM_ShellLoop_SameCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) { return traskel::bench::RunBenchmarks(argc, argv, traskel::bench::kHosts); }

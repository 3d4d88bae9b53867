// plenk-admin's `delete-backup` of a chain of incremental backups (an init
// backup and three differentials: four versions of one 8-partition
// database, as the simulated server writes them) in a file repository on the
// master aggregator's host (h1's /tmp), against the named baseline:
//
//   S3        the same deletion of the same chain in an S3 repository
//             (s3rver on the world's bridge, where h1's server writes it)
//
// One process per run (cold SSH master); the chain is written again before
// each run, outside the timing. The target: the file repository within 2x
// the S3 one. Each run is at -vvv, which logs every remote command (the
// "commands" counter); DELETE_BENCH_LOG=FILE keeps the last run's log in
// FILE, each line after its milliseconds since the first.
//
// Run as root (it starts the test world and runs as the test user).
//
// RelWithDebInfo tree, cores 5-7 of a machine shared with other builds
// (load 13-38), each line one run of both:
//   one to three remote commands per object (261 commands): S3 1.61 s,
//     file 7.45 s (4.6x); 0.84 s, 7.73 s (9.3x); 0.78 s, 7.42 s (9.5x)
//   a version's partitions one question per step (39 commands): 1.12 s,
//     1.69 s (1.51x); 0.64 s, 1.48 s (2.31x)
//   and the versions at once (21 commands): 1.42 s, 2.08 s (1.47x);
//     0.92 s, 1.18 s (1.28x); 0.75 s, 1.06 s (1.42x)
// Of the 21, 8 are the master's connection and the cluster's discovery
// (about 0.4 s), which an S3 repository does not need; each command costs
// 30-60 ms at this load.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/proc/exec.h"
#include "bench/world_bench.h"
#include "tests/support/object_stores.h"
#include "tests/support/ssh_hosts.h"

namespace traskel::bench {
namespace {

constexpr const char* kRepository = "/tmp/delete-bench";
constexpr const char* kDatabase = "chain";
constexpr const char* kBackup = "chain_c";

// The database of 8 partitions, made once per process in the simulated
// cluster of h1.
bool AddDatabase() {
  static const bool added = [] {
    const tests::support::SshHosts& world = *tests::support::SshHosts::Get();
    return bench::Sh(world.SimProgram() + " cluster --settings " + world.SimSettings("h1") + " add-database " +
                     kDatabase + " --partitions 8") == 0;
  }();
  return added;
}

// The repository of each kind with what its commands read.
struct Store {
  std::string url;
  std::vector<std::string> env;
};

Store FileStore() {
  static const std::string made = [] {
    const std::string dir = tests::support::SshHosts::Get()->HostTmp("h1") + "/delete-bench";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    return std::string("file://") + kRepository;
  }();
  return {made, {}};
}

Store S3Store() {
  static tests::support::S3rver* s3 =
      new tests::support::S3rver(tests::support::SshHosts::Get()->BridgeIPv4(), {"bkt"});
  if (!s3->error().empty()) return {};
  return {"s3://bkt/bench/?region=us-east-1&endpoint_url=" + s3->Endpoint(),
          {"AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER"}};
}

// The count of "Running command" lines of a -vvv log.
double Commands(const std::string& log) {
  double n = 0;
  for (size_t at = log.find("Running command #"); at != std::string::npos; at = log.find("Running command #", at + 1)) {
    ++n;
  }
  return n;
}

void DeleteChain(benchmark::State& state, const Store& store) {
  if (!bench::BuildCluster() || !AddDatabase()) {
    state.SkipWithError("cannot build the cluster");
    return;
  }
  if (store.url.empty()) {
    state.SkipWithError("s3rver did not start");
    return;
  }
  bench::ProgramUser user("plenk-admin", 1, tests::support::kSudoUser);
  if (!user.ok()) state.SkipWithError("cannot write the state file");
  const char* log = std::getenv("DELETE_BENCH_LOG");
  double commands = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* type : {"init", "differential", "differential", "differential"}) {
      if (!user.Run(
              {"create-backup", "-r", store.url, kDatabase, "--backup-type", type, "--backup-suffix", "c", "--yes"},
              store.env)) {
        state.SkipWithError(("create-backup failed: " + user.out).c_str());
        return;
      }
    }
    std::vector<std::string> args = {"delete-backup", "-r", store.url, kBackup, "--yes", "-vvv"};
    state.ResumeTiming();
    const bool ran = user.Run(args, store.env);
    state.PauseTiming();
    commands = Commands(user.out);
    if (log != nullptr) bench::WriteTimedLog(user.lines, log);
    if (!ran) {
      state.SkipWithError(("delete-backup failed: " + user.out).c_str());
      return;
    }
    state.ResumeTiming();
  }
  state.counters["commands"] = commands;
  state.counters["load"] = bench::Load();
}

void BM_S3(benchmark::State& state) { DeleteChain(state, S3Store()); }
void BM_DeleteBackup_File(benchmark::State& state) { DeleteChain(state, FileStore()); }

BENCHMARK(BM_S3)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DeleteBackup_File)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) { return traskel::bench::RunBenchmarks(argc, argv, 1); }

// plenk-admin's `validate-backup --full-checksum` of a 1 GiB full backup in
// a file repository on the master aggregator's host (h1 of the test world),
// one process per run, so that every run sets up its SSH master anew,
// against the baseline:
//
//   SshCat    one new ssh login to h1 running `cat` of every object of the
//             backup, its output sent back and dropped (to /dev/null)
//
// Both report the backup's bytes per second; the target is validate-backup
// at 0.8x the baseline's throughput or better. The backup: a 64 MiB
// reference partition and 8 partitions, each an 80 MiB rowstore snapshot
// and two 20 MiB columnstore objects, of random bytes (nothing compresses),
// with the checksum the server would record. It lies in h1's /tmp, so both
// read it from memory.
//
// Run as root (it starts the test world and runs as the test user).
//
// RelWithDebInfo tree, 8 cores shared with seven other engineers' builds:
//   load 20-16, before the two changes below:  SshCat 10.5 s (97 MB/s),
//     validate-backup 71.8 s (14.3 MB/s): 0.15x, target missed
//   load 34-28, after them:                    SshCat 11.1 s (92 MB/s),
//     validate-backup 73.1 s (14.0 MB/s): 0.15x, target missed
// Where the time goes (validate-backup -vvv at load 15-20): the tools send
// every file operation as a command of its own over the SSH master, under
// `sudo -u dravik`; at this load each costs 0.2-0.7 s before any byte moves.
// One run sent 101 commands: 28 to discover the cluster and read the
// metadata (8 s), then for each of the 25 objects an existence test and the
// existence test of Open before its cat, and one test per partition for the
// absent columnstore index. The cats themselves moved 1 GiB in about 44 s
// (23 MB/s, 0.5 s of start each) against the baseline's one stream. Now the
// columnstore walk opens each object once (16 commands fewer) and the CRC
// uses the processor's instruction (it took 3 s of processor time per GiB
// with the byte table); neither shows above the noise at this load.
//
// Second round (cores 2-7 only, a CI run holding cores 0-1):
//   load 15-13, before it: 85 commands; SshCat 4.6 s (222 MB/s),
//     validate-backup 8.7 s (118 MB/s): 0.53x. With -vvv: 13 commands to
//     discover the cluster (0.8 s), 15 to find and read the metadata and
//     test the 9 required objects (0.6 s), then 58 for the checksum: 25
//     cats of 6.6 s in all (95-190 MB/s each, one after the other) and 33
//     existence tests of 30-40 ms each. sudo adds no relay here: a file
//     command runs without a terminal (ssh -T), and sudo's use_pty only
//     takes effect on one, so `cat` writes into sshd's pipe itself.
//   after it (47 commands), load 8-6: SshCat 3.75 s (273 MB/s),
//     validate-backup 3.94 s (260 MB/s): 0.95x, and 3.77 s against
//     4.00 s: 0.94x; load 10-11: 4.26 s against 4.68 s: 0.91x; load
//     11-12 with a -j4 build beside it: 5.04 s against 6.26 s: 0.81x, and
//     5.14 s against 5.98 s: 0.86x; one run while the load rose from 5 to
//     10: 4.55 s against 8.38 s: 0.54x. The final tree (the interrupt
//     check added), load 6: 3.50 s against 4.05 s: 0.87x, and 3.43 s
//     against 3.81 s: 0.90x.
//   What changed: the file bucket's Open is one command that tells an
//   absent file by its exit status (Exists, then cat, before), the
//   required objects are tested with one command, a listing is one
//   command (two finds before), and a remote stream has a 1 MiB pipe. The
//   figures above also read the checksum's pieces four at a time; a check
//   holds one object stream at a time (each holds a session of the host),
//   so that was taken back: one object after another, load 9-5: SshCat
//   3.08 s (332 MB/s), validate-backup 4.49 s (228 MB/s): 0.69x, short of
//   the target. Left: the output of every sudo command passes a copy
//   thread of the command runner (its start-token filter has no
//   descriptor of its own).
//
// Third round, one object stream at a time still. Two changes: a remote
// stream reads straight from the command's pipe (ssh writes into the 1 MiB
// pipe that the checksum reads, and that reader drops sudo's start token;
// before, every byte passed a copy thread: 64 KiB reads, the filter, a
// write into the stream's pipe); and one command tells where every
// partition's columnstore series ends (16 indices asked per partition)
// instead of one failed open per partition: 40 commands per run, 47 before.
// Measured as A/B runs, the previous tree's benchmark program (with its
// plenk-admin) and this one's taking turns, each with its own SshCat:
//   load 5-7, before:  4.99 s against 8.28 s: 0.60x; 5.02 s against
//     7.31 s: 0.69x; 4.74 s against 7.56 s: 0.63x; load 6-9: 4.57 s
//     against 6.94 s: 0.66x; 4.68 s against 7.35 s: 0.64x.
//   load 6-8, the direct pipe only: 4.42 s against 6.36 s: 0.69x; 4.89 s
//     against 6.57 s: 0.74x.
//   load 6-8, both: 5.29 s against 6.59 s: 0.80x; 4.21 s against 6.14 s:
//     0.68x; 4.84 s against 6.21 s: 0.78x; 4.62 s against 5.99 s: 0.77x;
//     4.86 s against 5.96 s: 0.82x; load 10-12: 4.79 s against 6.70 s:
//     0.72x; 4.37 s against 5.53 s: 0.79x; the final tree, load 4-6:
//     4.86 s against 6.96 s: 0.70x (before, in the same turn: 4.69 s
//     against 7.21 s: 0.65x). Median 0.78x: at the target in some runs,
//     short of it in most.
//   A read buffer of 1 MiB in place of 64 KiB for the checksum showed
//   nothing above the noise (0.74x and 0.61x against 0.72x and 0.79x, load
//   10-13) and was left out.
// Where the rest goes (-vvv, load 7-10, SshCat 5.59 s, validate-backup
// 7.72 s): 15 commands before the checksum (cluster discovery, metadata,
// the required objects, the columnstore question) take 0.69 s; the 25
// object commands 6.72 s. Each command costs about 32 ms before its first
// byte at load 2-5 (25 `true` over the master: 0.45 s; under `sudo -S -k
// -u '#999' /bin/sh -c`: 0.81-0.83 s; `sudo -n` alone: 0.75 s), so one
// command per object costs about 0.8 s per run: sudo's part is its PAM
// session and audit records (strace), none of which a command line turns
// off, and the rest is the SSH session. A shell loop of the same kind (a
// world of one host, 25 objects of 40 MiB, load 2): one `ssh` over the
// master per object running the sudo'd cat took 5.6 s to /dev/null and
// 5.9 s through a pipe, where one login's cat of all took 4.8-5.0 s.
//
// Fourth round: every object that the existence questions found is read
// with one remote command (a stat of all, one cat of all, a stat again to
// catch a file that changed meanwhile), still one stream at a time; and
// once the host's commands run as root, one probe answers root's IDs and
// the paths of sudo and dravikctl (four commands before). 12 commands per
// run: 9 before the checksum, about 0.5 s in all. A/B runs as above, the
// previous tree first in each pair:
//   one object per command, one command per file in one stream (16
//   commands), load 4-6: 0.66x against 0.61x, 0.75x against 1.06x;
//   load 3-7, with the probe (12 commands): 0.78x against 0.79x, 0.79x
//   against 0.81x, 0.75x against 0.85x; load 2-4: 0.72x against 0.84x,
//   0.71x against 0.73x (one pair left out, SshCat taking 11.9 s and
//   13.6 s in it).
//   The final form (one stat and one cat), load 2, while the machine's
//   hypervisor took 11% of its processor time (SshCat 7-14 s instead of
//   4.5-5 s): 0.76x against 0.86x, 0.93x against 0.86x, 0.91x against
//   0.99x.
// What is left: the stream itself, about 1.07x SshCat's time (5.08 s
// against 4.77 s in one -vvv run), and the commands before it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/world_bench.h"
#include "model/backup/repository/keys.h"
#include "model/backup/repository/repository.h"
#include "tests/support/ssh_hosts.h"

namespace traskel::bench {
namespace {

namespace repo = model::backup::repository;

constexpr const char* kRepository = "/tmp/validate-bench";
constexpr const char* kName = "full1";
constexpr const char* kDatabase = "db";
constexpr int kPartitions = 8;
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kReferenceSize = 64 * kMiB;
constexpr size_t kRowstoreSize = 80 * kMiB;
constexpr size_t kColumnsSize = 20 * kMiB;
constexpr int kColumnsPerPartition = 2;

struct Written {
  bool ok = false;
  std::vector<std::string> objects;  // the paths on h1
  size_t bytes = 0;
};

// Writes `size` random bytes to the host path `key` of the repository (as
// seen from this machine under `root`); the CRC-32C of the bytes.
uint32_t WriteObject(const std::string& root, const std::string& key, size_t size, std::mt19937_64& random,
                     uint32_t crc, Written& w) {
  std::string data(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    const uint64_t v = random();
    std::memcpy(data.data() + i, &v, 8);
  }
  const std::string path = root + "/" + key;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  w.objects.push_back(std::string(kRepository) + "/" + key);
  w.bytes += size;
  return repo::Crc32c(crc, data);
}

// The backup in h1's /tmp (written once per process), in the file layout,
// with its BACKUP_COMPLETE.
const Written& WriteBackup() {
  static const Written written = [] {
    Written w;
    const std::string root = tests::support::SshHosts::Get()->HostTmp("h1") + "/validate-bench";
    std::filesystem::remove_all(root);
    std::mt19937_64 random(31);
    const std::string file = repo::kProtocolFile;
    std::string checksum = repo::FormatCrc(
        WriteObject(root, repo::getReferencePartitionKey(file, kName, kDatabase), kReferenceSize, random, 0, w));
    for (int p = 0; p < kPartitions; ++p) {
      checksum += repo::FormatCrc(
          WriteObject(root, repo::getRowstoreSnapshotKey(file, kName, kDatabase, p), kRowstoreSize, random, 0, w));
      uint32_t columns = 0;
      for (int j = 0; j < kColumnsPerPartition; ++j) {
        columns = WriteObject(root, repo::getColumnstoreKey(file, kName, kDatabase, p, j), kColumnsSize, random,
                              columns, w);
      }
      checksum += repo::FormatCrc(columns);
    }
    nlohmann::json meta = {{"Backup_Id", "1"},
                           {"Cluster_Name", "bench"},
                           {"Cluster_Id", "c-1"},
                           {"Database_Name", kDatabase},
                           {"Start_Timestamp", "2024-05-06 07:08:09"},
                           {"End_Timestamp", "2024-05-06 07:18:09"},
                           {"Num_Partitions", std::to_string(kPartitions)},
                           {"Backup_Path", std::string(kRepository) + "/" + kName + "/" + kDatabase},
                           {"Checksum", checksum},
                           {"Status", "Success"},
                           {"Size", std::to_string(w.bytes / kMiB)},
                           {"Incr_Backup_Id", "-1"},
                           {"Type", "FULL"},
                           {"Server_Version", "8.5.1"},
                           {"Lockfree_Timestamp", "77"}};
    std::ofstream(root + "/" + repo::getBackupCompleteKey(file, kName, kDatabase)) << meta.dump();
    // The node's user and the login users read it.
    namespace fsys = std::filesystem;
    const fsys::perms readable = fsys::perms::owner_read | fsys::perms::owner_write | fsys::perms::group_read |
                             fsys::perms::others_read;
    const fsys::perms dir = readable | fsys::perms::owner_exec | fsys::perms::group_exec | fsys::perms::others_exec;
    fsys::permissions(root, dir);
    for (const auto& entry : fsys::recursive_directory_iterator(root)) {
      fsys::permissions(entry.path(), entry.is_directory() ? dir : readable);
    }
    w.ok = true;
    return w;
  }();
  return written;
}

void BM_ValidateBackup_FullChecksum(benchmark::State& state) {
  if (!bench::BuildCluster()) {
    state.SkipWithError("cannot build the cluster");
    return;
  }
  const Written& backup = WriteBackup();
  bench::ProgramUser user("plenk-admin", 1, tests::support::kSudoUser);
  if (!user.ok()) state.SkipWithError("cannot write the state file");
  // VALIDATE_BENCH_LOG=FILE: the runs log at -vvv (every remote command
  // with its start and end) and the last run's output goes to FILE.
  const char* log = std::getenv("VALIDATE_BENCH_LOG");
  std::vector<std::string> args = {"validate-backup", "-r", std::string("file://") + kRepository, kName,
                                   "--full-checksum"};
  if (log != nullptr) args.push_back("-vvv");
  for (auto _ : state) {
    const bool ran = user.Run(args);
    if (log != nullptr) std::ofstream(log) << user.out;
    if (!ran ||
        user.out.find("\"" + std::string(kName) + "\" is valid") == std::string::npos) {
      state.SkipWithError(("validate-backup failed: " + user.out).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * backup.bytes));
  state.counters["objects"] = static_cast<double>(backup.objects.size());
}

void BM_SshCat(benchmark::State& state) {
  const Written& backup = WriteBackup();
  std::string cat = "cat";
  for (const std::string& path : backup.objects) cat += " " + path;
  const std::string command = bench::Ssh("h1", cat, tests::support::kSudoUser);
  for (auto _ : state) {
    if (bench::Sh(command) != 0) {
      state.SkipWithError("ssh cat failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * backup.bytes));
  state.counters["objects"] = static_cast<double>(backup.objects.size());
}

BENCHMARK(BM_SshCat)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10);
BENCHMARK(BM_ValidateBackup_FullChecksum)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10);

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) { return traskel::bench::RunBenchmarks(argc, argv, 1); }

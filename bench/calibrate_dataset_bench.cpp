// The blob-storage benchmark's dataset: 16 partitions' rows (about 390 MiB)
// written to a file in the temporary directory.
//
// Wall time (mawk runs in a child). Baseline: mawk writing the same format (a 63-bit id, a number with six
// decimals, ten letters) for the same row count. Measured: PrepareDataset,
// which also creates and sizes the file. Target: at least twice mawk's bytes
// per second, with the process's peak resident memory flat (reported).
//
// Three iterations each, load 23-28: 392.66 MiB per file; mawk 42.7 s
// (9.65 MB/s), PrepareDataset 5.95 s (69.2 MB/s), 7.2x; the process's peak
// resident memory 12.7 MB before the generation, 13.1 MB after three files.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/io/noop.h"
#include "ops/report/calibrate/blob_storage.h"

namespace traskel::bench {
namespace {

constexpr int64_t kPartitions = 16;

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// Bytes per second over all iterations, `bytes` written in each, and the
// process's peak resident memory.
void Report(benchmark::State& state, uintmax_t bytes) {
  state.counters["bytes/s"] =
      benchmark::Counter(static_cast<double>(bytes) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["MiB"] = static_cast<double>(bytes) / 1048576.0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
}

void BM_MawkSameFormat(benchmark::State& state) {
  const std::string path = TempDir() + "/calibrate-dataset-bench-mawk.csv";
  const std::string command =
      "mawk -v n=" + std::to_string(ops::report::calibrate::DatasetRows(kPartitions)) +
      " 'BEGIN { srand(1); l = \"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ\";"
      " for (i = 0; i < n; i++) { t = \"\"; for (c = 0; c < 10; c++) t = t substr(l, int(rand() * 52) + 1, 1);"
      " printf \"%.0f,%.6f,%s\\n\", rand() * 9223372036854775807, rand(), t } }' > " +
      path;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("mawk failed");
  }
  std::error_code ec;
  Report(state, std::filesystem::file_size(path, ec));
  std::filesystem::remove(path);
}
BENCHMARK(BM_MawkSameFormat)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PrepareDataset(benchmark::State& state) {
  base::io::NoOp io;
  uintmax_t bytes = 0;
  for (auto _ : state) {
    base::core::Result<std::string> made = ops::report::calibrate::PrepareDataset(io, kPartitions, TempDir(), 1);
    if (!made.ok()) {
      state.SkipWithError(made.error().Message().c_str());
      return;
    }
    state.PauseTiming();
    std::error_code ec;
    bytes = std::filesystem::file_size(*made, ec);
    std::filesystem::remove_all(std::filesystem::path(*made).parent_path(), ec);
    state.ResumeTiming();
  }
  Report(state, bytes);
}
BENCHMARK(BM_PrepareDataset)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace traskel::bench

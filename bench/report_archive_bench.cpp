// Packing and unpacking a report: PackReport and UnpackReport over a tree
// of log-like text, against the baselines GNU `tar czf` and `tar xzf` of
// the same tree. The tree is 10,000 small files and four large ones; its
// size in MiB is REPORT_BENCH_MIB (default 2048, the four large files taking
// 80% of it). Counters: bytes_per_second of the tree, the archive size, and
// peak_rss_mib, the highest resident set of this process while the
// operation ran (the baseline's is its child's).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/fs/fs.h"
#include "ops/report/driver/reader.h"
#include "ops/report/driver/writer.h"

namespace traskel::bench {
namespace {

// An unset or empty variable gives 2048. Text that is not a number parses as 0, which makes a tree
// of empty files.
int64_t TreeMiB() {
  const char* text = std::getenv("REPORT_BENCH_MIB");
  return text && *text ? std::atoll(text) : 2048;
}

// The highest resident set since the last reset, in KiB.
int64_t PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; atoll passes over the blanks after it and stops at
    // the unit, so the result is in KiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  // Without the line the peak reads as 0, which leaves the callers' running maximum as it was.
  return 0;
}
// Writing 5 to clear_refs sets the kernel's high-water mark back to the current resident set, not
// to zero, so a later peak still includes what the process already holds. The stream is flushed
// when it closes on return.
void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// Owns a temporary directory with the input tree in its report-bench subdirectory. Archives and
// unpacked copies go beside that subdirectory, so they are never packed themselves and vanish with
// the directory.
class Tree {
 public:
  Tree() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/report-archive-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    root_ = dir_ + "/report-bench";
    int64_t total = TreeMiB() << 20;
    // With 2048 MiB the total is 2147483648 bytes: each large file gets 429496729 and each small
    // one 42949. Division drops a remainder, so bytes_ is summed from the rounded sizes
    // (2147476916) rather than taken from the total.
    int64_t large = total * 8 / 10 / 4;
    int64_t small = (total - 4 * large) / 10000;
    std::string line_block;
    for (int i = 0; line_block.size() < (1 << 20); ++i) {
      line_block += "20240102 10:11:" + std::to_string(10 + i % 50) + ".345 INFO: query " +
                    std::to_string(i * 7919 % 100003) + " took " + std::to_string(i % 977) +
                    " ms on partition " + std::to_string(i % 64) + "\n";
    }
    for (int d = 0; d < 100; ++d) {
      std::string sub = root_ + "/h" + std::to_string(d);
      // Repeated for each subdirectory; after the first pass it fails because the directory
      // exists, and that result is ignored. It must come before the mkdir of the subdirectory.
      mkdir(root_.c_str(), 0755);
      mkdir(sub.c_str(), 0755);
      for (int f = 0; f < 100; ++f) Write(sub + "/c" + std::to_string(f) + ".log", small, line_block, f);
    }
    for (int f = 0; f < 4; ++f) Write(root_ + "/big" + std::to_string(f) + ".log", large, line_block, f);
    bytes_ = 4 * large + 10000 * small;
  }
  ~Tree() { std::system(("rm -rf " + dir_).c_str()); }

  const std::string& Dir() const { return dir_; }
  const std::string& Root() const { return root_; }
  int64_t Bytes() const { return bytes_; }

 private:
  // Fills a file by repeating the block from an offset that depends on shift: 0 starts at byte 0,
  // 99 at byte 12969. Small files with the same number in different directories are therefore
  // identical.
  static void Write(const std::string& path, int64_t size, const std::string& block, int shift) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) std::abort();
    for (int64_t written = 0; written < size;) {
      // Staying in the first half leaves at least half a block for each pass, so the loop always
      // advances.
      size_t offset = static_cast<size_t>(shift * 131) % (block.size() / 2);
      size_t n = static_cast<size_t>(std::min<int64_t>(size - written, block.size() - offset));
      if (::write(fd, block.data() + offset, n) != static_cast<ssize_t>(n)) std::abort();
      written += static_cast<int64_t>(n);
    }
    close(fd);
  }

  std::string dir_;
  std::string root_;
  int64_t bytes_ = 0;
};

// Built on the first call and shared by the four benchmarks. They call it ahead of their timing
// loops, so building it is not measured.
Tree& SharedTree() {
  static Tree tree;
  return tree;
}

int64_t FileSize(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Runs a shell line; the peak resident set of the child in KiB.
int64_t ShellPeakKiB(const std::string& line) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", line.c_str(), nullptr);
    // Reached only if execl fails. _exit skips static destructors, so the forked child cannot
    // delete the parent's tree; the status 127 makes the parent abort.
    _exit(127);
  }
  int status = 0;
  struct rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  // On Linux this is in KiB, and is the largest single process among the shell and the descendants
  // it waited for, not their sum.
  return usage.ru_maxrss;
}

// Borrows the descriptor: the caller opens and closes it. The loop is needed because write may
// accept only part of the data.
class FdWriter final : public base::core::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::core::Error Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) return base::core::MakeError("write failed");
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

void BM_PackReport(benchmark::State& state) {
  Tree& tree = SharedTree();
  auto fs = base::fs::NewOsFs();
  std::string out = tree.Dir() + "/pack.tar.gz";
  int64_t peak = 0;
  for (auto _ : state) {
    ResetPeakRss();
    int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    FdWriter w(fd);
    if (base::core::Error err = ops::report::driver::PackReport(*fs, tree.Root(), w)) {
      state.SkipWithError(err.Message().c_str());
    }
    close(fd);
    peak = std::max(peak, PeakRssKiB());
  }
  state.SetBytesProcessed(state.iterations() * tree.Bytes());
  state.counters["archive_bytes"] = static_cast<double>(FileSize(out));
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
}

void BM_TarCzf(benchmark::State& state) {
  Tree& tree = SharedTree();
  std::string out = tree.Dir() + "/tar.tar.gz";
  int64_t peak = 0;
  for (auto _ : state) {
    // Starting the shell and tar is part of the measured time. With -C the archive's names begin
    // at report-bench, without the temporary path.
    peak = std::max(peak, ShellPeakKiB("tar -C " + tree.Dir() + " -czf " + out + " report-bench"));
  }
  state.SetBytesProcessed(state.iterations() * tree.Bytes());
  state.counters["archive_bytes"] = static_cast<double>(FileSize(out));
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
}

void BM_UnpackReport(benchmark::State& state) {
  Tree& tree = SharedTree();
  auto fs = base::fs::NewOsFs();
  std::string archive = tree.Dir() + "/tar.tar.gz";
  // Packed here, outside the timing, so this benchmark also works when BM_TarCzf has not run.
  ShellPeakKiB("tar -C " + tree.Dir() + " -czf " + archive + " report-bench");
  std::string out = tree.Dir() + "/unpacked";
  int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Clears the previous run's output untimed. The directory is left absent here, while BM_TarXzf
    // creates its own because tar -C needs an existing one.
    std::system(("rm -rf " + out).c_str());
    state.ResumeTiming();
    ResetPeakRss();
    if (base::core::Error err = ops::report::driver::UnpackReport(*fs, archive, out)) {
      state.SkipWithError(err.Message().c_str());
    }
    peak = std::max(peak, PeakRssKiB());
  }
  // Counts the unpacked bytes, not the archive's, so the rate compares directly with the packing
  // benchmarks.
  state.SetBytesProcessed(state.iterations() * tree.Bytes());
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
}

void BM_TarXzf(benchmark::State& state) {
  Tree& tree = SharedTree();
  std::string archive = tree.Dir() + "/tar.tar.gz";
  ShellPeakKiB("tar -C " + tree.Dir() + " -czf " + archive + " report-bench");
  std::string out = tree.Dir() + "/untarred";
  int64_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::system(("rm -rf " + out + " && mkdir " + out).c_str());
    state.ResumeTiming();
    peak = std::max(peak, ShellPeakKiB("tar -C " + out + " -xzf " + archive));
  }
  state.SetBytesProcessed(state.iterations() * tree.Bytes());
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
}

// Wall time is used because the tar baselines work in child processes, whose CPU time the
// benchmark's own thread does not show.
BENCHMARK(BM_PackReport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TarCzf)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UnpackReport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace traskel::bench

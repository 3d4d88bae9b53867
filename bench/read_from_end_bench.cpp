// The tail of a large log: ReadFromEnd on a sparse file of several GiB against
// the baseline `tail -c` with the same budget (a process of its own, so the
// baseline includes starting it). The cost should follow the budget, not the
// file's size: the counter bytes_read is what ReadFromEnd read through the
// filesystem per call, the file sizes are 1 and 8 GiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/fs/fs.h"
#include "base/fs/log_tail.h"
#include "tests/support/read_counting_fs.h"

extern char** environ;

namespace traskel::bench {
namespace {

// Sparse logs: `gib` GiB of hole followed by 64 KiB of log lines. Removed at
// exit.
class SparseLogs {
 public:
  ~SparseLogs() {
    for (const auto& [gib, path] : paths_) unlink(path.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  const std::string& Get(int gib) {
    auto it = paths_.find(gib);
    if (it != paths_.end()) return it->second;
    if (dir_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/read-from-end-bench-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) std::abort();
      dir_ = pattern;
    }
    std::string path = dir_ + "/sparse-" + std::to_string(gib) + "g.log";
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    off_t hole = static_cast<off_t>(gib) << 30;
    if (fd < 0 || ftruncate(fd, hole) != 0) std::abort();
    std::string tail;
    for (int i = 0; tail.size() < (64u << 10); ++i) {
      tail += "20240102 10:11:12.345 INFO: line " + std::to_string(i) + " of the trace log\n";
    }
    if (pwrite(fd, tail.data(), tail.size(), hole) != static_cast<ssize_t>(tail.size())) std::abort();
    close(fd);
    return paths_.emplace(gib, path).first->second;
  }

 private:
  std::string dir_;
  std::map<int, std::string> paths_;
};

SparseLogs& Logs() {
  static SparseLogs logs;
  return logs;
}

void BM_TailC(benchmark::State& state) {
  const std::string& path = Logs().Get(static_cast<int>(state.range(1)));
  std::string budget = std::to_string(state.range(0));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("tail"), const_cast<char*>("-c"), budget.data(),
                  const_cast<char*>(path.c_str()), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "tail", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot run tail");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_ReadFromEnd(benchmark::State& state) {
  const std::string& path = Logs().Get(static_cast<int>(state.range(1)));
  auto os = base::fs::NewOsFs();
  tests::support::ReadCountingFs counting(*os);
  size_t returned = 0;
  for (auto _ : state) {
    auto text = base::fs::ReadFromEnd(counting, path, state.range(0));
    if (!text.ok()) {
      state.SkipWithError(text.error().Message().c_str());
      break;
    }
    returned = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["bytes_read"] = benchmark::Counter(
      static_cast<double>(counting.BytesRead()), benchmark::Counter::kAvgIterations);
  state.counters["bytes_returned"] = static_cast<double>(returned);
}

// {budget in bytes, file size in GiB}
void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t budget : {2500, 64 << 10}) {
    for (int64_t gib : {1, 8}) b->Args({budget, gib});
  }
}

BENCHMARK(BM_TailC)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFromEnd)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace traskel::bench

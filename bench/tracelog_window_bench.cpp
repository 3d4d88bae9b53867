// Node trace logs of 10 MB, 1 GB and 10 GB, generated in a temporary
// directory (removed at exit), each with 30 days of dated lines:
//
// - WindowOpen: opening the seven-day window (the last date, then the first
//   line of day D-7 by bisection), against the linear scan GNU `grep -b -m1`
//   makes for the first line of that day. Counter bytes_read: what the
//   opening read per call; bound_bytes: 33 KB x (log2 size + 2).
//   Target: bytes_read <= bound_bytes; at 10 GB within 0.01x grep's time.
// - CountOOM: the three out-of-memory texts counted over a window of 1 GB
//   (a log whose dates all lie within the week), against
//   `grep -o -F -e ... | wc -l` over the same file. Target: within 2x.
// - NodeLogCheckers: the node-log checkers over a report holding the 1 GB
//   window log, run in a child; counter maxrss_kb is its peak resident set,
//   floor_kb a child that only starts. Target: maxrss_kb <= 64 MiB.
//
// The 10 GB log is made only when TRACELOG_BENCH_10G=1 (it needs 10 GB of
// disk for the run).
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/child_rss.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/cluster_testing.h"
#include "ops/report/checkers/tracelog.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

namespace checkers = ops::report::checkers;

const char* const kOOMTexts[] = {"Not enough memory available", "Low memory during replay",
                                 "buffer manager memory allocation failure"};

std::string Date(int day) {
  std::time_t t = 1700000000 + static_cast<std::time_t>(day) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// A log of about `bytes` bytes: `days` days of lines, the same number per
// day; one line in 512 holds one of the out-of-memory texts.
void Generate(const std::string& path, int64_t bytes, int days) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) std::abort();
  std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
  const int64_t line_size = 100;
  const int64_t per_day = bytes / line_size / days;
  char line[256];
  int64_t n = 0;
  for (int d = 0; d < days; ++d) {
    std::string date = Date(d);
    for (int64_t i = 0; i < per_day; ++i, ++n) {
      int64_t second = i * 86400 / per_day;
      const char* text = n % 512 == 511 ? kOOMTexts[(n / 512) % 3] : "query finished in the expected time";
      int len = std::snprintf(line, sizeof line, "%010lld %s %02d:%02d:%02d.%03d INFO: %s",
                              static_cast<long long>(n), date.c_str(), static_cast<int>(second / 3600),
                              static_cast<int>(second / 60 % 60), static_cast<int>(second % 60),
                              static_cast<int>(i % 1000), text);
      // Pad every line to the same length.
      while (len < line_size - 1) line[len++] = ' ';
      line[len++] = '\n';
      std::fwrite(line, 1, static_cast<size_t>(len), out);
    }
  }
  std::fclose(out);
}

// Logs by name, made on first use, removed at exit.
class Logs {
 public:
  ~Logs() { delete dir_; }
  const std::string& Get(const std::string& name, int64_t bytes, int days) {
    auto it = paths_.find(name);
    if (it != paths_.end()) return it->second;
    if (dir_ == nullptr) dir_ = new tests::support::TempDir();
    std::string path = dir_->path() + "/" + name + ".log";
    Generate(path, bytes, days);
    return paths_[name] = path;
  }
  const std::string& Dir() {
    if (dir_ == nullptr) dir_ = new tests::support::TempDir();
    return dir_->path();
  }

 private:
  tests::support::TempDir* dir_ = nullptr;
  std::map<std::string, std::string> paths_;
};
Logs& TheLogs() {
  static Logs logs;
  return logs;
}

// A log file read through pread, counting what it reads.
class CountingBody final : public ops::report::schema::ReadSeekerAt {
 public:
  explicit CountingBody(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~CountingBody() override { ::close(fd_); }
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0) return base::core::MakeError("read failed");
    bytes += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
  base::core::Result<size_t> ReadAt(char* buffer, size_t size, int64_t offset) override {
    ssize_t n = ::pread(fd_, buffer, size, offset);
    if (n < 0) return base::core::MakeError("pread failed");
    bytes += static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }
  base::core::Result<int64_t> Seek(int64_t offset, int whence) override { return ::lseek(fd_, offset, whence); }
  uint64_t bytes = 0;

 private:
  int fd_;
};

struct Size {
  const char* name;
  int64_t bytes;
};
const Size kSizes[] = {{"10MB", 10'000'000}, {"1GB", 1'000'000'000}, {"10GB", 10'000'000'000}};

bool Skip10G(benchmark::State& state, int index) {
  if (index == 2 && std::getenv("TRACELOG_BENCH_10G") == nullptr) {
    state.SkipWithError("set TRACELOG_BENCH_10G=1 for the 10 GB log");
    return true;
  }
  return false;
}

constexpr int kDays = 30;

void WindowOpen(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  if (Skip10G(state, index)) return;
  const Size& size = kSizes[index];
  const std::string& path = TheLogs().Get(size.name, size.bytes, kDays);
  uint64_t bytes = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    auto body = std::make_shared<CountingBody>(path);
    auto window = checkers::TracelogTimeWindowReader(body, std::chrono::hours(24 * 7));
    if (!window.ok()) {
      state.SkipWithError(window.error().Message().c_str());
      return;
    }
    bytes += body->bytes;
    ++calls;
  }
  double actual = static_cast<double>(std::filesystem::file_size(path));
  state.counters["bytes_read"] = static_cast<double>(bytes) / static_cast<double>(calls);
  state.counters["bound_bytes"] = 33000.0 * (std::log2(actual) + 2);
  state.counters["log_bytes"] = actual;
}

// The linear baseline: grep's byte offset of the first line of day D-7.
void GrepFirstLineOfWindow(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  if (Skip10G(state, index)) return;
  const Size& size = kSizes[index];
  const std::string& path = TheLogs().Get(size.name, size.bytes, kDays);
  const std::string line = "grep -b -m1 '^[0-9]* " + Date(kDays - 1 - 7) + "' " + path + " >/dev/null";
  for (auto _ : state) {
    if (std::system(line.c_str()) != 0) {
      state.SkipWithError("grep found nothing");
      return;
    }
  }
}

// A log of 1 GB whose dates all lie within the week: the window is the
// whole log.
const std::string& WeekLog() { return TheLogs().Get("week1GB", 1'000'000'000, 6); }

void CountOOM(benchmark::State& state) {
  const std::string& path = WeekLog();
  int64_t total = 0;
  for (auto _ : state) {
    auto body = std::make_shared<CountingBody>(path);
    auto window = checkers::TracelogTimeWindowReader(body, std::chrono::hours(24 * 7));
    if (!window.ok()) {
      state.SkipWithError(window.error().Message().c_str());
      return;
    }
    auto counts = checkers::CountTracelogMessagesContaining(**window, {kOOMTexts[0], kOOMTexts[1], kOOMTexts[2]});
    if (!counts.ok()) {
      state.SkipWithError(counts.error().Message().c_str());
      return;
    }
    total = 0;
    for (const auto& [text, n] : *counts) total += n;
  }
  state.counters["found"] = static_cast<double>(total);
}

void GrepCountOOM(benchmark::State& state) {
  const std::string& path = WeekLog();
  std::string line = "grep -o -F";
  for (const char* text : kOOMTexts) line += std::string(" -e '") + text + "'";
  line += " " + path + " | wc -l";
  int64_t total = 0;
  for (auto _ : state) {
    FILE* pipe = popen(line.c_str(), "r");
    long long n = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lld", &n) != 1) {
      state.SkipWithError("grep failed");
      return;
    }
    pclose(pipe);
    total = n;
  }
  state.counters["found"] = static_cast<double>(total);
}

void NodeLogCheckers(benchmark::State& state) {
  const std::string& log = WeekLog();
  const std::string dir = TheLogs().Dir() + "/report";
  namespace t = ops::report::checkers::testing;
  long peak = 0;
  long floor = bench::PeakRssInChild([] { return true; });
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    peak = bench::PeakRssInChild([&] {
      ops::report::checkers::helpers::FakeReport report(dir);
      t::Cluster(report, "h1", {{"L1"}});
      t::NodeFiles(report, "h1", "dravikTracelogs", {{"L1", "placeholder\n"}});
      // The generated log in place of the entry's body (a link, not a copy).
      std::string entry = report.PathOf("h1/dravikTracelogs/L1.log");
      std::filesystem::remove(entry);
      std::filesystem::create_hard_link(log, entry);
      auto& reader = report.Reader();
      size_t results = 0;
      for (auto check : {checkers::DelayedThreadLaunchesCheck, checkers::FailedBackgroundThreadAllocationsCheck,
                         checkers::FailedCodegenCheck, checkers::TracelogOODCheck, checkers::TracelogOOMCheck,
                         checkers::ReadyQueueSaturatedCheck}) {
        results += check(reader).size();
      }
      return results > 0;
    });
    if (peak < 0) {
      state.SkipWithError("the checkers' child failed");
      return;
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["maxrss_kb"] = static_cast<double>(peak);
  state.counters["floor_kb"] = static_cast<double>(floor);
}

BENCHMARK(WindowOpen)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(GrepFirstLineOfWindow)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(CountOOM)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(GrepCountOOM)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(NodeLogCheckers)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace traskel::bench

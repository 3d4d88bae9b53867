// `dravikTracelogs` over a node trace log of 10 GB with its default budget
// of 10 MB (the simulated dravikctl on this machine names the node and its
// trace log directory), against `tail`:
//
//   Collector/0   compressTracelog false: the entry written to a file
//   Tail          tail -c 10M LOG > out
//   Collector/1   compressTracelog true: the .tar.gz entry written to a file
//   TailGzip      tail -c 10M LOG | gzip -6 > out
//
// Target: each Collector within 1.2x its tail line; its memory within the
// budget plus a constant. The collector asks dravikctl twice (list-nodes,
// describe-node); in these two rows the answers of the first run are kept
// and given again, so that the figures are of the log's work;
// CollectorWithCalls makes every call (counter calls_ms: their share, the
// run less the same run with kept answers). Counters: entry_bytes, the stored entry;
// maxrss_over_floor_kb, one run's peak resident set in a child less that
// of a child that only starts (budget_kb beside it).
//
// The log is generated in a temporary directory (removed at exit) on first
// use; TRACELOGS_BENCH_SIZE (a size such as "1GB") makes a smaller one.
//
// One run, the RelWithDebInfo build of scripts/build-steps.sh (-O2), 8 cores
// shared with other engineers' builds and tests (load 27-34), 10 GB log:
//   Collector/0   32 ms, 12.8 MB over the floor   Tail      138 ms (0.23x)
//   Collector/1  247 ms, 17.2 MB over the floor   TailGzip  547 ms (0.45x)
//   CollectorWithCalls 835 ms: the simulated dravikctl's calls add 810 ms.
// The compressed row holds the budget, the compressed entry (2 MB here) and
// its copy out of the compressor's buffer. Before the log was read into one
// buffer (100 MB log, load 22-24): 648 ms and 660 ms, 21.5 MB over the floor.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"
#include "base/text/shellquote.h"
#include "bench/child_rss.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/database/logs.h"
#include "tests/support/sim_world.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

using Json = nlohmann::json;

// The simulated dravikctl is found through the source tree.
[[maybe_unused]] const int kSourceDirSet = setenv("TRASKEL_SOURCE_DIR", TRASKEL_BENCH_SOURCE_DIR, 0);

constexpr uint64_t kBudget = 10ull << 20;  // the collector's default, "10MB"

uint64_t LogSize() {
  const char* text = std::getenv("TRACELOGS_BENCH_SIZE");
  if (text == nullptr) return 10'000'000'000ull;
  auto size = ops::report::collectors::database::ParseLogSize(text);
  return size.ok() && *size > 0 ? *size : 10'000'000'000ull;
}

// Trace log lines of varied text, about 120 bytes each, dated in order.
void Generate(const std::string& path, uint64_t bytes) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) std::abort();
  std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
  static const char* const kTexts[] = {
      "Query (db_%d.t_%d) finished in %d ms", "Background thread %d started reading partition %d of %d",
      "Replication slave of db_%d: caught up to LSN %d (lag %d)", "Plan %d for table t_%d compiled in %d us",
      "Connection %d from 10.0.%d.%d closed"};
  char line[256];
  uint64_t written = 0;
  for (uint64_t n = 0; written < bytes; ++n) {
    const uint64_t second = n / 20;
    int len = std::snprintf(line, sizeof line, "%010llu 2024-%02d-%02d %02d:%02d:%02d.%03d INFO: ",
                            static_cast<unsigned long long>(n), static_cast<int>(second / 2592000 % 12 + 1),
                            static_cast<int>(second / 86400 % 28 + 1), static_cast<int>(second / 3600 % 24),
                            static_cast<int>(second / 60 % 60), static_cast<int>(second % 60),
                            static_cast<int>(n * 37 % 1000));
    len += std::snprintf(line + len, sizeof line - len, kTexts[n % 5], static_cast<int>(n * 7919 % 1000),
                         static_cast<int>(n * 104729 % 100000), static_cast<int>(n % 977));
    line[len++] = '\n';
    std::fwrite(line, 1, static_cast<size_t>(len), out);
    written += static_cast<uint64_t>(len);
  }
  std::fclose(out);
}

// A commander whose answers are kept by command line: the first call of
// each line runs the program, later ones get its answer again.
class KeptAnswers {
 public:
  KeptAnswers()
      : fake_([this](const base::proc::FakeCall& call) {
          std::string key = call.program;
          for (const auto& a : call.args) key += '\0' + a;
          auto it = kept_.find(key);
          if (it != kept_.end()) return it->second;
          auto cmd = base::proc::NewCommander({base::proc::Execer})(base::core::Context::Background(), call.program,
                                                                    call.args);
          auto out = std::make_shared<base::core::StringWriter>();
          auto err = std::make_shared<base::core::StringWriter>();
          cmd->SetStdout(out);
          cmd->SetStderr(err);
          base::proc::FakeReply reply;
          reply.code = cmd->Run().code;
          reply.out = out->str();
          reply.err = err->str();
          return kept_[key] = reply;
        }) {}
  base::proc::Commander Get() const { return fake_.Get(); }

 private:
  std::map<std::string, base::proc::FakeReply> kept_;
  base::proc::FakeCommander fake_;
};

// One collector run; its entry written to `out`. Empty on success.
std::string CollectOnce(db::dravikctl::client::Client* ctl, bool compress, const std::string& out, int64_t* bytes) {
  auto fs = base::fs::NewOsFs();
  ops::report::schema::CollectorEnv env;
  env.Ctl = ctl;
  env.Fs = fs.get();
  ops::report::schema::CollectResult r = ops::report::collectors::DravikTracelogs.Collect(
      base::core::Context::Background(), env, {{"compressTracelog", compress ? "true" : "false"}});
  if (r.Err) return r.Err.Message();
  if (r.Output->Files.size() != 1) return "expected one entry";
  const auto& f = r.Output->Files[0];
  if (!f.Err.empty()) return f.Err;
  std::ofstream file(out, std::ios::binary);
  char buffer[65536];
  *bytes = 0;
  for (;;) {
    auto n = f.Body->Read(buffer, sizeof buffer);
    if (!n.ok()) return n.error().Message();
    if (*n == 0) break;
    file.write(buffer, static_cast<std::streamsize>(*n));
    *bytes += static_cast<int64_t>(*n);
  }
  return "";
}

struct Node {
  tests::support::SimWorld world;
  std::string log;  // the node's dravik.log
  std::string failed;
  base::io::testing::Streams streams;
  KeptAnswers answers;
  std::unique_ptr<db::dravikctl::client::Client> kept;  // a client over `answers`
  long floor_kb = 0;     // a child that only starts
  long peak_kb[2] = {};  // a child that collects once, plain and compressed
};

// One host with a master whose trace log is generated; made on first use,
// removed at exit.
Node& TheNode() {
  static Node node;
  static bool made = [](Node* n) {
    Json master = {{"key", "m"}, {"port", 3306}, {"join", "Master"}, {"version", "8.1.30"}};
    n->failed = n->world.Start({{"hosts", {{{"name", "h1"}, {"nodes", {master}}}}}});
    if (!n->failed.empty()) return false;
    auto props =
        n->world.Connector("m").Ctl->DescribeNode(base::core::Context::Background(), {.DravikID = n->world.ID("m")});
    if (!props.ok()) {
      n->failed = props.error().Message();
      return false;
    }
    std::filesystem::create_directories(props->Tracelogsdir);
    n->log = props->Tracelogsdir + "/dravik.log";
    const std::string base = n->world.Dir() + "/h1";
    n->kept = std::make_unique<db::dravikctl::client::Client>(
        n->answers.Get(),
        db::dravikctl::client::Config{base + "/bin/dravikctl", base + "/etc/dravikctl.hcl", n->streams.io.get()});
    // A first run over a small log keeps the answers.
    std::ofstream(n->log) << "0000000001 2024-01-01 00:00:00.000 INFO: Log opened\n";
    tests::support::TempDir dir;
    int64_t bytes = 0;
    n->failed = CollectOnce(n->kept.get(), false, dir / "entry", &bytes);
    if (!n->failed.empty()) return false;
    Generate(n->log, LogSize());
    // Memory before this process has held any large buffer, so that no
    // freed pages of its own are reused by the child.
    n->floor_kb = bench::PeakRssInChild([] { return true; });
    for (int compress = 0; compress < 2; ++compress) {
      n->peak_kb[compress] = bench::PeakRssInChild([&] {
        int64_t ignored = 0;
        return CollectOnce(n->kept.get(), compress != 0, dir / "entry", &ignored).empty();
      });
    }
    return true;
  }(&node);
  (void)made;
  return node;
}

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The node, or null after marking the benchmark failed.
Node* Ready(benchmark::State& state) {
  Node& n = TheNode();
  if (n.failed.empty()) return &n;
  state.SkipWithError(("cannot set up the node: " + n.failed).substr(0, 2000).c_str());
  return nullptr;
}

// Collector runs over the kept answers. With `calls`, each timed run makes
// every dravikctl call, and calls_ms is what they add to a run over the
// kept answers (timed beside it, outside the benchmark's time).
void Runs(benchmark::State& state, bool calls) {
  Node* n = Ready(state);
  if (n == nullptr) return;
  const bool compress = state.range(0) != 0;
  tests::support::TempDir dir;
  const std::string out = dir / "entry";
  int64_t bytes = 0;
  // The first run and the page cache's first read of the log's end stay
  // outside the timing.
  std::string err = CollectOnce(n->kept.get(), compress, out, &bytes);
  double with = 0, without = 0;
  for (auto _ : state) {
    if (!err.empty()) break;
    if (!calls) {
      err = CollectOnce(n->kept.get(), compress, out, &bytes);
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    err = CollectOnce(n->world.Connector("m").Ctl.get(), compress, out, &bytes);
    with += Milliseconds(std::chrono::steady_clock::now() - start);
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    if (err.empty()) err = CollectOnce(n->kept.get(), compress, out, &bytes);
    without += Milliseconds(std::chrono::steady_clock::now() - start);
    state.ResumeTiming();
  }
  if (!err.empty()) {
    state.SkipWithError(("the collector failed: " + err).substr(0, 2000).c_str());
    return;
  }
  state.counters["entry_bytes"] = static_cast<double>(bytes);
  if (calls) {
    state.counters["calls_ms"] = (with - without) / static_cast<double>(state.iterations());
    return;
  }
  state.counters["maxrss_over_floor_kb"] = static_cast<double>(n->peak_kb[compress ? 1 : 0] - n->floor_kb);
  state.counters["budget_kb"] = static_cast<double>(kBudget / 1024);
}

void Collector(benchmark::State& state) { Runs(state, false); }
void CollectorWithCalls(benchmark::State& state) { Runs(state, true); }

void TailLine(benchmark::State& state, const std::string& pipe) {
  Node* n = Ready(state);
  if (n == nullptr) return;
  tests::support::TempDir dir;
  const std::string line =
      "tail -c 10M " + base::text::Shellquote(n->log) + pipe + " > " + base::text::Shellquote(dir / "out");
  if (std::system(line.c_str()) != 0) {
    state.SkipWithError(("failed: " + line).c_str());
    return;
  }
  for (auto _ : state) {
    if (std::system(line.c_str()) != 0) {
      state.SkipWithError(("failed: " + line).c_str());
      return;
    }
  }
  state.counters["entry_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "out"));
  state.counters["log_bytes"] = static_cast<double>(std::filesystem::file_size(n->log));
}

void Tail(benchmark::State& state) { TailLine(state, ""); }
void TailGzip(benchmark::State& state) { TailLine(state, " | gzip -6"); }

BENCHMARK(Collector)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Tail)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Collector)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(TailGzip)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(CollectorWithCalls)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace traskel::bench

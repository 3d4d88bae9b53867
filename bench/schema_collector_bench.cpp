// The `schema` collector on a master aggregator holding 50 databases of 100
// tables each (the simulated dravikctl on this machine, no SSH), against
// its floor:
//
//   Collector      the collector as collect-local runs it, every stored
//                  dump written to a file
//   ShellLoop      the `dravikctl query` calls one collector run made (from
//                  the host's call log, in order), one after another from a
//                  shell script, every answer appended to a file
//
// Target: Collector <= 1.1x ShellLoop. Counters: the calls of each kind
// (query_calls, other_calls: list-nodes and describe-node, which the floor
// leaves out) and the dumps' bytes. SCHEMA_BENCH_DATABASES and
// SCHEMA_BENCH_TABLES choose a smaller cluster for a quick run.
//
// The RelWithDebInfo build of scripts/build-steps.sh (-O2), 8 cores shared
// with other engineers' builds and tests; each call of the simulated
// dravikctl cost 0.3-0.9 s there, so the full 50 x 100 (5203 calls a run)
// did not finish in the time there was (stopped after 1500 calls):
//   10 x 100, one run each (load 15-35): Collector 599 s (1044 calls),
//     ShellLoop 820 s (1031 queries), 0.73x; the loop ran at the higher load
//     (its calls' own time in the simulator 282 s against 195 s).
//   10 x 20, two runs each interleaved (load 28-38): Collector 203 s and
//     224 s (244 calls), ShellLoop 211 s and 169 s (231 queries), 1.12x on
//     the means; 1.06x a call. The extra calls are two list-nodes, one
//     api-version and a describe-node per database (for the node's version).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/text/shellquote.h"
#include "ops/report/collectors/collectors.h"
#include "tests/support/sim_world.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

using Json = nlohmann::json;

// The simulated dravikctl is found through the source tree.
[[maybe_unused]] const int kSourceDirSet = setenv("TRASKEL_SOURCE_DIR", TRASKEL_BENCH_SOURCE_DIR, 0);

int FromEnv(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// The calls one collector run makes, from the host's call log: the argument
// lists of its queries, and the count of the other calls.
struct Recorded {
  std::vector<std::vector<std::string>> queries;
  int others = 0;
  double sim_ms = 0;  // the calls' own time in the simulated dravikctl
  std::string failed;
};

struct Cluster {
  tests::support::SimWorld world;
  int databases = FromEnv("SCHEMA_BENCH_DATABASES", 50);
  int tables = FromEnv("SCHEMA_BENCH_TABLES", 100);
  std::string failed;  // empty once set up
  Recorded calls;       // of the first collector run
  bool recorded = false;
  std::string CallLog() const { return world.Dir() + "/h1/log/calls.jsonl"; }
};

// One host with the master and a leaf, then the databases and their tables
// written into the cluster state in one go (their spec is too large for an
// argument of the set-up script). Made on first use, removed at exit.
Cluster& TheCluster() {
  static Cluster cluster;
  static bool made = [](Cluster* c) {
    Json node = {{"port", 3306}, {"join", "Master"}, {"group", 1}, {"version", "8.1.30"}, {"key", "m"}};
    Json leaf = {{"port", 3307}, {"join", "Leaf"}, {"group", 1}, {"version", "8.1.30"}, {"key", "l"}};
    c->failed = c->world.Start({{"hosts", {{{"name", "h1"}, {"nodes", {node, leaf}}}}}});
    if (!c->failed.empty()) return false;
    const std::string script = R"py(
import sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from dravik_sim import control
databases, tables = int(sys.argv[3]), int(sys.argv[4])
with control.cluster(sys.argv[2]) as view:
    for d in range(databases):
        view.add_database("db%02d" % d, 2, tables=[
            {"name": "t%03d" % t,
             "create": "CREATE TABLE `t%03d` (\n  `id` bigint(20) NOT NULL,\n  `name` varchar(100) DEFAULT NULL,\n"
                       "  `created` datetime DEFAULT NULL,\n  PRIMARY KEY (`id`),\n  SHARD KEY (`id`)\n)" % t}
            for t in range(tables)])
)py";
    std::string out;
    if (tests::support::RunProgram(
            {"/usr/bin/python3", "-c", script, tests::support::SourceDir() + "/tests/world/dravikctl",
             c->world.Dir() + "/h1/settings.json", std::to_string(c->databases), std::to_string(c->tables)},
            &out, 600) != 0) {
      c->failed = "adding the databases: " + out;
    }
    return true;
  }(&cluster);
  (void)made;
  return cluster;
}

// Runs the collector once; its dumps written into `dir`. Empty on success.
std::string CollectOnce(Cluster& c, const std::string& dir, int64_t* bytes, int64_t* files) {
  auto fs = base::fs::NewOsFs();
  ops::report::schema::CollectorEnv env;
  env.Ctl = c.world.Connector("m").Ctl.get();
  env.Fs = fs.get();
  ops::report::schema::CollectResult r =
      ops::report::collectors::Schema.Collect(base::core::Context::Background(), env, {});
  if (r.Err) return r.Err.Message();
  *bytes = 0;
  *files = 0;
  char buffer[65536];
  for (const auto& f : r.Output->Files) {
    if (!f.Err.empty()) return f.Path + ": " + f.Err;
    std::ofstream out(dir + "/" + std::to_string(*files), std::ios::binary);
    for (;;) {
      auto n = f.Body->Read(buffer, sizeof buffer);
      if (!n.ok()) return n.error().Message();
      if (*n == 0) break;
      out.write(buffer, static_cast<std::streamsize>(*n));
      *bytes += static_cast<int64_t>(*n);
    }
    ++*files;
  }
  return "";
}

// The calls logged after line `mark`.
Recorded CallsSince(const Cluster& c, size_t mark) {
  Recorded rec;
  const auto lines = tests::support::SshHosts::ReadLines(c.CallLog());
  for (size_t k = mark; k < lines.size(); ++k) {
    auto entry = Json::parse(lines[k], nullptr, false);
    if (entry.is_discarded()) continue;
    rec.sim_ms += entry.value("durationMs", 0.0);
    const auto argv = entry.value("argv", std::vector<std::string>{});
    if (argv.size() < 2) continue;
    if (std::find(argv.begin(), argv.end(), "query") == argv.end()) {
      ++rec.others;
      continue;
    }
    rec.queries.emplace_back(argv.begin() + 1, argv.end());
  }
  return rec;
}

void Collector(benchmark::State& state) {
  Cluster& c = TheCluster();
  if (!c.failed.empty()) {
    state.SkipWithError(("cannot build the cluster: " + c.failed).substr(0, 2000).c_str());
    return;
  }
  int64_t bytes = 0, files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t mark = tests::support::SshHosts::ReadLines(c.CallLog()).size();
    tests::support::TempDir dir;
    state.ResumeTiming();
    std::string err = CollectOnce(c, dir.path(), &bytes, &files);
    if (!err.empty()) {
      state.SkipWithError(("the collector failed: " + err).substr(0, 2000).c_str());
      return;
    }
    state.PauseTiming();
    if (!c.recorded) {
      c.calls = CallsSince(c, mark);
      c.recorded = true;
    }
    state.ResumeTiming();
  }
  state.counters["sim_ms"] = c.calls.sim_ms;
  state.counters["dumps"] = static_cast<double>(files);
  state.counters["dump_bytes"] = static_cast<double>(bytes);
  state.counters["tables"] = c.databases * c.tables;
}

void ShellLoop(benchmark::State& state) {
  Cluster& c = TheCluster();
  if (!c.failed.empty()) {
    state.SkipWithError(("cannot build the cluster: " + c.failed).substr(0, 2000).c_str());
    return;
  }
  if (!c.recorded) {
    // Run alone: one collector run first, for its calls.
    const size_t mark = tests::support::SshHosts::ReadLines(c.CallLog()).size();
    tests::support::TempDir out;
    int64_t bytes = 0, files = 0;
    c.calls.failed = CollectOnce(c, out.path(), &bytes, &files);
    if (c.calls.failed.empty()) c.calls = CallsSince(c, mark);
    c.recorded = true;
  }
  const Recorded& rec = c.calls;
  if (!rec.failed.empty() || rec.queries.empty()) {
    state.SkipWithError(("recording the collector's calls failed: " + rec.failed).substr(0, 2000).c_str());
    return;
  }
  tests::support::TempDir dir;
  const std::string program = base::text::Shellquote(c.world.Dir() + "/h1/bin/dravikctl");
  {
    std::ofstream script(dir / "loop.sh");
    script << "set -e\n";
    for (const auto& args : rec.queries) {
      script << program;
      for (const auto& a : args) script << " " << base::text::Shellquote(a);
      script << " >> out\n";
    }
  }
  const std::string line = "cd " + base::text::Shellquote(dir.path()) + " && rm -f out && sh ./loop.sh";
  double sim_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t mark = tests::support::SshHosts::ReadLines(c.CallLog()).size();
    state.ResumeTiming();
    if (std::system(line.c_str()) != 0) {
      state.SkipWithError("a query of the loop failed");
      return;
    }
    state.PauseTiming();
    sim_ms += CallsSince(c, mark).sim_ms;
    state.ResumeTiming();
  }
  state.counters["sim_ms"] = sim_ms / static_cast<double>(state.iterations());
  state.counters["query_calls"] = static_cast<double>(rec.queries.size());
  state.counters["other_calls"] = rec.others;
}

BENCHMARK(Collector)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ShellLoop)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace traskel::bench

// `plenk-admin --parallelism 8 dump` of 500 tables from a cluster on a test
// host (a master aggregator on h1) whose dravikctl answers each call after
// 50 ms of injected latency, run as a user runs it (a process per dump, so
// its SSH master starts cold every time), against the named baseline:
//
//   Dump/<shape>          the dump of the shape's databases
//   ShellLoop/<shape>     a shell loop sending the same dravikctl calls
//                         (every call that dump made, in its order, read
//                         from the host's call log) one by one over one SSH
//                         master, which it starts first (cold as well)
//
// Shapes: OneDatabase (500 tables in one database) and TenDatabases (50
// tables in each of ten). Target: Dump within 0.3x ShellLoop.
// Run as root (it starts the test world and runs as the test user).
//
// One run, one iteration each, RelWithDebInfo tree (-O2), 8 cores shared
// with other engineers' builds and tests (load 30-35 throughout):
//   ShellLoop/OneDatabase  511 s (517 calls)   Dump/OneDatabase  130 s (0.25x)
//   ShellLoop/TenDatabases 720 s (580 calls)   Dump/TenDatabases 219 s (0.30x)
// Before the exporters read their objects side by side, one dump of
// OneDatabase took 415 s (load 17-27): the tables exporter read its 500
// tables one after another. At this load the simulated dravikctl's own
// processor time, not the dump's concurrency, bounds both sides.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/shellquote.h"
#include "bench/world_bench.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

using bench::Sh;
using tests::support::SshHosts;

constexpr int kTables = 500;
constexpr int kParallelism = 8;

struct Shape {
  std::string name;
  std::vector<std::string> databases;
};

const Shape& OneDatabase() {
  static const Shape shape{"OneDatabase", {"onedb"}};
  return shape;
}

const Shape& TenDatabases() {
  static const Shape shape = [] {
    Shape s{"TenDatabases", {}};
    for (int i = 0; i < 10; ++i) s.databases.push_back(fmt::format("tendb{}", i));
    return s;
  }();
  return shape;
}

// The cluster with both shapes' databases and tables in its state (once per
// process).
bool BuildSchema() {
  static const bool built = [] {
    if (!bench::BuildCluster(1)) return false;
    std::string script =
        "import sys\nsys.dont_write_bytecode = True\nsys.path.insert(0, sys.argv[1])\n"
        "from dravik_sim import control\n"
        "def create(name):\n"
        "    return ('CREATE TABLE `%s` (\\n  `id` bigint(20) NOT NULL,\\n  `name` varchar(64) DEFAULT NULL,\\n'\n"
        "            '  `created` datetime DEFAULT NULL,\\n  PRIMARY KEY (`id`),\\n  SHARD KEY `__SHARDKEY` (`id`)\\n'\n"
        "            ') AUTOSTATS_CARDINALITY_MODE=INCREMENTAL' % name)\n"
        "def add(db, count):\n"
        "    control.add_database(sys.argv[2], db)\n"
        "    with control.cluster(sys.argv[2]) as view:\n"
        "        view.database(db)['tables'] = [{'name': 't%03d' % i, 'create': create('t%03d' % i)}\n"
        "                                       for i in range(count)]\n";
    script += fmt::format("add('{}', {})\n", OneDatabase().databases.front(), kTables);
    for (const std::string& db : TenDatabases().databases) {
      script += fmt::format("add('{}', {})\n", db, kTables / TenDatabases().databases.size());
    }
    static tests::support::TempDir dir;
    const std::string file = dir.path() + "/schema.py";
    std::ofstream(file) << script;
    return Sh("python3 " + file + " " + SshHosts::Get()->Dir() + "/tools/dravikctl " +
              SshHosts::Get()->SimSettings("h1")) == 0;
  }();
  return built;
}

std::vector<std::string> DumpArgs(const Shape& shape, const std::string& path) {
  std::string databases;
  for (const std::string& db : shape.databases) databases += (databases.empty() ? "" : ",") + db;
  return {"--parallelism", std::to_string(kParallelism), "dump", "--databases", databases, "--output-path", path};
}

void BM_Dump(benchmark::State& state, const Shape& shape) {
  if (!BuildSchema()) {
    state.SkipWithError("cannot build the cluster");
    return;
  }
  bench::InjectLatency(0.05);
  bench::ProgramUser user("plenk-admin", 1);
  tests::support::TempDir dir;
  const std::string path = dir.path() + "/dump.sql";
  if (!user.ok()) state.SkipWithError("cannot write the state file");
  for (auto _ : state) {
    if (!user.Run(DumpArgs(shape, path))) {
      state.SkipWithError(("plenk-admin failed: " + user.out).c_str());
      return;
    }
  }
  std::ifstream in(path);
  int tables = 0;
  for (std::string line; std::getline(in, line);) tables += line.starts_with("-- Table `t") ? 1 : 0;
  if (tables != kTables) state.SkipWithError(fmt::format("the dump holds {} tables", tables).c_str());
  state.counters["tables"] = tables;
}

// The remote commands of every dravikctl call that one dump of `shape` made
// on h1, in order, each as a shell command; empty when a call cannot be sent
// again as it was logged (another login, a hidden password).
std::vector<std::string> CallsOfOneDump(const Shape& shape, int& failed) {
  const std::string log = SshHosts::Get()->DravikctlCallLog("h1");
  const size_t from = SshHosts::ReadLines(log).size();
  bench::ProgramUser user("plenk-admin", 1);
  tests::support::TempDir dir;
  if (!user.ok() || !user.Run(DumpArgs(shape, dir.path() + "/dump.sql"))) return {};
  const std::vector<std::string> lines = SshHosts::ReadLines(log);
  std::vector<std::string> calls;
  for (size_t i = from; i < lines.size(); ++i) {
    const nlohmann::json entry = nlohmann::json::parse(lines[i], nullptr, false);
    if (!entry.is_object() || entry.value("user", "") != tests::support::kDravikGroupUser) return {};
    if (entry.value("exitStatus", 0) != 0) ++failed;
    std::string line;
    for (const auto& arg : entry["argv"]) {
      if (arg == "*****") return {};
      line += (line.empty() ? "" : " ") + base::text::Shellquote(arg.get<std::string>());
    }
    calls.push_back(line);
  }
  return calls;
}

void BM_ShellLoop(benchmark::State& state, const Shape& shape) {
  if (!BuildSchema()) {
    state.SkipWithError("cannot build the cluster");
    return;
  }
  bench::InjectLatency(0.05);
  int dumpFailed = 0;
  const std::vector<std::string> calls = CallsOfOneDump(shape, dumpFailed);
  if (calls.empty()) {
    state.SkipWithError("cannot read the dump's calls again");
    return;
  }
  char pattern[] = "/tmp/tbdumpXXXXXX";  // short: the control socket lives below it
  const std::string dir = ::mkdtemp(pattern);
  {
    std::ofstream out(dir + "/calls");  // NUL-terminated: a statement may hold line feeds
    for (const std::string& call : calls) out << call << '\0';
  }
  const std::string login = std::string(tests::support::kDravikGroupUser) + "@" + SshHosts::Get()->Host("h1").ipv4;
  const std::string ssh = "ssh" + bench::SshOptions() + " -o ControlPath=" + dir + "/m.sock";
  {
    std::ofstream out(dir + "/loop.sh");
    // A call that failed in the dump fails here too; the loop goes on, as
    // the dump did, and only a failed master or exit fails the loop.
    out << ssh << " -o ControlMaster=yes -o ControlPersist=600 -fN " << login << " || exit 1\n"
        << "while IFS= read -r -d '' call; do " << ssh << " -n -o ControlMaster=no " << login
        << " \"$call\" >/dev/null 2>>" << dir << "/errors || echo failed >>" << dir << "/failed; done < " << dir
        << "/calls\n"
        << ssh << " -O exit " << login << "\n";
  }
  for (auto _ : state) {
    if (Sh("bash " + dir + "/loop.sh") != 0) {
      state.SkipWithError("the shell loop failed");
      break;
    }
  }
  std::ifstream failed(dir + "/failed");
  int failures = 0;
  for (std::string line; std::getline(failed, line);) ++failures;
  std::string firstError;
  std::ifstream errors(dir + "/errors");
  std::getline(errors, firstError);
  if (failures > dumpFailed) state.SkipWithError(("calls failed that the dump's did not: " + firstError).c_str());
  std::filesystem::remove_all(dir);
  state.counters["calls"] = static_cast<double>(calls.size());
  state.counters["failed_calls"] = failures;
  state.counters["dump_failed_calls"] = dumpFailed;
}

BENCHMARK_CAPTURE(BM_ShellLoop, OneDatabase, OneDatabase())->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Dump, OneDatabase, OneDatabase())->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ShellLoop, TenDatabases, TenDatabases())->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Dump, TenDatabases, TenDatabases())->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) { return traskel::bench::RunBenchmarks(argc, argv, 1); }

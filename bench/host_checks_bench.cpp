// Every host check over a report of many hosts built from a real
// collect-local archive of this machine, unpacked and checked in one child
// process, against the baseline of GNU `tar xzf` unpacking the same report.
// Counters: the hosts, and each child's peak resident set (maxrss_kb), which
// should not grow with the number of hosts.
//
// Target: unpacking and checking within 1.5x tar's wall time.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "base/core/json.h"
#include "base/fs/fs.h"
#include "bench/child_rss.h"
#include "ops/report/checkers/catalogue.h"
#include "ops/report/driver/reader.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

std::string BuildDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path(); }

int Sh(const std::string& line) { return std::system(line.c_str()); }

// The report of `hosts` copies of this machine's collect-local archive,
// made once per host count.
const std::string& Report(int hosts) {
  static tests::support::TempDir* dir = new tests::support::TempDir();
  static std::map<int, std::string> made;
  auto found = made.find(hosts);
  if (found != made.end()) return found->second;
  std::string base = dir->path() + "/local.tar.gz";
  if (!std::filesystem::exists(base)) {
    Sh("cd " + dir->path() + " && " + BuildDir() +
       "/programs/plenk-report collect-local -o local.tar.gz >/dev/null 2>&1");
  }
  std::string work = dir->path() + "/r" + std::to_string(hosts);
  Sh("mkdir -p " + work + "/one " + work + "/r && tar xzf " + base + " -C " + work + "/one");
  std::string top = work + "/one/" + std::filesystem::directory_iterator(work + "/one")->path().filename().string();
  std::ifstream in(top + "/index.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  base::core::Json index = *base::core::ParseJson(text);
  base::core::Json host = index["hosts"].begin().value();
  std::string host_dir = host["directory"];
  base::core::Json hosts_json = base::core::Json::object();
  for (int i = 0; i < hosts; ++i) {
    std::string name = "h" + std::to_string(i);
    host["directory"] = name;
    hosts_json[name] = host;
    Sh("cp -r " + top + "/" + host_dir + " " + work + "/r/" + name);
  }
  index["hosts"] = hosts_json;
  std::ofstream(work + "/r/index.json") << index.dump();
  Sh("cd " + work + " && tar czf report.tar.gz r");
  return made[hosts] = work + "/report.tar.gz";
}

void TarXzf(benchmark::State& state) {
  const std::string& report = Report(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tests::support::TempDir out;
    Sh("tar xzf " + report + " -C " + out.path());
  }
  state.counters["hosts"] = static_cast<double>(state.range(0));
}

void UnpackAndCheck(benchmark::State& state) {
  const std::string& report = Report(static_cast<int>(state.range(0)));
  long rss = 0;
  size_t results = 0;
  for (auto _ : state) {
    tests::support::TempDir out;
    rss = bench::PeakRssInChild([&] {
      auto fs = base::fs::NewOsFs();
      if (ops::report::driver::UnpackReport(*fs, report, out / "r")) return false;
      auto reader = ops::report::driver::NewReportReader(*fs, out / "r").Reader;
      for (const auto& [id, checker] : ops::report::checkers::Index()) {
        // The index holds the cluster checkers too; this measures the host checks.
        const auto* entry = ops::report::checkers::FindEntry(id);
        if (entry == nullptr || !entry->HostChecker) continue;
        results += checker->Check(*reader).size();
      }
      return true;
    });
  }
  state.counters["hosts"] = static_cast<double>(state.range(0));
  state.counters["maxrss_kb"] = static_cast<double>(rss);
}

BENCHMARK(TarXzf)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(UnpackAndCheck)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace traskel::bench

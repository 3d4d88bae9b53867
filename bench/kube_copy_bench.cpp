// File transfer into and out of a pod of the API server double (its exec
// stream over WebSocket runs the pod's commands on this machine): 64 MB of
// random bytes each way, against kubectl cp on the same double:
//
//   SendFile        PodFs::SendFile, a tar stream into `tar -x` in the pod
//   ReadFile        PodFs::ReadFile, `cat` in the pod
//   KubectlCpUp     kubectl cp LOCAL NAMESPACE/POD:PATH
//   KubectlCpDown   kubectl cp NAMESPACE/POD:PATH LOCAL
//
// Targets, in bytes per second: SendFile >= 0.9x KubectlCpUp, ReadFile
// >= 0.9x KubectlCpDown. The kubectl cases skip, saying why,
// when no kubectl is on PATH, or when it asks only for SPDY exec streams
// (before 1.29), which the double does not serve.
//
// Measured with kubectl 1.32 on 6 of 8 cores (taskset -c 2-7) beside other
// builds, so every figure moves by tens of percent from run to run. Three
// full runs, load 6-12, MB/s (ratio to kubectl cp of the same direction):
//   SendFile         109 / 138 / 160   (0.67x / 1.20x / 1.23x)
//   KubectlCpUp      161 / 115 / 131
//   ReadFile         412 / 371 / 455   (2.00x / 2.19x / 2.22x)
//   KubectlCpDown    206 / 170 / 205
// ReadFile before it collected into one string with huge pages and handed
// the frames on without copies: 215-259 MB/s against 175-203 (load 12-25),
// most of its time spent in page faults of fresh memory. SendFile's one low
// ratio is the noise of the upload path (unchanged here apart from the pipe
// from the tar producer): the build before and after, run alternately, gave
// 137-206 and 121-194 MB/s.
#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base/proc/exec.h"
#include "base/proc/look_path.h"
#include "base/text/shellquote.h"
#include "bench/kube_bench.h"
#include "bench/world_bench.h"

namespace traskel::bench {
namespace {

constexpr size_t kBytes = 64 << 20;
const std::string kNs = "prod", kPod = "data-0";

struct World {
  World() : api(base::core::Json::array({bench::Pod(kPod, kNs)}), base::core::Json::object()) {
    std::mt19937_64 gen(17);
    std::string bytes(kBytes, '\0');
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(source(), std::ios::binary) << bytes;
    if (!api.error().empty()) return;
    auto made = api.NewClient(*streams.io, {kNs});
    if (!made.ok()) {
      error = made.error().Message();
      return;
    }
    client = *made;
    fs = client->Fs(std::make_shared<model::kube::system::PodHost>(kPod, kNs));
    for (const char* sub : {"/in", "/up"}) std::filesystem::create_directories(home() + sub);
    // The file that ReadFile and KubectlCpDown take out of the pod.
    std::filesystem::copy_file(source(), home() + "/in/blob", std::filesystem::copy_options::overwrite_existing);
  }

  std::string source() const { return local.path() + "/blob"; }
  // The pod's directory, as its commands see it.
  std::string home() const { return api.api().root() + "/" + kNs + "/" + kPod; }
  // Why the benchmarks cannot run; empty when they can.
  std::string Failure() const { return !api.error().empty() ? api.error() : error; }
  // Whether `path` holds the source's bytes.
  bool SameAsSource(const std::string& path) const {
    return bench::Sh("cmp " + base::text::Shellquote(source()) + " " + base::text::Shellquote(path)) == 0;
  }

  tests::support::TempDir local;
  bench::Api api;
  base::io::testing::Streams streams;
  std::string error;
  std::shared_ptr<model::kube::system::Client> client;
  std::unique_ptr<host::connection::Fs> fs;
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

base::core::ContextPtr Ctx() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::minutes(5)).first;
}

void BM_SendFile(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.Failure().empty()) return state.SkipWithError(w.Failure().c_str());
  const std::string dest = w.home() + "/up/sent";
  for (auto _ : state) {
    if (base::core::Error err = w.fs->SendFile(Ctx(), w.source(), dest))
      return state.SkipWithError(err.Message().c_str());
  }
  if (!w.SameAsSource(dest)) return state.SkipWithError("the pod's copy differs from the source");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_ReadFile(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.Failure().empty()) return state.SkipWithError(w.Failure().c_str());
  std::string got;
  for (auto _ : state) {
    auto read = w.fs->ReadFile(Ctx(), w.home() + "/in/blob");
    if (!read.ok()) return state.SkipWithError(read.error().Message().c_str());
    got = std::move(*read);
  }
  const std::string back = w.local.path() + "/read";
  std::ofstream(back, std::ios::binary) << got;
  if (!w.SameAsSource(back)) return state.SkipWithError("the bytes read differ from the pod's file");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// "kubectl --kubeconfig K", else why no kubectl can run here.
std::string Kubectl(std::string* why) {
  auto path = base::proc::LookPath("kubectl");
  if (!path.ok()) {
    *why = "no kubectl on PATH";
    return "";
  }
  const std::string line = *path + " --kubeconfig " + TheWorld().api.api().kubeconfig();
  FILE* p = ::popen((line + " version --client -o json 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) ::pclose(p);
  const size_t at = out.find("\"minor\": \"");
  const int minor = at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 10);
  // WebSocket exec streams are kubectl's default from 1.29 on.
  if (minor < 29) {
    *why = "this kubectl asks only for SPDY exec streams, which the double does not serve";
    return "";
  }
  return line;
}

void KubectlCp(benchmark::State& state, bool up) {
  World& w = TheWorld();
  if (!w.Failure().empty()) return state.SkipWithError(w.Failure().c_str());
  std::string why;
  const std::string kubectl = Kubectl(&why);
  if (kubectl.empty()) return state.SkipWithError(("skipped: " + why).c_str());
  const std::string in_pod = kNs + "/" + kPod + ":" + w.home() + (up ? "/up/copied" : "/in/blob");
  const std::string here = up ? w.source() : w.local.path() + "/copied";
  const std::string command =
      kubectl + " cp " + base::text::Shellquote(up ? here : in_pod) + " " + base::text::Shellquote(up ? in_pod : here);
  for (auto _ : state) {
    if (bench::Sh(command) != 0) return state.SkipWithError(("failed: " + command).c_str());
  }
  if (!w.SameAsSource(up ? w.home() + "/up/copied" : here)) return state.SkipWithError("kubectl's copy differs");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_KubectlCpUp(benchmark::State& state) { KubectlCp(state, true); }
void BM_KubectlCpDown(benchmark::State& state) { KubectlCp(state, false); }

BENCHMARK(BM_SendFile)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10);
BENCHMARK(BM_KubectlCpUp)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10);
BENCHMARK(BM_ReadFile)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10);
BENCHMARK(BM_KubectlCpDown)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(10);

}  // namespace
}  // namespace traskel::bench

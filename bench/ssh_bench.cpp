// Remote commands and file transfers over an SSH master, each against the
// plain OpenSSH invocation that does the same thing:
//
//   RemoteTrue/ControlMaster   `true` through the SSH middleware
//   RemoteTrue/ManualMux       baseline: `ssh -S <socket> host true` by hand
//   RemoteTrue/ManualMuxTerminal  the same with our options (a remote terminal)
//   RemoteTrue/FreshLogin      a new key login per command
//   SendFile/<bytes>           vs ScpUpload/<bytes> (scp over the same master)
//   ReadFileStream/<bytes>     vs ScpDownload/<bytes>
//   ReadFile/<bytes>           the whole content in memory
//
// Throughput is bytes_per_second; peak_rss_growth_mb is how far the peak
// resident memory rose above the start of the benchmark (flat for streams,
// the content once for ReadFile). Run as root: it starts a test host
// (tests/world) and runs as the unprivileged test user. bench/ssh_bench.sh
// prints the ratios.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base/proc/exec.h"
#include "host/connection/connection.h"
#include "tests/support/ssh_session.h"

extern char** environ;

namespace traskel::bench {
namespace {

using host::connection::LocalConnection;
using host::connection::RemoteConnection;
using host::connection::ScpInfo;

constexpr int64_t kMiB = 1 << 20;

base::core::ContextPtr Ctx() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::minutes(10)).first;
}

// One master to h1 for the whole run, and the files of each size.
struct World {
  World() : session("h1") {
    if (base::core::Error err = session.Start()) throw std::runtime_error(err.Message());
    local = std::make_shared<LocalConnection>(session.Base(), base::fs::NewOsFs());
    conn = std::make_shared<RemoteConnection>(
        *local, session.Remote(), ScpInfo{session.Master().ControlPath(), session.Address()});
    auto dir = session.Remote()(Ctx(), "mktemp", {"-d"});
    auto out = std::make_shared<base::core::StringWriter>();
    dir->SetBinaryOutput();
    dir->SetStdout(out);
    if (!dir->Run().ok()) throw std::runtime_error("no remote directory");
    remote_dir = out->str().substr(0, out->str().find('\n'));
    // Every file exists and is on disk before anything is measured.
    for (int64_t size : {kMiB, 32 * kMiB, 256 * kMiB, 1024 * kMiB}) RemoteFile(size);
    sync();
  }

  // A local file of `size` random bytes, made once.
  std::string LocalFile(int64_t size) {
    std::string path = local_dir / ("src-" + std::to_string(size));
    if (access(path.c_str(), F_OK) == 0) return path;
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(size);
    std::string block(kMiB, '\0');
    for (int64_t done = 0; done < size; done += kMiB) {
      for (size_t i = 0; i < block.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), std::min<int64_t>(kMiB, size - done));
    }
    return path;
  }

  // The same content on the host, made once.
  std::string RemoteFile(int64_t size) {
    std::string path = remote_dir + "/file-" + std::to_string(size);
    if (!*conn->Fs()->Exists(Ctx(), path)) {
      base::core::Error err = conn->Fs()->SendFile(Ctx(), LocalFile(size), path);
      if (err) throw std::runtime_error(err.Message());
    }
    return path;
  }

  std::string Target(const std::string& path) const { return session.Address() + ":" + path; }

  tests::support::SshSession session;
  tests::support::TempDir local_dir;
  std::shared_ptr<LocalConnection> local;
  std::shared_ptr<RemoteConnection> conn;
  std::string remote_dir;
};

World& W() {
  static World* world = new World();
  return *world;
}

// Runs a program directly (posix_spawn, output to the null device): the
// by-hand baselines.
void Spawn(benchmark::State& state, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError(("failed: " + args[0]).c_str());
  }
}

// Kibibytes of a line of /proc/self/status ("VmHWM", "VmRSS").
int64_t StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

// How far the peak resident memory rises above its size at the start.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    start_kib_ = StatusKiB("VmRSS");
  }
  void Report(benchmark::State& state) {
    state.counters["peak_rss_growth_mb"] =
        static_cast<double>(StatusKiB("VmHWM") - start_kib_) / 1024.0;
  }

 private:
  int64_t start_kib_;
};

void BM_RemoteTrue_ControlMaster(benchmark::State& state) {
  base::proc::Commander remote = W().session.Remote();
  for (auto _ : state) {
    base::proc::RunResult r = remote(Ctx(), "true", {})->Run();
    if (!r.ok()) state.SkipWithError(r.err.Message().c_str());
  }
}

void BM_RemoteTrue_ManualMux(benchmark::State& state) {
  std::string socket = W().session.Master().ControlPath();
  for (auto _ : state) Spawn(state, {"ssh", "-S", socket, W().session.Address(), "true"});
}

// The same by hand with the options of our commands (a remote terminal).
void BM_RemoteTrue_ManualMuxTerminal(benchmark::State& state) {
  std::string socket = W().session.Master().ControlPath();
  for (auto _ : state) {
    Spawn(state, {"ssh", "-oBatchMode=yes", "-q", "-tt", "-oControlPath=" + socket,
                  W().session.Address(), "'true'"});
  }
}

void BM_RemoteTrue_FreshLogin(benchmark::State& state) {
  auto* hosts = tests::support::SshHosts::Get();
  for (auto _ : state) {
    Spawn(state, {"ssh", "-oBatchMode=yes", "-oControlPath=none", "-i", hosts->PrivateKey(),
                  std::string(tests::support::kLoginUser) + "@" + W().session.Address(), "true"});
  }
}

void BM_SendFile(benchmark::State& state) {
  std::string src = W().LocalFile(state.range(0));
  auto fs = W().conn->Fs();
  PeakMemory peak;
  for (auto _ : state) {
    base::core::Error err = fs->SendFile(Ctx(), src, W().remote_dir + "/sent");
    if (err) state.SkipWithError(err.Message().c_str());
  }
  peak.Report(state);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ScpUpload(benchmark::State& state) {
  std::string src = W().LocalFile(state.range(0));
  std::string socket = W().session.Master().ControlPath();
  for (auto _ : state) {
    Spawn(state, {"scp", "-q", "-p", "-oControlPath=" + socket, src,
                  W().Target(W().remote_dir + "/scp-sent")});
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ReadFileStream(benchmark::State& state) {
  std::string path = W().RemoteFile(state.range(0));
  auto fs = W().conn->Fs();
  std::vector<char> buf(256 * 1024);
  PeakMemory peak;
  for (auto _ : state) {
    auto stream = fs->ReadFileStream(Ctx(), path);
    if (!stream.ok()) {
      state.SkipWithError(stream.error().Message().c_str());
      break;
    }
    int64_t total = 0;
    for (;;) {
      auto n = (*stream)->Read(buf.data(), buf.size());
      if (!n.ok()) {
        state.SkipWithError(n.error().Message().c_str());
        break;
      }
      if (*n == 0) break;
      total += *n;
    }
    (*stream)->Close().Ignore();
    if (total != state.range(0)) state.SkipWithError("short read");
  }
  peak.Report(state);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ScpDownload(benchmark::State& state) {
  std::string path = W().RemoteFile(state.range(0));
  std::string socket = W().session.Master().ControlPath();
  std::string dst = W().local_dir / "scp-received";
  for (auto _ : state) {
    Spawn(state, {"scp", "-q", "-oControlPath=" + socket, W().Target(path), dst});
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ReadFile(benchmark::State& state) {
  std::string path = W().RemoteFile(state.range(0));
  auto fs = W().conn->Fs();
  PeakMemory peak;
  for (auto _ : state) {
    auto data = fs->ReadFile(Ctx(), path);
    if (!data.ok() || static_cast<int64_t>(data->size()) != state.range(0)) {
      state.SkipWithError("read failed");
    }
  }
  peak.Report(state);
  state.counters["content_mb"] = static_cast<double>(state.range(0)) / kMiB;
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Unit(benchmark::kMillisecond);
  b->Arg(kMiB)->Arg(32 * kMiB)->Arg(256 * kMiB)->Arg(1024 * kMiB);
}

BENCHMARK(BM_RemoteTrue_ManualMux)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RemoteTrue_ManualMuxTerminal)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RemoteTrue_ControlMaster)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RemoteTrue_FreshLogin)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ScpUpload)->Apply(Sizes);
BENCHMARK(BM_SendFile)->Apply(Sizes);
BENCHMARK(BM_ScpDownload)->Apply(Sizes);
BENCHMARK(BM_ReadFileStream)->Apply(Sizes);
BENCHMARK(BM_ReadFile)->Apply(Sizes);

}  // namespace
}  // namespace traskel::bench

int main(int argc, char** argv) {
  return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1"}, [](int c, char** v) {
    benchmark::Initialize(&c, v);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}

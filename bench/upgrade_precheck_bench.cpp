// plenk-deploy's `upgrade --precheck-only --yes --file-path P` over a
// cluster of 16 test hosts (the master aggregator on h1, a leaf on each
// other host, all on the world's 8.1.30 server deb) whose dravikctl answers
// each call after 50 ms of injected latency, as a user runs it (one process
// per run, its SSH masters cold), against a replay of its work:
//
//   PrecheckOnly      plenk-deploy --yes upgrade --precheck-only --file-path P
//                     (P: the 8.1.31 deb)
//   SequentialReplay  the dravikctl calls one run made (from the hosts' call
//                     logs, in the order of their times), one after another,
//                     each as its user, over SSH control masters opened
//                     side by side for the run (cold, like the program's)
//
// Target: PrecheckOnly <= 1.2x SequentialReplay. Run as root (it starts the
// test world and runs as the test user).
//
// One run, the scripts' optimised build (-O2), 8 cores shared with six other
// engineers' builds and tests (load 16-20):
//   PrecheckOnly       41705 ms    SequentialReplay  46823 ms (89 calls)
// 0.89x the replay: the run's 89 dravikctl calls cost about 0.5 s each here
// (SSH session, sudo, the simulated program's start, 50 ms injected), and
// most of them come one after another (the checks on the master's host).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/world_bench.h"
#include "tests/support/https_double.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "util/shellquote.h"

namespace {

using testsupport::SshHosts;
using worldbench::Sh;

constexpr int kHosts = 16;

std::string ServerDeb(const std::string& dir, const std::string& version) {
  const std::string builder = std::filesystem::path(SshHosts::Get()->SimProgram()).parent_path() / "server-package";
  const std::string out = dir + "/path-" + version;
  if (Sh(builder + " --format deb --version " + version + " --out " + dir + " > " + out) != 0) return "";
  std::string text;
  std::getline(std::ifstream(out), text);
  return text;
}

std::string Pssh(const std::string& remote) {
  return "parallel-ssh -t 0 -p " + std::to_string(kHosts) + " -h " + worldbench::HostsFile(kHosts) + " -l " +
         testsupport::kSudoUser + " -x '" + worldbench::SshOptions() + "' " + util::Shellquote(remote);
}

struct World {
  testsupport::TempDir dir;
  std::string next;  // the 8.1.31 deb
  std::unique_ptr<testsupport::TestCA> ca;
  std::unique_ptr<testsupport::HttpsDouble> service;  // knows no release
  std::vector<std::string> env;
  bool ok = false;
  std::string failed;  // the step that failed
};

// The 8.1.30 deb on every host, then the cluster (built once per process).
World& Cluster() {
  static World* world = [] {
    auto* w = new World();
    const std::string old = ServerDeb(w->dir.path(), "8.1.30");
    w->next = ServerDeb(w->dir.path(), "8.1.31");
    w->failed = "building the packages";
    if (old.empty() || w->next.empty()) return w;
    const std::string copy = "parallel-scp -t 0 -p 16 -h " + worldbench::HostsFile(kHosts) + " -l " +
                             testsupport::kSudoUser + " -x '" + worldbench::SshOptions() + "' " + old + " /tmp/old.deb";
    w->failed = "installing 8.1.30";
    if (Sh(copy) != 0 || Sh(Pssh("sudo -n dpkg --install /tmp/old.deb && rm -f /tmp/old.deb")) != 0) return w;
    w->failed = "creating the nodes";
    const std::string id_of = R"sed( | sed -n 's/.*"dravikId": "\([0-9A-F]*\)".*/\1/p')sed";
    const std::string as_dravik = "sudo -n -u dravik dravikctl --json --yes";
    const std::string node = "id=$(" + as_dravik + " create-node --port 3306 --no-start" + id_of + ") && " +
                             as_dravik + " start-node --dravik-id $id";
    if (Sh(Pssh(node)) != 0) return w;
    std::string topology = "id=$(" + as_dravik + " list-nodes" + id_of + ") && " + as_dravik +
                           " bootstrap-aggregator --host h1 --dravik-id $id";
    for (int i = 2; i <= kHosts; ++i) {
      topology += " && " + as_dravik + " add-leaf --host h" + std::to_string(i) + " --port 3306";
    }
    w->failed = "joining the nodes";
    if (Sh(worldbench::Ssh("h1", topology, testsupport::kSudoUser)) != 0) return w;
    w->failed = "starting the release service";
    std::filesystem::create_directories(w->dir.path() + "/ca");
    w->ca = std::make_unique<testsupport::TestCA>(w->dir.path() + "/ca");
    if (!w->ca->error().empty()) return w;
    w->service = std::make_unique<testsupport::HttpsDouble>(w->ca->Issue("release"));
    if (!w->service->Start().empty()) return w;
    w->env = {"TRASKEL_RELEASE_SERVICE_URL=" + w->service->URL(""),
              "TRASKEL_RELEASE_SERVICE_CA_FILE=" + w->ca->ca_file()};
    worldbench::InjectLatency(0.05);
    w->ok = true;
    w->failed.clear();
    return w;
  }();
  return *world;
}

const std::vector<std::string> kArgs = {"--yes", "upgrade", "--precheck-only", "--file-path"};

void BM_PrecheckOnly(benchmark::State& state) {
  World& w = Cluster();
  if (!w.ok) {
    state.SkipWithError(("cannot build the cluster: " + w.failed).c_str());
    return;
  }
  worldbench::ProgramUser user("plenk-deploy", kHosts, testsupport::kSudoUser);
  std::vector<std::string> args = kArgs;
  args.push_back(w.next);
  for (auto _ : state) {
    if (!user.Run(args, w.env)) {
      state.SkipWithError(("plenk-deploy failed: " + user.out).substr(0, 2000).c_str());
      break;
    }
  }
  state.counters["hosts"] = kHosts;
}

// One recorded call: on which host, as whom, with which arguments.
struct Call {
  std::string time, host, user;
  std::vector<std::string> args;
};

// The calls of one program run, in the order of their times.
std::vector<Call> Record(World& w) {
  std::vector<size_t> marks;
  for (const auto& h : SshHosts::Get()->Hosts()) marks.push_back(SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(h.name)).size());
  worldbench::ProgramUser user("plenk-deploy", kHosts, testsupport::kSudoUser);
  std::vector<std::string> args = kArgs;
  args.push_back(w.next);
  std::vector<Call> calls;
  if (!user.Run(args, w.env)) return calls;
  for (size_t i = 0; i < SshHosts::Get()->Hosts().size(); ++i) {
    const std::string& name = SshHosts::Get()->Hosts()[i].name;
    const auto lines = SshHosts::ReadLines(SshHosts::Get()->DravikctlCallLog(name));
    for (size_t k = marks[i]; k < lines.size(); ++k) {
      auto entry = nlohmann::json::parse(lines[k], nullptr, false);
      if (entry.is_discarded()) continue;
      Call c{entry.value("time", ""), name, entry.value("user", ""), {}};
      const auto argv = entry.value("argv", std::vector<std::string>{});
      if (argv.size() > 1) c.args.assign(argv.begin() + 1, argv.end());
      calls.push_back(std::move(c));
    }
  }
  std::stable_sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.time < b.time; });
  return calls;
}

void BM_SequentialReplay(benchmark::State& state) {
  World& w = Cluster();
  if (!w.ok) {
    state.SkipWithError(("cannot build the cluster: " + w.failed).c_str());
    return;
  }
  const std::vector<Call> calls = Record(w);
  if (calls.empty()) {
    state.SkipWithError("the program run made no calls");
    return;
  }
  testsupport::TempDir sockets;
  const auto [mux, open, close] = worldbench::ControlMastersIn(sockets.path());
  std::string replay;
  for (const Call& c : calls) {
    std::string remote = c.user == testsupport::kSudoUser ? "" : "sudo -n -u " + c.user + " ";
    remote += "dravikctl";
    for (const auto& a : c.args) remote += " " + util::Shellquote(a);
    replay += "ssh" + mux + " -o ControlMaster=no " + testsupport::kSudoUser + "@" +
              SshHosts::Get()->Host(c.host).ipv4 + " " + util::Shellquote(remote) + " >/dev/null; ";
  }
  for (auto _ : state) {
    Sh(open);
    Sh(replay);
    Sh(close);
  }
  state.counters["calls"] = static_cast<double>(calls.size());
}

BENCHMARK(BM_PrecheckOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SequentialReplay)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return worldbench::RunBenchmarks(argc, argv, worldbench::HostSpecs(kHosts, "dravikctl=later"));
}

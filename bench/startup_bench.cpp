// Start-up of the four programs as whole processes: `version` (no state, no
// child process) and `env` (the full initialisation: the printenv reads,
// config, state, session directory, caches), each measured against the exec
// floor /bin/true and the loader floor empty_main (an empty main linked like
// the programs). Target: `env` within 20 ms of the exec floor.
//
// Targets: `version` within 2 ms of the loader floor, `env` within 5 ms, and
// a lower floor. The scripts' -O2 build, 6 of 8 cores (taskset -c 2-7), ms:
//                         floor  admin version  admin env  deploy version  deploy env
//   first (load 20)        10.7           12.4       18.4            11.3        16.2
//   second (load 4)        3.85           6.38       8.51            6.41        8.48
//   now (load 1)      3.90-4.01      5.64-6.00  8.55-9.36       6.44-7.02   9.38-10.2
// Second: the client libraries (libcurl, MariaDB Connector/C, libldap) are
// opened on first use, so the floor (empty_main linked like plenk-admin)
// loads 24 libraries instead of 50; the environment's variables come from
// one child; an unchanged node cache is not written again. Now: a command's
// flags, help flag and options record are made only when the command line
// names it, report's registry tables in long helps only when help is shown,
// the catalogue's line filters compile their patterns on first use, and the
// command log's quoting needs no regular expression. Three runs here gave
// `version` 1.7-2.0 ms over the floor and `env` 4.6-5.4 ms over; 500 runs
// of each taking turns (load 0.8): floor 4.30, `version` 5.25 (0.95 over;
// 6.90 on the second tree), `env` 8.06 (3.76 over; 9.65 before). report's
// `version` is 1.2-1.8 ms over, its `env` 4.1-4.9.

// Run from the build tree (build-bench/bench/startup_bench): the programs are
// taken from ../programs/ beside it. Every run gets XDG directories of its own
// under a temporary directory, so nothing in the user's home is touched.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace traskel::bench {
namespace {

std::string BuildDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// The process environment with the XDG directories inside one private
// temporary directory (removed at exit).
class Sandbox {
 public:
  Sandbox() {
    char pattern[] = "/tmp/startup-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    for (char** e = environ; *e != nullptr; ++e) {
      std::string var = *e;
      if (var.rfind("XDG_", 0) != 0 && var.rfind("HOME=", 0) != 0) vars_.push_back(var);
    }
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      std::filesystem::create_directories(dir_ + "/" + name);
      vars_.push_back(std::string(name) + "=" + dir_ + "/" + name);
    }
    vars_.push_back("HOME=" + dir_);
    for (std::string& v : vars_) envp_.push_back(v.data());
    envp_.push_back(nullptr);
  }
  ~Sandbox() { std::filesystem::remove_all(dir_); }
  char** Envp() { return envp_.data(); }

 private:
  std::string dir_;
  std::vector<std::string> vars_;
  std::vector<char*> envp_;
};

Sandbox& TheSandbox() {
  static Sandbox sandbox;
  return sandbox;
}

void Spawn(benchmark::State& state, std::vector<std::string> argv) {
  if (argv[0].front() != '/') argv[0] = BuildDir() + "/" + argv[0];
  if (!std::filesystem::exists(argv[0])) {
    state.SkipWithError(("not built: " + argv[0]).c_str());
    return;
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), TheSandbox().Envp()) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("exit status " + std::to_string(WEXITSTATUS(status))).c_str());
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

#define STARTUP(name, ...) \
  BENCHMARK_CAPTURE(Spawn, name, {__VA_ARGS__})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)

STARTUP(exec_floor_true, "/bin/true");
STARTUP(loader_floor_empty_main, "bench/empty_main");
STARTUP(admin_version, "programs/plenk-admin", "version");
STARTUP(admin_env, "programs/plenk-admin", "env");
STARTUP(deploy_version, "programs/plenk-deploy", "version");
STARTUP(deploy_env, "programs/plenk-deploy", "env");
STARTUP(report_version, "programs/plenk-report", "version");
STARTUP(report_env, "programs/plenk-report", "env");
STARTUP(traskel_config_version, "programs/plenk-traskel-config", "version");
STARTUP(traskel_config_env, "programs/plenk-traskel-config", "env");

}  // namespace
}  // namespace traskel::bench

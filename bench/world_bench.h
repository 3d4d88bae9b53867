// What the benchmarks over the test world's hosts share: the host list, a
// shell runner, the simulated dravikctl's injected latency and the
// parallel-ssh baseline (a plain fan-out of the same dravikctl calls).
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"
#include "util/shellquote.h"

namespace worldbench {

// "h1" ... "h<count>".
inline std::vector<std::string> HostSpecs(int count) {
  std::vector<std::string> specs;
  for (int i = 1; i <= count; ++i) specs.push_back("h" + std::to_string(i));
  return specs;
}

// Runs `command` with /bin/sh, its output discarded; its exit status, -1
// when it did not exit.
inline int Sh(const std::string& command) {
  int status = std::system(("(" + command + ") >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every host's dravikctl waits `seconds` before each answer (set once per
// process).
inline void InjectLatency(double seconds) {
  static bool done = false;
  if (done) return;
  testsupport::SshHosts* world = testsupport::SshHosts::Get();
  for (const auto& h : world->Hosts()) {
    Sh(world->SimProgram() + " set --settings " + world->SimSettings(h.name) +
       " 'latencySeconds={\"*\": " + std::to_string(seconds) + "}'");
  }
  done = true;
}

// ssh's options for a login with the world's key, no config and no
// known-hosts bookkeeping.
inline std::string SshOptions() {
  return " -F /dev/null -i " + testsupport::SshHosts::Get()->PrivateKey() +
         " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null";
}

// A parallel-ssh command line running `remote` as `user` on the first
// `count` hosts of the world (all when 0), `parallelism` at a time; `extra`
// goes to ssh after the login options.
inline std::string ParallelSsh(int parallelism, const std::string& extra,
                               const std::string& remote = "dravikctl --json --yes list-nodes",
                               const std::string& user = testsupport::kDravikGroupUser, int count = 0) {
  static testsupport::TempDir dir;
  const std::string hosts_file = dir.path() + "/hosts" + std::to_string(count);
  {
    std::ofstream out(hosts_file);
    int written = 0;
    for (const auto& h : testsupport::SshHosts::Get()->Hosts()) {
      if (count > 0 && written++ == count) break;
      out << h.ipv4 << "\n";
    }
  }
  return "parallel-ssh -p " + std::to_string(parallelism) + " -h " + hosts_file + " -l " + user +
         " -x '" + SshOptions() + extra + "' " + util::Shellquote(remote);
}

// ssh running `remote` as `user` on `host`.
inline std::string Ssh(const std::string& host, const std::string& remote,
                       const std::string& user = testsupport::kDravikGroupUser) {
  return "ssh" + SshOptions() + " " + user + "@" + testsupport::SshHosts::Get()->Host(host).ipv4 + " " +
         util::Shellquote(remote);
}

// A benchmark program's main: starts a world of `hosts` hosts (as root)
// and runs the benchmarks in it as the test user.
inline int RunBenchmarks(int argc, char** argv, int hosts) {
  return testsupport::RunWithSshHosts(argc, argv, HostSpecs(hosts), [](int c, char** v) {
    benchmark::Initialize(&c, v);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}

}  // namespace worldbench

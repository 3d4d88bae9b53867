// plenk-report's `collect-local` with the default selection, as users run
// it (one process), against the baseline of a shell script that runs the
// same commands and reads the same files one after another and then packs
// what they gave with `tar czf`. Counters: the program's peak resident set
// (maxrss_kb) and, in PerCollector, each collector's own time in process.
//
// Target: the program within 1.2x the script's wall time, under 100 MB.
//
// One run, RelWithDebInfo build, 8 cores shared with other builds (load 14):
//   Script 4083 ms (peak 5 MB)    Program 3713 ms (0.91x, peak 13 MB)
//   PerCollector: psutil 1003 ms (its one-second sample), cpuFreqInfo 631 ms
//   (one cat per processor), ethtool 499 ms, top 251 ms, sysctl 227 ms, the
//   other command collectors 20-125 ms each, file collectors under 3 ms.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/io/noop.h"
#include "base/proc/exec.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/local.h"
#include "tests/support/temp_dir.h"

namespace traskel::bench {
namespace {

std::string BuildDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// Runs the command line through sh in `dir`; the child's peak RSS in kB.
long RunTimed(const std::string& line, const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl("/bin/sh", "sh", "-c", line.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

// The default selection's commands and files, in one script.
const char* kScript = R"(set +e
o=out; mkdir -p $o
export LC_ALL=C
for f in use_zero_page defrag shmem_enabled enabled; do cat /sys/kernel/mm/transparent_hugepage/$f > $o/thp_$f 2>&1; done
for f in cmdline cpuinfo diskstats interrupts mdstat meminfo modules mounts net/netstat self/limits self/mountinfo softirqs stat swaps uptime version vmstat sys/net/core/wmem_max sys/net/core/rmem_max; do cat /proc/$f > $o/proc_$(echo $f | tr / _) 2>&1; done
cat /etc/os-release /etc/system-release-cpe > $o/release 2>&1
cat /etc/security/limits.conf > $o/limits 2>&1; cat /etc/security/limits.d/* >> $o/limits 2>&1
for f in /proc/fs/*/*/info /proc/fs/*/*/options /proc/fs/*/*/es_shrinker_info; do cat $f >> $o/procfs 2>&1; done
cat /sys/devices/system/cpu/intel_pstate/no_turbo /sys/devices/system/cpu/cpufreq/boost > $o/turbo 2>&1
ls /sys/devices/system/cpu/cpufreq > $o/cpufreq 2>&1; ls /sys/devices/system/cpu > $o/cpus 2>&1
lscpu > $o/lscpu 2>&1
for i in $(ls /sys/class/net); do ethtool $i > $o/ethtool_$i 2>&1; done
df -h --output=source,size,used,avail,pcent,ipcent,target > $o/df 2>&1
dmesg -T | tail -n 1000 > $o/dmesg 2>&1
free -m > $o/free 2>&1; ifconfig > $o/ifconfig 2>&1; ip addr > $o/ipaddr 2>&1; ip link > $o/iplink 2>&1
ip route > $o/iproute 2>&1; lsblk > $o/lsblk 2>&1; lsblk -d -o rota > $o/rota 2>&1; mount > $o/mount 2>&1
netstat -s > $o/netstat 2>&1; numactl --hardware > $o/numactl 2>&1; ps aux > $o/ps 2>&1
sysctl -a > $o/sysctl 2>&1; top -b -n 1 > $o/top 2>&1; sh -c 'ulimit -a' > $o/ulimit 2>&1
uptime > $o/uptime 2>&1; last -x shutdown > $o/shutdown 2>&1; last -x reboot > $o/reboot 2>&1
cat /proc/diskstats > $o/disk0; sleep 1; cat /proc/diskstats > $o/disk1
tar czf out.tar.gz $o
)";

void Script(benchmark::State& state) {
  long rss = 0;
  for (auto _ : state) {
    tests::support::TempDir dir;
    std::ofstream(dir / "run.sh") << kScript;
    rss = RunTimed("sh ./run.sh", dir.path());
  }
  state.counters["maxrss_kb"] = static_cast<double>(rss);
}
BENCHMARK(Script)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void Program(benchmark::State& state) {
  long rss = 0;
  std::string program = BuildDir() + "/programs/plenk-report";
  for (auto _ : state) {
    tests::support::TempDir dir;
    rss = RunTimed(program + " collect-local -o r.tar.gz >/dev/null 2>&1", dir.path());
  }
  state.counters["maxrss_kb"] = static_cast<double>(rss);
}
BENCHMARK(Program)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Each default collector's own time, in process.
void PerCollector(benchmark::State& state) {
  base::io::NoOp silent;
  auto fs = base::fs::NewOsFs();
  ops::report::driver::Env env;
  env.Io = &silent;
  env.Exec = base::proc::NewCommander({base::proc::Execer});
  env.Fs = fs.get();
  auto registry = ops::report::collectors::Registry();
  db::dravikctl::client::Client ctl(env.Exec, {.Io = &silent});
  ops::report::schema::CollectorEnv cenv;
  cenv.Exec = env.Exec;
  cenv.Fs = env.Fs;
  cenv.Ctl = &ctl;
  cenv.Logger = &silent;
  std::map<std::string, double> ms;
  for (auto _ : state) {
    for (const std::string& id : registry->Selected().Elements()) {
      auto start = std::chrono::steady_clock::now();
      auto ran = ops::report::driver::RunSingleCollector(base::core::Context::Background(), env, *registry, cenv,
                                                         ops::report::collectors::Index(), id);
      ms[id] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
  }
  for (const auto& [id, total] : ms) state.counters[id + "_ms"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(PerCollector)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace traskel::bench

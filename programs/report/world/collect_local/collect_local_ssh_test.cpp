// collect-local on a simulated host over SSH, as the host's login user runs
// the copy that the collecting program leaves there, in a non-C locale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/core/context.h"
#include "base/core/stream.h"
#include "base/proc/cmd.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/helpers/shell.h"
#include "ops/report/collectors/host.h"
#include "ops/report/driver/reader.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/ssh_session.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::report::world::collect_local {
namespace {

using ::testing::HasSubstr;

// Finds the build root, then the program below it. TRASKEL_BINARY_DIR wins when set. Otherwise the
// root is worked out from the running test's own path: the first parent_path() drops the file name
// and the other three climb three directories, so /b/x/y/z/test gives /b. The fallback therefore
// holds only while the test binary sits exactly three directories below the root.
std::string Program() {
  const char* bin = std::getenv("TRASKEL_BINARY_DIR");
  std::filesystem::path build =
      bin ? std::filesystem::path(bin)
          : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
  return (build / "programs" / "plenk-report").string();
}

// collect-local's archive is for its user alone (the collecting program
// fetches it as that user); the test, another user, reads it once the owner
// has opened it. `seen` is the archive's path as this machine sees it.
std::string ShareArchive(const tests::support::SshSession& session, const std::string& path, const std::string& seen,
                         bool as_root = false) {
  // Returns "" on success and a message otherwise, so a caller can compare with "" and get the
  // reason printed. `path` and `seen` must name the same file: the mode is read here through
  // `seen`, while the chmod runs on the host with `path`.
  struct stat st {};
  if (::stat(seen.c_str(), &st) != 0) return "no archive at " + seen;
  // The mask drops the file type bits, so a regular file's 0100600 compares as 0600. This has to
  // come before the chmod below, which replaces the mode being checked.
  if ((st.st_mode & 0777) != 0600) return "the archive " + seen + " is not for its user alone";
  // An archive written by root can only be opened by root, hence sudo. With -n sudo fails at once
  // when it would need a password, instead of waiting for one nobody types.
  base::proc::CmdPtr chmod =
      as_root ? session.Remote()(base::core::Context::Background(), "sudo", {"-n", "chmod", "0644", path})
              : session.Remote()(base::core::Context::Background(), "chmod", {"0644", path});
  if (!chmod->Run().ok()) return "could not open " + path + " to the test";
  return "";
}

TEST(CollectLocalSshTest, RunsAsTheLoginUserInItsLocale) {
  REQUIRE_SSH_HOSTS();
  tests::support::SshHosts* world = tests::support::SshHosts::Get();
  // The host sees its /tmp; a build tree here is not visible there.
  std::string shared = world->HostTmp("h1") + "/report-copy";
  std::filesystem::create_directories(shared);
  // The login user, not the test's user, creates the archive in this directory, so it must be
  // writable by others. An explicit chmod is needed because the mode create_directories gives is
  // cut down by the umask.
  chmod(shared.c_str(), 01777);
  // Without overwrite_existing, a copy left by an earlier run would make copy_file throw.
  std::filesystem::copy_file(Program(), shared + "/plenk-report", std::filesystem::copy_options::overwrite_existing);
  chmod((shared + "/plenk-report").c_str(), 0755);

  tests::support::SshSession session("h1");
  // Start() returns an error that tests true when set, so ASSERT_FALSE here means the session came
  // up.
  ASSERT_FALSE(session.Start());
  // ssh forwards the caller's locale to the login (SendEnv LANG LC_*), and
  // the host translates.
  setenv("LANG", "de_DE.UTF-8", 1);
  // LC_ALL takes precedence over LANG and over each single LC_* variable, so a value inherited
  // from the caller cannot undo the German setting.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  auto probe_out = std::make_shared<base::core::StringWriter>();
  // This probe proves the premise of the test: "Speicher:" is the German label for the memory row.
  // If the host printed English anyway, the collection below would pass without having met a
  // translated tool.
  base::proc::CmdPtr probe = session.Remote()(base::core::Context::Background(), "free", {"-m"});
  probe->SetStdout(probe_out);
  ASSERT_TRUE(probe->Run().ok());
  EXPECT_THAT(probe_out->str(), HasSubstr("Speicher:"));
  auto out = std::make_shared<base::core::StringWriter>();
  auto err = std::make_shared<base::core::StringWriter>();
  // The program and the archive are named by the host's paths; the test reaches the same files
  // through `shared`.
  base::proc::CmdPtr cmd = session.Remote()(base::core::Context::Background(), "/tmp/report-copy/plenk-report",
                                            {"collect-local", "--json", "--only", "free,df,sysctl,proc,processFiles",
                                             "--hostname", "h1", "--output-path", "/tmp/report-copy/h1.tar.gz"});
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  base::proc::RunResult run = cmd->Run();
  // Both variables go before the assertion on the run, because a failed ASSERT leaves the test at
  // once and the German locale would stay set for later tests in this process.
  unsetenv("LANG");
  unsetenv("LC_ALL");
  ASSERT_TRUE(run.ok()) << run.err.Message() << "\n" << out->str() << err->str();
  EXPECT_THAT(out->str(), HasSubstr("\"path\": \"/tmp/report-copy/h1.tar.gz\""));

  auto fs = base::fs::NewOsFs();
  std::string unpacked = session.Dir() / "unpacked";
  // The order matters: the archive is readable by its owner alone until ShareArchive has run, so
  // unpacking has to follow it.
  ASSERT_EQ(ShareArchive(session, "/tmp/report-copy/h1.tar.gz", shared + "/h1.tar.gz"), "");
  ASSERT_FALSE(ops::report::driver::UnpackReport(*fs, shared + "/h1.tar.gz", unpacked));
  auto reader = std::move(ops::report::driver::NewReportReader(*fs, unpacked).Reader);
  ASSERT_TRUE(reader);
  auto free = ops::report::collectors::FreeReader(*reader, "h1");
  ASSERT_TRUE(free.ok()) << free.error().Message();
  // A total above zero shows that the reader found the memory row and its number, although plain
  // `free` prints a translated label in this locale.
  EXPECT_GT(free->Memory.Total, 0);
  auto df = ops::report::collectors::DFReader(ops::report::collectors::DF, *reader, "h1");
  ASSERT_TRUE(df.ok()) << df.error().Message();
  EXPECT_FALSE(df->empty());
  EXPECT_TRUE(ops::report::collectors::SysctlReader(*reader, "h1", "kernel.pid_max").ok());
  // Without node-control answers the process files record that, and the
  // collection goes on.
  EXPECT_TRUE(*reader->HasCollector("h1", "processFiles"));
  auto meminfo = ops::report::collectors::ProcFileReader(*reader, "h1", "meminfo");
  EXPECT_TRUE(meminfo.ok()) << meminfo.error().Message();
}

// The outcome of one remote command as plain values. Both streams are kept on failure too, since
// the assertions print them to explain what went wrong.
struct Ran {
  bool ok = false;
  std::string out, err;
};
Ran RunOn(const tests::support::SshSession& session, const std::string& program, const std::vector<std::string>& args) {
  auto out = std::make_shared<base::core::StringWriter>();
  auto err = std::make_shared<base::core::StringWriter>();
  // Run() blocks until the command ends, and the buffers are copied only after that, so the
  // strings hold the complete output.
  base::proc::CmdPtr cmd = session.Remote()(base::core::Context::Background(), program, args);
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  Ran ran;
  ran.ok = cmd->Run().ok();
  ran.out = out->str();
  ran.err = err->str();
  return ran;
}

// A node of the host's dravik user, collected by a member of its group:
// what /proc lets only the owner read becomes an error of that entry, and
// the rest of the process's files are collected.
TEST(CollectLocalSshTest, AnotherUsersProcessFilesBecomeEntryErrors) {
  REQUIRE_SSH_HOSTS();
  tests::support::SshHosts* world = tests::support::SshHosts::Get();
  std::string shared = world->HostTmp("h1") + "/report-copy-proc";
  std::filesystem::create_directories(shared);
  chmod(shared.c_str(), 01777);
  std::filesystem::copy_file(Program(), shared + "/plenk-report", std::filesystem::copy_options::overwrite_existing);
  chmod((shared + "/plenk-report").c_str(), 0755);
  const std::string ctl = world->Host("h1").dravikctl;

  tests::support::SshSession admin("h1", {.user = tests::support::kSudoUser});
  ASSERT_FALSE(admin.Start());
  auto as_dravik = [&](std::vector<std::string> args) {
    // The prefix goes in front of the subcommand: {"delete-node", ...} becomes sudo -n -u, the
    // user, the control program, --json --yes, then delete-node and its options. `args` is taken
    // by value, so the insertion changes only this call's copy.
    args.insert(args.begin(), {"-n", "-u", tests::support::kDravikUser, ctl, "--json", "--yes"});
    return RunOn(admin, "sudo", args);
  };
  Ran created = as_dravik({"create-node", "--port", "3391", "--no-start"});
  ASSERT_TRUE(created.ok) << created.out << created.err;
  // The last argument turns parse exceptions off. Output that is not JSON gives a discarded value,
  // for which contains() is false, so the next assertion fails and prints the output instead of
  // the test dying on a throw.
  auto record = nlohmann::json::parse(created.out, nullptr, false);
  ASSERT_TRUE(record.contains("dravikId")) << created.out;
  const std::string id = record["dravikId"];
  Ran started = as_dravik({"start-node", "--dravik-id", id});
  // From here on a node exists on the host, so a failed start is only recorded with EXPECT and the
  // test still goes on to delete-node.
  EXPECT_TRUE(started.ok) << started.out << started.err;

  tests::support::SshSession member("h1", {.user = tests::support::kDravikGroupUser});
  ASSERT_FALSE(member.Start());
  // The member asks directly, without sudo. This and the collection must run before the delete,
  // since the process id used below belongs to the running node.
  Ran described = RunOn(member, ctl, {"--json", "--yes", "describe-node", "--dravik-id", id});
  auto node = nlohmann::json::parse(described.out, nullptr, false);
  Ran collected = RunOn(member, "/tmp/report-copy-proc/plenk-report",
                        {"collect-local", "--json", "--only", "processFiles", "--hostname", "h1", "--dravikctl-path",
                         ctl, "--output-path", "/tmp/report-copy-proc/p.tar.gz"});
  // The node is removed before the two results above are asserted. An ASSERT on either of them
  // placed earlier would return from the test and leave the node behind.
  Ran removed = as_dravik({"delete-node", "--dravik-id", id, "--stop"});
  EXPECT_TRUE(removed.ok) << removed.out << removed.err;
  ASSERT_TRUE(described.ok && node.contains("dpid")) << described.out << described.err;
  ASSERT_TRUE(collected.ok) << collected.out << collected.err;

  auto fs = base::fs::NewOsFs();
  std::string unpacked = member.Dir() / "unpacked";
  ASSERT_EQ(ShareArchive(member, "/tmp/report-copy-proc/p.tar.gz", shared + "/p.tar.gz"), "");
  ASSERT_FALSE(ops::report::driver::UnpackReport(*fs, shared + "/p.tar.gz", unpacked));
  // A processFiles.error file would mean the collector failed as a whole; here the refusals must
  // show up on single entries instead.
  EXPECT_FALSE(std::filesystem::exists(unpacked + "/h1/processFiles.error"));
  auto reader = std::move(ops::report::driver::NewReportReader(*fs, unpacked).Reader);
  ASSERT_TRUE(reader);
  auto files = (*reader->Collector("h1", "processFiles"))->Files();
  ASSERT_TRUE(files.ok()) << files.error().Message();
  // Entries are named by process id and file, so a node with id 4242 is looked up as "4242/auxv".
  const std::string pid = std::to_string(node["dpid"].get<int64_t>());
  std::map<std::string, std::string> errors;
  // An empty Err marks a file that was read, so the map tells three cases apart: key absent, key
  // with "", and key with a message.
  for (const auto& f : *files) errors[f.Path] = f.Err;
  // count() must come before the lookup by []. On a missing key [] inserts an empty string, which
  // would make an entry that was never collected look like one read without error.
  ASSERT_TRUE(errors.count(pid + "/auxv")) << pid;
  EXPECT_THAT(errors[pid + "/auxv"], HasSubstr("permission denied"));
  ASSERT_TRUE(errors.count(pid + "/status"));
  EXPECT_EQ(errors[pid + "/status"], "");
  // environ must have no entry at all, not even one with an error, so the check is on the key and
  // not on the message.
  EXPECT_FALSE(errors.count(pid + "/environ"));
}

// ---- every host collector against this machine's own tools

size_t NonBlankLines(const std::string& text) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The carriage return is in the set so that a blank line ending in CR LF is not counted:
    // "a\r\n\r\nb" gives 2.
    if (line.find_first_not_of(" \t\r") != std::string::npos) ++n;
  }
  return n;
}

// What one collector's entry must hold when the tool, run by hand as the
// same user with every system directory on PATH, printed `min_lines` lines
// or more: at least as many lines, and whatever its readers parse.
struct ToolCase {
  // Used as a name in --only and again to find the collector's entry in the report, so it must
  // match the collector's own name exactly.
  const char* id;
  // Run through a shell. A probe of "true" prints nothing, which makes the comparison loop skip
  // the case: the collector still takes part in the run, but its entry is not checked.
  const char* probe;  // the tool as a user would run it
  // 2 asks for a heading and at least one row of data, 1 suits tools that print no heading.
  size_t min_lines;   // of the probe's output and of the collected one; 0: no text collector
  // May be null, in which case only the presence of the entry or its line count is checked.
  std::function<std::string(ops::report::schema::ReportReader&, const std::string&)> parsed;  // "" when it reads well
};

template <class T>
std::string ErrOf(const base::core::Result<T>& r) {
  return r.ok() ? "" : r.error().Message();
}

// Checks the first data row only, and stops at the first column that is missing or does not read
// as a number, naming it in the message.
std::string TableFloat(const ops::report::schema::Collector& c, ops::report::schema::ReportReader& r,
                       const std::string& host, const std::vector<std::string>& columns) {
  auto table = ops::report::collectors::helpers::MakeShellOutputTableReader(c, r, host);
  if (!table.ok()) return table.error().Message();
  for (const std::string& col : columns) {
    if (std::string e = ErrOf(table->GetFloat(col, 0)); !e.empty()) return col + ": " + e;
  }
  return "";
}

// These readers can fail in two places: the read itself, or an error stored in the record that was
// read. The read's error comes first; ("", "x") gives "x".
std::string RecordErr(const std::string& read_err, const std::string& record_err) {
  return !read_err.empty() ? read_err : record_err;
}

const std::vector<ToolCase>& ToolCases() {
  using R = ops::report::schema::ReportReader;
  using S = const std::string&;
  // Built once, on the first call, and only read afterwards. The plain and the root collection may
  // both get here first from two threads; the language makes one wait while the other builds the
  // table.
  static const std::vector<ToolCase> cases = {
      {"cpuUtilization", "sar 1 1 -u", 2,
       [](R& r, S h) { return TableFloat(ops::report::collectors::CPUUtilization, r, h, {"%idle"}); }},
      {"memoryCommitted", "sar 1 1 -r", 2,
       [](R& r, S h) { return TableFloat(ops::report::collectors::MemoryCommitted, r, h, {"%commit"}); }},
      {"majorPageFaults", "sar 1 1 -B", 2,
       [](R& r, S h) { return TableFloat(ops::report::collectors::MajorPageFaults, r, h, {"majflt/s"}); }},
      {"swapUsage", "sar 1 1 -S", 2,
       [](R& r, S h) { return TableFloat(ops::report::collectors::SwapUsage, r, h, {"%swpused"}); }},
      {"diskLatency", "iostat -xdm 1 1", 2,
       [](R& r, S h) {
         return TableFloat(ops::report::collectors::DiskLatency, r, h, {"r_await", "w_await"});
       }},
      {"df", "df -h --output=source,size,used,avail,pcent,ipcent,target", 2,
       [](R& r, S h) {
         auto df = ops::report::collectors::DFReader(ops::report::collectors::DF, r, h);
         return !df.ok() ? df.error().Message() : df->empty() ? std::string("no file system") : "";
       }},
      {"free", "free -m", 2,
       [](R& r, S h) {
         auto free = ops::report::collectors::FreeReader(r, h);
         return !free.ok() ? free.error().Message() : free->Memory.Total <= 0 ? std::string("no memory") : "";
       }},
      {"mount", "mount", 1,
       [](R& r, S h) {
         auto m = ops::report::collectors::MountReader(r, h);
         // The root path has to resolve to a mount at exactly "/", which shows that the table was
         // parsed and not merely stored.
         return !m.ok() ? m.error().Message() : m->FindForPath("/").MountedOn != "/" ? std::string("no /") : "";
       }},
      {"numactl", "numactl --hardware", 2,
       [](R& r, S h) {
         auto nodes = ops::report::collectors::NumactlNodesReader(r, h);
         return !nodes.ok() ? nodes.error().Message() : nodes->empty() ? std::string("no NUMA node") : "";
       }},
      {"lsblkRota", "lsblk -d -o rota", 2,
       [](R& r, S h) { return ErrOf(ops::report::collectors::HostDiskTypeReader(r, h)); }},
      {"sysctl", "sysctl -a", 2,
       [](R& r, S h) { return ErrOf(ops::report::collectors::SysctlReader(r, h, "kernel.pid_max")); }},
      {"dmesg", "dmesg -T", 1, [](R& r, S h) { return ErrOf(ops::report::collectors::DmesgReader(r, h)); }},
      {"ps", "ps aux", 2, [](R& r, S h) { return ErrOf(ops::report::collectors::PSReader(r, h)); }},
      {"ulimit", "ulimit -a", 2, [](R& r, S h) { return ErrOf(ops::report::collectors::UlimitReader(r, h)); }},
      {"lsblk", "lsblk", 2, nullptr},
      {"ifconfig", "ifconfig", 2, nullptr},
      {"ipAddr", "ip addr", 2, nullptr},
      {"ipLink", "ip link", 2, nullptr},
      {"ipRoute", "ip route", 1, nullptr},
      {"netstat", "netstat -s", 2, nullptr},
      {"top", "top -b -n 1", 2, nullptr},
      {"uptime", "uptime", 1, nullptr},
      {"shutdownTime", "last -x shutdown", 1, nullptr},
      {"rebootTime", "last -x reboot", 1, nullptr},
      {"ethtool", "ethtool lo", 0,
       [](R& r, S h) {
         auto c = r.Collector(h, "ethtool");
         if (!c.ok()) return c.error().Message();
         auto files = (*c)->Files();
         if (!files.ok()) return files.error().Message();
         // This entry is a set of files rather than one text, so the loopback interface's output
         // is searched for by name, matching the probe's `ethtool lo`.
         for (const auto& f : *files) {
           if (f.Path == "lo_stdout") return f.Body ? std::string() : "lo_stdout is empty: " + f.Err;
         }
         return std::string("no lo_stdout");
       }},
      {"cpuThreadingInfo", "lscpu", 0,
       [](R& r, S h) {
         auto read = ops::report::collectors::CPUThreadingInfoReader(r, h);
         return RecordErr(read.Err ? read.Err.Message() : "", read.Record ? read.Record->Err : "");
       }},
      {"cpuFreqInfo", "ls /sys/devices/system/cpu", 0,
       [](R& r, S h) {
         auto read = ops::report::collectors::CPUFreqInfoReader(r, h);
         return RecordErr(read.Err ? read.Err.Message() : "", read.Record ? read.Record->Err : "");
       }},
      {"partitionsStart", "lsblk -d -n -l -o NAME", 0,
       [](R& r, S h) {
         auto read = ops::report::collectors::PartitionsInfoReader(r, h);
         return RecordErr(read.Err ? read.Err.Message() : "", read.Record ? read.Record->Err : "");
       }},
      {"osRelease", "cat /etc/os-release", 0,
       [](R& r, S h) { return ErrOf(ops::report::collectors::OSReleaseFileReader(r, h, "os-release")); }},
      {"proc", "cat /proc/meminfo", 0,
       [](R& r, S h) {
         for (const char* name : {"meminfo", "cpuinfo", "mounts", "stat", "version", "self/limits"}) {
           // The first unreadable file ends the loop, and its name is put in front of the error.
           if (std::string e = ErrOf(ops::report::collectors::ProcFileReader(r, h, name)); !e.empty())
             return name + (": " + e);
         }
         return std::string();
       }},
      {"transparentHugepage", "cat /sys/kernel/mm/transparent_hugepage/enabled", 0,
       [](R& r, S h) { return ErrOf(ops::report::collectors::TransparentHugepageFileReader(r, h, "enabled")); }},
      {"psutil", "true", 0, nullptr},
      {"procFs", "true", 0, nullptr},
      {"securityLimits", "cat /etc/security/limits.conf", 0, nullptr},
      {"chronydStatus", "true", 0, nullptr},
  };
  return cases;
}

// One user's collection of every host collector on h1, whose programs are
// this machine's: each collector's stored output is checked against what
// the tool itself prints for that user.
std::vector<std::string> CollectWithTheRealTools(const char* user, bool as_root, const std::string& dir) {
  // Failures are returned as strings because ASSERT macros work only in functions returning void.
  // A problem before the comparison returns a single message; after that the messages pile up, so
  // one run reports each failing collector.
  std::vector<std::string> failures;
  tests::support::SshSession session("h1", {.user = user});
  if (base::core::Error err = session.Start()) return {err.Message()};
  // For root the whole shell runs under sudo, so assignments at the start of the command, such as
  // PATH=, take effect inside it and are not subject to sudo's own handling of the environment.
  auto wrap = [&](const std::string& command) {
    std::vector<std::string> args = {"-c", command};
    return as_root ? RunOn(session, "sudo", {"-n", "sh", "-c", command}) : RunOn(session, "sh", args);
  };
  std::string ids;
  for (const ToolCase& c : ToolCases()) ids += (ids.empty() ? "" : ",") + std::string(c.id);
  // The suffix keeps the root run's archive and unpack directory apart from the plain run's, which
  // matters because both work at the same time in the same directories.
  const std::string name = std::string(user) + (as_root ? "-root" : "");
  const std::string archive = "/tmp/report-tools/" + name + ".tar.gz";
  // Unlike the probes below, this command gets no PATH of its own. A tool outside the login's PATH
  // thus shows up as a difference between what the probe prints and what was collected.
  Ran collected = wrap("/tmp/report-tools/plenk-report --yes collect-local --only " + ids +
                       " --hostname h1 --output-path " + archive);
  if (!collected.ok) return {"collect-local: " + collected.out + collected.err};
  const std::string seen = tests::support::SshHosts::Get()->HostTmp("h1") + "/report-tools/" + name + ".tar.gz";
  if (std::string err = ShareArchive(session, archive, seen, as_root); !err.empty()) return {err};
  auto fs = base::fs::NewOsFs();
  std::string unpacked = dir + "/" + name;
  if (base::core::Error err = ops::report::driver::UnpackReport(
          *fs, tests::support::SshHosts::Get()->HostTmp("h1") + "/report-tools/" + name + ".tar.gz", unpacked)) {
    return {err.Message()};
  }
  auto reader = std::move(ops::report::driver::NewReportReader(*fs, unpacked).Reader);
  if (!reader) return {"no report"};
  for (const ToolCase& c : ToolCases()) {
    // The assignments hold for this one command. LC_ALL=C gives untranslated output, and the full
    // PATH finds tools in the sbin directories that a plain user's PATH may lack.
    Ran probe = wrap(std::string("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C ") +
                     c.probe);
    // The collector is held to account only for what the tool delivers to this user. With
    // min_lines 2, a probe that prints just a heading is skipped. The minimum of 1 covers cases
    // with min_lines 0, where an empty probe would otherwise pass as 0 < 0 is false.
    if (!probe.ok || NonBlankLines(probe.out) < std::max<size_t>(c.min_lines, 1)) continue;  // nothing to keep
    const std::string where = name + " " + c.id + ": ";
    if (c.min_lines > 0) {
      auto shell = ops::report::collectors::helpers::MakeShellReader(c.id)(*reader, "h1");
      if (!shell.ok()) {
        failures.push_back(where + "the tool printed " + std::to_string(NonBlankLines(probe.out)) +
                           " lines, the collector kept none: " + shell.error().Message());
        continue;
      }
      // Compared with min_lines and not with the probe's own count, because the two runs happen at
      // different times and lists such as processes change in between.
      if (NonBlankLines(shell->Stdout) < c.min_lines) {
        failures.push_back(where + "kept only " + std::to_string(NonBlankLines(shell->Stdout)) + " line(s): " +
                           shell->Stdout.substr(0, 200));
        continue;
      }
    } else if (!*reader->HasCollector("h1", c.id)) {
      failures.push_back(where + "not collected");
      continue;
    }
    if (c.parsed) {
      // Reached only when the entry exists and is long enough, since the branches above continue
      // after a failure; each case therefore adds at most one message.
      if (std::string e = c.parsed(*reader, "h1"); !e.empty()) failures.push_back(where + e);
    }
  }
  return failures;
}

// collect-local of every host collector (the disk benchmark aside: a minute
// of load on the machine's disk) as a plain user and as root, at once.
TEST(CollectLocalSshTest, EveryHostCollectorKeepsWhatThisMachinesToolsPrint) {
  REQUIRE_SSH_HOSTS();
  tests::support::SshHosts* world = tests::support::SshHosts::Get();
  std::string shared = world->HostTmp("h1") + "/report-tools";
  std::filesystem::create_directories(shared);
  // The plain user and root both write their archives here. The sticky bit keeps a plain user from
  // removing or renaming files owned by others.
  chmod(shared.c_str(), 01777);
  std::filesystem::copy_file(Program(), shared + "/plenk-report", std::filesystem::copy_options::overwrite_existing);
  chmod((shared + "/plenk-report").c_str(), 0755);
  tests::support::TempDir dir;
  std::vector<std::string> plain, root;
  // The lambda refers to `plain` and `dir`, so both must outlive the thread. Each run fills its
  // own vector, so they need no lock.
  std::thread as_user([&] { plain = CollectWithTheRealTools(tests::support::kLoginUser, false, dir.path()); });
  root = CollectWithTheRealTools(tests::support::kSudoUser, true, dir.path());
  // `plain` may be read only after the join, which also makes sure the thread has ended before the
  // locals it uses are destroyed.
  as_user.join();
  EXPECT_THAT(plain, ::testing::IsEmpty());
  EXPECT_THAT(root, ::testing::IsEmpty());
}

}  // namespace
}  // namespace traskel::programs::report::world::collect_local

// Names h1, the one host that the tests above log in to; a test using another host would need it
// added to this list.
int main(int argc, char** argv) { return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1"}); }

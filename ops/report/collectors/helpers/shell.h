// Command collectors: a collector that runs one program on the host and keeps
// what it prints, cut down by output transforms, as the entries
// "<id>_stdout" and "<id>_stderr"; the sar collectors built on them; the
// reader that gives a checker the stored output back, and the parser of
// outputs laid out in columns.
//
// Every command runs with LC_ALL=C: the readers parse English labels and C
// numbers, whatever locale the caller (or an ssh login) brought along.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/proc/cmd.h"
#include "base/proc/run_output.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::collectors::helpers {

// Takes one output entry and returns the entry to keep in its place.
using FileTransform = std::function<schema::FileInfo(schema::FileInfo)>;

// The most a collector's command may run: far above what any of them takes
// (sar and iostat sample for 10 s, the bandwidth probes for about a minute),
// yet a command that hangs (df over a mount that no longer answers) is
// stopped there, and its run fails naming the bound.
inline constexpr std::chrono::minutes kCommandTimeout{5};

struct ShellCfg {
  std::string ID;
  // A bare name looked up along PATH then ExtraSearchPath, or a path with "/".
  std::string Cmd;
  std::map<std::string, std::string> EnvVars;
  std::vector<std::string> Args;
  std::vector<FileTransform> StdoutTransforms;
  std::vector<std::string> ExtraSearchPath;
  bool ValidForPreinstall = false;
  bool PerformanceRelated = false;
  bool AlertingRelated = false;
  bool Global = false;
  // The most the command may run (kCommandTimeout unless a test shortens it).
  std::chrono::milliseconds Timeout = kCommandTimeout;
};

// The collector of one command: it never fails; a missing program or a
// failed run (one past its Timeout among them) is the stderr entry's error.
schema::Collector ShellCollector(ShellCfg cfg);

// The system administration programs (ifconfig, ethtool, sysctl) live in
// the sbin directories, which a plain login user's PATH often leaves out.
const std::vector<std::string>& SbinDirs();

// `cmd` looked up the way a ShellCfg's Cmd is: along PATH, then `extra`.
base::core::Result<std::string> LookUp(base::fs::Fs& fs, const std::string& cmd, const std::vector<std::string>& extra);
// `sar <args>` reduced to its header and average lines without the time of
// day and the "Average:" label: a table of one row.
schema::Collector SARCollector(std::string id, std::vector<std::string> args, bool alerting_related);

// The transforms. Each works on the body split at every line feed and
// leaves an entry without a readable body unchanged.
FileTransform Tail(int numlines);
// The pieces at these indices (negative ones count from the end); an index
// out of range leaves the body and sets "selected lines index out of range".
FileTransform SelectedLines(std::vector<int> indices);
// The last run of non-blank lines (a tool's last report, whatever blank
// lines end it), without a final line feed; a body without such lines stays.
FileTransform LastBlock();
// The first pattern that matches a piece decides: when its leftmost match
// starts the piece, that text is cut off.
FileTransform DropPrefixesByRegexps(const std::vector<std::string>& patterns);
// Pieces that any pattern matches are left out.
FileTransform DropLinesByRegexps(const std::vector<std::string>& patterns);
// The secrets of the command lines in the body masked
// (MaskCommandLineSecrets); a body that cannot be read is dropped.
FileTransform MaskCommandLines();
// The secret settings of a configuration file masked
// (MaskConfigFileSecrets); a body that cannot be read is dropped.
FileTransform MaskConfigFiles();

struct ShellOutput {
  std::string Stderr;
  std::string Stdout;
};
using ShellReader =
    std::function<base::core::Result<ShellOutput>(schema::ReportReader& report, const std::string& host)>;
// The stored output of a command collector. An entry that carries an error
// (a missing program, a failed run) fails the reader with that text.
ShellReader MakeShellReader(std::string collector_id);

// An output laid out in columns: every row has as many cells as headers.
struct Table {
  std::vector<std::string> Headers;
  std::vector<std::vector<std::string>> Rows;

  base::core::Result<std::string> GetValue(const std::string& header, int row) const;
  base::core::Result<double> GetFloat(const std::string& header, int row) const;
};
base::core::Result<Table> ParseTable(std::string_view text);
// The stdout of the command collector `collector` on `host` as a table.
base::core::Result<Table> MakeShellOutputTableReader(const schema::Collector& collector, schema::ReportReader& report,
                                                     const std::string& host);

// One command run by a collect function.
struct ExecResult {
  std::string Stdout;
  base::proc::ExitCode Code = 0;
  base::core::Error Err;
};
// Runs `cmd args` through `comm` and appends its standard error and one line
// feed to `stderr_content` (also when it wrote nothing). The exit code and
// error are the runner's: non-zero with an error, -1 when it did not start
// or passed a bound of RunCommand (stopped there, the error naming it).
ExecResult ExecCmd(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, std::string& stderr_content,
                   const std::string& cmd, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = kCommandTimeout);

// A command of a collector run to its end, in the C locale with `env` set,
// each stream kept up to its bound (64 MiB of output, 1 MiB of standard
// error) and the whole run within `timeout`. A command past a bound is
// stopped there, its output so far kept, and `Run` fails naming the bound:
// "`CMD ARGS` printed more than 64 MiB on its standard output, more than a
// collector keeps; it was stopped there", "`CMD ARGS` did not end within
// 5m0s, the most a collector's command may run; it was stopped there".
struct CommandRun {
  std::string Stdout;
  std::string Stderr;
  base::proc::RunResult Run;
};
// `out_limit` and `err_limit` lower the bounds of the two streams.
CommandRun RunCommand(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, const std::string& cmd,
                      const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds timeout = kCommandTimeout, size_t out_limit = base::proc::kOutputLimit,
                      size_t err_limit = base::proc::kErrorOutputLimit);

// Whether `name` is found on the host: a look-up that finds nothing is
// false without an error.
base::core::Result<bool> IsCommandAvailable(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                            const std::string& name);

// The entry "<id>_stderr" holding `content`, added when it is not empty.
void AddStderrEntry(schema::CollectorOutput& output, const std::string& id,
                    const std::string& content);

// Reads a whole body; no body reads as empty.
base::core::Result<std::string> ReadBody(const schema::Body& body);

}  // namespace traskel::ops::report::collectors::helpers

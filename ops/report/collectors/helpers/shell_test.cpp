/*
 * Checks the command collectors, the output transforms, the table parser and the readers against
 * each other. Pure text functions are fed literal strings, while collector tests write small shell
 * scripts to a temporary directory and run them as real processes. Round trips add a collector's
 * result to a TestReport under the collector's id and read it back for kHost through the same
 * reader a checker uses. Tests that change the process environment put it back before their
 * assertions, because a failed ASSERT leaves the test at once.
 */
#include "ops/report/collectors/helpers/shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "base/core/context.h"
#include "base/proc/exec.h"
#include "base/proc/run_output.h"
#include "ops/report/collectors/helpers/helpers_testing.h"
#include "ops/report/collectors/helpers/readers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/within.h"

namespace traskel::ops::report::collectors::helpers {
namespace {

using helpers::kHost;
using helpers::TestReport;
using ::testing::HasSubstr;

// Turns a failed read into a marker text, so that a comparison fails with a visible value instead
// of dereferencing an error. An entry without a body gives "", the same as an empty body; tests
// that care about the difference look at the Body pointer itself.
std::string Body(const schema::FileInfo& entry) {
  auto text = ReadBody(entry.Body);
  return text.ok() ? *text : "<unreadable>";
}

// Starts with an empty error, so any Err seen after a transform was set by that transform.
schema::FileInfo Entry(const std::string& body) { return {"x_stdout", {}, "", schema::NewBytesBody(body)}; }

// Runs each transform on a literal body and checks body, error and name together. The bodies are
// split at line feeds: "a\nb\nc\nd\n" gives five pieces, the last one empty, so index 2 is "c" and
// index -2 is piece 5 - 2 = 3, "d". With "a\nb" there are two pieces, index 2 does not exist, and
// the whole body stays although -2 alone would be valid.
TEST(TransformsTest, CutTheBodyAsDocumented) {
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "line" + std::to_string(i) + "\n";
  std::string last_1000;
  for (int i = 1000; i < 2000; ++i) last_1000 += "line" + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    FileTransform transform;
    std::string in;
    std::string out;
    std::string err;
  } cases[] = {
      {"tail keeps a short text", Tail(1000), "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n", ""},
      {"tail keeps the last lines and the final line feed", Tail(1000), long_text, last_1000, ""},
      {"selected lines from the start and the end", SelectedLines({2, -2}), "a\nb\nc\nd\n", "c\nd", ""},
      {"selected index out of range", SelectedLines({2, -2}), "a\nb", "a\nb", "selected lines index out of range"},
      {"a selected index may repeat", SelectedLines({0, 0}), "a\nb", "a\na", ""},
      {"last block whatever blank lines end it", LastBlock(), "t\n\nH\n1\n\n\nH\n2\n3\n\n\n", "H\n2\n3", ""},
      {"last block without a final line feed", LastBlock(), "H\n1\n \nH\n2", "H\n2", ""},
      {"no block leaves the body", LastBlock(), "\n\n", "\n\n", ""},
      {"sar prefixes", DropPrefixesByRegexps({R"(\d\d:\d\d:\d\d\s*)", R"(Average:\s*)"}),
       "12:00:01     CPU  %user\nAverage:        all   1.5", "CPU  %user\nall   1.5", ""},
      // The first pattern that matches decides, even when it matches later
      // in the line and a later pattern would match at its start.
      {"first matching pattern decides", DropPrefixesByRegexps({"b+", "^a"}), "abb", "abb", ""},
      {"lines dropped by pattern", DropLinesByRegexps({"^tmpfs", "^devtmpfs"}),
       "Filesystem\ntmpfs 1\n/dev/sda1 2\ndevtmpfs 3\n", "Filesystem\n/dev/sda1 2\n", ""},
  };
  for (Case& c : cases) {
    schema::FileInfo out = c.transform(Entry(c.in));
    EXPECT_EQ(Body(out), c.out) << c.name;
    // Out-of-range indices are reported through the entry's error, so an unchanged body alone does
    // not tell success from failure.
    EXPECT_EQ(out.Err, c.err) << c.name;
    EXPECT_EQ(out.Path, "x_stdout") << c.name;
  }
  // With no body to work on, a transform must hand back the null body and the error already there,
  // otherwise a missing program's message would be lost on the way to the reader.
  schema::FileInfo none = Tail(1)({"x", {}, "kept", nullptr});
  EXPECT_EQ(none.Err, "kept");
  EXPECT_EQ(none.Body, nullptr);
}

TEST(TableTest, ParsesColumnsAndReportsEveryError) {
  auto table = ParseTable("CPU %user\nall 1.50");
  // The assertion must come before the dereferences below, which need a table to be there.
  ASSERT_TRUE(table.ok()) << table.error().Message();
  EXPECT_EQ(table->Headers, (std::vector<std::string>{"CPU", "%user"}));
  ASSERT_EQ(table->Rows.size(), 1u);
  EXPECT_EQ(*table->GetFloat("%user", 0), 1.5);
  EXPECT_EQ(*table->GetValue("CPU", 0), "all");

  // The calls run while the array is built, so table has to be valid by here. Rows count from 0:
  // with one row, both -1 and 1 are out of range.
  struct Case {
    base::core::Result<std::string> got;
    std::string err;
  } errors[] = {
      {table->GetValue("%idle", 0), "no header %idle found in table"},
      {table->GetValue("CPU", -1), "row index -1 out of range"},
      {table->GetValue("CPU", 1), "row index 1 out of range"},
  };
  for (Case& c : errors) {
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().Message(), c.err);
  }
  // The cell exists but holds "all", which is no number; GetFloat fails instead of returning 0.
  EXPECT_FALSE(table->GetFloat("CPU", 0).ok());
  // The final line feed leaves an empty third line. "1 2" is row 0, the empty line is row 1 with
  // no cells against two headers, hence the error. Output meant for ParseTable must therefore lose
  // its final line feed first, as LastBlock does.
  EXPECT_EQ(ParseTable("a b\n1 2\n").error().Message(),
            "the number of columns in row 1 doesn't match the number of headers");
  // The first line is always taken as the headers, so a leading blank line is an error and is not
  // skipped.
  EXPECT_EQ(ParseTable("\na b").error().Message(), "empty headers line");
}

// Gives every test a real commander, the real file system and a temporary directory for scripts. A
// test may run a script by its full path, through ExtraSearchPath, or by putting the directory on
// PATH.
class ShellCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Exec = base::proc::NewCommander({base::proc::Execer});
    fs_ = base::fs::NewOsFs();
    // The environment gets a plain pointer; fs_ keeps ownership and must outlive every collector
    // run.
    env_.Fs = fs_.get();
  }
  // An executable script `name` in the temporary directory.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ / name;
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the mode is changed or the script is started.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // Without the execute bit the script could not be started by its path or found as a program.
    chmod(path.c_str(), 0755);
    return path;
  }
  // A command's failure belongs in the entries, so Err must be unset whatever the command did.
  // Without an output an empty one is returned, and the caller's check on the number of files
  // fails instead of the test crashing.
  schema::CollectorOutput Run(ShellCfg cfg) {
    schema::CollectResult r = ShellCollector(std::move(cfg)).Collect(base::core::Context::Background(), env_, {});
    EXPECT_FALSE(r.Err);
    return r.Output ? std::move(*r.Output) : schema::CollectorOutput{};
  }
  tests::support::TempDir dir_;
  // Declared before env_, so it is destroyed after the environment that points to it.
  std::unique_ptr<base::fs::Fs> fs_;
  schema::CollectorEnv env_;
};

// Covers the shapes an output can take: nothing started, both streams with a failure, standard
// error alone, and no output at all; then bounded runs, and finally how the reader sees stored
// results.
TEST_F(ShellCollectorTest, RecordsOutputsAndFailuresAsEntries) {
  Script("both", "echo out; echo err >&2; exit 2");
  Script("errors", "echo warn >&2");
  Script("silent", "true");
  schema::CollectorOutput missing = Run({.ID = "miss", .Cmd = "no-such-program-xyz"});
  // A program that never started has no standard output to store, so the single entry carries the
  // look-up error and no body.
  ASSERT_EQ(missing.Files.size(), 1u);
  EXPECT_EQ(missing.Files[0].Path, "miss_stderr");
  EXPECT_EQ(missing.Files[0].Err, "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  EXPECT_EQ(missing.Files[0].Body, nullptr);

  // Found only through the extra search path.
  schema::CollectorOutput both = Run({.ID = "both", .Cmd = "both", .ExtraSearchPath = {dir_.path()}});
  ASSERT_EQ(both.Files.size(), 2u);
  EXPECT_EQ(both.Files[0].Path, "both_stdout");
  EXPECT_EQ(Body(both.Files[0]), "out\n");
  EXPECT_EQ(both.Files[1].Path, "both_stderr");
  // The failure and the printed text share one entry: Err holds the exit status, the body what the
  // script wrote.
  EXPECT_THAT(both.Files[1].Err, HasSubstr("exit status 2"));
  EXPECT_EQ(Body(both.Files[1]), "err\n");

  schema::CollectorOutput errors = Run({.ID = "e", .Cmd = dir_ / "errors"});
  // Empty standard output adds no entry. The text on standard error is not a failure either: the
  // script exits with 0, so Err stays empty.
  ASSERT_EQ(errors.Files.size(), 1u);
  EXPECT_EQ(errors.Files[0].Path, "e_stderr");
  EXPECT_EQ(errors.Files[0].Err, "");
  EXPECT_EQ(Body(errors.Files[0]), "warn\n");

  // Success with two empty streams leaves nothing to record, so a checker cannot expect an entry
  // to exist for each command.
  EXPECT_TRUE(Run({.ID = "s", .Cmd = dir_ / "silent"}).Files.empty());

  // A command past a bound (a stream without end, a run that does not end)
  // is stopped there: what it printed is kept, and the standard error
  // entry's error names the bound.
  struct Bounded {
    // The name serves as script name and collector id. The scripts end in exec, so cat or sleep
    // replaces the shell and the process being stopped is the one that floods or hangs.
    std::string name, body;
    std::chrono::milliseconds timeout;
    // 8 is the length of "started\n", seven letters and the line feed.
    size_t out;  // bytes of standard output kept
    std::string err;
  } bounded[] = {
      {"flood", "echo started >&2; exec cat /dev/zero", kCommandTimeout, base::proc::kOutputLimit,
       "` printed more than 64 MiB on its standard output, more than a collector keeps; it was stopped there"},
      {"shout", "echo started; echo started >&2; exec cat /dev/zero >&2", kCommandTimeout, 8,
       "` printed more than 1 MiB on its standard error, more than a collector keeps; it was stopped there"},
      {"hang", "echo started; echo started >&2; exec sleep 30", std::chrono::milliseconds(300), 8,
       "` did not end within 300ms, the most a collector's command may run; it was stopped there"},
  };
  for (const Bounded& c : bounded) {
    SCOPED_TRACE(c.name);
    // The 60 s here is well below the five minutes of kCommandTimeout, so the two endless streams
    // have to be stopped by their size bound and not by the clock.
    schema::CollectorOutput out = tests::support::Within(std::chrono::seconds(60), "the collector", [&] {
      return Run({.ID = c.name, .Cmd = Script(c.name, c.body), .Timeout = c.timeout});
    });
    ASSERT_EQ(out.Files.size(), 2u);
    EXPECT_EQ(Body(out.Files[0]).size(), c.out);
    EXPECT_EQ(out.Files[1].Err, "`" + dir_ / c.name + c.err);
    // Compares the beginning, since "shout" goes on to fill standard error up to its bound.
    EXPECT_THAT(Body(out.Files[1]), ::testing::StartsWith("started\n"));
  }

  // The ids passed to Add must equal those given to MakeShellReader, which looks the output up by
  // id.
  TestReport report;
  report.Add("miss", Run({.ID = "miss", .Cmd = "no-such-program-xyz"}));
  report.Add("both", Run({.ID = "both", .Cmd = dir_ / "both"}));
  report.Add("e", Run({.ID = "e", .Cmd = dir_ / "errors"}));
  auto read_missing = MakeShellReader("miss")(report.Reader(), kHost);
  ASSERT_FALSE(read_missing.ok());
  EXPECT_EQ(read_missing.error().Message(), "exec: \"no-such-program-xyz\": executable file not found in $PATH");
  // A failed run fails the reader although its output was stored.
  auto read_both = MakeShellReader("both")(report.Reader(), kHost);
  ASSERT_FALSE(read_both.ok());
  EXPECT_THAT(read_both.error().Message(), HasSubstr("exit status 2"));
  auto read_errors = MakeShellReader("e")(report.Reader(), kHost);
  ASSERT_TRUE(read_errors.ok());
  EXPECT_EQ(read_errors->Stderr, "warn\n");
  // An absent stdout entry reads as an empty string, not as an error.
  EXPECT_EQ(read_errors->Stdout, "");
}

// Arguments are joined with single blanks and not quoted, so {"-c", "ulimit -a"} shows as -c
// ulimit -a. With no arguments there is no trailing blank.
TEST_F(ShellCollectorTest, DescriptionsJoinTheCommandLine) {
  EXPECT_EQ(ShellCollector({.ID = "ulimit", .Cmd = "sh", .Args = {"-c", "ulimit -a"}}).Description,
            "Records the output of `sh -c ulimit -a`");
  EXPECT_EQ(ShellCollector({.ID = "ifconfig", .Cmd = "ifconfig"}).Description, "Records the output of `ifconfig`");
  schema::Collector sar = SARCollector("cpuUtilization", {"1", "10", "-u"}, true);
  EXPECT_EQ(sar.Description, "Records the output of `sar 1 10 -u`");
  // The true passed above sets the alerting flag; the performance flag has no parameter and is set
  // by SARCollector itself.
  EXPECT_TRUE(sar.PerformanceRelated && sar.AlertingRelated);
  EXPECT_FALSE(sar.ValidForPreinstall || sar.Global || sar.ExcludedByDefault);
}

// The readers expect English labels and C numbers: every command runs in the
// C locale whatever the caller's.
TEST_F(ShellCollectorTest, CommandsRunInTheCLocale) {
  // Children inherit this process's environment, so the collector must override the variable for
  // the script to print "C". The German locale need not be installed, as the script merely echoes
  // the value.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  Script("locale", "echo \"$LC_ALL\"");
  schema::CollectorOutput shell = Run({.ID = "l", .Cmd = dir_ / "locale"});
  std::string buffer;
  ExecResult exec = ExecCmd(base::core::Context::Background(), env_.Exec, buffer, dir_ / "locale", {});
  // Undone before the assertions, so that a failing one does not leave the German settings to
  // later tests.
  unsetenv("LC_ALL");
  unsetenv("LANG");
  ASSERT_EQ(shell.Files.size(), 1u);
  EXPECT_EQ(Body(shell.Files[0]), "C\n");
  EXPECT_EQ(exec.Stdout, "C\n");
}

TEST_F(ShellCollectorTest, SarOutputBecomesATableOfOneRow) {
  // The text passes through the shell's printf: %% becomes one percent sign and \\n a line feed.
  // It imitates a sar report with a banner, a header, two samples and the average.
  Script("sar",
         "printf 'Linux 6.1.0 (host) \t12/16/26 \t_x86_64_\t(8 CPU)\\n\\n"
         "10:00:01        CPU     %%user     %%nice   %%system   %%iowait    %%steal     %%idle\\n"
         "10:00:02        all      1.00      0.00      0.50      0.00      0.00     98.50\\n"
         "10:00:03        all      2.00      0.00      0.50      0.00      0.00     97.50\\n"
         "Average:        all      1.50      0.00      0.50      0.00      0.00     98.00\\n'");
  ShellCfg cfg;
  schema::Collector sar = SARCollector("cpuUtilization", {"1", "10", "-u"}, true);
  // Copied into a string first, because the pointer from getenv may no longer be valid after
  // setenv.
  std::string path = std::string(std::getenv("PATH"));
  // SARCollector takes no path to the program, so the script's directory goes first on PATH to be
  // found ahead of an installed sar.
  setenv("PATH", (dir_.path() + ":" + path).c_str(), 1);
  schema::CollectResult r = sar.Collect(base::core::Context::Background(), env_, {});
  setenv("PATH", path.c_str(), 1);
  TestReport report;
  report.Add("cpuUtilization", std::move(r));
  auto table = MakeShellOutputTableReader(sar, report.Reader(), kHost);
  ASSERT_TRUE(table.ok()) << table.error().Message();
  // "CPU" comes first because the time of day before it was cut off; the same cut on "Average:"
  // keeps header and row equally long.
  EXPECT_EQ(table->Headers.front(), "CPU");
  ASSERT_EQ(table->Rows.size(), 1u);
  // 98.0 is the average line's value. The samples hold 98.50 and 97.50, so a sample taken by
  // mistake would show here.
  EXPECT_EQ(*table->GetFloat("%idle", 0), 98.0);
}

TEST_F(ShellCollectorTest, ExecCmdAndLookUps) {
  std::string buffer = "before\n";
  ExecResult ok = ExecCmd(base::core::Context::Background(), env_.Exec, buffer, "true", {});
  EXPECT_EQ(ok.Code, 0);
  EXPECT_FALSE(ok.Err);
  // "true" writes nothing, yet one line feed is appended to what the buffer already held.
  EXPECT_EQ(buffer, "before\n\n");
  ExecResult failed = ExecCmd(base::core::Context::Background(), env_.Exec, buffer, "sh", {"-c", "echo e >&2; exit 3"});
  // A program that ran and failed keeps its own exit code, with an error set as well.
  EXPECT_EQ(failed.Code, 3);
  EXPECT_TRUE(failed.Err);
  EXPECT_EQ(buffer, "before\n\ne\n\n");
  ExecResult hung = tests::support::Within(std::chrono::seconds(60), "ExecCmd", [&] {
    return ExecCmd(base::core::Context::Background(), env_.Exec, buffer, "sh", {"-c", "exec sleep 30"},
                   std::chrono::milliseconds(300));
  });
  // -1 separates a command that was stopped from one that ended with a code of its own, such as 3
  // above.
  EXPECT_EQ(hung.Code, -1);
  EXPECT_EQ(hung.Err.Message(),
            "`sh -c exec sleep 30` did not end within 300ms, the most a collector's command may run; it was stopped "
            "there");
  auto missing = IsCommandAvailable(base::core::Context::Background(), env_.Exec, "no-such-program-xyz");
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(*IsCommandAvailable(base::core::Context::Background(), env_.Exec, "sh"));
}

// An entry of a report from elsewhere that holds more than a command
// collector keeps is refused, not read whole.
TEST(ReadersTest, AnEntryPastWhatACollectorKeepsIsRefused) {
  // One body may hold as much as both streams together: 64 MiB + 1 MiB = 65 MiB. Exactly that many
  // bytes are accepted, one more is refused.
  const size_t kept = base::proc::kOutputLimit + base::proc::kErrorOutputLimit;
  EXPECT_EQ(ReadBody(schema::NewBytesBody(std::string(kept, 'x')))->size(), kept);
  auto past = ReadBody(schema::NewBytesBody(std::string(kept + 1, 'x')));
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().Message(), "the entry holds more than 65 MiB, more than a command collector keeps");
}

TEST(ReadersTest, FilesAndDataComeBackTogether) {
  TestReport report;
  schema::CollectorOutput out = helpers::OneEntry("a", "x");
  out.Data = base::core::Json{{"k", 1}};
  report.Add("withData", std::move(out));
  report.Add("dataOnly", schema::CollectorOutput{.Data = base::core::Json{{"k", 2}}});
  base::core::Json got;
  // Stores what it was given before judging it, so the test can see that decoding was reached. The
  // data used here are objects, not arrays, so it reports an error for them.
  auto decode = [&got](const base::core::Json& j) {
    got = j;
    return j.is_array() ? base::core::Error{} : base::core::MakeError("not an array");
  };
  FilesAndData read = GetFilesAndUnmarshalCollectorOutput(report.Reader(), kHost, decode, "withData");
  ASSERT_EQ(read.Files.size(), 1u);
  EXPECT_EQ(read.Files[0].Path, "a");
  // The entries come back even when decoding fails.
  EXPECT_EQ(read.Err.Message(), "not an array");
  EXPECT_EQ(got["k"], 1);
  // Data without entries is a valid output: the list is empty and the decoder still gets the data.
  FilesAndData only = GetFilesAndUnmarshalCollectorOutput(report.Reader(), kHost, decode, "dataOnly");
  EXPECT_TRUE(only.Files.empty());
  EXPECT_FALSE(GetFilesAndUnmarshalCollectorOutput(report.Reader(), kHost, decode, "absent").Err.ok());
}

}  // namespace
}  // namespace traskel::ops::report::collectors::helpers

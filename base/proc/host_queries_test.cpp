/*
 * Puts the host questions to two kinds of commander: a fake one, which records the command lines
 * so that tests can check what was asked and in which order, and the local one, which starts real
 * programs such as sh, seq and head. FakeHost answers `which`, `test` and `printenv` from a list
 * of paths and a map of variables. The later tests cover how a command's output is collected: what
 * an error quotes of it, where it is cut off, and how much memory it takes, which is read from
 * Linux's /proc.
 */
#include "base/proc/host_queries.h"

#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"

namespace traskel::base::proc {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A host described by its programs, files and environment.
struct FakeHost {
  // When false, `which` exits with 127, the status a shell gives for a missing program, and
  // LookPath has to search PATH.
  bool has_which = true;
  std::vector<std::string> executables;  // paths that pass `test -f -a -x`
  std::map<std::string, std::string> env;

  // A program not handled here exits with 127, so a question that strays to an unplanned command
  // shows up as a failure.
  FakeReply operator()(const FakeCall& c) const {
    auto exec = [&](const std::string& p) {
      return std::find(executables.begin(), executables.end(), p) != executables.end();
    };
    if (c.program == "which") {
      if (!has_which) return {"", "", 127};
      if (c.args[0] == "which") return {"/usr/bin/which\n", "", 0};
      for (const auto& e : executables) {
        // Compares what follows the last slash. For a bare name rfind gives npos, and npos + 1
        // wraps to 0, so the whole name is compared.
        if (e.substr(e.rfind('/') + 1) == c.args[0]) return {e + "\n", "", 0};
      }
      return {"", "", 1};
    }
    // The arguments are `-f PATH -a -x PATH`, so index 1 is the path.
    if (c.program == "test") return {"", "", exec(c.args[1]) ? 0 : 1};
    if (c.program == "printenv") {
      auto it = env.find(c.args[0]);
      // A variable set to nothing prints a lone newline with status 0, an unset one exits with 1;
      // CmdPrintenv tells the two apart by the status.
      return it == env.end() ? FakeReply{"", "", 1} : FakeReply{it->second + "\n", "", 0};
    }
    return {"", "", 127};
  }
};

TEST(CmdLookPathTest, PathWithSlashIsCheckedAsItIs) {
  FakeCommander fake(FakeHost{true, {"/opt/bin/tool"}, {}});
  auto found = proc::LookPath(core::Context::Background(), fake.Get(), "/opt/bin/tool");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "/opt/bin/tool");
  EXPECT_THAT(fake.CommandLines(), ElementsAre("test -f /opt/bin/tool -a -x /opt/bin/tool"));

  // The message has no cause and does not say "not found": a path is checked, not looked up.
  auto missing = proc::LookPath(core::Context::Background(), fake.Get(), "./nothing");
  EXPECT_EQ(missing.error().Message(), "unable to lookup path to the file \"./nothing\"");
}

TEST(CmdLookPathTest, EmptyName) {
  FakeCommander fake(FakeHost{});
  auto r = proc::LookPath(core::Context::Background(), fake.Get(), "");
  EXPECT_EQ(r.error().Message(),
            "unable to lookup path to the file \"\": input file name shouldn't be empty");
  // The empty name is refused before the host is asked anything.
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(CmdLookPathTest, WhichDecidesWhereTheHostHasIt) {
  FakeCommander fake(FakeHost{true, {"/usr/bin/dravikctl"}, {{"PATH", "/usr/bin"}}});
  auto found = proc::LookPath(core::Context::Background(), fake.Get(), "dravikctl");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "/usr/bin/dravikctl");

  FakeCommander none(FakeHost{true, {}, {{"PATH", "/usr/bin"}}});
  auto missing = proc::LookPath(core::Context::Background(), none.Get(), "dravikctl");
  EXPECT_EQ(missing.error().Message(), "\"dravikctl\" not found");
  // Callers can tell a missing program from a failed look-up by this type, without reading the
  // message.
  ASSERT_NE(missing.error().As<FileNotFoundError>(), nullptr);
  // PATH is set on this host but not read: after a "no" from `which` there is no second search.
  EXPECT_THAT(none.CommandLines(), ElementsAre("which which", "which dravikctl"));
}

// In one command, on a real shell: the answers of LookPath, found or not;
// a host without `which` is asked as LookPath asks it.
TEST(CmdLookPathTest, InOneCommandAnswersAsLookPath) {
  int commands = 0;
  const Commander local = NewCommander({Execer});
  // Counts the commands built, then hands them on to the local commander, so the real shell still
  // answers.
  const Commander counted = [&](const core::ContextPtr& ctx, const std::string& program,
                                const std::vector<std::string>& args) {
    ++commands;
    return local(ctx, program, args);
  };
  const auto ctx = core::Context::Background();
  for (const char* file : {"sh", "traskel-no-such-program"}) {
    auto slow = LookPath(ctx, local, file);
    // Drops the count left by the previous name; the LookPath call above goes through the
    // uncounted commander.
    commands = 0;
    auto quick = LookPathInOneCommand(ctx, counted, file);
    EXPECT_EQ(commands, 1) << file;
    ASSERT_EQ(quick.ok(), slow.ok()) << file;
    if (slow.ok()) {
      EXPECT_EQ(*quick, *slow);
    } else {
      EXPECT_EQ(quick.error().Message(), slow.error().Message());
      EXPECT_NE(quick.error().As<FileNotFoundError>(), nullptr);
    }
  }
  // With `which` gone the answer has to come from LookPath's search of PATH, and it must be the
  // same full path.
  FakeCommander fake(FakeHost{false, {"/usr/bin/tool"}, {{"PATH", "/usr/bin"}}});
  auto found = LookPathInOneCommand(ctx, fake.Get(), "tool");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, "/usr/bin/tool");
}

TEST(CmdLookPathTest, WithoutWhichThePathIsSearchedAndAnEmptyEntryIsTheWorkingDirectory) {
  // The empty entry between the two colons is tried second, as the bare name "tool". It passes, so
  // the search stops there and /bin is not tried.
  FakeCommander fake(FakeHost{false, {"tool"}, {{"PATH", "/usr/bin::/bin"}}});
  auto found = proc::LookPath(core::Context::Background(), fake.Get(), "tool");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, "tool");
  EXPECT_THAT(fake.CommandLines(),
              ElementsAre("which which", "printenv PATH", "test -f /usr/bin/tool -a -x /usr/bin/tool",
                          "test -f tool -a -x tool"));

  // With PATH unset nothing was searched, so the error carries the failed `printenv` as its cause
  // instead of saying "not found".
  FakeCommander no_path(FakeHost{false, {}, {}});
  auto err = proc::LookPath(core::Context::Background(), no_path.Get(), "tool");
  EXPECT_THAT(err.error().Message(),
              StartsWith("unable to lookup path to the file \"tool\": unable to printenv \"PATH\""));
}

TEST(CommanderUtilTest, EnvironmentQuestions) {
  // The blank after "/scratch" shows that values are trimmed, and EMPTY that a variable set to
  // nothing is no failure. SUDO_USER is left out, so Whoami goes on to USER.
  FakeCommander fake(FakeHost{true, {}, {{"TMPDIR", "/scratch "}, {"USER", "ann"}, {"EMPTY", ""}}});
  EXPECT_EQ(ResolveTmpDir(core::Context::Background(), fake.Get()), "/scratch");
  EXPECT_EQ(*CmdPrintenv(core::Context::Background(), fake.Get(), "EMPTY"), "");
  EXPECT_EQ(*Whoami(core::Context::Background(), fake.Get()), "ann");
  // A host with no variables: ResolveTmpDir falls back to "/tmp", and Whoami gets as far as
  // `whoami`, which FakeHost does not know.
  FakeCommander bare(FakeHost{true, {}, {}});
  EXPECT_EQ(ResolveTmpDir(core::Context::Background(), bare.Get()), "/tmp");
  EXPECT_THAT(CmdPrintenv(core::Context::Background(), bare.Get(), "X").error().Message(),
              StartsWith("unable to printenv \"X\": error running command: `printenv X`"));
  FakeCommander sudo(FakeHost{true, {}, {{"SUDO_USER", "bob"}, {"USER", "root"}}});
  EXPECT_EQ(*Whoami(core::Context::Background(), sudo.Get()), "bob");
  // The last question's failure is kept as the cause.
  EXPECT_EQ(Whoami(core::Context::Background(), bare.Get()).error().Message(),
            "could not determine current user: error running command: `whoami `: exit status 127");
}

TEST(CommanderUtilTest, ReadlinkKeepsTrailingBlanks) {
  FakeCommander fake([](const FakeCall& c) {
    EXPECT_EQ(c.args, (std::vector<std::string>{"--canonicalize", "--no-newline", "/l"}));
    // Two trailing blanks and no newline, as `--no-newline` would print a target of that name;
    // trimming would yield another file's name.
    return FakeReply{"/target  "};
  });
  EXPECT_EQ(*Readlink(core::Context::Background(), fake.Get(), "/l"), "/target  ");
}

TEST(CommanderUtilTest, SystemctlCalls) {
  // An empty reply stands for success without output, which is enough where just the command lines
  // are checked.
  FakeCommander fake([](const FakeCall&) { return FakeReply{}; });
  ASSERT_TRUE(EnableService(core::Context::Background(), fake.Get(), "/lib/systemd/system/dravik.service").ok());
  ASSERT_TRUE(DisableService(core::Context::Background(), fake.Get(), "dravik").ok());
  EXPECT_THAT(fake.CommandLines(), ElementsAre("systemctl enable /lib/systemd/system/dravik.service",
                                               "systemctl disable dravik"));
  // `which` finds the program, and that alone decides: FakeHost would answer 127 if systemctl
  // itself were run.
  FakeCommander has(FakeHost{true, {"/bin/systemctl"}, {}});
  EXPECT_TRUE(IsSystemctlEnabled(core::Context::Background(), has.Get()));
  FakeCommander hasnt(FakeHost{true, {}, {}});
  EXPECT_FALSE(IsSystemctlEnabled(core::Context::Background(), hasnt.Get()));
}

TEST(CommanderUtilTest, SendTarArgs) {
  // The directory is cleaned on the way: the doubled slash and the "." go. A bare file name gives
  // ".", and "/" stays as it is.
  EXPECT_EQ(SendTarArgs("/var/lib//x/./f.tar"),
            (std::vector<std::string>{"tar", "-xPf", "-", "-C", "/var/lib/x"}));
  EXPECT_EQ(SendTarArgs("f.tar"), (std::vector<std::string>{"tar", "-xPf", "-", "-C", "."}));
  EXPECT_EQ(SendTarArgs("/"), (std::vector<std::string>{"tar", "-xPf", "-", "-C", "/"}));
}

TEST(OutputTest, RunAndGetOutputAttachesTrimmedOutputToFailures) {
  proc::Commander local = proc::NewCommander({proc::Execer});
  {
    // A successful run keeps its output exactly, blanks included, and text on standard error does
    // not turn it into a failure.
    proc::CmdPtr cmd = local(core::Context::Background(), "sh", {"-c", "printf ' out \\n'; echo ' err ' >&2"});
    Output o = RunAndGetOutput(*cmd);
    ASSERT_TRUE(o.err.ok());
    EXPECT_EQ(o.out, " out \n");
  }
  {
    // For a failure the streams are trimmed one by one and joined with nothing between them,
    // standard output first: " out " and " err " become "outerr".
    proc::CmdPtr cmd = local(core::Context::Background(), "sh", {"-c", "echo ' out '; echo ' err ' >&2; exit 4"});
    Output o = RunAndGetOutput(*cmd);
    EXPECT_EQ(o.code, 4);
    EXPECT_THAT(o.err.Message(), EndsWith("exit status 4: outerr"));
    EXPECT_NE(o.err.As<proc::ExitError>(), nullptr);
  }
  {
    // With nothing printed, the message ends at the status, without a colon and an empty text.
    proc::CmdPtr cmd = local(core::Context::Background(), "sh", {"-c", "exit 5"});
    Output o = RunAndGetOutput(*cmd);
    EXPECT_THAT(o.err.Message(), EndsWith("exit status 5"));
  }
  {
    // Of 5000 bytes the message keeps the first 1000 and the last 1000 around the marker. The a's
    // and b's show that both ends survive.
    proc::CmdPtr cmd =
        local(core::Context::Background(), "sh",
              {"-c", "head -c 2500 /dev/zero | tr '\\0' a; head -c 2500 /dev/zero | tr '\\0' b; exit 1"});
    Output o = RunAndGetOutput(*cmd);
    std::string msg = o.err.Message();
    EXPECT_THAT(msg, EndsWith(": " + std::string(1000, 'a') + "... TRUNCATED ..." +
                              std::string(1000, 'b')));
  }
}

// A host's text quoted in an error of ours: each of its later lines is
// indented, so that none starts at the left edge as the program's own lines
// do; an empty line and the text's end get no indent of their own.
TEST(OutputTest, APeersLaterLinesAreIndented) {
  struct Case {
    const char* name;
    std::string text, want;
  };
  const Case cases[] = {
      {"one line", "a", "a"},
      {"an inner line", "a\nb\nc", "a\n    b\n    c"},
      {"an empty line", "a\n\nb", "a\n\n    b"},
      {"the text's end", "a\nb\n", "a\n    b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Truncate(c.text), c.want);
  }
}

TEST(OutputTest, LargeOutputArrivesWhole) {
  proc::Commander local = proc::NewCommander({proc::Execer});
  // Prints about 10.9 million bytes, well under the default bound of 64 MiB, so nothing may be
  // cut.
  proc::CmdPtr cmd = local(core::Context::Background(), "seq", {"1", "1500000"});
  Output o = RunAndGetOutput(*cmd);
  ASSERT_TRUE(o.err.ok()) << o.err.Message();
  std::string expected;
  for (int i = 1; i <= 1500000; ++i) expected += std::to_string(i) + "\n";
  ASSERT_GT(expected.size(), 8u << 20);  // several blocks
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of
  // numbers.
  EXPECT_TRUE(o.out == expected) << o.out.size() << " vs " << expected.size();
}

// Kibibytes of a line of /proc/self/status ("VmHWM", "VmRSS").
int64_t StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon is part of the match, so a key is not taken for the start of a longer one. stoll
    // skips the blanks before the number and stops at the unit behind it.
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

TEST(OutputTest, LargeOutputIsHeldAboutOnce) {
  const int64_t size_mib = 96;
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  int64_t before = StatusKiB("VmRSS");
  proc::Commander local = proc::NewCommander({proc::Execer});
  // The output bound is raised to 128 MiB, since 96 MiB would fail under the default of 64 MiB.
  Output o =
      RunAndGetOutput(*local(core::Context::Background(), "head", {"-c", std::to_string(size_mib << 20), "/dev/zero"}),
                      {size_t{128} << 20});
  ASSERT_TRUE(o.err.ok()) << o.err.Message();
  ASSERT_EQ(o.out.size(), static_cast<size_t>(size_mib << 20));
  int64_t peak_growth_mib = (StatusKiB("VmHWM") - before) >> 10;
  // The lower bound proves that the peak was really measured: holding 96 MiB must show as at least
  // 95. The upper one, 96 + 24 = 120, leaves room for buffers but not for a second copy, which
  // would need about 192.
  EXPECT_GE(peak_growth_mib, size_mib - 1);
  EXPECT_LT(peak_growth_mib, size_mib + size_mib / 4) << "the output was held more than once";
}

// Output past its bound fails the run with a short text that names the
// command, the stream and the bound, whether the command succeeded or not;
// what was read stays within the bound.
TEST(OutputTest, OutputPastItsBoundFails) {
  proc::Commander local = proc::NewCommander({proc::Execer});
  const auto ctx = core::Context::Background();
  struct Case {
    std::string script;
    // The first value bounds standard output, the second standard error. Left empty they are 64
    // MiB and 1 MiB, as the first two cases show.
    OutputLimits limits;
    std::string want;
  } cases[] = {
      {"head -c 70000000 /dev/zero",
       {},
       "sh -c head -c 70000000 /dev/zero` printed more than 64 MiB on its standard output"},
      {"head -c 2000000 /dev/zero >&2", {}, "printed more than 1 MiB on its standard error"},
      {"head -c 300000 /dev/zero; exit 3", {256 << 10}, "printed more than 256 KiB on its standard output"},
      {"head -c 5000 /dev/zero >&2", {1 << 20, 4096}, "printed more than 4 KiB on its standard error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Output o = RunAndGetOutput(*local(ctx, "sh", {"-c", c.script}), c.limits);
    EXPECT_THAT(o.err.Message(), HasSubstr(c.want));
    // The message stays short because it does not quote the output that ran over.
    EXPECT_LT(o.err.Message().size(), 200u);
    // The part read before the bound is not handed out, so a caller cannot take a cut text for a
    // whole one.
    EXPECT_TRUE(o.out.empty());
  }
  core::Result<std::string> out = OutputOf(ctx, local, "head", {"-c", "70000", "/dev/zero"}, 65536);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(),
            "`/usr/bin/head -c 70000 /dev/zero` printed more than 64 KiB on its standard output, "
            "more than its answer may hold");
  // The bound itself is still allowed: 65536 bytes pass where 70000 failed.
  EXPECT_TRUE(OutputOf(ctx, local, "head", {"-c", "65536", "/dev/zero"}, 65536).ok());
}

TEST(OutputTest, OutputOfReportsACodeWithoutAnError) {
  // A runner whose commands report a non-zero code without an error.
  proc::Commander quiet = [](const core::ContextPtr& ctx, const std::string& p,
                             const std::vector<std::string>& a) -> proc::CmdPtr {
    class Quiet : public proc::WrappingCmd {
     public:
      using WrappingCmd::WrappingCmd;
      // Replaces the run of the wrapped command, so "prog" is not started and need not exist.
      proc::RunResult Run() override { return {7, {}}; }
    };
    return std::make_unique<Quiet>(proc::Execer(nullptr)(ctx, p, a));
  };
  // The code has to be checked besides the error; otherwise this run would pass for a success with
  // empty output.
  auto r = OutputOf(core::Context::Background(), quiet, "prog", {"a", "b"});
  EXPECT_EQ(r.error().Message(), "command 'prog a b' exited with code 7");
  proc::Commander local = proc::NewCommander({proc::Execer});
  // The newline and the blank behind it come back untrimmed.
  EXPECT_EQ(*OutputOf(core::Context::Background(), local, "printf", {"x\\n "}), "x\n ");
}

}  // namespace
}  // namespace traskel::base::proc

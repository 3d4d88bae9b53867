/*
 * Drives a Manager over in-memory streams and compares, mostly character by character, what ends
 * up on the output, in the log and on a separate standard-error writer. Most tests are tables: a
 * row names a call and its expected text, and a fresh set of streams is built per row, so that no
 * format, secret or spinner state carries over. Questions get their answers from the input string
 * handed to the streams. Interrupts and claimed completions belong to the whole process and can't
 * be taken back, so the tests that need them run in child processes and report through the exit
 * status.
 */
#include "base/io/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>

#include "base/core/interrupt.h"
#include "base/core/json.h"
#include "base/io/exit.h"
#include "base/io/io_testing.h"
#include "base/io/noop.h"
#include "base/io/output/error.h"
#include "base/io/output/own_colours.h"
#include "base/io/spinner.h"
#include "base/io/verbose_json.h"
#include "base/io/visible_text.h"

namespace traskel::base::io {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FailingWriter;
using testing::FakeRecord;
using testing::IsLogLine;
using testing::Streams;
using namespace std::chrono_literals;

// The file name that log lines carry as the place of the call. It must match the name of this
// source file, since the expected log lines are built from it.
constexpr const char* kFile = "manager_test.cpp";

// Outside text output a status line is logged with the place of its caller, taken from
// std::source_location. The expected line comes from __LINE__, so in a row the call and its
// __LINE__ must stay on the same source line; splitting them makes the level-3 comparison fail.
TEST(StatusLines, TextOnStdoutElseOnlyInTheLevel3Log) {
  struct Op {
    const char* name;
    std::function<core::Error(Manager&)> call;
    int line;
    std::string text;
  };
  const Op ops[] = {
      {"Println", [](Manager& m) { return m.Println("done"); }, __LINE__, "done\n"},
      {"Succeed", [](Manager& m) { return m.Succeed("done"); }, __LINE__, "✓ done\n"},
      {"Fail", [](Manager& m) { return m.Fail(std::string("done")); }, __LINE__, "✘ done\n"},
      {"Warn", [](Manager& m) { return m.Warn("done"); }, __LINE__, "WARNING: done\n"},
      {"PrintlnWithJSON", [](Manager& m) { return m.PrintlnWithJSON("done"); }, __LINE__, "done\n"},
      {"WarnWithJSON", [](Manager& m) { return m.WarnWithJSON("done"); }, __LINE__,
       "WARNING: done\n"},
  };
  const output::Format formats[] = {output::TextFormat, output::JSONFormat, output::QuietFormat,
                                    output::VerboseJSONFormat};
  for (const auto& op : ops) {
    for (auto format : formats) {
      // These two values sit on both sides of the threshold: a level-3 line is logged when 3 <=
      // verbosity, so 2 must leave the log empty and 3 must fill it.
      for (int verbosity : {2, 3}) {
        SCOPED_TRACE(::testing::Message() << op.name << " format " << int(format) << " -v"
                                          << verbosity);
        Streams s;
        s.io->SetFormat(format);
        s.io->SetVerbosity(verbosity);
        // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
        ASSERT_FALSE(op.call(*s.io));
        if (format == output::TextFormat) {
          EXPECT_EQ(s.out->str(), op.text);
          EXPECT_THAT(s.log->str(), IsEmpty());
        } else {
          EXPECT_THAT(s.out->str(), IsEmpty());
          if (verbosity == 3) {
            EXPECT_THAT(s.log->str(), testing::IsLogLine("Silly ", kFile, op.line, op.text));
          } else {
            EXPECT_THAT(s.log->str(), IsEmpty());
          }
        }
      }
    }
  }
}

TEST(StatusLines, WriteFailureIsReturnedWithContext) {
  // The manager is built by hand here because both of its writers have to fail.
  auto in = std::make_shared<core::StringReader>("");
  Manager io(in, std::make_shared<FailingWriter>(), std::make_shared<FailingWriter>());
  core::Error err = io.Succeed("done");
  EXPECT_EQ(err.Message(), "failed to write output: disk full");
  // Outside text output nothing is written, and a failed log write is silent.
  io.SetFormat(output::JSONFormat);
  // Level 3 makes the status line really attempt the log writer. At a lower verbosity the next
  // check would pass without any write having been tried.
  io.SetVerbosity(3);
  EXPECT_FALSE(io.Succeed("done"));
  // A record, unlike a status line, is written to the output in JSON format too, so the failure of
  // the same writer comes back to the caller here.
  EXPECT_EQ(io.Output(FakeRecord({{output::JSONFormat, "{}\n"}})).Message(),
            "failed to write output: disk full");
}

TEST(Logging, LevelsByVerbosity) {
  struct Call {
    const char* name;
    std::function<void(Manager&)> call;
    int level;
    int line;
    const char* prefix;
  };
  // As with the status lines, the lambda's call and the __LINE__ of its row have to share one
  // source line.
  const Call calls[] = {
      {"Logf", [](Manager& m) { m.Logf("Running command #{} `{}`", 1, "ls"); }, 1, __LINE__, ""},
      {"Debugf", [](Manager& m) { m.Debugf("Running command #{} `{}`", 1, "ls"); }, 2, __LINE__,
       "Debug "},
      {"Sillyf", [](Manager& m) { m.Sillyf("Running command #{} `{}`", 1, "ls"); }, 3, __LINE__,
       "Silly "},
  };
  for (const auto& c : calls) {
    // A message is written when its level is at most the verbosity. Debugf, at level 2, is silent
    // at 0 and 1 and logged at 2 and 3; over the whole table 6 of the 12 combinations log
    // something.
    for (int verbosity = 0; verbosity <= 3; ++verbosity) {
      SCOPED_TRACE(::testing::Message() << c.name << " -v" << verbosity);
      Streams s;
      s.io->SetVerbosity(verbosity);
      EXPECT_EQ(s.io->IsVerbose(), verbosity > 0);
      c.call(*s.io);
      if (c.level <= verbosity) {
        EXPECT_THAT(s.log->str(), testing::IsLogLine(c.prefix, kFile, c.line, "Running command #1 `ls`\n"));
      } else {
        EXPECT_THAT(s.log->str(), IsEmpty());
      }
      EXPECT_THAT(s.out->str(), IsEmpty());
    }
  }
}

TEST(Logging, OneLineFeedAndTheLocalDateAndTime) {
  Streams s;
  s.io->SetVerbosity(1);
  // The second may change between the log call and a single reading of the clock. Reading it
  // before and after gives two acceptable stamps, and the logged one has to equal either.
  std::time_t before = std::time(nullptr);
  s.io->Logf("two\nlines\n");
  s.io->Logf("");
  std::time_t after = std::time(nullptr);
  std::string log = s.log->str();
  auto stamp = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return std::string(buf);
  };
  // The stamp is 19 characters long: 10 for the date, one space and 8 for the time. Level 1 has no
  // prefix, so it starts at position 0.
  std::string got = log.substr(0, 19);
  EXPECT_TRUE(got == stamp(before) || got == stamp(after)) << got;
  // The final 2 is the first digit of the year that opens the second log line. Finding it right
  // after the line feed shows that no blank line was put between the two entries.
  EXPECT_THAT(log, HasSubstr(" two\nlines\n2"));  // the message's own line feed, no second
  EXPECT_EQ(log.back(), '\n');
  // Two line feeds belong to the first message, and the third was added to the empty message,
  // which had none of its own.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

TEST(Masking, EveryPathToStdout) {
  struct Path {
    const char* name;
    std::function<core::Error(Manager&)> call;
    // What the manager reads as answers; it stays empty for paths that ask nothing.
    std::string input = "";
  };
  // The Confirm and PromptSelectOneOf rows first give an answer that is no valid choice and then a
  // valid one, so that the text printed between the attempts is checked as well. For the select,
  // "hunter2x" is not among the values and "b" is. Rows that return a Result pass on its error
  // only; the answer itself is not compared.
  const Path paths[] = {
      {"Write", [](Manager& m) { return m.Write("pw=hunter2 and hunter2"); }},
      {"Writef", [](Manager& m) { return m.Writef("pw={}", "hunter2"); }},
      {"Println", [](Manager& m) { return m.Println("pw=hunter2"); }},
      {"Succeed", [](Manager& m) { return m.Succeed("pw=hunter2"); }},
      {"Fail", [](Manager& m) { return m.Fail("pw=hunter2"); }},
      {"Warn", [](Manager& m) { return m.Warn("pw=hunter2"); }},
      {"Output", [](Manager& m) { return m.Output(FakeRecord({{output::TextFormat, "hunter2\n"}})); }},
      {"Spin", [](Manager& m) { return m.Spin("connecting with hunter2"); }},
      {"Prompt", [](Manager& m) { return m.Prompt("password hunter2?", "hunter2").error(); }, "\n"},
      {"PromptLoop", [](Manager& m) { return m.PromptLoop("hunter2").error(); }, "x\n"},
      {"Confirm", [](Manager& m) { return m.Confirm("use hunter2?", false).error(); }, "maybe hunter2\ny\n"},
      {"MustConfirm", [](Manager& m) { return m.MustConfirm("hunter2"); }, "y\n"},
      {"PromptSelectOneOf",
       [](Manager& m) { return m.PromptSelectOneOf({"hunter2", "b"}).error(); }, "hunter2x\nb\n"},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    Streams s(p.input);
    s.io->Hide("hunter2");
    ASSERT_FALSE(p.call(*s.io));
    // Looking for the mask as well proves that the path printed something. With the second check
    // alone, a path that wrote nothing would pass.
    EXPECT_THAT(s.out->str(), HasSubstr("*****"));
    EXPECT_THAT(s.out->str(), Not(HasSubstr("hunter2")));
  }
}

TEST(VisibleText, ControlsButTabAndLineFeedAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain\ttext\nüñï ✓", "plain\ttext\nüñï ✓"},
      {"x\x1b]0;T\a", "x\\x1b]0;T\\a"},
      {"a\rb\bc\fd\ve\x7f\x01", "a\\rb\\bc\\fd\\ve\\x7f\\x01"},
      {"csi \xc2\x9b"
       "2J, nbsp \xc2\xa0",
       "csi \\u009b2J, nbsp \xc2\xa0"},
      {std::string("nul \0 end", 9), "nul \\x00 end"},
      // Invalid UTF-8 byte by byte; U+FFFD itself is a valid character.
      {"bad \xff, cut \xe2\x9c, lone \x80 \xef\xbf\xbd", "bad \\xff, cut \\xe2\\x9c, lone \\x80 \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    std::string got;
    // A false result means that there was nothing to escape, and the input itself is then the text
    // to use.
    if (!EscapeControls(c.in, &got)) got = c.in;
    EXPECT_EQ(got, c.out);
  }
}

// Arguments and peer text reach the terminal by every path: none of them may
// carry a raw control character there.
TEST(VisibleText, EveryPathToTheTerminal) {
  // A terminal would take this as a command to set its window title: escape, "]0;", the title and
  // a closing bell. Both control characters, at the start and at the end, have to be made visible.
  const std::string title = "x\x1b]0;T\a";
  const std::string shown = "x\\x1b]0;T\\a";
  struct Path {
    const char* name;
    std::function<core::Error(Manager&)> call;
  };
  const Path paths[] = {
      {"Write", [&](Manager& m) { return m.Write(title); }},
      {"Println", [&](Manager& m) { return m.Println(title); }},
      {"Fail", [&](Manager& m) { return m.Fail(title); }},
      {"Output", [&](Manager& m) { return m.Output(FakeRecord({{output::TextFormat, title + "\n"}})); }},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.name);
    Streams s;
    ASSERT_FALSE(p.call(*s.io));
    EXPECT_THAT(s.out->str(), HasSubstr(shown));
    EXPECT_THAT(s.out->str(), Not(HasSubstr("\x1b")));
  }
  Streams s;
  // ExitWithError writes a plain error to the writer it is given and not through the manager's
  // output, so that path has to escape control characters too.
  core::StringWriter stderr_writer;
  EXPECT_EQ(ExitWithError(*s.io, core::Errorf("no host {}", title), stderr_writer), 1);
  EXPECT_EQ(stderr_writer.str(), "no host " + shown + "\n");
  // The failure line outside text output, and the log lines.
  s.io->SetFormat(output::JSONFormat);
  // ReportFailureOnStderr writes its line only outside text output, hence the change of format
  // just before. The carriage return and the invalid byte show that the error's text gets the same
  // treatment as the title.
  core::StringWriter failure;
  ReportFailureOnStderr(*s.io, "Failed", core::Errorf("host said {}\r\xff", title), &failure);
  EXPECT_EQ(failure.str(), "Failed: host said " + shown + "\\r\\xff\n");
  s.io->SetVerbosity(1);
  s.io->Logf("stdout: {}", title);
  EXPECT_THAT(s.log->str(), HasSubstr("stdout: " + shown + "\n"));
  EXPECT_THAT(s.log->str(), Not(HasSubstr("\x1b")));
}

// A record whose text form holds words the program coloured itself.
struct ColouredRecord final : output::Formatter, output::OwnColours {
  std::string text;
  // The pieces of the text that the record declares as coloured by the program; the table below
  // shows which of them are let through.
  std::vector<std::string> own;
  core::Result<std::string> Format(output::Format) const override { return text; }
  std::vector<std::string> OwnColouredWords() const override { return own; }
};

// The program's own colours reach the terminal; outside text in the same
// record stays escaped, and so does a "colour" that is anything else.
TEST(VisibleText, OwnColouredWordsOfARecordStay) {
  const std::string green = "\x1b[32mFAST\x1b[0m";
  // A declared word is kept raw once per entry, so with one entry and two green words the second
  // one is escaped. It also has to be a colour: a declared word holding another escape sequence is
  // escaped, and a declared word without any sequence does not excuse escapes elsewhere in the
  // text. In JSON format the declaration has no effect.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> own;
    output::Format format;
    std::string want;
  } cases[] = {
      {"own colour kept, outside escape escaped", green + ": done on db\x1b]0;T\a\n", {green}, output::TextFormat,
       green + ": done on db\\x1b]0;T\\a\n"},
      {"only the first occurrence", green + " " + green + "\n", {green}, output::TextFormat,
       green + " \\x1b[32mFAST\\x1b[0m\n"},
      {"a cursor move is no colour", "\x1b[2JFAST\n", {"\x1b[2JFAST"}, output::TextFormat, "\\x1b[2JFAST\n"},
      {"a plain word changes nothing", "FAST: \x1b[1m\n", {"FAST"}, output::TextFormat, "FAST: \\x1b[1m\n"},
      {"other formats escape all", green + "\n", {green}, output::JSONFormat, "\\x1b[32mFAST\\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s;
    s.io->SetFormat(c.format);
    ColouredRecord record;
    record.text = c.text;
    record.own = c.own;
    ASSERT_FALSE(s.io->Output(record));
    EXPECT_EQ(s.out->str(), c.want);
  }
}

TEST(Masking, RecordsInEveryFormat) {
  // There is no form for the verbose format here: its envelope is built from the JSON form.
  FakeRecord record({{output::JSONFormat, "{\n  \"password\": \"hunter2\"\n}\n"},
                     {output::QuietFormat, "hunter2\n"}});
  for (auto format : {output::JSONFormat, output::QuietFormat, output::VerboseJSONFormat}) {
    SCOPED_TRACE(int(format));
    Streams s;
    s.io->SetFormat(format);
    s.io->Hide("hunter2");
    ASSERT_FALSE(s.io->Output(record));
    std::string out = s.out->str();
    // The envelope carries the record as Base64, in which neither the secret nor the mask can be
    // found by a text search. It has to be decoded first; searching the raw output would miss a
    // secret that was encoded before masking.
    if (format == output::VerboseJSONFormat) {
      auto envelope = ParseVerboseJSON(out);
      ASSERT_TRUE(envelope.ok()) << envelope.error().Message();
      out = envelope->output;
    }
    EXPECT_THAT(out, HasSubstr("*****"));
    EXPECT_THAT(out, Not(HasSubstr("hunter2")));
  }
}

TEST(Masking, LogAndOutputHaveTheirOwnSets) {
  // Each row registers the secret in a different set, and the same word is then sent to both
  // sinks. The row with the empty string shows that it is ignored: an empty secret must not mask
  // anything.
  struct Case {
    const char* name;
    std::function<void(Manager&)> hide;
    bool out_masked, log_masked;
  } cases[] = {
      {"Hide", [](Manager& m) { m.Hide("hunter2"); }, true, true},
      {"HideFromOut", [](Manager& m) { m.HideFromOut("hunter2"); }, true, false},
      {"HideFromLog", [](Manager& m) { m.HideFromLog("hunter2"); }, false, true},
      {"empty string", [](Manager& m) { m.Hide(""); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s;
    // In text format the status line goes to the output alone, even at level 3, so the log holds
    // only the line from Logf.
    s.io->SetVerbosity(3);
    c.hide(*s.io);
    ASSERT_FALSE(s.io->Println("out hunter2"));
    s.io->Logf("log {}", "hunter2");
    EXPECT_EQ(s.out->str(), c.out_masked ? "out *****\n" : "out hunter2\n");
    EXPECT_THAT(s.log->str(), HasSubstr(c.log_masked ? " log *****\n" : " log hunter2\n"));
  }
}

TEST(Masking, LogLocationIsNotMasked) {
  Streams s;
  s.io->SetVerbosity(1);
  // The secret is also part of this file's name. Only the message may change, from "in
  // manager_test" to "in *****", while the location before it stays readable.
  s.io->HideFromLog("manager_test");
  s.io->Logf("in manager_test");
  // Refers to the Logf call one line above; nothing may be inserted between the two.
  int line = __LINE__ - 1;
  EXPECT_THAT(s.log->str(), testing::IsLogLine("", kFile, line, "in *****\n"));
}

TEST(Masking, StatusLinesInTheLogUseTheLogSet) {
  Streams s;
  s.io->SetFormat(output::JSONFormat);
  s.io->SetVerbosity(3);
  // The secret is left out of the output's set on purpose. The line ends up in the log because of
  // the format, so the set of the place it is written to must apply, not that of the place it was
  // meant for.
  s.io->HideFromLog("hunter2");
  ASSERT_FALSE(s.io->Succeed("logged in with hunter2"));
  EXPECT_THAT(s.log->str(), HasSubstr("✓ logged in with *****\n"));
  EXPECT_THAT(s.out->str(), IsEmpty());
}

TEST(Output, ByFormat) {
  FakeRecord record({{output::JSONFormat, "{\n  \"a\": 1\n}\n"}, {output::TextFormat, "a=1\n"}});
  core::Error broken = core::MakeError("cannot render");
  struct Case {
    output::Format format;
    const output::Formatter* record;
    std::string want_out;
  } cases[] = {
      {output::JSONFormat, &record, "{\n  \"a\": 1\n}\n"},
      {output::TextFormat, &record, "a=1\n"},
      {output::QuietFormat, &record, ""},  // no quiet form: nothing, no error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.format));
    Streams s;
    s.io->SetFormat(c.format);
    EXPECT_FALSE(s.io->Output(*c.record));
    EXPECT_EQ(s.out->str(), c.want_out);
  }
  // A record that fails to render gives its own error back, and nothing is printed before it. In
  // the verbose format this also means that no envelope is started.
  for (auto format : {output::TextFormat, output::VerboseJSONFormat}) {
    Streams s;
    s.io->SetFormat(format);
    EXPECT_TRUE(s.io->Output(FakeRecord({}, broken)).Is(broken));
    EXPECT_THAT(s.out->str(), IsEmpty());
  }
}

TEST(Output, VerboseJSONEnvelopeCarriesTheCollectedMessages) {
  Streams s;
  s.io->SetFormat(output::VerboseJSONFormat);
  // The message is collected together with its prefix and line feed, which is why the envelope
  // holds "WARNING: x\n". Println in the same format collects nothing, and its text must be
  // missing from the envelope.
  ASSERT_FALSE(s.io->WarnWithJSON("x"));
  ASSERT_FALSE(s.io->Println("not collected"));
  ASSERT_FALSE(s.io->Output(FakeRecord({{output::JSONFormat, "{\n  \"a\": 1\n}\n"}})));
  std::string want = "{\n  \"output\": \"" + core::Base64Encode("{\n  \"a\": 1\n}\n") +
                     "\",\n  \"messages\": [\n    \"WARNING: x\\n\"\n  ]\n}\n";
  EXPECT_EQ(s.out->str(), want);

  auto envelope = ParseVerboseJSON(want);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope->output, "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(envelope->msg, std::vector<std::string>{"WARNING: x\n"});
}

TEST(VerboseJSON, ParsesLeniently) {
  // Unknown members are skipped, and a member that is null or absent counts as empty; a member of
  // the wrong type, bad Base64 or a top level that is no object is an error. In the first row
  // "e30K" decodes to the three bytes of "{}" and a line feed.
  struct Case {
    const char* text;
    bool ok;
    std::string output;
    size_t messages;
  } cases[] = {
      {R"({"output": "e30K", "messages": ["a", "b"], "extra": 1})", true, "{}\n", 2},
      {R"({"messages": null})", true, "", 0},
      {R"({})", true, "", 0},
      {R"({"output": "not base64!"})", false, "", 0},
      {R"({"messages": "a"})", false, "", 0},
      {R"([])", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseVerboseJSON(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    // A failed result has no value to look at.
    if (!c.ok) continue;
    EXPECT_EQ(got->output, c.output);
    EXPECT_EQ(got->msg.size(), c.messages);
  }
}

TEST(Spin, WithoutATerminalOrOutsideText) {
  // The format is decisive first: outside text output the message is logged at level 3 even with
  // the spinner disabled. In text output, disabling it also suppresses the line that would
  // otherwise stand for the spinner.
  struct Case {
    const char* name;
    output::Format format;
    bool disabled;
    std::string want_out;
    bool logged;
  } cases[] = {
      {"text, redirected", output::TextFormat, false, "working\n", false},
      {"text, disabled", output::TextFormat, true, "", false},
      {"json", output::JSONFormat, false, "", true},
      {"quiet, disabled", output::QuietFormat, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s;
    // High enough for the level-3 line to appear, so an empty log in the text rows means that none
    // was made.
    s.io->SetVerbosity(3);
    s.io->SetFormat(c.format);
    s.io->SetDisableSpinner(c.disabled);
    ASSERT_FALSE(s.io->Spin("working"));
    int line = __LINE__ - 1;
    EXPECT_FALSE(s.io->IsSpinning());
    EXPECT_EQ(s.out->str(), c.want_out);
    if (c.logged) {
      EXPECT_THAT(s.log->str(), testing::IsLogLine("Silly ", kFile, line, "Spin `working`\n"));
    } else {
      EXPECT_THAT(s.log->str(), IsEmpty());
    }
  }
}

// Without a terminal the message stands for the spinner: a command that
// starts its spinner again after each status line (one per host done) says
// it once; another message, and then the first again, each get their line.
TEST(Spin, WithoutATerminalEachMessageOnceInTurn) {
  // Five calls give three lines. The second call repeats the first, and the third still finds the
  // same message remembered, because the status line in between does not reset it. "Starting
  // nodes" replaces the remembered message, so the last call is written again.
  Streams s;
  for (const char* message : {"Installing p on 3 hosts", "Installing p on 3 hosts"}) ASSERT_FALSE(s.io->Spin(message));
  ASSERT_FALSE(s.io->Succeed("Installed p on host h1 (1/3)"));
  ASSERT_FALSE(s.io->Spin("Installing p on 3 hosts"));
  ASSERT_FALSE(s.io->Spin("Starting nodes"));
  ASSERT_FALSE(s.io->Spin("Installing p on 3 hosts"));
  EXPECT_EQ(s.out->str(),
            "Installing p on 3 hosts\n✓ Installed p on host h1 (1/3)\nStarting nodes\nInstalling p on 3 hosts\n");
}

// Overlapping occurrences count, since the search goes on one character after the last match: "aa"
// is found twice in "aaa".
size_t Count(const std::string& text, std::string_view piece) {
  size_t n = 0;
  for (size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) {
    ++n;
  }
  return n;
}

// Waits until `writer` holds `count` occurrences of `piece`.
bool WaitFor(const core::StringWriter& writer, std::string_view piece, size_t count) {
  // Frames are drawn while the test sleeps, so the text is polled every 5 ms, for at most 5
  // seconds. The steady clock keeps changes of the system time from shortening or stretching the
  // wait.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    if (Count(writer.str(), piece) >= count) return true;
  }
  return false;
}

TEST(Spin, OnATerminalStoppedForGoodByAWrite) {
  Streams s;
  // An in-memory writer has no descriptor to tell whether it is a terminal, so the setting is made
  // by hand; without it Spin would write a plain line.
  s.io->SetTTY(true);
  s.io->Hide("hunter2");
  ASSERT_FALSE(s.io->Spin("login hunter2"));
  ASSERT_TRUE(s.io->IsSpinning());
  // Two frames are needed, as the next check covers the first, the erasing of it and the second.
  ASSERT_TRUE(WaitFor(*s.out, " login ***** ", 2));
  EXPECT_THAT(s.out->str(), ::testing::StartsWith("\033[37m⠋\033[0m login ***** \r\033[K"
                                                  "\033[37m⠙\033[0m login ***** "));
  ASSERT_FALSE(s.io->Println("done"));
  EXPECT_FALSE(s.io->IsSpinning());
  EXPECT_THAT(s.out->str(), ::testing::EndsWith(" login ***** \r\033[Kdone\n"));
  std::string after = s.out->str();
  // Longer than two frame intervals of 100 ms, so a spinner that was merely paused would have
  // drawn again by now.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(s.out->str(), after);
}

TEST(Spin, PausedAroundLogLines) {
  // One writer serves as both output and log, as on a real terminal, so that the order of frames,
  // erasures and log lines can be read from a single text.
  auto terminal = std::make_shared<core::StringWriter>();
  Manager io(std::make_shared<core::StringReader>(""), terminal, terminal);
  io.SetTTY(true);
  io.SetVerbosity(1);
  // Without colour codes a frame begins directly with its character, which the comparison with the
  // charset below relies on.
  io.SetSpinnerColor(false);
  ASSERT_FALSE(io.Spin("waiting"));
  ASSERT_TRUE(WaitFor(*terminal, "waiting", 1));
  io.Logf("a log line");
  int line = __LINE__ - 1;
  EXPECT_TRUE(io.IsSpinning());
  // One occurrence more than are there now: this waits for a frame drawn after the log line and so
  // proves that the spinner went on.
  ASSERT_TRUE(WaitFor(*terminal, "waiting", Count(terminal->str(), "waiting") + 1));
  io.StopSpin();
  EXPECT_FALSE(io.IsSpinning());
  std::string text = terminal->str();
  std::string location = fmt::format(" {}:{} a log line\n", kFile, line);
  size_t at = text.find(location);
  ASSERT_NE(at, std::string::npos) << text;
  // The position found is that of the space after the stamp; going back 19 characters leads to the
  // start of the log line.
  size_t start = at - 19;  // the date and time
  // The frame was erased before the line, and the next frame follows it.
  EXPECT_EQ(text.substr(start - kEraseLine.size(), kEraseLine.size()), kEraseLine);
  std::string rest = text.substr(at + location.size());
  // Which character comes next depends on how many frames were drawn before the pause, so
  // whichever one of the set is accepted.
  EXPECT_TRUE(std::any_of(SpinnerCharset.begin(), SpinnerCharset.end(),
                          [&](const std::string& f) { return rest.starts_with(f + " waiting "); }))
      << rest;
  EXPECT_THAT(text, ::testing::EndsWith(" waiting \r\033[K"));
  EXPECT_THAT(text, Not(HasSubstr("\033[37m")));
}

TEST(Spin, StopSpinLeavesADisabledSpinnerAlone) {
  Streams s;
  s.io->SetTTY(true);
  ASSERT_FALSE(s.io->Spin("one"));
  s.io->SetDisableSpinner(true);
  ASSERT_FALSE(s.io->Spin("two"));  // shows nothing, and the running one is not touched
  // With the spinner disabled, StopSpin returns without stopping the one that runs. Only after the
  // setting is cleared does the same call end it.
  s.io->StopSpin();
  EXPECT_TRUE(s.io->IsSpinning());
  s.io->SetDisableSpinner(false);
  s.io->StopSpin();
  EXPECT_FALSE(s.io->IsSpinning());
}

TEST(Spinner, CyclesThroughItsFramesAtItsPace) {
  auto out = std::make_shared<core::StringWriter>();
  Spinner fast(SpinnerCharset, 1ms, out);
  fast.SetColor(false);
  fast.SetText(" t");
  fast.Start();
  // Two rounds of ten frames and one more: the 21st, index 20, must be the first character again.
  // Further frames may be drawn before Stop, which is why only the start of the text is compared.
  ASSERT_TRUE(WaitFor(*out, " t ", 21));
  fast.Stop();
  std::string want;
  for (int i = 0; i < 21; ++i) want += (i ? "\r\033[K" : "") + SpinnerCharset[size_t(i) % 10] + " t ";
  EXPECT_THAT(out->str(), ::testing::StartsWith(want));

  // One frame per 100 ms, never faster: however long the machine took to
  // show three, no more frames than the time allows.
  auto paced = std::make_shared<core::StringWriter>();
  Spinner spinner(SpinnerCharset, kSpinnerInterval, paced);
  const auto started = std::chrono::steady_clock::now();
  spinner.Start();
  ASSERT_TRUE(WaitFor(*paced, kWhite, 3));
  spinner.Stop();
  const auto took = std::chrono::steady_clock::now() - started;
  // The colour code occurs once per frame, so counting it counts frames.
  const size_t frames = Count(paced->str(), kWhite);
  // The added one is the first frame, drawn at once without waiting for an interval. If 250 ms
  // passed, up to 2 + 1 = 3 frames are allowed.
  EXPECT_LE(frames, size_t(took / kSpinnerInterval) + 1) << "in " << (took / 1ms) << " ms";
}

TEST(ExitWithError, StatusAndWhereTheErrorGoes) {
  // Four outcomes are told apart: 0 without an error; 2 for an error that is itself a record,
  // printed on the output in the current format; 1 for other errors, printed on standard error;
  // and 130, the shell convention of 128 plus the number of SIGINT, for an interrupt. Wrapping a
  // record makes it a plain error, while an interrupt is recognised through a wrap.
  struct Case {
    const char* name;
    output::Format format;
    core::Error err;
    int want_status;
    std::string want_out, want_stderr;
  } cases[] = {
      {"no error", output::TextFormat, {}, 0, "", ""},
      {"record, text", output::TextFormat, output::NewError("boom"), 2, "✘ boom\n", ""},
      {"record, json", output::JSONFormat, output::NewError("boom"), 2, "{\n  \"message\": \"boom\"\n}\n", ""},
      {"record, quiet", output::QuietFormat, output::NewError("boom"), 2, "", ""},
      {"refusal sentinel", output::TextFormat, ErrNoConfirm, 2, "✘ Changes aborted\n", ""},
      {"wrapped record is plain", output::TextFormat, core::Wrap(output::NewError("boom"), "ctx"), 1, "",
       "ctx: boom\n"},
      {"plain, json", output::JSONFormat, core::MakeError("failed"), 1, "", "failed\n"},
      {"plain, masked with both sets", output::TextFormat, core::MakeError("out-secret log-secret abcdef abc"), 1, "",
       "***** ***** ***** *****\n"},
      {"record, masked", output::TextFormat, output::NewError("bad out-secret"), 2, "✘ bad *****\n", ""},
      // The interrupt's own text, whatever the failures it caused said.
      {"interrupted", output::TextFormat,
       core::Wrap(core::ErrInterrupted, "failed to list nodes on host h1: out-secret"), 130, "", "interrupted\n"},
      {"interrupted record", output::JSONFormat, core::WrapWithMessage(core::ErrInterrupted, "boom"), 130, "",
       "interrupted\n"},
      // What an interrupted change left is told first, also under a wrap.
      {"interrupted, leaving", output::JSONFormat,
       core::Wrap(core::Make<core::InterruptedLeaving>("these nodes are stopped: out-secret"), "ctx"), 130, "",
       "these nodes are stopped: *****\ninterrupted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s;
    core::StringWriter stderr_writer;
    s.io->SetFormat(c.format);
    // "abc" is in one set and "abcdef" in the other. Masking with one set after the other could
    // turn "abcdef" into "*****def"; the expected text has a full mask for it, so both sets have
    // to work in one pass with the longer secret winning.
    s.io->HideFromOut("out-secret", "abc");
    s.io->HideFromLog("log-secret", "abcdef");
    EXPECT_EQ(ExitWithError(*s.io, c.err, stderr_writer), c.want_status);
    EXPECT_EQ(s.out->str(), c.want_out);
    EXPECT_EQ(stderr_writer.str(), c.want_stderr);
  }
}

// After the program's interrupt a result is never printed (it may be
// partial), nor a failure line but the one that says a run aborted; warnings
// still are. The interrupt counts from the moment it reaches the process: the
// same group signal ends the program's ssh children, and a thread may see such
// a child fail before the handler has run. In a child process: the interrupt
// is the whole program's.
TEST(ExitWithError, AfterAnInterruptNoResultAndNoFailureLine) {
  // The second arrival blocks SIGINT before sending it to its own process. The signal stays
  // pending and no handler runs, yet the manager has to treat the program as interrupted.
  const std::vector<std::pair<std::string, std::function<void()>>> arrivals = {
      {"noted by the handler", [] { core::NoteInterrupt(); }},
      {"arrived, its handler not yet run",
       [] {
         sigset_t only_int;
         sigemptyset(&only_int);
         sigaddset(&only_int, SIGINT);
         pthread_sigmask(SIG_BLOCK, &only_int, nullptr);
         ::kill(::getpid(), SIGINT);
       }},
  };
  for (const auto& [name, arrive] : arrivals) {
    SCOPED_TRACE(name);
    // A failed expectation inside the child would not reach the parent, so the conditions are
    // joined into one flag that becomes the exit status. std::_Exit leaves without running
    // destructors or exit handlers.
    EXPECT_EXIT(
        {
          Streams s;
          arrive();
          bool refused = s.io->Output(FakeRecord({{output::TextFormat, "partial\n"}})).Is(core::ErrInterrupted);
          s.io->Fail("Failed to start node on h2 (1/2)").Ignore();
          s.io->Warn("kept").Ignore();
          core::StringWriter stderr_writer;
          int status = ExitWithError(*s.io, {}, stderr_writer);
          std::string shown = s.out->str() + s.log->str();
          // The line that says where a run stopped is shown all the same.
          s.io->Abort("aborting (interrupted)").Ignore();
          bool ok = refused && shown.find("partial") == std::string::npos &&
                    shown.find("✘") == std::string::npos && shown.find("kept") != std::string::npos &&
                    status == 130 && stderr_writer.str() == "interrupted\n" &&
                    s.out->str().find("✘ aborting (interrupted)\n") != std::string::npos;
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A run that claimed its work done before the interrupt came shows its
// result and ends as a success; one that the interrupt reached first is
// refused the claim and ends as interrupted, without its result. A failure
// returned after the claim still ends as interrupted. In a child process:
// the interrupt and the claim are the whole program's.
TEST(ExitWithError, AClaimedCompletionStandsAgainstALaterInterrupt) {
  // The order of claim and interrupt decides whether the result is shown, and the returned error
  // decides the status. In the last row the result is printed thanks to the claim, but the error
  // that comes back is the interrupt's, so the status is 130 all the same.
  struct Case {
    const char* name;
    bool interrupt_first;
    core::Error returned;
    bool want_claimed, want_shown;
    int want_status;
    std::string want_stderr;
  } cases[] = {
      {"claimed, then interrupted", false, {}, true, true, 0, ""},
      {"interrupted, then claiming", true, {}, false, false, 130, "interrupted\n"},
      {"claimed, interrupted, then failed", false, core::Wrap(core::ErrInterrupted, "failed to list nodes"), true, true,
       130, "interrupted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          Streams s;
          if (c.interrupt_first) core::NoteInterrupt();
          const bool claimed = core::ClaimCompletion();
          core::NoteInterrupt();
          const bool shown = !s.io->Output(FakeRecord({{output::TextFormat, "done\n"}}));
          core::StringWriter stderr_writer;
          const int status = ExitWithError(*s.io, c.returned, stderr_writer);
          const bool ok = claimed == c.want_claimed && shown == c.want_shown &&
                          (s.out->str() == "done\n") == c.want_shown && status == c.want_status &&
                          stderr_writer.str() == c.want_stderr;
          if (!ok) {
            // The test framework shows the child's standard error when the exit status is not the
            // expected one, so this tells which of the conditions failed.
            std::fprintf(stderr, "claimed %d shown %d status %d stderr %s", claimed, shown, status,
                         stderr_writer.str().c_str());
          }
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(ExitWithError, StopsTheSpinnerAndLogsTheStackAtLevel3) {
  Streams s;
  core::StringWriter stderr_writer;
  s.io->SetTTY(true);
  s.io->SetVerbosity(3);
  ASSERT_FALSE(s.io->Spin("working"));
  EXPECT_EQ(ExitWithError(*s.io, core::MakeError("failed"), stderr_writer), 1);
  EXPECT_FALSE(s.io->IsSpinning());
  EXPECT_EQ(stderr_writer.str(), "failed\n");
  EXPECT_THAT(s.log->str(), ::testing::StartsWith("Silly "));
  EXPECT_THAT(s.log->str(), HasSubstr("Error stack:\n"));

  // One level lower the error is still reported with the same status, but its stack stays out of
  // the log.
  Streams quiet;
  quiet.io->SetVerbosity(2);
  EXPECT_EQ(ExitWithError(*quiet.io, core::MakeError("failed"), stderr_writer), 1);
  EXPECT_THAT(quiet.log->str(), IsEmpty());
}

TEST(NoOp, DoesNothing) {
  // Questions are answered with the empty value and not with the default they were given: Confirm
  // with a default of true gives false, and Prompt gives an empty string. WithInteractive does not
  // run its function at all, whereas a Manager that is not interactive calls it with false.
  NoOp noop;
  bool called = false;
  EXPECT_FALSE(noop.Succeed("x"));
  EXPECT_FALSE(noop.Println(std::string_view("x")));
  EXPECT_FALSE(noop.Warn("x"));
  EXPECT_FALSE(noop.Fail("x"));
  EXPECT_FALSE(noop.Spin("x"));
  EXPECT_FALSE(noop.Output(FakeRecord({{output::TextFormat, "x"}})));
  EXPECT_FALSE(noop.CommitChanges("x"));
  EXPECT_FALSE(noop.MustCommitChanges("x"));
  EXPECT_FALSE(noop.MustConfirm("x"));
  EXPECT_EQ(noop.Confirm("x", true).value(), false);
  EXPECT_EQ(noop.Prompt("x", "default").value(), "");
  EXPECT_EQ(noop.PromptLoop("x").value(), "");
  EXPECT_EQ(noop.PromptPassword("x").value(), "");
  noop.WithInteractive([&](bool) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_FALSE(noop.LogEnabled(1));
  noop.Logf("nothing {}", 1);
  noop.StopSpin();
}

// A failure that the status line reports reaches standard error as one
// masked line, only where status lines are not printed.
TEST(ReportFailureOnStderr, OnlyOutsideTextOutput) {
  struct Case {
    output::Format format;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {output::TextFormat, ""},
           {output::JSONFormat, "Failed to list nodes on all hosts: host h3: bad ***** second line\n"},
           {output::QuietFormat, "Failed to list nodes on all hosts: host h3: bad ***** second line\n"},
       }) {
    std::shared_ptr<Manager> io(NewManager(std::make_shared<core::StringReader>(""),
                                           std::make_shared<core::StringWriter>(),
                                           std::make_shared<core::StringWriter>()));
    io->SetFormat(c.format);
    io->HideSecret("pw-1");
    core::StringWriter err_out;
    // The line feed inside the error becomes a space, which keeps the report on one line: "bad
    // pw-1", a line feed and "second line" turn into "bad ***** second line". The context added by
    // Wrap comes before it.
    ReportFailureOnStderr(*io, "Failed to list nodes on all hosts",
                          core::Wrap(core::MakeError("bad pw-1\nsecond line"), "host h3"), &err_out);
    EXPECT_EQ(err_out.str(), c.want) << static_cast<int>(c.format);
  }
}

// Once the program is interrupted, failures go unreported: the signal ended
// the hosts' commands, and the program says "interrupted" alone. The
// interrupt can't be undone, so it is noted in a child process.
TEST(ReportFailureOnStderrDeathTest, NothingAfterAnInterrupt) {
  // In this style the child starts the test program anew and runs just this test, instead of going
  // on from a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // No writer is passed to the report, so the check is made on the child's own standard error: the
  // pattern "^$" requires it to be empty.
  EXPECT_EXIT(
      {
        std::shared_ptr<Manager> io(NewManager(std::make_shared<core::StringReader>(""),
                                               std::make_shared<core::StringWriter>(),
                                               std::make_shared<core::StringWriter>()));
        io->SetFormat(output::JSONFormat);
        core::NoteInterrupt();
        ReportFailureOnStderr(*io, "Failed to list nodes on all hosts", core::MakeError("signal: interrupt"));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace traskel::base::io

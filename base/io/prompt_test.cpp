/*
 * Drives the manager's questions through in-memory streams and pipes and compares the answers, the
 * exact output and the log. Most tests are tables of cases: `Make` turns a `Setting` into a ready
 * manager, the question is asked, and a failure is flattened to "error: ..." so that one string
 * covers both outcomes. Pipes stand in where a real descriptor or a blocking read matters. The
 * later tests cover hook order, password masking and the exclusion between interactive sections,
 * some of them with several threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "base/io/io_testing.h"
#include "base/io/line_reader.h"
#include "base/io/manager.h"
#include "base/io/output/error.h"

namespace traskel::base::io {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Streams;
using namespace std::chrono_literals;

// How a question meets its user: the format, whether answers are read (else
// the manager is under --yes), and what the user types.
struct Setting {
  output::Format format = output::TextFormat;
  bool interactive = true;
  std::string input;
};

// Without interaction the manager also gets its consent to changes, the pair that --yes stands for
// here.
Streams Make(const Setting& s) {
  Streams streams(s.input);
  streams.io->SetFormat(s.format);
  streams.io->SetInteractive(s.interactive);
  streams.io->SetCommitChanges(!s.interactive);
  // High enough for the automatic answers, which are logged at the Silly level, to reach the log
  // where the cases look for them.
  streams.io->SetVerbosity(3);
  return streams;
}

// The message when an in-memory input ends. Such a reader is not backed by a descriptor, so it
// gets this plain text and not the advice about --yes.
constexpr const char* kEOF = "failed to read line: end of input";

// A line comes back with its line feed, and a last piece without one is an error, not a shortened
// answer. So "partial" is never handed out as if the user had finished typing it.
TEST(Readline, LinesWithTheirLineFeed) {
  Streams s("one\ntwo\npartial");
  EXPECT_EQ(s.io->Readline().value(), "one\n");
  EXPECT_EQ(s.io->Readline().value(), "two\n");
  auto last = s.io->Readline();
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().Message(), kEOF);
  EXPECT_TRUE(last.error().Is(ErrEndOfInput));

  // A long line must come back whole, with all its 10001 bytes.
  std::string longer(10000, 'x');
  Streams big(longer + "\n");
  EXPECT_EQ(big.io->Readline().value(), longer + "\n");
}

// An input that sends no line feed (/dev/zero, a stream of one character)
// ends the answer at its bound with an error that names the input and the
// bound; what comes before the bound is read, and no more than a buffer
// past it.
TEST(Readline, ALineWithoutEndStopsAtItsBound) {
  struct Endless final : core::Reader {
    // Counts the bytes handed out, which shows how far the manager read before it gave up.
    size_t given = 0;
    core::Result<size_t> Read(char* buffer, size_t size) override {
      // Far past any bound: the test ends here rather than with the memory.
      if (given > 64 * kMaxLineBytes) return core::MakeError("read on past 64 MiB");
      // Fills whatever buffer it is offered and never sends a line feed, so the bound is the one
      // thing that can end the line.
      std::memset(buffer, 'y', size);
      given += size;
      return size;
    }
  };
  struct Case {
    const char* name;
    std::string input;  // empty: endless
    bool ok;
  };
  const std::vector<Case> cases = {
      {"at the bound with its line feed", std::string(kMaxLineBytes, 'y') + "\n", true},
      {"one byte past the bound", std::string(kMaxLineBytes + 1, 'y') + "\n", false},
      {"without end", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto endless = std::make_shared<Endless>();
    // The endless source is the default; a case with text of its own replaces it on the next line.
    std::shared_ptr<core::Reader> in = endless;
    if (!c.input.empty()) in = std::make_shared<core::StringReader>(c.input);
    auto out = std::make_shared<core::StringWriter>();
    Manager io(in, out, out);
    auto line = io.Readline();
    if (c.ok) {
      ASSERT_TRUE(line.ok()) << line.error().Message();
      // The bound does not count the line feed: a line of exactly `kMaxLineBytes` passes and is
      // one byte longer when returned.
      EXPECT_EQ(line->size(), kMaxLineBytes + 1);
      continue;
    }
    ASSERT_FALSE(line.ok());
    EXPECT_TRUE(line.error().Is(ErrLineTooLong));
    EXPECT_EQ(line.error().Message(),
              "no answer to the question: standard input sent more than 1 MiB without a line feed");
    // Reading goes buffer by buffer, so it may run past the bound by up to one buffer. In the case
    // with text `given` is still 0 and this holds trivially.
    EXPECT_LE(endless->given, kMaxLineBytes + kLineBufferSize);
  }
}

// Answers from a pipe or a file are read as typed ones; when that input
// ends, the error says how to run without questions.
TEST(Readline, TheEndOfAnInputThatIsNotATerminalNamesYes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Two bytes fit into the pipe without a reader waiting. The write end is closed right after, so
  // the second question sees the end of the input and does not block.
  ASSERT_EQ(::write(fds[1], "y\n", 2), 2);
  ::close(fds[1]);
  auto out = std::make_shared<core::StringWriter>();
  Manager io(std::make_shared<core::FdReader>(fds[0]), out, out);
  // The first question takes the only line. Its answer differs from the default, which proves that
  // the pipe was read.
  EXPECT_EQ(io.Confirm("Go on?", false).value(), true);
  auto ended = io.Confirm("Go on?", false);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().Is(ErrEndOfInput));
  EXPECT_EQ(ended.error().Message(),
            "no answer to the question: standard input is not a terminal and has ended (run the "
            "command with --yes to go on without questions)");
  ::close(fds[0]);
}

// While a question waits for its answer, other threads print and log
// without waiting; what they wrote appears after the answer, in order.
TEST(Readline, OtherThreadsOutputWaitsForTheAnswer) {
  // A pipe is used because its read blocks until the test writes, which keeps the question open
  // for as long as the checks below need.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<core::StringWriter>();
  auto log = std::make_shared<core::StringWriter>();
  Manager io(std::make_shared<core::FdReader>(fds[0]), out, log);
  // Lets the `Logf` line below through to the log.
  io.SetVerbosity(1);
  std::future<core::Result<std::string>> asking =
      std::async(std::launch::async, [&] { return io.Prompt("Name", "x"); });
  // Waits up to 500 times 10 ms, or 5 seconds, for the question to show up. Once it is visible,
  // the asking thread has its question open and the output of others is held.
  for (int i = 0; i < 500 && out->str().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(out->str(), "Name [x]: ");

  std::future<void> other = std::async(std::launch::async, [&] {
    io.Println("first").Ignore();
    io.Logf("logged");
    io.Println("second").Ignore();
  });
  // The limit turns a blocked printing thread into a failed check. The answer is still written
  // further down, which would let that thread go on and the test finish.
  const bool went_on = other.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(went_on) << "a printing thread waited for the user";
  // The calls have returned, yet neither stream has changed: the text is being held, not written
  // late by a waiting thread.
  EXPECT_EQ(out->str(), "Name [x]: ");
  EXPECT_EQ(log->str(), "");

  ASSERT_EQ(::write(fds[1], "ann\n", 4), 4);
  // Waits for the asking thread to be done, by which time its question has closed and the held
  // output is out.
  ASSERT_EQ(asking.get().value_or("error"), "ann");
  other.wait();
  // "first" follows the question directly because the typed line feed went into the pipe, not into
  // this output.
  EXPECT_EQ(out->str(), "Name [x]: first\nsecond\n");
  EXPECT_THAT(log->str(), HasSubstr("logged\n"));
  // Once answered, output goes straight out again.
  ASSERT_FALSE(io.Println("third"));
  EXPECT_EQ(out->str(), "Name [x]: first\nsecond\nthird\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Readline, ABufferedInputOfFullSizeIsUsedAsItIs) {
  // One buffer of the full size and one that is too small to be used directly. The input has 4
  // bytes, so either can take it in with one read.
  for (size_t size : {kLineBufferSize, size_t(16)}) {
    SCOPED_TRACE(size);
    auto source = std::make_shared<core::StringReader>("a\nb\n");
    auto mine = std::make_shared<BufferedReader>(source, size);
    Manager io(mine, std::make_shared<core::StringWriter>(), std::make_shared<core::StringWriter>());
    EXPECT_EQ(io.Readline().value(), "a\n");
    // Shared buffer: the rest is still there for the caller's reader. A
    // smaller one was wrapped, and the manager's own buffer took the rest.
    auto rest = mine->ReadLine();
    // With the full size "b" is still in the shared buffer and the read succeeds. With 16 the
    // manager's own buffer has already taken it, so nothing is left here.
    EXPECT_EQ(rest.ok(), size == kLineBufferSize);
  }
}

TEST(Readline, HooksRunAroundEveryRead) {
  Streams s("line\n");
  std::vector<std::string> calls;
  s.io->OnReadline([&] { calls.push_back("on"); });
  s.io->AfterReadline([&] { calls.push_back("after"); });
  ASSERT_TRUE(s.io->Readline().ok());
  ASSERT_FALSE(s.io->Readline().ok());  // the failed read runs both too
  // The pairs do not overlap: the closing hook of the first read comes before the opening hook of
  // the second.
  EXPECT_EQ(calls, (std::vector<std::string>{"on", "after", "on", "after"}));
}

// An empty line picks the default but a line of blanks does not: it is trimmed to an empty answer.
// Without a user "3307" is left unread and the default is taken.
TEST(Prompt, DefaultsAndTrimming) {
  struct Case {
    const char* name;
    Setting setting;
    std::string want;  // "error: ..." for a failure
    std::string want_out;
    // Empty means that nothing at all may be logged, which the loop checks as well.
    std::string want_log = "";
  } cases[] = {
      {"answer between blanks", {.input = "  3307 \n"}, "3307", "Port [3306]: "},
      {"empty line", {.input = "\n"}, "3306", "Port [3306]: "},
      {"only blanks", {.input = "   \n"}, "", "Port [3306]: "},
      {"not interactive", {.interactive = false, .input = "3307\n"}, "3306", "Port [3306]: \n"},
      {"json", {.format = output::JSONFormat}, "3306", "",
       "Port [3306]: \nAutomatically selected 3306\n"},
      {"end of input", {}, std::string("error: ") + kEOF, "Port [3306]: "},
      {"partial line", {.input = "3307"}, std::string("error: ") + kEOF, "Port [3306]: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s = Make(c.setting);
    auto got = s.io->Prompt("Port", "3306");
    // Success and failure are folded into one string, so a case needs a single expected value.
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().Message(), c.want);
    EXPECT_EQ(s.out->str(), c.want_out);
    if (c.want_log.empty()) {
      EXPECT_THAT(s.log->str(), IsEmpty());
    } else {
      // Start and end are matched separately, as the log puts something between the level and the
      // message that the case does not spell out.
      EXPECT_THAT(s.log->str(), ::testing::StartsWith("Silly "));
      EXPECT_THAT(s.log->str(), ::testing::EndsWith(" " + c.want_log));
    }
  }
}

// For "\n\n  bob \n" the question is printed three times, once for each empty line and once for
// the answer. Blanks end the loop, because only a bare line feed asks again.
TEST(PromptLoop, AsksUntilTheAnswerIsNotEmpty) {
  struct Case {
    const char* name;
    Setting setting;
    std::string want;
    std::string want_out;
  } cases[] = {
      {"empty lines first", {.input = "\n\n  bob \n"}, "bob", "Name: Name: Name: "},
      {"blanks are an answer", {.input = " \n"}, "", "Name: "},
      {"not interactive", {.interactive = false, .input = "bob\n"}, "error: no input to prompt loop",
       ""},
      {"json", {.format = output::JSONFormat, .input = "bob\n"}, "error: no input to prompt loop",
       ""},
      {"end of input", {.input = "\n"}, std::string("error: ") + kEOF, "Name: Name: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s = Make(c.setting);
    auto got = s.io->PromptLoop("Name");
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().Message(), c.want);
    // A failure with no output is a refusal made before asking, so it must be `ErrNoInput`. The
    // end of the input comes after the question was printed and is left out here.
    if (!got.ok() && c.want_out.empty()) {
      EXPECT_TRUE(got.error().Is(ErrNoInput));
    }
    EXPECT_EQ(s.out->str(), c.want_out);
  }
}

// Matching is exact in case, so "RPM" misses and "rpm" on the next line is accepted. After the
// third miss no more is read, and the error names the last answer without the quotes typed around
// it.
TEST(PromptSelectOneOf, QuotedAnswersAndThreeAttempts) {
  // The ending ": " is added by `PromptLoop`, through which the selection asks.
  const std::string question = "Please select one of \"deb\", \"rpm\": ";
  struct Case {
    const char* name;
    std::vector<std::string> values;
    Setting setting;
    std::string want;
    std::string want_out;
  } cases[] = {
      {"single quotes", {"deb", "rpm"}, {.input = "'rpm'\n"}, "rpm", question},
      {"double quotes and blanks", {"deb", "rpm"}, {.input = "  \"deb\" \n"}, "deb", question},
      {"back quotes", {"deb", "rpm"}, {.input = "`rpm`\n"}, "rpm", question},
      {"second attempt", {"deb", "rpm"}, {.input = "RPM\nrpm\n"}, "rpm",
       question + "\"RPM\" is not a valid value\n" + question},
      {"three misses", {"deb", "rpm"}, {.input = "RPM\nx\n'y'\n"},
       "error: one of \"deb\", \"rpm\" expected, got \"y\"",
       question + "\"RPM\" is not a valid value\n" + question + "\"x\" is not a valid value\n" +
           question + "\"y\" is not a valid value\n"},
      {"values are quoted with escapes", {"a\"b"}, {.input = "a\"b\n"}, "a\"b",
       "Please select one of \"a\\\"b\": "},
      {"no values", {}, {.input = "x\n"}, "error: at least 1 selection value expected, got 0", ""},
      {"not interactive", {"deb"}, {.interactive = false}, "error: no input to prompt loop", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s = Make(c.setting);
    auto got = s.io->PromptSelectOneOf(c.values);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().Message(), c.want);
    EXPECT_EQ(s.out->str(), c.want_out);
  }
}

TEST(Confirm, AnswersDefaultsAndInvalidInput) {
  // The capital letter in the options marks the answer that an empty line gives.
  const std::string no = "Continue? [y/N]: ";
  const std::string yes = "Continue? [Y/n]: ";
  // The message shows the trimmed answer, although the comparison is made on the untrimmed one. So
  // "y\r\n" is refused and still reported as `y`.
  auto invalid = [](const std::string& answer) {
    return "\nInvalid input `" + answer + "`, please enter either `y` or `n`\n";
  };
  struct Case {
    const char* name;
    bool default_answer;
    Setting setting;
    std::string want;  // "yes", "no" or "error: ..."
    // Without a user the text ends in two line feeds: one closes the notice, the other is the
    // automatic answer written out.
    std::string want_out;
    std::string want_log = "";
  } cases[] = {
      {"maybe, then YES", false, {.input = "maybe\nYES\n"}, "yes", no + invalid("maybe") + no},
      {"empty gives the default yes", true, {.input = "\n"}, "yes", yes},
      {"empty gives the default no", false, {.input = "\n"}, "no", no},
      {"y", false, {.input = "y\n"}, "yes", no},
      {"No", true, {.input = "No\n"}, "no", yes},
      {"blanks around a letter", true, {.input = " n \nn\n"}, "no", yes + invalid("n") + yes},
      {"carriage return", false, {.input = "y\r\ny\n"}, "yes", no + invalid("y") + no},
      {"not interactive, default yes", true, {.interactive = false, .input = "n\n"}, "yes",
       yes + "\nAutomatically selected yes, non-interactive mode enabled\n\n"},
      {"not interactive, default no", false, {.interactive = false}, "no",
       no + "\nAutomatically selected no, non-interactive mode enabled\n\n"},
      {"json", true, {.format = output::JSONFormat, .input = "n\n"}, "yes", "",
       "Continue? [Y/n]: \nAutomatically selected yes\n"},
      {"quiet", false, {.format = output::QuietFormat}, "no", "",
       "Continue? [y/N]: \nAutomatically selected no\n"},
      {"end of input", false, {.input = "maybe\n"}, std::string("error: ") + kEOF,
       no + invalid("maybe") + no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s = Make(c.setting);
    auto got = s.io->Confirm("Continue?", c.default_answer);
    EXPECT_EQ(got.ok() ? (*got ? "yes" : "no") : "error: " + got.error().Message(), c.want);
    EXPECT_EQ(s.out->str(), c.want_out);
    if (c.want_log.empty()) {
      EXPECT_THAT(s.log->str(), IsEmpty());
    } else {
      EXPECT_THAT(s.log->str(), ::testing::EndsWith(" " + c.want_log));
    }
  }
}

// There is no default to fall back on, so an empty line is refused like "no". Without a user the
// written answer is "y", which is why the output ends in "y" and a line feed.
TEST(MustConfirm, OnlyYesEndsIt) {
  const std::string q = "Ready? [y]: ";
  struct Case {
    const char* name;
    Setting setting;
    // Empty stands for success, since an error that holds nothing has no message.
    std::string want_err;
    std::string want_out;
    std::string want_log = "";
  } cases[] = {
      {"no, then Yes", {.input = "no\nYes\n"}, "",
       q + "\nInvalid input `no`, please enter `y` to continue\n" + q},
      {"empty is not yes", {.input = "\ny\n"}, "",
       q + "\nInvalid input ``, please enter `y` to continue\n" + q},
      {"not interactive", {.interactive = false}, "",
       q + "\nAutomatically selected yes, non-interactive mode enabled\ny\n"},
      {"json", {.format = output::JSONFormat}, "", "", "Ready? [y]: \nAutomatically selected yes\n"},
      {"end of input", {.input = "n\n"}, kEOF,
       q + "\nInvalid input `n`, please enter `y` to continue\n" + q},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s = Make(c.setting);
    EXPECT_EQ(s.io->MustConfirm("Ready?").Message(), c.want_err);
    EXPECT_EQ(s.out->str(), c.want_out);
    if (!c.want_log.empty()) {
      EXPECT_THAT(s.log->str(), ::testing::EndsWith(" " + c.want_log));
    }
  }
  // The variant for changes goes through the same question, so without a user it succeeds as well.
  Streams s = Make({.interactive = false});
  EXPECT_FALSE(s.io->MustCommitChanges("Ready?"));
}

TEST(CommitChanges, YesAnswersAndJsonOrQuietRefuse) {
  // An error that holds nothing means success. It has a name because the cases keep a reference to
  // it, which must stay valid while they are used.
  const core::Error kOk;
  struct Case {
    const char* name;
    // In JSON and quiet output the typed input plays no part: "y" is waiting in the JSON case and
    // the change is still refused, as no question is asked.
    Setting setting;  // interactive false means --yes
    const core::Error& want;
    std::string want_out;
  } cases[] = {
      {"text, yes typed", {.input = "y\n"}, kOk, "Apply? [y/N]: "},
      {"text, no typed", {.input = "n\n"}, ErrNoConfirm, "Apply? [y/N]: "},
      {"text, empty line", {.input = "\n"}, ErrNoConfirm, "Apply? [y/N]: "},
      {"text, --yes", {.interactive = false}, kOk,
       "Apply? [Y/n]: \nAutomatically selected yes, non-interactive mode enabled\n\n"},
      {"json", {.format = output::JSONFormat, .input = "y\n"}, ErrNoConfirmJSON, ""},
      {"json, --yes", {.format = output::JSONFormat, .interactive = false}, kOk, ""},
      {"verbose json", {.format = output::VerboseJSONFormat}, ErrNoConfirmJSON, ""},
      {"quiet", {.format = output::QuietFormat}, ErrNoConfirmQuiet, ""},
      {"quiet, --yes", {.format = output::QuietFormat, .interactive = false}, kOk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s = Make(c.setting);
    core::Error got = s.io->CommitChanges("Apply?");
    EXPECT_TRUE(got.Is(c.want)) << got.Message();
    EXPECT_EQ(s.out->str(), c.want_out);
    // Refusals render themselves (exit status 2).
    if (got) {
      EXPECT_NE(dynamic_cast<const output::Formatter*>(got.Info()), nullptr);
    }
  }
  EXPECT_EQ(ErrNoConfirmJSON.Message(),
            "Changes aborted. --json must be used with --yes to skip user prompts and proceed "
            "with changes.");
  // An input that ends is reported as a read error and not as a refusal: nobody answered no.
  Streams s = Make({.input = ""});
  EXPECT_EQ(s.io->CommitChanges("Apply?").Message(), kEOF);
}

TEST(PromptPassword, RefusedWithoutInteractiveText) {
  // Each setting breaks one of the two conditions and keeps the other: text output without a user,
  // then a user with JSON output.
  for (Setting setting : {Setting{.interactive = false}, Setting{.format = output::JSONFormat}}) {
    Streams s = Make(setting);
    // Both hooks count into one number, so the 0 below shows that the refusal comes before either
    // of them.
    int hooks = 0;
    s.io->OnPromptPassword([&] { ++hooks; });
    s.io->AfterPromptPassword([&] { ++hooks; });
    auto got = s.io->PromptPassword("Password");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrNoPasswordInput));
    EXPECT_EQ(got.error().Message(),
              "This command cannot be run in non-interactive mode as it requires a password.");
    EXPECT_THAT(s.out->str(), IsEmpty());
    EXPECT_EQ(hooks, 0);
  }
}

// The prompt fails after the opening hook has run, and the closing hook must still follow, so that
// whatever the first one set up can be undone.
TEST(PromptPassword, AfterHookRunsWhenTheQuestionCannotBeWritten) {
  Manager io(std::make_shared<core::StringReader>("pw\n"), std::make_shared<testing::FailingWriter>(),
             std::make_shared<core::StringWriter>());
  std::vector<std::string> calls;
  io.OnPromptPassword([&] { calls.push_back("on"); });
  io.AfterPromptPassword([&] { calls.push_back("after"); });
  // The error comes from writing the question, so the password waiting in the reader is not asked
  // for.
  EXPECT_EQ(io.PromptPassword("Password").error().Message(), "failed to write output: disk full");
  EXPECT_EQ(calls, (std::vector<std::string>{"on", "after"}));
}

TEST(PromptPassword, FromTheManagersInputWithHooksAndTheAnswerMasked) {
  // The process's standard input here is no terminal: without the setting
  // the prompt would answer "" at once and never read the manager's input.
  auto out = std::make_shared<core::StringWriter>();
  Manager io(std::make_shared<core::StringReader>("s3cret\n"), out, std::make_shared<core::StringWriter>());
  io.SetPasswordFromInput(true);
  std::vector<std::string> calls;
  io.OnReadline([&] { calls.push_back("read"); });
  io.AfterReadline([&] { calls.push_back("read done"); });
  io.OnPromptPassword([&] { calls.push_back("on"); });
  io.AfterPromptPassword([&] { calls.push_back("after"); });
  auto got = io.PromptPassword("Password");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The answer keeps its line feed; removing it is left to the caller, as `GetPassword` does.
  EXPECT_EQ(*got, "s3cret\n");
  // The hooks of the line read are nested inside those of the password prompt.
  EXPECT_EQ(calls, (std::vector<std::string>{"on", "read", "read done", "after"}));
  // Written after the prompt, so it shows that the answer is masked in later output. The checks
  // below ask that the text before it is untouched and the password gone, not what stands in its
  // place.
  ASSERT_FALSE(io.Write("echo s3cret\n"));
  EXPECT_THAT(out->str(), ::testing::StartsWith("Password: echo "));
  EXPECT_THAT(out->str(), Not(HasSubstr("s3cret")));
}

TEST(WithInteractive, OneSectionAtATime) {
  Streams s;
  s.io->SetTTY(true);
  // Gives the first section a running spinner to stop; without one the check inside `section`
  // would prove nothing.
  ASSERT_FALSE(s.io->Spin("working"));
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> runs{0};
  auto section = [&](bool interactive) {
    EXPECT_TRUE(interactive);
    EXPECT_FALSE(s.io->IsSpinning());
    // `fetch_add` returns the count from before, so 0 means that no other thread is inside and
    // anything else is an overlap.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Staying inside for a while gives the other threads time to run into this section if nothing
    // keeps them out.
    std::this_thread::sleep_for(10ms);
    inside.fetch_sub(1);
    runs.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { s.io->WithInteractive(section); });
  for (auto& t : threads) t.join();
  // Also shows that no section was dropped: a thread that finds another inside waits for its turn.
  EXPECT_EQ(runs.load(), 4);
  EXPECT_FALSE(overlapped.load());
}

TEST(WithInteractive, NotInteractiveRunsAtOnceWithFalse) {
  Streams s;
  s.io->SetInteractive(false);
  // Starts without a value, so a callback that never ran is told apart from one that received
  // false.
  std::optional<bool> got;
  s.io->WithInteractive([&](bool interactive) {
    // Another section may start meanwhile: nothing is locked.
    s.io->WithInteractive([&](bool inner) { got = interactive || inner; });
  });
  EXPECT_EQ(got, false);
}

}  // namespace
}  // namespace traskel::base::io

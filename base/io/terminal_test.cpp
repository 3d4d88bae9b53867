// The password prompt and the spinner on a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/core/interrupt.h"
#include "base/io/manager.h"
#include "base/io/spinner.h"
#include "base/io/terminal.h"
#include "tests/support/temp_dir.h"

namespace traskel::base::io {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything that arrives on `fd` within `timeout`, or until `until` shows up.
std::string ReadFrom(int fd, Clock::duration timeout, std::string_view until = {}) {
  std::string got;
  auto deadline = Clock::now() + timeout;
  while (until.empty() || got.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

bool SameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag;
}

// A new pseudo-terminal. The test keeps both sides; a child may take the
// slave side as its controlling terminal and standard streams.
class Pty {
 public:
  Pty() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
    }
  }
  ~Pty() {
    ::close(master_);
    ::close(slave_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }

  termios Attributes() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0) << std::strerror(errno);
    return t;
  }
  void SetAttributes(const termios& t) { ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0); }
  // Waits until the terminal's attributes satisfy `pred`.
  bool WaitAttributes(const std::function<bool(const termios&)>& pred) const {
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
      if (pred(Attributes())) return true;
    }
    return false;
  }
  void Send(std::string_view text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size()));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// A forked child of the test running `body` with the pty as its controlling
// terminal and standard streams; what it reports goes through a pipe.
class Child {
 public:
  Child(Pty& pty, const std::function<std::string()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::close(pty.master());
      ::signal(SIGINT, SIG_DFL);
      int slave = ::dup(pty.slave());
      if (::login_tty(slave) != 0) ::_exit(90);
      std::string report = body();
      if (::write(fds[1], report.data(), report.size()) < 0) ::_exit(91);
      ::_exit(0);
    }
    ::close(fds[1]);
    report_fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(report_fd_);
  }
  pid_t pid() const { return pid_; }

  // The raw wait status; the child is killed after 10 seconds.
  int Wait() {
    int status = 0;
    for (auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(2ms)) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "child did not end";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
    }
    waited_ = true;
    return status;
  }
  std::string Report() { return ReadFrom(report_fd_, 2s); }

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;
  bool waited_ = false;
};

// The child's prompt: a manager over its own standard streams.
std::string PromptForPassword() {
  Manager io(std::make_shared<core::FdReader>(0), std::make_shared<core::FdWriter>(1),
             std::make_shared<core::FdWriter>(2));
  auto password = io.PromptPassword("Password");
  return password.ok() ? "ok:" + *password : "error:" + password.error().Message();
}

bool EchoOff(const termios& t) { return !(t.c_lflag & ECHO); }

// The terminal as the user left it: echo on, but carriage return not
// translated and no signal keys, so that the prompt's own settings show.
termios UserAttributes(Pty& pty) {
  termios t = pty.Attributes();
  t.c_lflag |= ECHO;
  t.c_lflag &= ~tcflag_t(ECHONL | ISIG);
  t.c_iflag &= ~tcflag_t(ICRNL);
  pty.SetAttributes(t);
  return t;
}

// A child at the password prompt on a terminal with the user's attributes.
struct PromptingChild {
  explicit PromptingChild(const std::function<std::string()>& body = PromptForPassword)
      : before(UserAttributes(pty)), child(pty, body) {}
  // Waits for the question and for echo to go off; returns what was shown.
  std::string WaitForEchoOff() {
    std::string shown = ReadFrom(pty.master(), 5s, "Password: ");
    EXPECT_TRUE(pty.WaitAttributes(EchoOff));
    return shown;
  }
  bool Restored() const { return SameAttributes(pty.Attributes(), before); }

  Pty pty;
  termios before;
  Child child;
};

TEST(PasswordOnATerminal, EchoOffWhileReadingAndRestoredAfterwards) {
  struct Case {
    const char* name;
    std::string typed;
    std::string want_report;
  } cases[] = {
      {"return key", "s3cret\r", "ok:s3cret\n"},
      {"line feed", "s3cret\n", "ok:s3cret\n"},
      {"end of input", "\x04", "error:failed to read line: end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptingChild p;
    EXPECT_THAT(p.WaitForEchoOff(), ::testing::EndsWith("Password: "));
    termios during = p.pty.Attributes();
    EXPECT_TRUE(during.c_lflag & ECHONL);
    EXPECT_TRUE(during.c_lflag & ICANON);
    EXPECT_TRUE(during.c_lflag & ISIG);
    EXPECT_TRUE(during.c_iflag & ICRNL);
    p.pty.Send(c.typed);
    int status = p.child.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(p.child.Report(), c.want_report);
    std::string echoed = ReadFrom(p.pty.master(), 100ms);
    EXPECT_THAT(echoed, Not(HasSubstr("s3cret")));
    if (c.want_report.starts_with("ok:")) {  // only the line feed
      EXPECT_EQ(echoed, "\r\n");
    }
    EXPECT_TRUE(p.Restored());
  }
}

// The terminal's echo as each write to standard output finds it.
class EchoRecordingWriter final : public core::Writer {
 public:
  core::Error Write(std::string_view data) override {
    termios t{};
    if (::tcgetattr(0, &t) == 0) echo_ += (t.c_lflag & ECHO) ? "on " : "off ";
    return out_.Write(data);
  }
  int Fd() const override { return 1; }
  std::string echo_;

 private:
  core::FdWriter out_{1};
};

// An answer typed the moment the prompt shows is never echoed: echo is
// already off when the prompt is written.
TEST(PasswordOnATerminal, EchoIsOffBeforeThePromptShows) {
  PromptingChild p([] {
    auto out = std::make_shared<EchoRecordingWriter>();
    Manager io(std::make_shared<core::FdReader>(0), out, std::make_shared<core::FdWriter>(2));
    auto password = io.PromptPassword("Password");
    return "echo " + out->echo_ + (password.ok() ? "ok:" + *password : "error");
  });
  p.WaitForEchoOff();
  p.pty.Send("typed\n");
  int status = p.child.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(p.child.Report(), "echo off ok:typed\n");
}

TEST(PasswordOnATerminal, InterruptEndsTheProcessWithTheTerminalRestored) {
  struct Case {
    const char* name;
    std::function<void(Pty&, Child&)> interrupt;
    int signal;
  } cases[] = {
      {"interrupt key", [](Pty& pty, Child&) { pty.Send("\x03"); }, SIGINT},
      {"SIGINT", [](Pty&, Child& child) { ::kill(child.pid(), SIGINT); }, SIGINT},
      {"SIGTERM", [](Pty&, Child& child) { ::kill(child.pid(), SIGTERM); }, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PromptingChild p;
    p.WaitForEchoOff();
    p.pty.Send("half");
    c.interrupt(p.pty, p.child);
    int status = p.child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(p.child.Report(), "");
    EXPECT_TRUE(p.Restored());
  }
}

std::atomic<int> g_interrupts{0};

TEST(PasswordOnATerminal, AProgramsOwnInterruptHandlerRunsAndEchoStaysOff) {
  PromptingChild p([] {
    struct sigaction action {};
    // The program's own handler runs inside the one of the password read,
    // which restores the terminal around it: it says on the terminal that
    // it has run.
    action.sa_handler = [](int) {
      g_interrupts.fetch_add(1);
      if (::write(1, "[handled]", 9) < 0) g_interrupts.fetch_add(100);
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    std::string report = PromptForPassword();
    return report + " interrupts:" + std::to_string(g_interrupts.load());
  });
  p.WaitForEchoOff();
  ::kill(p.child.pid(), SIGINT);
  // Once the program's handler has run, echo goes off again for the rest of
  // the read.
  ASSERT_THAT(ReadFrom(p.pty.master(), 5s, "[handled]"), HasSubstr("[handled]"));
  ASSERT_TRUE(p.pty.WaitAttributes(EchoOff));
  p.pty.Send("s3cret\n");
  int status = p.child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(p.child.Report(), "ok:s3cret\n interrupts:1");
  EXPECT_THAT(ReadFrom(p.pty.master(), 100ms), Not(HasSubstr("s3cret")));
  EXPECT_TRUE(p.Restored());
}

// A dialogue of two prompts (a wrong password checked between them) keeps
// echo off throughout: what is typed ahead during the check never shows, and
// an interrupt then still leaves the terminal as it was.
TEST(PasswordOnATerminal, EchoStaysOffBetweenThePromptsOfADialogue) {
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupted during the check" : "answered twice");
    PromptingChild p([] {
      Manager io(std::make_shared<core::FdReader>(0), std::make_shared<core::FdWriter>(1),
                 std::make_shared<core::FdWriter>(2));
      std::string report;
      {
        KeepEchoOff dialogue;
        auto first = io.PromptPassword("Password");
        io.Println("checking").Ignore();
        std::this_thread::sleep_for(300ms);
        auto second = io.PromptPassword("Password");
        report = (first.ok() ? *first : "error") + (second.ok() ? *second : "error");
      }
      termios t{};
      ::tcgetattr(0, &t);
      return report + (EchoOff(t) ? "echo off" : "echo on");
    });
    p.WaitForEchoOff();
    p.pty.Send("one\n");
    ReadFrom(p.pty.master(), 5s, "checking");
    EXPECT_TRUE(EchoOff(p.pty.Attributes()));
    if (interrupt) {
      p.pty.Send("\x03");
      int status = p.child.Wait();
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGINT);
    } else {
      p.pty.Send("typed-ahead\n");
      int status = p.child.Wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(p.child.Report(), "one\ntyped-ahead\necho on");
      EXPECT_THAT(ReadFrom(p.pty.master(), 100ms), Not(HasSubstr("typed-ahead")));
    }
    EXPECT_TRUE(p.Restored());
  }
}

TEST(PasswordOnATerminal, StandardInputFromAFileGivesAnEmptyPassword) {
  tests::support::TempDir dir;
  std::string path = dir / "input";
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::write(fd, "not read\n", 9), 9);
    ::close(fd);
  }
  int input = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(input, 0);
  Pty pty;  // standard output stays a terminal
  Child child(pty, [input] {
    ::dup2(input, 0);
    auto out = std::make_shared<core::StringWriter>();
    Manager io(std::make_shared<core::FdReader>(0), out, std::make_shared<core::StringWriter>());
    std::string hooks;
    io.OnReadline([&] { hooks += "read "; });
    io.OnPromptPassword([&] { hooks += "on "; });
    io.AfterPromptPassword([&] { hooks += "after"; });
    auto password = io.PromptPassword("Password");
    return (password.ok() ? "ok:" + *password : "error:" + password.error().Message()) + "|" +
           out->str() + "|" + hooks;
  });
  int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(child.Report(), "ok:|Password: |on after");
  EXPECT_EQ(::lseek(input, 0, SEEK_CUR), 0);  // nothing was read
  ::close(input);
}

// The program's own interrupt handler, as the signal hub installs it: the
// interrupt is noted and interrupted calls restart.
void NoteInterruptsAsTheProgramDoes() {
  struct sigaction action {};
  action.sa_handler = [](int) { core::NoteInterrupt(); };
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

// Ctrl-C at any question ends the question at once with the interrupt, and
// no later question waits for an answer.
TEST(QuestionsOnATerminal, TheInterruptKeyEndsEveryKindOfQuestion) {
  struct Case {
    const char* name;
    std::string shown;
    std::function<core::Error(Manager&)> ask;
  } cases[] = {
      {"yes or no", "Go on? [y/N]: ",
       [](Manager& io) { return io.Confirm("Go on?", false).error(); }},
      {"acknowledgement", "Understood? [y]: ",
       [](Manager& io) { return io.MustConfirm("Understood?"); }},
      {"picker", "Select an option: ",
       [](Manager& io) { return io.PromptLoop("Select an option").error(); }},
      {"free answer", "Name [x]: ", [](Manager& io) { return io.Prompt("Name", "x").error(); }},
      {"password", "Password: ",
       [](Manager& io) { return io.PromptPassword("Password").error(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    termios before = pty.Attributes();
    before.c_lflag |= ECHO | ISIG;  // a user's terminal: the interrupt key works
    pty.SetAttributes(before);
    Child child(pty, [&c] {
      NoteInterruptsAsTheProgramDoes();
      Manager io(std::make_shared<core::FdReader>(0), std::make_shared<core::FdWriter>(1),
                 std::make_shared<core::FdWriter>(2));
      core::Error first = c.ask(io);
      core::Error second = io.Confirm("Again?", true).error();
      return fmt::format("{} {}", first.Is(core::ErrInterrupted), second.Is(core::ErrInterrupted));
    });
    EXPECT_THAT(ReadFrom(pty.master(), 5s, c.shown), HasSubstr(c.shown));
    pty.Send("hal\x03");
    int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(child.Report(), "true true");
    EXPECT_THAT(ReadFrom(pty.master(), 100ms), Not(HasSubstr("Again?")));
    EXPECT_TRUE(SameAttributes(pty.Attributes(), before));
  }
}

// With standard output going to a file, the question and the spinner show
// on the terminal (standard error) and only the results go into the file,
// whatever standard input is: answers typed on the terminal, an answer piped
// in, or no input at all (the question then refuses at once, naming --yes).
TEST(QuestionsOnATerminal, RedirectedOutputAsksAndSpinsOnStandardError) {
  struct Case {
    const char* name;
    const char* input;  // piped into standard input; nullptr: the terminal
    const char* typed;  // typed on the terminal after the question
    std::string want_report;
  } cases[] = {
      {"answers typed on the terminal", nullptr, "y\n", "yes"},
      {"an answer piped in", "y\n", "", "yes"},
      {"no input", "", "", "refused naming --yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::support::TempDir dir;
    std::string path = dir / "out";
    PromptingChild p([path, input = c.input] {
      int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      ::dup2(file, 1);
      if (input) {
        int fds[2];
        if (::pipe(fds) != 0 || ::write(fds[1], input, std::strlen(input)) < 0) return std::string("no pipe");
        ::close(fds[1]);
        ::dup2(fds[0], 0);
      }
      Manager io(std::make_shared<core::FdReader>(0), std::make_shared<core::FdWriter>(1),
                 std::make_shared<core::FdWriter>(2));
      auto yes = io.Confirm("Go on?", false);
      io.Spin("Working on it").Ignore();
      std::this_thread::sleep_for(300ms);
      io.Println("the result").Ignore();
      if (!yes.ok()) {
        return yes.error().Message().find("--yes") != std::string::npos ? std::string("refused naming --yes")
                                                                          : yes.error().Message();
      }
      return *yes ? std::string("yes") : std::string("no");
    });
    EXPECT_THAT(ReadFrom(p.pty.master(), 5s, "Go on? [y/N]: "), HasSubstr("Go on? [y/N]: "));
    p.pty.Send(c.typed);
    EXPECT_THAT(ReadFrom(p.pty.master(), 5s, "Working on it"), HasSubstr("Working on it"));
    int status = p.child.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(p.child.Report(), c.want_report);
    int file = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(ReadFrom(file, 100ms), "the result\n");
    ::close(file);
  }
}

TEST(SpinnerOnATerminal, DrawnOnlyInTextOnATerminalAndStoppedByAWrite) {
  Pty pty;
  auto terminal = std::make_shared<core::FdWriter>(pty.slave());
  auto log = std::make_shared<core::StringWriter>();
  Manager io(std::make_shared<core::StringReader>(""), terminal, log);
  ASSERT_TRUE(io.IsTTY());

  io.SetFormat(output::JSONFormat);
  ASSERT_FALSE(io.Spin("quiet"));
  EXPECT_FALSE(io.IsSpinning());
  io.SetFormat(output::TextFormat);

  ASSERT_FALSE(io.Spin("working"));
  EXPECT_TRUE(io.IsSpinning());
  std::string drawn = ReadFrom(pty.master(), 5s, "⠙\033[0m working ");
  EXPECT_THAT(drawn, ::testing::StartsWith("\033[37m⠋\033[0m working \r\033[K\033[37m⠙"));
  ASSERT_FALSE(io.Succeed("done"));
  EXPECT_FALSE(io.IsSpinning());
  std::string rest = ReadFrom(pty.master(), 300ms);
  EXPECT_THAT(rest, ::testing::EndsWith("\r\033[K✓ done\r\n"));
  EXPECT_EQ(rest.find("✓"), rest.rfind("✓"));  // written once, after the last frame
  EXPECT_EQ(ReadFrom(pty.master(), 250ms), "");  // no frame after the write
}

// A frame fits on one row of a narrow terminal and shows its text's control
// characters escaped, as one line.
TEST(SpinnerOnATerminal, FramesFitTheWidthAndShowControlsEscaped) {
  Pty pty;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 30;
  ASSERT_EQ(::ioctl(pty.slave(), TIOCSWINSZ, &size), 0);
  auto log = std::make_shared<core::StringWriter>();
  Manager io(std::make_shared<core::StringReader>(""), std::make_shared<core::FdWriter>(pty.slave()), log);
  io.SetSpinnerColor(false);
  ASSERT_FALSE(io.Spin("Waiting for\nnode \033[2J41a7e1c8f0e2 on host h12.example.com"));
  std::string drawn = ReadFrom(pty.master(), 5s, "⠙");
  io.StopSpin();
  size_t start = drawn.find("⠋");
  ASSERT_NE(start, std::string::npos) << drawn;
  std::string first = drawn.substr(start, drawn.find('\r', start) - start);
  EXPECT_EQ(first, "⠋ Waiting for node \\x1b[2J41 ");  // 29 of the 30 columns
}

TEST(SpinnerOnATerminal, TerminalDetectionFollowsTheOutputWriter) {
  Pty pty;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto log = std::make_shared<core::StringWriter>();
  Manager io(std::make_shared<core::StringReader>(""), std::make_shared<core::FdWriter>(pipe_fds[1]), log);
  EXPECT_FALSE(io.IsTTY());
  ASSERT_FALSE(io.Spin("to a pipe"));
  EXPECT_FALSE(io.IsSpinning());
  EXPECT_EQ(ReadFrom(pipe_fds[0], 1s, "\n"), "to a pipe\n");

  io.SetOutput(std::make_shared<core::FdWriter>(pty.slave()), log);
  EXPECT_TRUE(io.IsTTY());
  io.SetOutput(std::make_shared<core::StringWriter>(), log);  // no descriptor: unchanged
  EXPECT_TRUE(io.IsTTY());
  io.SetOutput(std::make_shared<core::FdWriter>(pipe_fds[1]), log);
  EXPECT_FALSE(io.IsTTY());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace traskel::base::io

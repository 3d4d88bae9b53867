#include "base/proc/signals.h"

#include "base/core/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

extern char** environ;

namespace traskel::base::proc {
namespace {

using namespace std::chrono_literals;

// The child side of the interrupt test: reports "r" when its background
// context is set up, "c" once the first interrupt cancelled it, then waits
// for the second interrupt, which must end the process.
TEST(SignalContextChild, Run) {
  const char* fd_text = std::getenv("TRASKEL_SIGNAL_CHILD_FD");
  if (!fd_text) GTEST_SKIP() << "run by SignalContext.RealInterruptCancelsTheBackgroundContext";
  int fd = std::atoi(fd_text);
  core::ContextPtr ctx = SignalContext(core::Context::Background(), {SIGINT});
  ASSERT_EQ(::write(fd, "r", 1), 1);
  if (!ctx->WaitFor(10s)) ::_exit(10);
  if (!ctx->Err().Is(core::ErrCanceled)) ::_exit(11);
  ASSERT_EQ(::write(fd, "c", 1), 1);
  std::this_thread::sleep_for(10s);
  ::_exit(12);  // the second interrupt did not end the process
}

char ReadByte(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : '?';
}

TEST(SignalContext, RealInterruptCancelsTheBackgroundContext) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string fd_env = "TRASKEL_SIGNAL_CHILD_FD=" + std::to_string(pipe_fds[1]);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(fd_env.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=SignalContextChild.Run";
  char* argv[] = {self, filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child;
  ASSERT_EQ(::posix_spawn(&child, self, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ASSERT_EQ(ReadByte(pipe_fds[0]), 'r');
  ::kill(child, SIGINT);
  EXPECT_EQ(ReadByte(pipe_fds[0]), 'c') << "the first interrupt did not cancel the context";
  ::kill(child, SIGINT);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
      << "the second interrupt should take the default action; status " << status;
}

TEST(SignalChannel, ForwardsAndStops) {
  auto [events, stop] = SignalChannel({SIGUSR1});
  ::raise(SIGUSR1);
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  auto sig = events->Receive(ctx);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(*sig, SIGUSR1);
  stop();
  stop();
  EXPECT_FALSE(events->Receive(ctx).has_value()) << "stopping closes the events channel";
  // With the subscription gone the previous disposition is back.
  struct sigaction now = {};
  ::sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// In a child process: a noted interrupt is the whole program's and stays
// noted, which the tests run after this one in the same process must not
// inherit (nor this one from them).
TEST(SignalContext, EndsWithItsCauseAndAnInterruptIsNotedAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto fail = [](const char* why) {
          std::fprintf(stderr, "%s\n", why);
          std::_Exit(1);
        };
        core::ContextPtr other = SignalContext(core::Context::Background(), {SIGUSR1}, core::ErrInterrupted);
        ::raise(SIGUSR1);
        if (!other->WaitFor(5s)) fail("the SIGUSR1 context did not end within 5 s");
        if (!other->Err().Is(core::ErrInterrupted)) fail("the SIGUSR1 context ended without its cause");
        if (core::InterruptNoted()) fail("SIGUSR1 was noted as the interrupt: only SIGINT is the program's");

        core::ContextPtr ctx = SignalContext(core::Context::Background(), {SIGINT}, core::ErrInterrupted);
        ::raise(SIGINT);
        // Noted by the handler itself, before any thread has passed the signal on.
        if (!core::InterruptNoted()) fail("SIGINT was not noted by the time raise returned");
        if (!ctx->WaitFor(5s)) fail("the SIGINT context did not end within 5 s");
        if (!ctx->Err().Is(core::ErrInterrupted)) fail("the SIGINT context ended without its cause");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The undo of an interrupted run outlives the interrupt that ended the run
// (a stop request here, as SIGTERM counts as the interrupt) and ends at the
// next one.
TEST(UndoContext, OutlivesTheRunsInterruptAndEndsAtTheNext) {
  UndoContext undo;
  core::ContextPtr run = SignalContext(core::Context::Background(), kInterruptSignals, core::ErrInterrupted);
  ::raise(SIGTERM);
  ASSERT_TRUE(run->WaitFor(5s));
  EXPECT_TRUE(run->Err().Is(core::ErrInterrupted));
  EXPECT_TRUE(core::InterruptNoted());
  core::ContextPtr ctx = undo.Begin(std::chrono::minutes(3));
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(undo.Abandoned());
  // The signal's default action would end the process here.
  ::raise(SIGINT);
  ASSERT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(ctx->Err().Is(core::ErrInterrupted));
  EXPECT_TRUE(undo.Abandoned());
  EXPECT_EQ(undo.Begin(std::chrono::minutes(3)), ctx);
}

// A lost terminal is one interrupt: the hang-up ends the run, and the
// hang-ups after it (the shell passes its own on) never end the undo; a
// stop request does.
TEST(UndoContext, HangUpsEndTheRunButNeverItsUndo) {
  UndoContext undo;
  core::ContextPtr run = SignalContext(core::Context::Background(), kInterruptSignals, core::ErrInterrupted);
  ::raise(SIGHUP);
  ASSERT_TRUE(run->WaitFor(5s));
  core::ContextPtr ctx = undo.Begin(std::chrono::minutes(3));
  ::raise(SIGHUP);
  ::raise(SIGHUP);
  EXPECT_FALSE(ctx->WaitFor(50ms));
  EXPECT_FALSE(undo.Abandoned());
  ::raise(SIGTERM);
  ASSERT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(undo.Abandoned());
}

TEST(UndoContext, EndsAtItsLimit) {
  UndoContext undo;
  core::ContextPtr ctx = undo.Begin(std::chrono::milliseconds(1));
  ASSERT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(ctx->Err().Is(core::ErrDeadlineExceeded));
  EXPECT_FALSE(undo.Abandoned());
}

TEST(SignalContext, ParentEndingFirstEndsItAndStopsTheSubscription) {
  auto [parent, cancel] = core::WithCancel(core::Context::Background());
  core::ContextPtr ctx = SignalContext(parent, {SIGUSR2});
  EXPECT_FALSE(ctx->WaitFor(20ms));
  cancel();
  EXPECT_TRUE(ctx->WaitFor(5s));
  auto deadline = core::Clock::now() + 5s;
  struct sigaction now = {};
  do {
    ::sigaction(SIGUSR2, nullptr, &now);
  } while (now.sa_handler != SIG_DFL && core::Clock::now() < deadline);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Every program watches for its interrupt from the start: the watch costs no
// thread of its own (one thread of the process passes signals on).
TEST(SignalContext, WatchesWithoutAThreadOfItsOwn) {
  auto [parent, cancel] = core::WithCancel(core::Context::Background());
  core::ContextPtr first = SignalContext(parent, {SIGUSR2});
  const size_t before = ThreadCount();
  std::vector<core::ContextPtr> more;
  for (int i = 0; i < 4; ++i) more.push_back(SignalContext(parent, {SIGUSR2, SIGUSR1}));
  EXPECT_EQ(ThreadCount(), before);
  ::raise(SIGUSR1);
  for (const core::ContextPtr& ctx : more) EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_FALSE(first->Done()) << "a signal it does not watch";
  cancel();
  EXPECT_TRUE(first->WaitFor(5s));
  EXPECT_EQ(ThreadCount(), before);
}

TEST(ChannelContext, EndsOnePerEvent) {
  auto events = std::make_shared<core::Channel<std::string>>(1);
  core::ContextPtr a = ChannelContext(core::Context::Background(), events);
  core::ContextPtr b = ChannelContext(core::Context::Background(), events);
  EXPECT_FALSE(a->WaitFor(20ms));
  events->Send("first");
  auto deadline = core::Clock::now() + 5s;
  while (!a->Done() && !b->Done() && core::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_NE(a->Done(), b->Done()) << "one event ends one context";
  events->Close();
  EXPECT_TRUE(a->WaitFor(5s));
  EXPECT_TRUE(b->WaitFor(5s));
}

}  // namespace
}  // namespace traskel::base::proc

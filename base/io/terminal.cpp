#include "base/io/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/core/textcompat.h"

namespace traskel::base::io {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kNumSignals = sizeof kSignals / sizeof kSignals[0];

// Process-wide: the terminal and the signal dispositions are the process's.
std::mutex g_section_mu;
int g_fd = -1;
termios g_saved{};
termios g_password{};
struct sigaction g_previous[kNumSignals];
bool g_installed[kNumSignals] = {};
volatile sig_atomic_t g_active = 0;
// Under g_section_mu: the KeepEchoOff objects alive, and whether a section
// ended under them with the terminal left in password entry.
int g_keeps = 0;
bool g_kept = false;

void OnSignal(int sig, siginfo_t* info, void* context) {
  int saved_errno = errno;
  if (g_active) ::tcsetattr(g_fd, TCSANOW, &g_saved);
  int i = 0;
  while (i < kNumSignals && kSignals[i] != sig) ++i;
  if (i == kNumSignals) return;
  const struct sigaction& previous = g_previous[i];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    // Deliver the signal again under its default action: it is blocked
    // while this handler runs and ends the process once the handler returns.
    ::sigaction(sig, &previous, nullptr);
    ::raise(sig);
    errno = saved_errno;
    return;
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  }
  if (g_active) ::tcsetattr(g_fd, TCSANOW, &g_password);
  errno = saved_errno;
}

void InstallHandlers() {
  struct sigaction action {};
  action.sa_sigaction = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (int i = 0; i < kNumSignals; ++i) {
    g_installed[i] = false;
    const struct sigaction& previous = g_previous[i];
    if (::sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) continue;
    bool is_function = (previous.sa_flags & SA_SIGINFO) ||
                       (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN);
    if (!is_function && previous.sa_handler == SIG_IGN) continue;
    // Interrupted calls restart as the program's own handler asked; under a
    // default action they need not, since the process ends.
    action.sa_flags = SA_SIGINFO | (is_function ? (previous.sa_flags & SA_RESTART) : 0);
    g_installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

void RemoveHandlers() {
  for (int i = 0; i < kNumSignals; ++i) {
    if (g_installed[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

core::Error TermiosError(std::string_view what) {
  return core::Errorf("failed to {} terminal attributes: {}", what, core::ErrnoText(errno));
}

}  // namespace

static void RestoreSaved(core::Error* err) {
  if (::tcsetattr(g_fd, TCSANOW, &g_saved) != 0 && err) *err = TermiosError("restore");
  g_active = 0;
  RemoveHandlers();
  // A handler that ran in between may have switched echo off again.
  ::tcsetattr(g_fd, TCSANOW, &g_saved);
}

NoEchoInput::NoEchoInput() : section_(g_section_mu) {}

NoEchoInput::~NoEchoInput() { Restore().Ignore(); }

core::Result<bool> NoEchoInput::Begin(int fd) {
  if (active_) return true;
  if (g_kept && fd == g_fd) {
    // The terminal is still as the last section left it.
    g_kept = false;
    active_ = true;
    return true;
  }
  if (g_kept) {  // kept for another terminal
    g_kept = false;
    RestoreSaved(nullptr);
  }
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    if (errno == ENOTTY || errno == EINVAL) return false;
    return TermiosError("read");
  }
  termios password = saved;
  password.c_lflag &= ~tcflag_t(ECHO);
  password.c_lflag |= ECHONL | ICANON | ISIG;
  password.c_iflag |= ICRNL;
  g_fd = fd;
  g_saved = saved;
  g_password = password;
  g_active = 1;
  InstallHandlers();
  if (::tcsetattr(fd, TCSANOW, &password) != 0) {
    core::Error err = TermiosError("set");
    g_active = 0;
    RemoveHandlers();
    return err;
  }
  active_ = true;
  return true;
}

core::Error NoEchoInput::Restore() {
  if (!active_) return {};
  active_ = false;
  if (g_keeps > 0) {
    g_kept = true;
    return {};
  }
  core::Error err;
  RestoreSaved(&err);
  return err;
}

KeepEchoOff::KeepEchoOff() {
  std::lock_guard lock(g_section_mu);
  ++g_keeps;
}

KeepEchoOff::~KeepEchoOff() {
  std::lock_guard lock(g_section_mu);
  if (--g_keeps == 0 && g_kept) {
    g_kept = false;
    RestoreSaved(nullptr);
  }
}

}  // namespace traskel::base::io

/*
 * Starts a child on a new pseudo-terminal and later collects how it ended. The constructor sets
 * the terminal's modes before the fork; the child then makes the slave side its controlling
 * terminal and executes the program. Wait reaps the child, and the destructor calls it with no
 * time left if that has not happened.
 */
#include "tests/support/program_on_terminal.h"
#include "tests/support/processes.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace traskel::tests::support {

ProgramOnTerminal::ProgramOnTerminal(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& env,
                                     const std::string& out_file)
    : out_file_(out_file) {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  termios t{};
  ::tcgetattr(slave_, &t);
  t.c_lflag |= ICANON | ECHO | ISIG;
  t.c_iflag |= ICRNL;
  ::tcsetattr(slave_, TCSANOW, &t);
  ::tcgetattr(slave_, &initial_);
  terminal_ = std::make_unique<Terminal>(master_);

  // Built before the fork, so that the child allocates nothing before execve, when a lock held by
  // another thread would stay locked.
  ExecVectors vectors(program, args, env);
  int out = out_file.empty() ? -1 : ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    ::dup2(slave_, 0);
    ::dup2(out >= 0 ? out : slave_, 1);
    ::dup2(slave_, 2);
    ::signal(SIGINT, SIG_DFL);
    ::execve(program.c_str(), vectors.argv(), vectors.envp());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
}

ProgramOnTerminal::~ProgramOnTerminal() {
  if (pid_ > 0) Wait(0);
  // The reader sees the terminal close once no side of it is left open.
  ::close(slave_);
  terminal_.reset();
  ::close(master_);
}

// Still works once the program has ended, since this process keeps its own slave descriptor open.
termios ProgramOnTerminal::Attributes() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return t;
}

Finished ProgramOnTerminal::Wait(int seconds) {
  if (pid_ <= 0) return finished_;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    // After setsid the child leads its own group, which the first kill reaches; the second covers
    // a child not yet that far.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Later calls return the stored result and signal no reused process ID. Death by SIGKILL (9)
  // gives 137, a failed execve 127.
  pid_ = -1;
  finished_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!out_file_.empty()) {
    std::ifstream in(out_file_);
    std::stringstream ss;
    ss << in.rdbuf();
    finished_.out = ss.str();
  }
  // What the program wrote last reaches the reader shortly after it ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  finished_.err = terminal_->Transcript();
  return finished_;
}

// Control characters and line speeds are not compared.
bool SameTerminalModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag;
}

}  // namespace traskel::tests::support

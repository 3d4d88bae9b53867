// A program run as on a user's terminal: a new pseudo-terminal is its
// controlling terminal and its standard streams (standard output may go to
// a file instead), and the test types on the other side.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/processes.h"
#include "tests/support/ssh_hosts.h"

namespace traskel::tests::support {

class ProgramOnTerminal {
 public:
  // `env` is added to this process's environment; a non-empty `out_file`
  // takes standard output in place of the terminal. The terminal starts as
  // a user's: canonical input, echo, the interrupt key.
  ProgramOnTerminal(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& out_file = "");
  ~ProgramOnTerminal();
  ProgramOnTerminal(const ProgramOnTerminal&) = delete;
  ProgramOnTerminal& operator=(const ProgramOnTerminal&) = delete;

  Terminal& Tty() { return *terminal_; }
  // The terminal's attributes now, and as they were when the program started.
  termios Attributes() const;
  const termios& Initial() const { return initial_; }
  // Waits up to `seconds` for the program to end (then kills it); `out`
  // holds what went to `out_file`, `err` the whole terminal transcript.
  Finished Wait(int seconds = 60);

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::string out_file_;
  termios initial_{};
  std::unique_ptr<Terminal> terminal_;
  Finished finished_;
};

// Whether two sets of terminal attributes agree in their modes.
bool SameTerminalModes(const termios& a, const termios& b);

}  // namespace traskel::tests::support

/*
 * Builds stacks of commanders and holds the helpers that commands share: a filter that drops
 * output up to a start token, the texts of exit errors, and the two halves of handing a command
 * line over on standard input. For that handover, ShellCommand quotes the words, StdinCommandLine
 * puts them on one marked line, and the script from StdinCommandReader finds that line and runs
 * it. Both halves must be given the same marker.
 */
#include "base/proc/cmd.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "base/text/shellquote.h"

namespace traskel::base::proc {

Commander InSessionOfItsOwn(Commander next) {
  return [next = std::move(next)](const core::ContextPtr& ctx, const std::string& program,
                                  const std::vector<std::string>& args) {
    CmdPtr cmd = next(ctx, program, args);
    cmd->SetDaemonize();
    return cmd;
  };
}

Commander NewCommander(std::vector<CommanderMiddleware> middlewares) {
  // Throws when it is called, not when the stack is built.
  Commander commander = [](const core::ContextPtr&, const std::string&, const std::vector<std::string>&) -> CmdPtr {
    throw std::logic_error(
        "Commander must include middleware that defines the initial Cmd instance, for example "
        "commander.Execer");
  };
  // Wraps from the last to the first, so {A, B} becomes A(B(bottom)).
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    commander = (*it)(std::move(commander));
  }
  return commander;
}

size_t StartTokenSkipper::Filter(char* buffer, size_t n) {
  if (passing_) return n;
  const std::string_view chunk(buffer, n);
  size_t start = std::string_view::npos;  // of the output in `chunk`
  if (!tail_.empty()) {
    // A token that began in earlier bytes ends in the first of these.
    std::string joined = tail_;
    // A token begun in the tail needs at most its length less one from this chunk. With token
    // "ABCD", tail "xAB" and chunk "CDyz", the joined text is "xABCDy", the match is at 1 and
    // start is 1 + 4 - 3 = 2, which leaves "yz".
    joined.append(chunk.substr(0, std::min(n, token_.size() - 1)));
    if (size_t at = joined.find(token_); at != std::string::npos) {
      start = at + token_.size() - tail_.size();
    }
  }
  if (start == std::string_view::npos) {
    // Searched second, because a match that begins in the tail comes before one that lies wholly
    // in the chunk.
    if (size_t at = chunk.find(token_); at != std::string_view::npos) start = at + token_.size();
  }
  if (start == std::string_view::npos) {
    const size_t keep = token_.size() - 1;
    if (n >= keep) {
      tail_.assign(chunk.substr(n - keep));
    } else {
      tail_.append(chunk);
      // Short reads add up in the tail: for a token of four bytes, "xAB" and then "C" leave "ABC".
      if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    }
    return 0;
  }
  passing_ = true;
  tail_.clear();
  tail_.shrink_to_fit();
  // The ranges may overlap, hence memmove. The count is 0 when the token ends the chunk, so
  // Passing(), not the count, tells whether it was found.
  std::memmove(buffer, buffer + start, n - start);
  return n - start;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    // Signals without a case, such as the real-time ones, show their number: "signal 40".
    default: return "signal " + std::to_string(signal);
  }
}

std::string ExitError::Message() const {
  if (signal_ == 0) return "exit status " + std::to_string(status_);
  std::string text = "signal: " + SignalName(signal_);
  if (core_) text += " (core dumped)";
  return text;
}

// Command substitution strips trailing line feeds, so a dot guards the one in `n` and is then
// removed. The marker stands unquoted in a pattern, so it must hold only characters the shell
// takes literally there. The bare `exit` passes on the command's status; 127 means the input ended
// without a marked line.
std::string StdinCommandReader(const std::string& marker) {
  // `n` holds a line feed for the line's quoted words; `read` takes the
  // input a byte at a time from a pipe.
  return "n=$(printf '\\n.'); n=${n%.}; while IFS= read -r c; do case $c in " + marker + "*) eval \"${c#" +
         marker + "}\"; exit;; esac; done; exit 127";
}

std::string StdinCommandLine(const std::string& marker, const std::string& script) {
  // Every line feed of a command made of quoted words lies inside single
  // quotes: it leaves them, takes `n` and enters them again.
  std::string line = marker;
  for (char c : script) {
    if (c == '\n') {
      // A quoted word holding a, a line feed and b becomes 'a'"$n"'b'; a raw line feed would end
      // the reader's `read` in the middle of the command.
      line += "'\"$n\"'";
    } else {
      line += c;
    }
  }
  return line;
}

std::string ShellCommand(const std::string& program, const std::vector<std::string>& args) {
  std::string script = text::Shellquote(program);
  for (const auto& a : args) script += " " + text::Shellquote(a);
  return script;
}

}  // namespace traskel::base::proc

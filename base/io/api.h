// What commands need of the I/O manager: output, status lines, logging,
// questions and the spinner. `Manager` (base/io/manager.h) is the implementation;
// `NoOp` (base/io/noop.h) writes, logs and asks nothing.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/core/result.h"

namespace traskel::base::io::output {
class Formatter;
}

namespace traskel::base::io {

// A format string together with the place in the source that logs it.
template <class... Args>
struct LogFormat {
  template <class S>
  consteval LogFormat(const S& text,  // NOLINT: implicit by design
                      std::source_location where = std::source_location::current())
      : format(text), where(where) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

// Log levels: 1 plain (-v), 2 debug (-vv), 3 silly (-vvv).
enum LogLevel : int { LogPlain = 1, LogDebug = 2, LogSilly = 3 };

// Logging in three levels, each line naming the caller's file and line.
class Logger {
 public:
  virtual ~Logger() = default;

  template <class... Args>
  void Logf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Log(LogPlain, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debugf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Log(LogDebug, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Sillyf(LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
    Log(LogSilly, f, std::forward<Args>(args)...);
  }

  // Whether lines of `level` are written; callers may skip costly work.
  virtual bool LogEnabled(int level) const = 0;
  // Writes one log line of an already formatted message.
  virtual void LogLine(int level, const std::source_location& where, std::string_view message) = 0;

 private:
  template <class... Args>
  void Log(int level, const LogFormat<std::type_identity_t<Args>...>& f, Args&&... args) {
    if (!LogEnabled(level)) return;
    LogLine(level, f.where, fmt::format(f.format, std::forward<Args>(args)...));
  }
};

// A text argument that is not already a std::string_view (a literal, a
// std::string): the status-line and spinner calls below take these through a
// template that records the caller's place in the source.
template <class S>
concept CallerText = std::is_convertible_v<const S&, std::string_view> &&
                     !std::is_same_v<std::remove_cvref_t<S>, std::string_view>;

class API : public Logger {
 public:
  // Outside text output, status lines and the spinner's message become
  // level-3 log lines; these overloads give those lines the caller's file
  // and line. A std::string_view argument goes to the plain virtual
  // operation, whose log line names the implementation instead.
  template <CallerText S>
  core::Error Println(const S& message, std::source_location where = std::source_location::current()) {
    return PrintlnAt(message, where);
  }
  template <CallerText S>
  core::Error Succeed(const S& message, std::source_location where = std::source_location::current()) {
    return SucceedAt(message, where);
  }
  template <CallerText S>
  core::Error Fail(const S& message, std::source_location where = std::source_location::current()) {
    return FailAt(message, where);
  }
  template <CallerText S>
  core::Error Warn(const S& message, std::source_location where = std::source_location::current()) {
    return WarnAt(message, where);
  }
  // A failure line that says a run stopped because of the interrupt: shown
  // even after the interrupt, which keeps other failure lines quiet.
  template <CallerText S>
  core::Error Abort(const S& message, std::source_location where = std::source_location::current()) {
    return AbortAt(message, where);
  }
  template <CallerText S>
  core::Error Spin(const S& message, std::source_location where = std::source_location::current()) {
    return SpinAt(message, where);
  }

  // The same operations with an explicit caller; implementations that do not
  // log override only the plain ones.
  virtual core::Error PrintlnAt(std::string_view message, const std::source_location& where) {
    return Println(message);
  }
  virtual core::Error SucceedAt(std::string_view message, const std::source_location& where) {
    return Succeed(message);
  }
  virtual core::Error FailAt(std::string_view message, const std::source_location& where) { return Fail(message); }
  virtual core::Error WarnAt(std::string_view message, const std::source_location& where) { return Warn(message); }
  virtual core::Error AbortAt(std::string_view message, const std::source_location& where) {
    return FailAt(message, where);
  }
  virtual core::Error SpinAt(std::string_view message, const std::source_location& where) { return Spin(message); }

  // Asks to confirm a planned change; a refusal is an output Error record.
  virtual core::Error CommitChanges(std::string_view message) = 0;
  virtual core::Result<bool> Confirm(std::string_view message, bool default_answer) = 0;
  virtual core::Error Fail(std::string_view message) = 0;
  virtual core::Error MustCommitChanges(std::string_view message) = 0;
  virtual core::Error MustConfirm(std::string_view message) = 0;
  virtual core::Error Output(const output::Formatter& record) = 0;
  virtual core::Error Println(std::string_view message) = 0;
  virtual core::Result<std::string> Prompt(std::string_view message, std::string_view default_value) = 0;
  virtual core::Result<std::string> PromptLoop(std::string_view message) = 0;
  virtual core::Result<std::string> PromptPassword(std::string_view message) = 0;
  virtual core::Error Spin(std::string_view message) = 0;
  virtual void StopSpin() = 0;
  virtual core::Error Succeed(std::string_view message) = 0;
  virtual core::Error Warn(std::string_view message) = 0;
  // Registers a secret, masked as "*****" from now on in everything written
  // and logged (empty secrets are ignored). A no-op for managers that write
  // nothing.
  virtual void HideSecret(std::string_view secret) {}
  // Whether questions may be asked and answered (false for `--yes`).
  virtual bool IsInteractive() const { return false; }
  // Runs `fn` as the only interactive section; `fn` learns whether it may ask.
  virtual void WithInteractive(const std::function<void(bool interactive)>& fn) = 0;
};

}  // namespace traskel::base::io

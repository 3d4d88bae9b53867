// The I/O manager: the one way out of the program for results, status lines,
// log lines, questions and the spinner.
//
// Each program builds one over standard input, output and error at start-up.
// Everything written to the output is masked with the registered secrets, and
// so is every log message. One lock serialises writes, log lines, line reads
// and the change of writers, so that lines of concurrent workers never mix.
#pragma once

#include <fmt/core.h>

#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.h"
#include "base/core/stream.h"
#include "base/io/api.h"
#include "base/io/errors.h"
#include "base/io/output/formatter.h"
#include "base/io/sensitive_data_filter.h"

namespace traskel::base::io {

class BufferedReader;
class Spinner;

class Manager final : public API, public core::Writer {
 public:
  // Text output, nothing logged, interactive, changes not committed by
  // default, no terminal until the output writer says otherwise.
  Manager(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, std::shared_ptr<core::Writer> log);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the output and log writers. An output writer with an
  // operating-system descriptor decides `tty` by whether that is a terminal;
  // any other keeps the current setting.
  void SetOutput(std::shared_ptr<core::Writer> out, std::shared_ptr<core::Writer> log);

  // Settings, made at start-up before any worker runs.
  void SetVerbosity(int level) { max_log_level_.store(level); }
  int GetVerbosity() const { return max_log_level_.load(); }
  bool IsVerbose() const { return max_log_level_.load() > 0; }
  void SetFormat(output::Format format) { format_.store(format); }
  output::Format GetFormat() const { return format_.load(); }
  void SetInteractive(bool interactive) { interactive_.store(interactive); }
  bool IsInteractive() const override { return interactive_.load(); }
  void SetCommitChanges(bool commit) { commit_changes_.store(commit); }
  bool GetCommitChanges() const { return commit_changes_.load(); }
  void SetTTY(bool tty) { tty_.store(tty); }
  bool IsTTY() const { return tty_.load(); }
  void SetDisableSpinner(bool disable) { disable_spinner_.store(disable); }
  bool IsSpinnerDisabled() const { return disable_spinner_.load(); }
  // Passwords read as lines of the manager's own input (hooks included),
  // touching no terminal; each answer becomes a secret of the manager. For a
  // manager whose input is not a person at this process's terminal.
  void SetPasswordFromInput(bool on) { password_from_input_.store(on); }
  // The colour switch of the spinner's frames (off with --json or without colours).
  void SetSpinnerColor(bool enabled);
  bool IsSpinnerColor() const { return spinner_color_.load(); }

  // Masked write to the output; stops a running spinner for good.
  core::Error Write(std::string_view data) override;
  template <class... Args>
  core::Error Writef(fmt::format_string<Args...> format, Args&&... args) {
    return Write(fmt::format(format, std::forward<Args>(args)...));
  }

  // Status lines: in text output "<message>\n", "✓ <message>\n",
  // "✘ <message>\n" and "WARNING: <message>\n"; in any other format the same
  // text goes to the level-3 log only.
  using API::Fail;
  using API::Println;
  using API::Spin;
  using API::Succeed;
  using API::Warn;
  core::Error Println(std::string_view message) override;
  core::Error Succeed(std::string_view message) override;
  core::Error Fail(std::string_view message) override;
  core::Error Warn(std::string_view message) override;
  core::Error PrintlnAt(std::string_view message, const std::source_location& where) override;
  core::Error SucceedAt(std::string_view message, const std::source_location& where) override;
  core::Error FailAt(std::string_view message, const std::source_location& where) override;
  core::Error AbortAt(std::string_view message, const std::source_location& where) override;
  core::Error WarnAt(std::string_view message, const std::source_location& where) override;
  // In VerboseJSONFormat the message (with a line feed) is also collected for
  // the envelope of the next record.
  core::Error PrintlnWithJSON(std::string_view message, std::source_location where = std::source_location::current());
  core::Error WarnWithJSON(std::string_view message, std::source_location where = std::source_location::current());

  // A result record in the current format; a record without a form for it
  // prints nothing and succeeds. After the program's interrupt, nothing is
  // printed and the result is base::core::ErrInterrupted (status lines of failures
  // go to the debug log then).
  core::Error Output(const output::Formatter& record) override;

  bool LogEnabled(int level) const override { return level <= max_log_level_.load(); }
  void LogLine(int level, const std::source_location& where, std::string_view message) override;

  void HideSecret(std::string_view secret) override { HideIn(true, true, {secret}); }
  // Registers secrets for both the output and the log (empty ones are ignored).
  template <class... S>
  void Hide(const S&... secrets) {
    HideIn(true, true, {std::string_view(secrets)...});
  }
  template <class... S>
  void HideFromOut(const S&... secrets) {
    HideIn(true, false, {std::string_view(secrets)...});
  }
  template <class... S>
  void HideFromLog(const S&... secrets) {
    HideIn(false, true, {std::string_view(secrets)...});
  }
  // `text` masked with every secret of both sets in one pass, for what is
  // printed outside the manager (the final error line).
  std::string MaskWithAllSecrets(std::string_view text) const;

  // Progress: a spinner in text output on a terminal (on standard error when
  // only the output is redirected and a user types at the terminal), the
  // message as a line in text output elsewhere (once: the message of the
  // line before spun again writes nothing), a level-3 log line in any other
  // format.
  core::Error Spin(std::string_view message) override;
  core::Error SpinAt(std::string_view message, const std::source_location& where) override;
  void StopSpin() override;
  bool IsSpinning() const;

  // Hooks around line reads and password prompts; no-ops by default. They
  // run while the manager's lock is held and must not print through it.
  void OnReadline(std::function<void()> hook);
  void AfterReadline(std::function<void()> hook);
  void OnPromptPassword(std::function<void()> hook);
  void AfterPromptPassword(std::function<void()> hook);

  // The next input line with its line feed; the end of the input before a
  // line feed is an error (one that names --yes when the input is not a
  // terminal). After the program's interrupt, and when it comes during the
  // wait, the result is base::core::ErrInterrupted. While a question waits for its answer, what other
  // threads write or log is held and written after it, in order; the
  // questions of several threads are asked one after another.
  core::Result<std::string> Readline();
  // A free answer, trimmed; an empty line (or no interaction) gives the default.
  core::Result<std::string> Prompt(std::string_view message, std::string_view default_value) override;
  // A non-empty answer, trimmed; ErrNoInput outside interactive text output.
  core::Result<std::string> PromptLoop(std::string_view message) override;
  // One of `values` (quotes around the answer are dropped), three attempts.
  core::Result<std::string> PromptSelectOneOf(const std::vector<std::string>& values);
  core::Result<bool> Confirm(std::string_view message, bool default_answer) override;
  // An acknowledgement; only "y" or "yes" ends it.
  core::Error MustConfirm(std::string_view message) override;
  // Confirm with the commit default; no is ErrNoConfirm, ErrNoConfirmQuiet or
  // ErrNoConfirmJSON by the output format.
  core::Error CommitChanges(std::string_view message) override;
  core::Error MustCommitChanges(std::string_view message) override;
  // A line typed with echo off on standard input (with its line feed); empty
  // when standard input is not a terminal; ErrNoPasswordInput outside
  // interactive text output.
  core::Result<std::string> PromptPassword(std::string_view message) override;
  // One interactive section at a time when interactive; `fn(false)` at once
  // otherwise.
  void WithInteractive(const std::function<void(bool interactive)>& fn) override;

 private:
  struct LevelLogger {
    std::string prefix;
    std::shared_ptr<core::Writer> writer;
  };

  core::Error StatusLine(std::string_view mark, std::string_view message, const std::source_location& where);
  void HideIn(bool out, bool log, std::initializer_list<std::string_view> secrets);
  core::Result<std::string> Answer(std::string_view when_not_interactive);
  // Writes a question: to the output, or to standard error (the log writer)
  // when answers are typed on a terminal while the output is redirected, so
  // that the user sees what is asked.
  core::Error Ask(std::string_view text);

  // One question, from its text to its answer (re-entrant on its thread).
  class Question {
   public:
    explicit Question(Manager& m);
    ~Question();
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

   private:
    Manager& m_;
    std::unique_lock<std::recursive_mutex> turn_;
  };
  // Under lock_: keeps `text` for `writer` when another thread's question
  // is open.
  bool HoldForQuestion(const std::shared_ptr<core::Writer>& writer, std::string_view text);

  // Re-entrant: a hook or a formatter may log while a write holds it.
  mutable std::recursive_mutex lock_;
  std::shared_ptr<BufferedReader> in_;
  std::shared_ptr<core::Writer> out_;
  std::unique_ptr<Spinner> spinner_;
  std::atomic<bool> disable_spinner_{false};
  std::atomic<bool> password_from_input_{false};
  std::atomic<bool> spinner_color_{true};
  std::array<LevelLogger, 3> loggers_;  // levels 1, 2 and 3
  std::atomic<int> max_log_level_{0};
  std::atomic<output::Format> format_{output::TextFormat};
  std::atomic<bool> interactive_{true};
  std::atomic<bool> commit_changes_{false};
  std::atomic<bool> tty_{false};
  std::atomic<bool> spin_on_log_{false};  // the spinner draws on the log writer
  std::mutex spin_line_mu_;
  std::string last_spin_line_;  // the message Spin last wrote as a line (no terminal)
  std::vector<std::string> json_messages_;
  std::mutex with_interactive_lock_;
  std::recursive_mutex question_turn_;  // held by the thread asking
  int question_depth_ = 0;              // under lock_
  std::thread::id question_owner_;      // under lock_
  std::vector<std::pair<std::shared_ptr<core::Writer>, std::string>> held_;  // under lock_
  SensitiveDataFilter out_filter_;
  SensitiveDataFilter log_filter_;
  std::function<void()> on_readline_ = [] {};
  std::function<void()> after_readline_ = [] {};
  std::function<void()> on_prompt_password_ = [] {};
  std::function<void()> after_prompt_password_ = [] {};
};

// A manager over the three streams (`NewManager`).
std::unique_ptr<Manager> NewManager(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out,
                                    std::shared_ptr<core::Writer> log);

}  // namespace traskel::base::io

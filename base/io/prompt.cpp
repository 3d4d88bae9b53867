// The manager's questions: free answers, choices, yes/no, acknowledgements,
// confirmation of changes, passwords and exclusive interactive sections.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/io/line_reader.h"
#include "base/io/manager.h"
#include "base/io/spinner.h"
#include "base/io/terminal.h"
#include "base/io/visible_text.h"
#include "base/text/text_format.h"

namespace traskel::base::io {

namespace {

// The notice is appended to the options of a question, so both go out in a single write. It starts
// with a line feed because the question leaves the cursor on its own line.
std::string AutomaticAnswer(bool yes) {
  return fmt::format("\nAutomatically selected {}, non-interactive mode enabled\n",
                     yes ? "yes" : "no");
}

// Runs `fn` when the scope ends, whatever way it ends.
template <class F>
class Finally {
 public:
  explicit Finally(F fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  // A copy would run `fn` a second time when it is destroyed.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F fn_;
};

}  // namespace

// The hook is replaced under the same lock that is held while it runs, so it cannot change in the
// middle of a call. It must hold a callable: `Readline` calls it without a check, and an empty
// std::function throws.
void Manager::OnReadline(std::function<void()> hook) {
  std::lock_guard lock(lock_);
  on_readline_ = std::move(hook);
}
void Manager::AfterReadline(std::function<void()> hook) {
  std::lock_guard lock(lock_);
  after_readline_ = std::move(hook);
}
void Manager::OnPromptPassword(std::function<void()> hook) {
  std::lock_guard lock(lock_);
  on_prompt_password_ = std::move(hook);
}
void Manager::AfterPromptPassword(std::function<void()> hook) {
  std::lock_guard lock(lock_);
  after_prompt_password_ = std::move(hook);
}

// Questions nest: `Prompt` opens one and the `Readline` inside it opens another, taking the depth
// from 1 to 2. The outermost one records the thread, whose own output must still reach the user.
Manager::Question::Question(Manager& m) : m_(m), turn_(m.question_turn_) {
  std::lock_guard lock(m_.lock_);
  if (m_.question_depth_++ == 0) m_.question_owner_ = std::this_thread::get_id();
}

Manager::Question::~Question() {
  std::lock_guard lock(m_.lock_);
  // An inner question ends without releasing anything. When `Readline` returns inside `Prompt` the
  // depth goes from 2 to 1, and the held output stays back until `Prompt` itself is done.
  if (--m_.question_depth_ > 0) return;
  m_.question_owner_ = {};
  // What waited goes out in its order; a write that fails now has no caller
  // left to tell.
  for (auto& [writer, text] : std::exchange(m_.held_, {})) writer->Write(text).Ignore();
}

// Returns true when the text was taken over, and the caller must then not write it. Takes no lock
// itself, so the caller must hold `lock_`. The asking thread is let through, or its own question
// would be held back. The text is copied and the writer shared, since both must last until the
// question ends.
bool Manager::HoldForQuestion(const std::shared_ptr<core::Writer>& writer, std::string_view text) {
  if (question_depth_ == 0 || question_owner_ == std::this_thread::get_id()) return false;
  held_.emplace_back(writer, std::string(text));
  return true;
}

core::Result<std::string> Manager::Readline() {
  // The user types without the output lock held: other threads go on, and
  // their output waits for the answer.
  Question question(*this);
  {
    std::lock_guard lock(lock_);
    on_readline_();
  }
  // After the interrupt no question waits for an answer.
  if (core::InterruptNoted()) return core::ErrInterrupted;
  // Blocks for as long as the user takes, which is why `lock_` is released before it and taken
  // again after it.
  auto line = in_->ReadLine();
  {
    // Runs before the result is looked at, so a failed read gets its closing hook too.
    std::lock_guard lock(lock_);
    after_readline_();
  }
  if (!line.ok()) {
    // The advice about --yes is meant for a pipe or file that ran out. A terminal, or a reader
    // without a descriptor, falls through to the plain message at the end.
    if (line.error().Is(ErrEndOfInput) && in_->Fd() >= 0 && ::isatty(in_->Fd()) != 1) {
      return core::WrapWithMessage(line.error(),
                                   "no answer to the question: standard input is not a terminal and has ended (run the "
                                   "command with --yes to go on without questions)");
    }
    if (line.error().Is(ErrLineTooLong)) {
      return core::WrapWithMessage(line.error(), fmt::format("no answer to the question: standard input sent more than "
                                                             "{} without a line feed",
                                                             core::BoundText(kMaxLineBytes)));
    }
    return core::Wrap(line.error(), "failed to read line");
  }
  return line;
}

core::Error Manager::Ask(std::string_view text) {
  if (core::InterruptNoted()) return core::ErrInterrupted;
  // Stays empty when the question takes the ordinary way through `Write`. The writer is copied as
  // a shared pointer so that it stays alive after `lock_` is released below.
  std::shared_ptr<core::Writer> to;
  {
    std::lock_guard lock(lock_);
    // Output that goes elsewhere (a file, a pipe): the question shows where
    // the spinner does, on the terminal of standard error (see SetOutput),
    // or where the answer is typed.
    const bool typed = in_->Fd() >= 0 && ::isatty(in_->Fd()) == 1;
    if (interactive_.load() && !tty_.load() && out_->Fd() >= 0 && (spin_on_log_.load() || typed)) {
      to = loggers_[0].writer;
    }
    if (!to) return Write(text);
    // A spinner still drawing would mix with the question, which goes to the log's writer here.
    if (!disable_spinner_.load() && spinner_->Running()) spinner_->Stop();
  }
  // This way goes past `Write`, so masking and escaping are done here. Masking comes first:
  // escaping could change a secret that contains control characters until it no longer matches.
  // `masked` and `visible` live to the end of the function because `text` may point into them.
  std::string masked;
  if (out_filter_.Mask(text, &masked)) text = masked;
  std::string visible;
  if (EscapeControls(text, &visible)) text = visible;
  std::lock_guard lock(lock_);
  return core::Wrap(to->Write(text), "failed to write question");
}

// The answer typed by the user, or `when_not_interactive` written out and
// taken as the answer.
core::Result<std::string> Manager::Answer(std::string_view when_not_interactive) {
  if (interactive_.load()) return Readline();
  if (auto err = Write(when_not_interactive)) return err;
  return std::string(when_not_interactive);
}

core::Result<std::string> Manager::Prompt(std::string_view message, std::string_view default_value) {
  Question question(*this);
  // Outside text output the question and its automatic answer go to the log, and the input is not
  // read even if the manager is interactive.
  if (format_.load() != output::TextFormat) {
    Sillyf("{} [{}]: \nAutomatically selected {}\n", message, default_value, default_value);
    return std::string(default_value);
  }
  if (auto err = Ask(fmt::format("{} [{}]: ", message, default_value))) return err;
  auto answer = Answer("\n");
  if (!answer.ok()) return answer.error();
  // Compared before trimming: a bare line feed gives the default, while a line of blanks counts as
  // an answer and gives the empty string.
  if (*answer == "\n") return std::string(default_value);
  return std::string(text::TrimSpace(*answer));
}

core::Result<std::string> Manager::PromptLoop(std::string_view message) {
  if (format_.load() != output::TextFormat || !interactive_.load()) return ErrNoInput;
  // Held over all attempts, so other threads' output cannot appear between two repeats of the
  // question.
  Question question(*this);
  for (;;) {
    if (auto err = Ask(fmt::format("{}: ", message))) return err;
    auto answer = Readline();
    if (!answer.ok()) return answer.error();
    if (*answer != "\n") return std::string(text::TrimSpace(*answer));
  }
}

core::Result<std::string> Manager::PromptSelectOneOf(const std::vector<std::string>& values) {
  if (values.empty()) return core::Errorf("at least 1 selection value expected, got 0");
  std::string quoted;
  for (const auto& v : values) {
    if (!quoted.empty()) quoted += ", ";
    quoted += core::Quote(v);
  }
  std::string question = "Please select one of " + quoted;
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto answer = PromptLoop(question);
    if (!answer.ok()) return answer.error();
    std::string_view stripped = *answer;
    // Strips quote characters from both ends, in whatever mix: `'rpm'` has its first other
    // character at 1 and its last at 3, so 3 - 1 + 1 = 3 characters remain. An answer made of
    // quotes alone has no such position and becomes empty, since `substr` would throw on npos.
    size_t begin = stripped.find_first_not_of("\"'`");
    stripped = begin == std::string_view::npos
                   ? std::string_view()
                   : stripped.substr(begin, stripped.find_last_not_of("\"'`") - begin + 1);
    last = std::string(stripped);
    if (std::find(values.begin(), values.end(), last) != values.end()) return last;
    if (auto err = Println(fmt::format("{} is not a valid value", core::Quote(last)))) return err;
  }
  return core::Errorf("one of {} expected, got {}", quoted, core::Quote(last));
}

core::Result<bool> Manager::Confirm(std::string_view message, bool default_answer) {
  std::string options = default_answer ? "[Y/n]: " : "[y/N]: ";
  if (format_.load() != output::TextFormat) {
    Sillyf("{} {}\nAutomatically selected {}\n", message, options,
           default_answer ? "yes" : "no");
    return default_answer;
  }
  // Without a user the loop below ends on its first pass: `Answer` writes and returns "\n", which
  // selects the default named in this notice.
  if (!interactive_.load()) options += AutomaticAnswer(default_answer);
  Question question(*this);
  for (;;) {
    if (auto err = Ask(fmt::format("{} {}", message, options))) return err;
    auto answer = Answer("\n");
    if (!answer.ok()) return answer.error();
    // The line feed is still part of the answer and blanks are not trimmed, so "YES\n" is accepted
    // but " n \n" is asked again. The trimmed form is used just for the message.
    std::string lower = text::Lower(*answer);
    if (lower == "\n") return default_answer;
    if (lower == "y\n" || lower == "yes\n") return true;
    if (lower == "n\n" || lower == "no\n") return false;
    if (auto err =
            Ask(fmt::format("\nInvalid input `{}`, please enter either `y` or `n`\n", text::TrimSpace(*answer)))) {
      return err;
    }
  }
}

core::Error Manager::MustConfirm(std::string_view message) {
  std::string options = "[y]: ";
  if (format_.load() != output::TextFormat) {
    Sillyf("{} {}\nAutomatically selected yes\n", message, options);
    return {};
  }
  if (!interactive_.load()) options += AutomaticAnswer(true);
  Question question(*this);
  for (;;) {
    if (auto err = Ask(fmt::format("{} {}", message, options))) return err;
    // An empty line is no answer here, so the automatic one has to be "y\n"; with a bare line feed
    // the loop would not end without a user.
    auto answer = Answer("y\n");
    if (!answer.ok()) return answer.error();
    std::string lower = text::Lower(*answer);
    if (lower == "y\n" || lower == "yes\n") return {};
    if (auto err = Ask(fmt::format("\nInvalid input `{}`, please enter `y` to continue\n", text::TrimSpace(*answer)))) {
      return err;
    }
  }
}

core::Error Manager::CommitChanges(std::string_view message) {
  // The setting serves as the default answer. In JSON or quiet output `Confirm` returns it without
  // asking, so it alone decides there; in text a user can still answer otherwise.
  auto yes = Confirm(message, commit_changes_.load());
  // A failed read is passed on as it is, not turned into a refusal.
  if (!yes.ok()) return yes.error();
  if (*yes) return {};
  switch (format_.load()) {
    case output::TextFormat:
      return ErrNoConfirm;
    case output::QuietFormat:
      return ErrNoConfirmQuiet;
    default:
      return ErrNoConfirmJSON;
  }
}

core::Error Manager::MustCommitChanges(std::string_view message) { return MustConfirm(message); }

core::Result<std::string> Manager::PromptPassword(std::string_view message) {
  if (format_.load() != output::TextFormat || !interactive_.load()) return ErrNoPasswordInput;
  Question question(*this);
  {
    std::lock_guard lock(lock_);
    on_prompt_password_();
  }
  // Covers every return below. It is declared after `question` and so destroyed before it: the
  // hook runs first, then the held output goes out.
  Finally after([this] {
    std::lock_guard lock(lock_);
    after_prompt_password_();
  });
  if (password_from_input_.load()) {
    if (auto err = Ask(fmt::format("{}: ", message))) return err;
    auto line = Readline();
    if (!line.ok()) return line.error();
    std::string_view answer = *line;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.remove_suffix(1);
    // The line ending is cut off for the masking alone; the caller gets the line with its line
    // feed.
    HideSecret(answer);
    return line;
  }
  // The terminal is the process's standard input, whatever reader the
  // manager was given. Echo goes off before the prompt shows, so an answer
  // typed as soon as the prompt appears is never echoed.
  NoEchoInput terminal;
  auto changed = terminal.Begin(STDIN_FILENO);
  if (!changed.ok()) return changed.error();
  if (auto err = Ask(fmt::format("{}: ", message))) return err;
  // No terminal to read: the prompt has been shown and the answer is empty, without even a line
  // feed. `GetPassword` relies on that to tell it from an empty password typed by a user.
  if (!*changed) return std::string();
  auto line = Readline();
  // Restored before the read is checked, so a failed read does not leave the terminal without
  // echo. If both fail, the read error is the one reported.
  core::Error restored = terminal.Restore();
  if (!line.ok()) return line.error();
  if (restored) return restored;
  return line;
}

void Manager::WithInteractive(const std::function<void(bool interactive)>& fn) {
  // Without a user there is no terminal to share, so `fn` runs with no lock and may call this
  // method again.
  if (!interactive_.load()) {
    fn(false);
    return;
  }
  std::lock_guard section(with_interactive_lock_);
  // Done inside the section and before `fn`, which then has the terminal without a spinner drawing
  // on it.
  StopSpin();
  fn(true);
}

}  // namespace traskel::base::io

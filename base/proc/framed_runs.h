// Several answers in one command's output, each one framed: one shell
// script runs the steps in order, and after each step's standard output
// it writes an end line "<mark> <name> <exit status>" that begins a line
// of its own. The mark holds a random token, so that no step's output holds
// an end line by chance. The one writer and the one parser of every batch
// of questions asked of a host in one command (RunBatch, the login's
// listing, dravikctl's batches, a host's file questions, the connection
// manager's probe).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/proc/cmd.h"

namespace traskel::base::proc {

// A text for the names of one script's frames that no command's output
// holds by chance (16 random hexadecimal digits).
std::string FrameToken();

// One framed answer: what the step printed and its exit status.
struct FramedAnswer {
  std::string out;
  int status = -1;
};

// One end line found in a script's output and the answer it ends.
struct Frame {
  std::string name;
  FramedAnswer answer;
};

// The frames of one script: the shell text that writes them and the parser
// of the output. A name is a word without blanks; a status is a shell word
// that gives a number.
class Frames {
 public:
  // A new mark: "::" and a FrameToken.
  Frames();
  explicit Frames(std::string mark) : mark_(std::move(mark)) {}
  const std::string& Mark() const { return mark_; }

  // Shell text that ends the frame `name_word` (a shell word: a quoted name
  // or "$i") with the status `status_word`: a line end first, so the end
  // line stands on a line of its own whatever the step wrote last.
  std::string End(std::string_view name_word, std::string_view status_word = "\"$s\"") const;
  // The shell text of a framed step: `shell` in a group of its own (its
  // standard input empty, its standard error dropped unless `keep_stderr`),
  // its status in $s, then its end.
  std::string Step(std::string_view name, std::string_view shell, bool keep_stderr = false) const;
  // A framed run of `command_line` (its words, quoted here), bounded by
  // `timeout_seconds` (0: not bounded).
  std::string Run(std::string_view name, const std::vector<std::string>& command_line, int timeout_seconds,
                  bool keep_stderr = true) const;

  // Every frame of `out` in the order written. A frame's output runs from
  // the end of the frame before (or the output's start) to its end line,
  // without the line end that End adds (a terminal's "\r\n" as well). A
  // line is an end line only when it is a whole one, the mark, a name and
  // a number, with its line end: a line that only looks like one (another
  // token, a word where the number goes, cut before its line end) is
  // output. A step cut short leaves no frame.
  std::vector<Frame> Parse(std::string_view out) const;
  // The answer of the first frame named `name`; none when there is none.
  std::optional<FramedAnswer> Find(std::string_view out, std::string_view name) const;
  // The answers of the frames named "0", "1", ... up to `count` - 1, in that
  // order (each the first frame of its name; none where there is none), the
  // output parsed once.
  std::vector<std::optional<FramedAnswer>> Numbered(std::string_view out, size_t count) const;

 private:
  std::string mark_;
};

// The output of each command line of `each`, asked in one command on the
// host (without a terminal) where each took one: an answer as OutputOf
// gives it for a command that exits 0; a command that failed, or that the
// batch did not answer, is run again on its own for OutputOf's answer. For
// commands that only read.
std::vector<core::Result<std::string>> OutputsOf(const core::ContextPtr& ctx, const Commander& comm,
                                                 const std::vector<std::vector<std::string>>& each);
// The two halves of OutputsOf. Each command line of `each` run in one
// command on the host (without a terminal, its standard error dropped): its
// framed answer, none where the command did not answer it.
std::vector<std::optional<FramedAnswer>> FramedAnswersOf(const core::ContextPtr& ctx, const Commander& comm,
                                                         const std::vector<std::vector<std::string>>& each);
// The answer of `line` as OutputOf gives it: its framed answer's output when
// it exited 0, else that of `line` run on its own.
core::Result<std::string> OutputOfFramed(const core::ContextPtr& ctx, const Commander& comm,
                                         const std::vector<std::string>& line,
                                         const std::optional<FramedAnswer>& framed);

}  // namespace traskel::base::proc

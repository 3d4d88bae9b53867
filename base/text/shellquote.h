// Shell quoting of arguments, its inverse, and the printable form of command
// lines used in log lines and error messages.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace traskel::base::text {

// One word for any POSIX shell, whatever the text holds: the text between
// single quotes, each embedded single quote written as '\''. "" gives ''.
std::string Shellquote(std::string_view text);
std::vector<std::string> ShellquoteMany(const std::vector<std::string>& texts);

// Splits a command text into arguments, understanding the quoting that
// Shellquote produces and plain blanks: blanks outside quotes separate
// arguments (several in a row make no empty argument), single quotes toggle
// quoting and are dropped, a backslash outside quotes is dropped and makes a
// following single quote literal. The last argument is always appended, so ""
// gives one empty argument. Tabs, double quotes and other shell syntax get no
// special treatment.
std::vector<std::string> ParseShellCmd(std::string_view cmd);

// (display text, simple). A text without single quotes, or shorter than two
// characters, is simple and shown as it is. A text in single quotes whose
// inner text holds none is simple and shown without its quotes when the inner
// text needs none for display, else unchanged. Anything else is a quoted
// command that holds further quoting: not simple.
std::pair<std::string, bool> CheckIsArgSimple(std::string_view arg);

// The printable form of a command's arguments. Simple arguments are shown by
// their display text, separated by blanks; a value after an argument ending in
// "password " and anything after "password=" are shown as "*****". Each
// nested quoted command becomes a reference $N (N from *counter, which goes up
// by one per nested command) and is rendered recursively on an indented
// "where $N = `...`" line that follows.
std::string PrintCmdGen(const std::vector<std::string>& args, int* counter);

// Numbers the nested commands of one printed command line.
class PrettyPrinter {
 public:
  std::string ToString(const std::vector<std::string>& args) { return PrintCmdGen(args, &cmd_index_); }

 private:
  int cmd_index_ = 1;
};

// The program path, one blank and the printable form of the arguments (the
// program name itself not among them). Callers put the result between
// backticks: "Running command #%d `%s`".
std::string PrettyPrintCmd(std::string_view program, const std::vector<std::string>& args);

}  // namespace traskel::base::text

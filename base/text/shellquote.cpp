#include "base/text/shellquote.h"

#include <algorithm>

namespace traskel::base::text {
namespace {

// Texts that need no quotes for display: letters, digits and ":/@._-", with
// "=" allowed after the first character. (Plain scans: these run for every
// command the programs log, and a regular expression's compilation costs
// more than a short program's start.)
bool IsDisplayWord(std::string_view text) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(":/@._-").find(c) != std::string_view::npos;
  };
  if (text.empty() || !plain(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) { return plain(c) || c == '='; });
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

constexpr std::string_view kMask = "*****";

// Everything after the first "password=" (at most one white-space character on
// either side of "=") becomes "*****".
std::string MaskPasswordAssignment(std::string text) {
  constexpr std::string_view kWord = "password";
  for (size_t at = text.find(kWord); at != std::string::npos; at = text.find(kWord, at + 1)) {
    size_t end = at + kWord.size();
    if (end < text.size() && IsBlank(text[end])) ++end;
    if (end >= text.size() || text[end] != '=') continue;
    ++end;
    if (end < text.size() && IsBlank(text[end])) ++end;
    text.resize(end);
    text += kMask;
    return text;
  }
  return text;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string JoinWithBlanks(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string Shellquote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::vector<std::string> ShellquoteMany(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(Shellquote(t));
  return out;
}

std::vector<std::string> ParseShellCmd(std::string_view cmd) {
  // Only ASCII characters are special, so walking bytes keeps every UTF-8
  // sequence whole.
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < cmd.size(); ++i) {
    char c = cmd[i];
    if (c == ' ' && !quoted) {
      if (!current.empty()) args.push_back(std::move(current));
      current.clear();
    } else if (c == '\'') {
      if (!quoted && i > 0 && cmd[i - 1] == '\\') {
        current += c;
      } else {
        quoted = !quoted;
      }
    } else if (c == '\\' && !quoted) {
      // Dropped; it only makes a following quote literal.
    } else {
      current += c;
    }
  }
  args.push_back(std::move(current));
  return args;
}

std::pair<std::string, bool> CheckIsArgSimple(std::string_view arg) {
  if (arg.find('\'') == std::string_view::npos || arg.size() < 2) return {std::string(arg), true};
  if (arg.front() == '\'' && arg.back() == '\'') {
    std::string_view inner = arg.substr(1, arg.size() - 2);
    if (inner.find('\'') == std::string_view::npos) {
      if (IsDisplayWord(inner)) return {std::string(inner), true};
      return {std::string(arg), true};
    }
  }
  return {std::string(arg), false};
}

std::string PrintCmdGen(const std::vector<std::string>& args, int* counter) {
  if (args.empty()) return "";
  // Pieces of this level; a nested command leaves an empty placeholder that is
  // filled once every number of this level has been taken.
  std::vector<std::string> pieces;
  std::vector<size_t> placeholders;
  std::vector<std::string> nested;
  for (size_t i = 0; i < args.size(); ++i) {
    auto [display, simple] = CheckIsArgSimple(args[i]);
    if (simple) {
      if (!pieces.empty() && EndsWith(pieces.back(), "password ")) {
        display = kMask;
      } else {
        display = MaskPasswordAssignment(std::move(display));
      }
      if (i + 1 < args.size()) display += ' ';
      pieces.push_back(std::move(display));
      continue;
    }
    std::string n = std::to_string(*counter);
    pieces.push_back("$" + n + "`\n\t\t\t\t  where $" + n + " = `");
    placeholders.push_back(pieces.size());
    pieces.emplace_back();
    nested.push_back(MaskPasswordAssignment(args[i]));
    ++*counter;
  }

  if (nested.size() == args.size()) {
    std::vector<std::string> flat;
    for (const std::string& command : nested) flat.push_back(JoinWithBlanks(ParseShellCmd(command)));
    return JoinWithBlanks(flat);
  }
  for (size_t k = 0; k < nested.size(); ++k) {
    pieces[placeholders[k]] = PrintCmdGen(ParseShellCmd(nested[k]), counter);
  }
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

std::string PrettyPrintCmd(std::string_view program, const std::vector<std::string>& args) {
  PrettyPrinter printer;
  return std::string(program) + " " + printer.ToString(args);
}

}  // namespace traskel::base::text

// Shell completion scripts built from the command tree: bash and zsh, the
// zsh one with its descriptions escaped for zsh's completion functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace traskel::cli {

// The scripts for `root` and every visible command and flag below it.
std::string GenBashCompletion(const CLI::App& root);
std::string GenZshCompletion(const CLI::App& root);

// Escapes the description of every line of a zsh script that has one.
std::string EscapeZshDescriptions(std::string_view script);
// The description of one script line: between the first colon and the last
// double quote when the line holds a double quote followed by a colon and
// another double quote; else between the first "[" and the last "]".
std::optional<std::string> ParseDescription(std::string_view line);
// A backslash before each "[" and "]" that has none right before it, and
// before every backtick.
std::string EscapeSpecialChars(std::string_view text);

}  // namespace traskel::cli

/*
 * Walks a CLI11 command tree and writes shell scripts as plain text, without touching files or the
 * tree itself. Both generators draw on the same helpers for visible subcommands, flags and closed
 * value sets. Bash gets one function that works out the command path at completion time, while zsh
 * gets one function per command, each calling those of its children. The zsh text still needs a
 * pass through EscapeZshDescriptions, which the completion command applies. That command also
 * builds the whole tree first, because a command not yet built has no flags to list.
 */
#include "cli/completion.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <vector>

#include "cli/shape.h"

namespace traskel::cli {
namespace {

// An empty group is how AddCommand marks a hidden command. Since the tree walks go through
// Subcommands, everything below a hidden command is left out too.
bool Visible(const CLI::App* cmd) { return !cmd->get_group().empty(); }

std::vector<const CLI::App*> Subcommands(const CLI::App& cmd) {
  std::vector<const CLI::App*> out;
  // The filter that accepts everything matters: without one, CLI11 returns the subcommands the
  // last parse selected, not those declared.
  for (const CLI::App* sub : cmd.get_subcommands([](const CLI::App*) { return true; })) {
    if (!sub->get_name().empty() && Visible(sub)) out.push_back(sub);
  }
  return out;
}

// The flags of `cmd` that completion offers: visible, with a name.
std::vector<const CLI::Option*> Flags(const CLI::App& cmd) {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* opt : cmd.get_options()) {
    if (!opt->nonpositional() || opt->get_group().empty()) continue;
    out.push_back(opt);
  }
  return out;
}

// The root's flags hold for every command.
std::vector<const CLI::Option*> FlagsWithGlobal(const CLI::App& cmd, const CLI::App& root) {
  std::vector<const CLI::Option*> out = Flags(cmd);
  // For the root itself the loop would list its flags twice. Its help flag is skipped because each
  // command gets its own when built.
  if (&cmd != &root) {
    for (const CLI::Option* opt : Flags(root)) {
      if (opt != root.get_help_ptr()) out.push_back(opt);
    }
  }
  return out;
}

std::string Identifier(std::string_view text) {
  std::string id;
  // Shell function names cannot hold every character a command name can, so "plenk-admin" becomes
  // "plenk_admin". The cast keeps isalnum defined for negative char values.
  for (char c : text) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return id;
}

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

std::vector<std::string> FlagWords(const CLI::Option& opt) {
  std::vector<std::string> words;
  // Long names come first, and the bash script relies on it: it suggests the first spelling of a
  // missing required flag.
  for (const auto& l : opt.get_lnames()) words.push_back("--" + l);
  for (const auto& s : opt.get_snames()) words.push_back("-" + s);
  return words;
}

// Whether `opt` takes a value on the command line.
bool TakesValue(const CLI::Option& opt) { return opt.get_type_size() != 0 && opt.get_expected_min() > 0; }

// The words of a closed set of values, which an enumeration's label in help
// lists as "{a, b, c}"; none for any other flag.
std::vector<std::string> ClosedValues(const CLI::Option& opt) {
  std::string type = opt.get_type_name();
  // The size check comes first so that front, back and the size minus two below stay valid; "{}"
  // passes and yields no values.
  if (type.size() < 2 || type.front() != '{' || type.back() != '}') return {};
  std::vector<std::string> values;
  std::string_view rest = std::string_view(type).substr(1, type.size() - 2);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view word = rest.substr(0, comma);
    while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
    while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
    if (!word.empty()) values.emplace_back(word);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return values;
}

// A command and the words leading to it. Each word has a blank before it and the root's text is
// empty, which matches how the bash script grows its path variable.
struct Path {
  std::string words;  // " env", " node start"
  const CLI::App* cmd;
};

void CollectPaths(const CLI::App& cmd, const std::string& words, std::vector<Path>& out) {
  out.push_back({words, &cmd});
  for (const CLI::App* sub : Subcommands(cmd)) CollectPaths(*sub, words + " " + sub->get_name(), out);
}

// Text for a single-quoted zsh word.
std::string SingleQuoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A single-quoted word cannot contain a quote, so this closes it, adds an escaped quote and
    // reopens it: "it's" becomes it'\''s.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// Text for a double-quoted zsh word.
std::string DoubleQuoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Backticks are left alone here; EscapeSpecialChars puts the backslash before them later.
    if (c == '"' || c == '\\' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

std::string ZshFlagLine(const CLI::Option& opt) {
  std::vector<std::string> words = FlagWords(opt);
  // With several spellings, the parenthesised list stops zsh from offering one after another was
  // used, and the braces stay outside the quotes so that they expand. For -j,--json this gives
  // '(--json -j)'{--json,-j}'[Enable JSON output]'.
  std::string line = words.size() == 1
                         ? "'" + words[0]
                         : "'(" + Join(words, " ") + ")'{" + Join(words, ",") + "}'";
  line += "[" + SingleQuoted(opt.get_description()) + "]";
  if (TakesValue(opt)) {
    std::string type = opt.get_type_name();
    std::vector<std::string> values = ClosedValues(opt);
    std::string action = values.empty() ? "_files" : "(" + Join(values, " ") + ")";
    line += ":" + SingleQuoted(type.empty() ? "value" : type) + ":" + SingleQuoted(action);
  }
  return line + "'";
}

void ZshFunction(const CLI::App& cmd, const CLI::App& root, const std::string& name,
                 std::string& out) {
  std::vector<const CLI::App*> subs = Subcommands(cmd);
  out += fmt::format("function {} {{\n", name);
  if (!subs.empty()) out += "  local -a commands\n  local state line\n";
  out += "  _arguments -C \\\n";
  for (const CLI::Option* opt : FlagsWithGlobal(cmd, root)) {
    out += "    " + ZshFlagLine(*opt) + " \\\n";
  }
  // A command without subcommands needs no state handling, so its function ends here with default
  // completion for its arguments.
  if (subs.empty()) {
    out += "    '*: :_default'\n}\n\n";
    return;
  }
  // The first positional word picks a subcommand; the words after it go to the args state, where
  // $line[1] holds the chosen name.
  out += "    '1: :->cmds' \\\n    '*::arg:->args'\n";
  out += "  case $state in\n  cmds)\n    commands=(\n";
  for (const CLI::App* sub : subs) {
    out += fmt::format("      \"{}:{}\"\n", sub->get_name(), DoubleQuoted(sub->get_description()));
  }
  out += "    )\n    _describe -t commands 'command' commands\n    ;;\n  args)\n    case $line[1] in\n";
  for (const CLI::App* sub : subs) {
    out += fmt::format("    {})\n      {}_{}\n      ;;\n", sub->get_name(), name,
                       Identifier(sub->get_name()));
  }
  out += "    esac\n    ;;\n  esac\n}\n\n";
  // The children's functions follow the closed parent. Their names must be formed exactly as in
  // the calls written above.
  for (const CLI::App* sub : subs) ZshFunction(*sub, root, name + "_" + Identifier(sub->get_name()), out);
}

}  // namespace

std::string GenBashCompletion(const CLI::App& root) {
  const std::string name = root.get_name();
  const std::string fn = "_" + Identifier(name);
  std::vector<Path> paths;
  CollectPaths(root, "", paths);

  std::vector<std::string> known;
  for (const Path& p : paths) {
    if (!p.words.empty()) known.push_back("\"" + p.words + "\"");
  }
  std::string out = fmt::format("# bash completion for {}\n\n", name);
  out += fn + "() {\n";
  out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" word i\n";
  out += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  out += "    word=\"${COMP_WORDS[i]}\"\n";
  // With no subcommands the pattern list would be empty, which is a bash syntax error.
  if (!known.empty()) {
    out += "    case \"${path} ${word}\" in\n";
    // The path grows only when the result is a known command, so flags are passed over: "--json
    // node start" leaves it at "", then " node", then " node start".
    out += "    " + Join(known, "|") + ")\n      path=\"${path} ${word}\"\n      ;;\n    esac\n";
  }
  out += "  done\n  local words=\"\" required=\"\"\n  case \"${path}\" in\n";
  for (const Path& p : paths) {
    std::vector<std::string> words;
    std::vector<std::string> required;
    for (const CLI::App* sub : Subcommands(*p.cmd)) words.push_back(sub->get_name());
    for (const CLI::Option* opt : FlagsWithGlobal(*p.cmd, root)) {
      for (const std::string& w : FlagWords(*opt)) words.push_back(w);
      // Spellings of one flag are joined by commas and flags by blanks, so the script can loop
      // over flags and then over their alternatives.
      if (opt->get_required() || CarriesCompletionMark(*opt)) required.push_back(Join(FlagWords(*opt), ","));
    }
    out += fmt::format("  \"{}\")\n    words=\"{}\"\n", p.words, Join(words, " "));
    if (!required.empty()) out += fmt::format("    required=\"{}\"\n", Join(required, " "));
    out += "    ;;\n";
  }
  // After a flag that takes a value: the value's words when they are a
  // closed set, else nothing, which leaves bash to offer file names.
  out += "  esac\n  case \"${path} ${COMP_WORDS[COMP_CWORD-1]}\" in\n";
  for (const Path& p : paths) {
    std::vector<std::string> free;
    for (const CLI::Option* opt : FlagsWithGlobal(*p.cmd, root)) {
      if (!TakesValue(*opt)) continue;
      std::vector<std::string> cases;
      // The pattern is the path plus the previous word, such as " node start --config", so the
      // same flag may complete differently per command.
      for (const std::string& w : FlagWords(*opt)) cases.push_back("\"" + p.words + " " + w + "\"");
      std::vector<std::string> values = ClosedValues(*opt);
      if (values.empty()) {
        free.insert(free.end(), cases.begin(), cases.end());
        continue;
      }
      out += fmt::format("  {})\n    COMPREPLY=($(compgen -W \"{}\" -- \"${{cur}}\"))\n    return\n    ;;\n",
                         Join(cases, "|"), Join(values, " "));
    }
    if (!free.empty()) out += fmt::format("  {})\n    COMPREPLY=()\n    return\n    ;;\n", Join(free, "|"));
  }
  // A command's required flags that the line still lacks come first.
  out += "  esac\n  if [[ -z \"${cur}\" ]]; then\n";
  out += "    local missing=\"\" flag alt given\n    for flag in ${required}; do\n";
  out += "      given=\"\"\n      for alt in ${flag//,/ }; do\n";
  // The padding blanks and the required "=" or blank after the name keep "--config" from being
  // found inside "--config-file".
  out += "        [[ \" ${COMP_WORDS[*]} \" == *\" ${alt}\"[=\\ ]* ]] && given=1\n      done\n";
  out += "      [[ -n \"${given}\" ]] || missing=\"${missing} ${flag%%,*}\"\n";
  // Missing flags replace the other suggestions, but only while the current word is empty; typing
  // anything brings the full list back.
  out += "    done\n    [[ -n \"${missing}\" ]] && words=\"${missing# }\"\n  fi\n";
  out += "  COMPREPLY=($(compgen -W \"${words}\" -- \"${cur}\"))\n}\n\n";
  out += fmt::format("complete -o default -F {} {}\n", fn, name);
  return out;
}

std::string GenZshCompletion(const CLI::App& root) {
  const std::string name = root.get_name();
  const std::string fn = "_" + Identifier(name);
  std::string out = fmt::format("#compdef {}\n\n", name);
  ZshFunction(root, root, fn, out);
  // When zsh autoloads the script as the completion function, it calls the function at once; when
  // the script is sourced, it only registers it.
  out += fmt::format(
      "if [ \"$funcstack[1]\" = \"{0}\" ]; then\n  {0} \"$@\"\nelse\n  compdef {0} {1}\nfi\n",
      fn, name);
  return out;
}

std::optional<std::string> ParseDescription(std::string_view line) {
  size_t start = std::string_view::npos;
  size_t end = std::string_view::npos;
  size_t quote = line.find('"');
  // Each search runs only if the one before succeeded; npos is passed along, so a single test of
  // quote2 covers all three.
  size_t colon = quote == std::string_view::npos ? quote : line.find(':', quote + 1);
  size_t quote2 = colon == std::string_view::npos ? colon : line.find('"', colon + 1);
  if (quote2 != std::string_view::npos) {
    start = line.find(':');
    end = line.rfind('"');
  } else {
    start = line.find('[');
    end = line.rfind(']');
  }
  if (start == std::string_view::npos || end == std::string_view::npos || start >= end) {
    return std::nullopt;
  }
  return std::string(line.substr(start + 1, end - start - 1));
}

std::string EscapeSpecialChars(std::string_view text) {
  std::string out;
  // Holds the last input character, not the last one written. A second pass would leave brackets
  // alone but add another backslash before each backtick, so run it once per text.
  char previous = 0;
  for (char c : text) {
    if ((c == '[' || c == ']') && previous != '\\') out += '\\';
    if (c == '`') out += '\\';
    out += c;
    previous = c;
  }
  return out;
}

std::string EscapeZshDescriptions(std::string_view script) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t nl = script.find('\n', pos);
    std::string line(script.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (std::optional<std::string> description = ParseDescription(line); description) {
      if (size_t at = line.find(*description); at != std::string::npos) {
        line.replace(at, description->size(), EscapeSpecialChars(*description));
      }
    }
    out += line;
    // Leaves before adding a newline, so the output ends with one exactly when the input does.
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

}  // namespace traskel::cli

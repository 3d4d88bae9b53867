/*
 * Binds typed flag values to CLI11 options and lists an app's flags. The short-name rewrite works
 * on the raw arguments, so it has to run before the framework parses them; the parse then calls
 * back with each text for Set, or with a final count for SetValue, and marks the value as set. The
 * callbacks hold the value by reference, so it must outlive the parsing. The listings rely on the
 * framework's own counts, not on the values' marks.
 */
#include "base/flags/value.h"

#include <CLI/CLI.hpp>

#include <map>
#include <memory>

#include "base/core/textcompat.h"

namespace traskel::base::flags {
namespace {

// "-p, --port" or "--port": the flag as error messages name it.
std::string Label(const CLI::Option& opt) {
  std::string label;
  if (!opt.get_snames().empty()) label = "-" + opt.get_snames().front() + ", ";
  if (!opt.get_lnames().empty()) {
    label += "--" + opt.get_lnames().front();
  } else if (!label.empty()) {
    // With no long name the trailing ", " goes: "-p, " becomes "-p".
    label.resize(label.size() - 2);
  }
  return label;
}

std::string FlagName(const CLI::Option& opt) {
  if (!opt.get_lnames().empty()) return opt.get_lnames().front();
  if (!opt.get_snames().empty()) return opt.get_snames().front();
  return opt.get_name();
}

bool IsZeroText(const std::string& s) {
  return s.empty() || s == "0" || s == "false" || s == "[]" || s == "<nil>";
}

bool IsHelp(const CLI::App& app, const CLI::Option* opt) {
  // Positionals are treated like help here, so neither listing names them.
  return opt == app.get_help_ptr() || opt == app.get_help_all_ptr() || !opt->nonpositional();
}

void CollectShortNames(const CLI::App& app, std::map<char, std::string>& out) {
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_lnames().empty()) continue;
    for (const std::string& s : opt->get_snames()) {
      // emplace keeps the first entry for a letter, so an app's own option wins over a
      // subcommand's with the same letter.
      if (s.size() == 1) out.emplace(s[0], opt->get_lnames().front());
    }
  }
  // The filter accepts each subcommand; a call without one would give only those already parsed.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    CollectShortNames(*sub, out);
  }
}

}  // namespace

CLI::Option* AddFlag(CLI::App& app, const std::string& names, FlagValue& value,
                     const std::string& help) {
  // The label needs the finished option, but the callback must exist before it, so both share a
  // string that is filled in once add_option returns.
  auto label = std::make_shared<std::string>();
  CLI::Option* opt = app.add_option(
      names,
      [&value, label](const CLI::results_t& results) {
        for (const std::string& text : results) {
          if (core::Error err = value.Set(text)) {
            throw CLI::ValidationError(fmt::format("invalid argument {} for {} flag: {}", core::Quote(text),
                                                   core::Quote(*label), err.Message()));
          }
          value.MarkSet();
        }
        return true;
      },
      help);
  *label = Label(*opt);
  opt->type_name(value.Type());
  opt->type_size(1);
  opt->expected(1);
  // Keeps repeated occurrences, which the default policy rejects, so the callback sees them all.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  if (std::string def = value.String(); !IsZeroText(def)) opt->default_str(def);
  return opt;
}

core::Error PflagCount::Set(std::string_view text) {
  if (text.empty() || text == "+1") {
    ++value_;
    return {};
  }
  auto v = core::ParseInt(text);
  if (!v.ok()) return v.error();
  value_ = *v;
  return {};
}

CLI::Option* AddCountFlag(CLI::App& app, const std::string& names, PflagCount& value,
                          const std::string& help) {
  CLI::Option* opt = app.add_flag(
      names,
      [&value](int64_t count) {
        // The count is the total over all occurrences, so it replaces the value, default included:
        // -vvv gives 3.
        value.SetValue(count);
        value.MarkSet();
      },
      help);
  return opt;
}

std::vector<std::string> NormalizeShortFlagValues(const CLI::App& app, std::vector<std::string> args) {
  std::map<char, std::string> longs;
  CollectShortNames(app, longs);
  for (std::string& arg : args) {
    if (arg == "--") break;
    if (arg.size() < 3 || arg[0] != '-' || arg[1] == '-' || arg[2] != '=') continue;
    auto it = longs.find(arg[1]);
    // "-p=22" keeps its "=22" and becomes "--port=22"; an unknown letter leaves the argument as it
    // is.
    if (it != longs.end()) arg = "--" + it->second + arg.substr(2);
  }
  return args;
}

text::StringSet ListSetFlags(const CLI::App& app) {
  text::StringSet out = text::NewStringSet({});
  for (const CLI::Option* opt : app.get_options()) {
    if (!IsHelp(app, opt) && opt->count() > 0) out.Add(FlagName(*opt));
  }
  return out;
}

text::StringSet ListAllFlags(const CLI::App& app) {
  text::StringSet out = text::NewStringSet({});
  for (const CLI::Option* opt : app.get_options()) {
    if (!IsHelp(app, opt)) out.Add(FlagName(*opt));
  }
  return out;
}

}  // namespace traskel::base::flags

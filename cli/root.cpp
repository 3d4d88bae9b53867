#include "cli/root.h"

#include <fcntl.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/flags/override_help.h"
#include "base/flags/paths.h"
#include "base/flags/value.h"
#include "base/fs/versioned_file.h"
#include "cli/completion.h"
#include "cli/shape.h"
#include "model/outputv1/common.h"

namespace traskel::cli {

struct Root::Hooks {
  std::map<const CLI::App*, RunFunc> run;
  std::map<const CLI::App*, RunFunc> pre_run;
  // The long helps made when shown: the command, and what makes its text.
  std::map<const CLI::App*, std::pair<CLI::App*, std::function<std::string()>>> long_help;
  // The commands whose flags are not added yet, in the order they were
  // added: a start builds only the commands its words name. A command
  // gets its help flag when it is built: one that no word names cannot be
  // chosen.
  std::vector<std::pair<CLI::App*, std::function<void(CLI::App&)>>> unbuilt;
  // The names of each command's subcommands: a name given twice is refused
  // here (CLI11's own check compares every new name with every sibling's).
  std::map<const CLI::App*, std::set<std::string, std::less<>>> names;

  // Builds every command whose name is one of `words` (all of them when
  // `words` is null), parents before their children.
  void Build(const std::vector<std::string>* words) {
    for (bool progress = true; progress;) {
      progress = false;
      for (size_t i = 0; i < unbuilt.size(); ++i) {
        CLI::App* cmd = unbuilt[i].first;
        if (words != nullptr && std::find(words->begin(), words->end(), cmd->get_name()) == words->end()) {
          continue;
        }
        if (Unbuilt(cmd->get_parent())) continue;
        std::function<void(CLI::App&)> build = std::move(unbuilt[i].second);
        unbuilt.erase(unbuilt.begin() + static_cast<std::ptrdiff_t>(i));
        if (build) build(*cmd);  // may add commands below it
        base::flags::SetHelpFlag(*cmd);
        progress = true;
        break;
      }
    }
  }

  bool Unbuilt(const CLI::App* cmd) const {
    return std::any_of(unbuilt.begin(), unbuilt.end(), [cmd](const auto& u) { return u.first == cmd; });
  }
};

namespace {

// "plenk-admin node start": the usage words from the root down to `cmd`.
std::string CommandPath(const CLI::App* cmd) {
  std::string path = cmd->get_name();
  for (const CLI::App* p = cmd->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// The command the parse ended in.
const CLI::App* Selected(const CLI::App& root) {
  const CLI::App* cmd = &root;
  while (!cmd->get_subcommands().empty()) cmd = cmd->get_subcommands().front();
  return cmd;
}

std::string HelpText(const CLI::App* cmd) {
  std::string prev = cmd->get_parent() ? CommandPath(cmd->get_parent()) : "";
  return cmd->get_formatter()->make_help(cmd, prev.empty() ? cmd->get_name() : prev + " " + cmd->get_name(),
                                         CLI::AppFormatMode::Normal);
}

// The edit distance of two words (insertions, deletions, substitutions).
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The names close to a mistyped `word`, nearest first: within two edits, or
// starting with it.
std::vector<std::string> Suggestions(const std::string& word, const std::vector<std::string>& names) {
  std::vector<std::pair<size_t, std::string>> near;
  for (const std::string& name : names) {
    size_t distance = EditDistance(word, name);
    if (distance <= 2 || (word.size() >= 2 && name.starts_with(word))) near.emplace_back(distance, name);
  }
  std::stable_sort(near.begin(), near.end());
  std::vector<std::string> out;
  for (auto& [distance, name] : near) out.push_back(std::move(name));
  return out;
}

// The visible subcommands of `cmd`, and its flags and those it inherits, by
// their long names with dashes.
std::vector<std::string> CommandNames(const CLI::App& cmd) {
  std::vector<std::string> names;
  for (const CLI::App* sub : cmd.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
    names.push_back(sub->get_name());
  }
  return names;
}
std::vector<std::string> FlagNames(const CLI::App& cmd) {
  std::vector<std::string> names;
  for (const CLI::App* c = &cmd; c != nullptr; c = c->get_parent()) {
    for (const CLI::Option* opt : c->get_options()) {
      if (opt->get_group().empty()) continue;
      for (const std::string& name : opt->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

// The first word of the command line that the framework could not place.
// Its message lists those words last first and joined by blanks, so the
// words are taken from the commands that kept them, in the order typed.
std::string FirstUnplacedWord(const CLI::App& root, const std::string& what) {
  std::vector<std::string> unplaced = root.remaining(/*recurse=*/true);
  if (!unplaced.empty()) return unplaced.front();
  size_t colon = what.find(": ");
  std::string listed = colon == std::string::npos ? "" : what.substr(colon + 2);
  return listed.substr(listed.rfind(' ') + 1);
}

// The framework's complaint about words it could not place, in the words
// that users of the programs know: an unknown command or an unknown flag,
// the names it may have meant and where the usage is.
base::core::Error ExtrasErrorText(const CLI::App& root, const std::string& what) {
  std::string first = FirstUnplacedWord(root, what);
  if (first.empty()) return base::core::MakeError(what);
  const CLI::App* cmd = Selected(root);
  std::string text;
  std::vector<std::string> near;
  if (first[0] == '-') {
    first = first.substr(0, first.find('='));
    text = "unknown flag: " + first;
    if (first.starts_with("--")) near = Suggestions(first, FlagNames(*cmd));
  } else {
    text = fmt::format("unknown command {} for {}", base::core::Quote(first), base::core::Quote(CommandPath(cmd)));
    near = Suggestions(first, CommandNames(*cmd));
  }
  if (near.size() > 3) near.resize(3);
  if (!near.empty()) text += fmt::format("\nDid you mean {}?", fmt::join(near, " or "));
  text += fmt::format("\nRun '{} --help' for usage.", CommandPath(cmd));
  return base::core::MakeError(text);
}

// "-v 4" reads as "-v=4": a number after the verbosity flag is its value,
// not a command.
std::vector<std::string> JoinVerbosityValues(std::vector<std::string> words) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--") {
      out.insert(out.end(), words.begin() + i, words.end());
      break;
    }
    const std::string& next = i + 1 < words.size() ? words[i + 1] : std::string();
    bool number = !next.empty() && next.size() <= 2 &&
                  std::all_of(next.begin(), next.end(), [](char c) { return c >= '0' && c <= '9'; });
    if ((words[i] == "-v" || words[i] == "--verbosity") && number) {
      out.push_back("--verbosity=" + next);
      ++i;
      continue;
    }
    out.push_back(words[i]);
  }
  return out;
}

// A command, with the words its use line gives after its name
// ("DATABASE_NAME..." of "create-backup DATABASE_NAME...").
class Subcommand : public CLI::App {
 public:
  Subcommand(std::string description, std::string name, std::string use_args, CLI::App* parent)
      : CLI::App(std::move(description), std::move(name), parent), use_args_(std::move(use_args)) {}
  const std::string& UseArgs() const { return use_args_; }

 private:
  std::string use_args_;
};

// Help lists a command's subcommands by name, whatever the order in which
// they were added; a command whose use line names its arguments shows them
// so in its usage, in place of the framework's list of positionals.
class NameOrderFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    const auto* sub = dynamic_cast<const Subcommand*>(app);
    if (sub == nullptr || sub->UseArgs().empty()) return CLI::Formatter::make_usage(app, std::move(name));
    std::string out = get_label("Usage") + ": " + name + " " + sub->UseArgs();
    if (!app->get_options([](const CLI::Option* opt) { return opt->nonpositional(); }).empty()) {
      out += " [" + get_label("OPTIONS") + "]";
    }
    return out + "\n";
  }
  std::string make_positionals(const CLI::App* app) const override {
    const auto* sub = dynamic_cast<const Subcommand*>(app);
    if (sub != nullptr && !sub->UseArgs().empty()) return "";
    return CLI::Formatter::make_positionals(app);
  }

  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    std::vector<const CLI::App*> subcommands = app->get_subcommands(
        [](const CLI::App* sub) { return !sub->get_name().empty() && !sub->get_group().empty(); });
    std::stable_sort(subcommands.begin(), subcommands.end(),
                     [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
    std::vector<std::string> groups;
    for (const CLI::App* sub : subcommands) {
      if (std::find(groups.begin(), groups.end(), sub->get_group()) == groups.end()) {
        groups.push_back(sub->get_group());
      }
    }
    std::string out;
    for (const std::string& group : groups) {
      out += "\n" + group + ":\n";
      for (const CLI::App* sub : subcommands) {
        if (sub->get_group() != group) continue;
        out += mode == CLI::AppFormatMode::All
                   ? sub->help(sub->get_name(), CLI::AppFormatMode::Sub) + "\n"
                   : make_subcommand(sub);
      }
    }
    return out;
  }
};

// Every flag of the tree marked required (RequiredFlag).
void CollectRequired(CLI::App& cmd, std::vector<CLI::Option*>& out) {
  for (CLI::Option* opt : cmd.get_options()) {
    if (opt->get_required()) out.push_back(opt);
  }
  for (CLI::App* sub : cmd.get_subcommands([](CLI::App*) { return true; })) CollectRequired(*sub, out);
}

// Holds the framework's own check of required flags back while it lasts:
// the root refuses a missing one later, in its own words.
class RequiredHeldBack {
 public:
  explicit RequiredHeldBack(CLI::App& root) {
    CollectRequired(root, flags_);
    for (CLI::Option* opt : flags_) opt->required(false);
  }
  ~RequiredHeldBack() {
    for (CLI::Option* opt : flags_) opt->required(true);
  }
  RequiredHeldBack(const RequiredHeldBack&) = delete;
  RequiredHeldBack& operator=(const RequiredHeldBack&) = delete;

 private:
  std::vector<CLI::Option*> flags_;
};

// The required flags of `cmd` that the command line left out, by name.
std::vector<std::string> MissingRequired(const CLI::App& cmd) {
  std::vector<std::string> names;
  for (const CLI::Option* opt : cmd.get_options()) {
    if (!opt->get_required() || opt->count() != 0) continue;
    names.push_back(opt->get_lnames().empty() ? opt->get_name() : opt->get_lnames().front());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Configure(CLI::App& cmd) {
  cmd.require_subcommand(0, 1);
  cmd.fallthrough();
}

// A subcommand made as CLI::App::add_subcommand makes one, with its parent's
// settings, but attached while disabled: CLI11 then skips the comparison of
// its name with every sibling's (and their aliases), which made the start of
// a program of a hundred commands spend more on that than on building them.
}  // namespace

Root::Root(std::shared_ptr<CLI::App> app, std::shared_ptr<model::env::EnvOptions> options, model::env::Env* env,
           EnvInitializer init)
    : app_(std::move(app)),
      options_(std::move(options)),
      env_(env),
      init_(std::move(init)),
      hooks_(std::make_shared<Hooks>()) {}

CLI::App* Root::AddCommand(CLI::App& parent, const CommandSpec& spec) const {
  const size_t blank = spec.Use.find(' ');
  const std::string name = spec.Use.substr(0, blank);
  const std::string use_args = blank == std::string::npos ? "" : spec.Use.substr(blank + 1);
  if (!hooks_->names[&parent].insert(name).second) {
    throw CLI::OptionAlreadyAdded("subcommand name or alias matches existing subcommand: " + name);
  }
  CLI::App_p made = std::make_shared<Subcommand>(spec.ShortHelp, name, use_args, &parent);
  made->disabled();
  CLI::App* cmd = parent.add_subcommand(std::move(made));
  cmd->disabled(false);
  Configure(*cmd);
  if (spec.MakeLongHelp) {
    hooks_->long_help[cmd] = {cmd, spec.MakeLongHelp};
  } else if (!spec.LongHelp.empty()) {
    cmd->footer(spec.LongHelp);
  }
  if (spec.Hidden) cmd->group("");
  if (spec.AllowArgs) cmd->allow_extras();
  hooks_->unbuilt.emplace_back(cmd, spec.Build);
  if (spec.Run) hooks_->run[cmd] = spec.Run;
  return cmd;
}

// The help of `cmd`, its long help made first where it is made on demand.
std::string Root::HelpOf(const CLI::App* cmd) const {
  if (auto it = hooks_->long_help.find(cmd); it != hooks_->long_help.end()) {
    auto& [app, make] = it->second;
    app->footer(make());
    hooks_->long_help.erase(it);
  }
  return HelpText(cmd);
}

void Root::SetPreRun(CLI::App& cmd, RunFunc pre_run) const {
  hooks_->pre_run[&cmd] = std::move(pre_run);
}

std::function<void()> Root::WholeTree() const {
  return [hooks = std::weak_ptr<Hooks>(hooks_)] {
    if (std::shared_ptr<Hooks> h = hooks.lock()) h->Build(nullptr);
  };
}

std::vector<std::string> Root::CommandNames() const {
  std::vector<std::string> names;
  for (const CLI::App* cmd : app_->get_subcommands([](CLI::App*) { return true; })) names.push_back(cmd->get_name());
  return names;
}

base::core::Error Root::Execute(const std::vector<std::string>& args) const {
  // Only the commands that the words name get their flags: the others are
  // listed by name and help text alone.
  hooks_->Build(&args);
  base::flags::SetHelpFlag(*app_);
  std::vector<std::string> words = base::flags::NormalizeShortFlagValues(*app_, JoinVerbosityValues(args));
  std::reverse(words.begin(), words.end());
  try {
    RequiredHeldBack held_back(*app_);
    app_->parse(words);
  } catch (const CLI::CallForHelp&) {
    return env_->Io->Write(HelpOf(Selected(*app_)));
  } catch (const CLI::CallForAllHelp&) {
    return env_->Io->Write(HelpOf(Selected(*app_)));
  } catch (const CLI::ExtrasError& e) {
    return ExtrasErrorText(*app_, e.what());
  } catch (const CLI::ParseError& e) {
    return base::core::MakeError(e.what());
  }

  const CLI::App* cmd = Selected(*app_);
  // Before every command, the root included.
  std::srand(static_cast<unsigned>(
      std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1)));
  if (cmd->get_name() == "env") options_->SkipUserCheck = true;
  if (base::core::Error err = init_(*env_, *options_, cmd->get_name())) return err;

  if (auto it = hooks_->pre_run.find(cmd); it != hooks_->pre_run.end()) {
    if (base::core::Error err = it->second()) return err;
  }
  if (std::vector<std::string> missing = MissingRequired(*cmd); !missing.empty()) {
    return RequiredFlagsError(missing);
  }
  auto run = hooks_->run.find(cmd);
  if (cmd == app_.get() || run == hooks_->run.end()) return env_->Io->Write(HelpOf(cmd));
  return run->second();
}

RootCmdFn MakeRootCmd(RootCmdConfig config) {
  return [config](model::env::Env& env, EnvInitializer init) {
    auto options = std::make_shared<model::env::EnvOptions>();
    // The tree keeps the options its flags write to.
    std::shared_ptr<CLI::App> app(new CLI::App(config.ShortHelp, config.Name),
                                  [options](CLI::App* a) { delete a; });
    // The commands below get their help flag when they are built, not a
    // copy of the root's at their making.
    app->set_help_flag();
    if (!config.LongHelp.empty()) app->footer(config.LongHelp);
    app->formatter(std::make_shared<NameOrderFormatter>());
    Configure(*app);

    model::env::EnvOptions& o = *options;
    base::fs::Fs& fs = *env.Fs;
    base::flags::AddFlag(*app, "-c,--config", o.ConfigPath.SetFs(fs), "File path for the Traskel configuration");
    base::flags::AddFlag(*app, "--state-file", o.StateFilePath.SetFs(fs), "Traskel state file path");
    base::flags::AddFlag(*app, "--cache-file", o.CacheFilePath.SetFs(fs), "File path for the Traskel node cache");
    base::flags::AddFlag(*app, "--backup-cache", o.BackupCacheFilePath.SetFs(fs), "File path for the backup cache");
    base::flags::AddFlag(*app, "--runtime-dir", o.RuntimeDir.SetFs(fs), "Where to store Traskel runtime data");
    app->add_flag("-j,--json", o.JSON, "Enable JSON output");
    app->add_flag("-y,--yes", o.Yes,
                  "Enable non-interactive mode and assume the user would like to move forward "
                  "with the proposed actions by default");
    base::flags::AddCountFlag(*app, "-v,--verbosity", o.Verbosity,
                              "Increase logging verbosity: valid values are 1, 2, 3. Usage -v=count or "
                              "--verbosity=count");
    base::flags::AddFlag(*app, "--parallelism", o.Parallelism, "Maximum number of operations to run in parallel");
    base::flags::AddFlag(*app, "--ssh-max-sessions", o.MaxSSHSessionsPerHost,
                         "Maximum number of SSH sessions to open per host, must be at least 3");
    app->add_flag("--disable-spinner", o.DisableSpinner,
                  "Disable the progress spinner, which some terminal sessions/environments may "
                  "have issues with");
    app->add_flag("--disable-colors", o.DisableColors,
                  "Disable colored output in console, which some terminal sessions/environments "
                  "may have issues with");

    Root root(app, options, &env, std::move(init));
    GenerateCompletion(env, root);
    return root;
  };
}

base::core::Error ExecuteAndClose(model::env::Env& env, const Root& root, const std::vector<std::string>& args) {
  base::core::Error err;
  try {
    err = root.Execute(args);
  } catch (...) {
    model::env::Close(env).Ignore();
    throw;
  }
  model::env::Close(env).Ignore();
  return err;
}

CommandSpec Env(model::env::Env& env) {
  return {"env", "Display the Traskel runtime environment", "", [&env] {
            model::outputv1::Env record;
            record.ConfigFile = env.Paths.ConfigPath;
            record.StateFile = env.Paths.StateFilePath;
            record.CacheFile = env.Paths.CacheFilePath;
            record.BackupCacheFile = env.Paths.BackupCacheFilePath;
            record.SessionDir = env.Paths.SessionDir;
            record.SSHBinary = env.Paths.SSHBinaryPath;
            env.Io->Output(record).Ignore();
            return base::core::Error();
          }};
}

CommandSpec State(model::env::Env& env) {
  return {"state", "Display the Traskel State File contents", "", [&env]() -> base::core::Error {
            base::core::Result<std::string> text =
                base::fs::ReadFileAtMost(*env.Fs, env.Paths.StateFilePath, base::fs::kMaxRecordFileBytes);
            if (!text.ok()) return text.error();
            return env.Io->Println(*text);
          }};
}

CommandSpec Version(model::env::Env& env) {
  return {"version", "Display the Traskel version", "", [&env] {
            model::outputv1::Version record;
            record.Version = env.Version;
            record.CommitHash = env.CommitHash;
            return env.Io->Output(record);
          }};
}

namespace {

// Writes what `generate` makes to `file` (mode 0640), escaped for zsh when
// asked.
base::core::Error GenerateFile(model::env::Env& env, const std::string& file,
                               const std::function<std::string()>& generate, bool escape) {
  std::string text = generate();
  if (escape) text = EscapeZshDescriptions(text);
  base::core::Result<base::fs::FilePtr> out = env.Fs->OpenFile(file, O_WRONLY | O_CREAT | O_TRUNC, 0640);
  if (!out.ok()) return out.error();
  base::core::Error err = (*out)->Write(text);
  (*out)->Close().Ignore();
  return err;
}

}  // namespace

void GenerateCompletion(model::env::Env& env, const Root& root) {
  struct Files {
    base::flags::PflagAbsPath bash;
    base::flags::PflagAbsPath zsh;
    std::string shell;  // named on the command line: the script goes to standard output
  };
  auto files = std::make_shared<Files>();
  CLI::App* app = &root.App();
  std::function<void()> whole_tree = root.WholeTree();
  auto cmd = std::make_shared<CLI::App*>(nullptr);
  std::string long_help = fmt::format(
      "With bash or zsh as its argument, prints that shell's script to standard output instead "
      "of writing the files:\n  source <({} completion bash)",
      app->get_name());
  CommandSpec spec{"completion",
                   "Generate bash and zsh tab completion scripts",
                   long_help,
                   [&env, files, app, whole_tree]() -> base::core::Error {
                     whole_tree();
                     // "completion bash" (or zsh) prints the script, for
                     // `source <(plenk-admin completion bash)`.
                     if (!files->shell.empty()) {
                       if (files->shell == "bash") return env.Io->Write(GenBashCompletion(*app));
                       if (files->shell == "zsh") {
                         return env.Io->Write(EscapeZshDescriptions(GenZshCompletion(*app)));
                       }
                       return base::core::Errorf("unknown shell {}: use bash or zsh", base::core::Quote(files->shell));
                     }
                     if (base::core::Error err = GenerateFile(
                             env, files->bash.Path(), [app] { return GenBashCompletion(*app); }, false)) {
                       return err;
                     }
                     if (base::core::Error err = GenerateFile(
                             env, files->zsh.Path(), [app] { return GenZshCompletion(*app); }, true)) {
                       return err;
                     }
                     return env.Io->Println(
                         fmt::format("Successfully generated bash and zsh completion files for '{}'",
                                     app->get_name()));
                   },
                   /*Hidden=*/true,
                   /*AllowArgs=*/false,
                   [files](CLI::App& cmd) {
                     cmd.add_option("shell", files->shell, "bash or zsh: print its script");
                     RequiredFlag(base::flags::AddFlag(cmd, "--bash-file", files->bash,
                                                       "Full path to the file where tab completion "
                                                       "script for bash will be written"));
                     RequiredFlag(base::flags::AddFlag(cmd, "--zsh-file", files->zsh,
                                                       "Full path to the file where tab completion "
                                                       "script for zsh will be written"));
                   }};
  *cmd = root.AddCommand(root.App(), spec);
  // A shell named on the command line needs no files.
  root.SetPreRun(**cmd, [cmd, files]() -> base::core::Error {
    if (!files->shell.empty()) {
      for (CLI::Option* opt : (*cmd)->get_options()) opt->required(false);
    }
    return {};
  });
}

void AddCommonCommands(model::env::Env& env, const Root& root) {
  root.AddCommand(root.App(), Env(env));
  root.AddCommand(root.App(), State(env));
  root.AddCommand(root.App(), Version(env));
}

}  // namespace traskel::cli

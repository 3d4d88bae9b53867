#include "cli/shape.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/io/manager.h"

namespace traskel::cli {

CLI::App* AddCommand(const Root& root, const Command& command) {
  return AddCommand(root, root.App(), command);
}

CLI::App* AddCommand(const Root& root, CLI::App& parent, const Command& command) {
  CLI::App* cmd = root.AddCommand(parent, command.Spec);
  if (command.PreRun) root.SetPreRun(*cmd, command.PreRun);
  return cmd;
}

CLI::Option* RequiredFlag(CLI::Option* flag) {
  // The root holds the framework's own check back while parsing and makes
  // this one after the command's pre-run (Root::Execute).
  return flag->required();
}

namespace {
constexpr const char* kCompletionMark = "completion-required";
}  // namespace

CLI::Option* CompletionRequiredFlag(CLI::Option* flag) {
  // A check that lets every value through and says nothing in the help: the
  // option carries the mark as long as it lives.
  CLI::Validator mark([](std::string&) { return std::string(); }, "", kCompletionMark);
  mark.non_modifying();
  return flag->check(mark);
}

bool CarriesCompletionMark(const CLI::Option& flag) {
  try {
    // CLI11 gives the validators of a flag only through a non-const call
    // that reads and changes nothing.
    return const_cast<CLI::Option&>(flag).get_validator(kCompletionMark) != nullptr;
  } catch (const CLI::OptionNotFound&) {
    return false;
  }
}

base::core::Error RequiredFlagsError(const std::vector<std::string>& names) {
  return base::core::MakeError(fmt::format("required flag(s) \"{}\" not set", fmt::join(names, "\", \"")));
}

}  // namespace traskel::cli

#include "cli/shape.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/io/manager.h"

namespace traskel::cmd {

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

util::Error RequiredFlagsError(const std::vector<std::string>& names) {
  return util::MakeError(fmt::format("required flag(s) \"{}\" not set", fmt::join(names, "\", \"")));
}

}  // namespace traskel::cmd

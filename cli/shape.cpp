#include "traskel/cmd/shape.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "io/manager.h"
#include "util/core/interrupt.h"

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

void ReportFailureOnStderr(config::Env& env, std::string_view failure, const util::Error& err,
                           util::Writer* err_out) {
  if (env.Io->GetFormat() == output::TextFormat) return;
  // After an interrupt the program ends with "interrupted" alone: failures
  // that the signal caused (children it ended) are not the hosts' own.
  if (util::InterruptNoted()) return;
  std::string message = err.Message();
  std::replace(message.begin(), message.end(), '\n', ' ');
  util::FdWriter stderr_writer(2);
  util::Writer& out = err_out ? *err_out : stderr_writer;
  out.Write(env.Io->MaskWithAllSecrets(std::string(failure) + ": " + message + "\n")).Ignore();
}

}  // namespace traskel::cmd

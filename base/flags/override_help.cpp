#include "base/flags/override_help.h"

#include <CLI/CLI.hpp>

namespace traskel::base::flags {

namespace {

void Visit(CLI::App* app, bool root) {
  // Option groups are unnamed apps: they are not commands, but may hold some.
  if (root || !app->get_name().empty()) SetHelpFlag(*app);
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) Visit(sub, false);
}

}  // namespace

void SetHelpFlag(CLI::App& cmd) { cmd.set_help_flag("-h,--help", "Help for " + cmd.get_name()); }

void OverrideHelp(CLI::App* root) { Visit(root, true); }

}  // namespace traskel::base::flags

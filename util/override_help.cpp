#include "util/override_help.h"

#include <CLI/CLI.hpp>

namespace util {

namespace {

void Visit(CLI::App* app, bool root) {
  // Option groups are unnamed apps: they are not commands, but may hold some.
  if (root || !app->get_name().empty()) {
    app->set_help_flag("-h,--help", "Help for " + app->get_name());
  }
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) Visit(sub, false);
}

}  // namespace

void OverrideHelp(CLI::App* root) { Visit(root, true); }

}  // namespace util

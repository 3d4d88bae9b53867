#include "apps/program.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

namespace apps {

namespace {
constexpr const char* kVersion = "1.13.2";
}

int Main(const char* program, int argc, char** argv) {
  CLI::App app(program, program);
  app.require_subcommand(0, 1);
  auto* version = app.add_subcommand("version", "Print the version");
  version->callback([] { fmt::print("{}\n", kVersion); });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (app.get_subcommands().empty()) fmt::print("{}", app.help());
  return 0;
}

}  // namespace apps

/*
 * Runs one command line: it parses the arguments, lets the chosen subcommand's callback leave its
 * outcome in a shared error, and turns that error into the exit status.
 */
#include "apps/program.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <memory>

#include "io/exit.h"
#include "io/manager.h"
#include "util/core/stream.h"

namespace apps {

namespace {
constexpr const char* kVersion = "1.13.2";
}

int Main(const char* program, int argc, char** argv) {
  auto stderr_writer = std::make_shared<util::FdWriter>(2);
  auto io = io::NewManager(std::make_shared<util::FdReader>(0),
                           std::make_shared<util::FdWriter>(1), stderr_writer);

  CLI::App app(program, program);
  app.require_subcommand(0, 1);
  util::Error err;
  auto* version = app.add_subcommand("version", "Print the version");
  version->callback([&] { err = io->Writef("{}\n", kVersion); });
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for --help; exit prints that text and returns 0.
    return app.exit(e);
  }
  // require_subcommand(0, 1) lets a bare call through to here.
  if (app.get_subcommands().empty()) err = io->Write(app.help());
  return io::ExitWithError(*io, err, *stderr_writer);
}

}  // namespace apps

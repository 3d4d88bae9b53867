// The start-up that the four programs share.
#pragma once

#include <functional>
#include <string>

#include "cli/root.h"

namespace traskel::programs {

struct Program {
  std::string name;
  std::string short_help;
  // Adds the program's own commands to the root (none: only the shared ones).
  std::function<void(model::env::Env& env, const cli::Root& root)> add_commands;
};

// Builds the I/O manager over the standard streams, a command runner of
// logging and local processes, the host state and the tool environment,
// then the root with the shared and the program's commands; runs the command
// line, closes the environment and returns the exit status.
int Main(const Program& program, int argc, char** argv);

}  // namespace traskel::programs

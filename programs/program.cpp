#include "programs/program.h"

#include <malloc.h>

#include <memory>
#include <vector>

#include "base/core/stream.h"
#include "base/io/exit.h"
#include "base/io/log_func.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "base/proc/logging.h"
#include "base/proc/open_files.h"
#include "commit_hash.h"
#include "model/config/state.h"
#include "model/env/env.h"

#ifndef TRASKEL_VERSION
#define TRASKEL_VERSION "1.13.2"
#endif

namespace traskel::programs {

namespace {

// The allocation arenas of the program's threads. With a worker a host a
// command runs a thread a host at once (and each host's SSH master and each
// remote command keep threads of their own), and the C library would give
// each thread that allocates while others do an arena of its own, up to
// eight a CPU, each keeping what it held at its peak until the program
// ends. The threads mostly wait on their hosts: a few arenas serve them.
constexpr int kArenas = 4;

}  // namespace

int Main(const Program& program, int argc, char** argv) {
  mallopt(M_ARENA_MAX, kArenas);
  // Many hosts at once need many descriptors (SSH masters, sessions, pipes).
  base::proc::RaiseOpenFileLimit();
  auto stderr_writer = std::make_shared<base::core::FdWriter>(2);
  std::shared_ptr<base::io::Manager> io = base::io::NewManager(
      std::make_shared<base::core::FdReader>(0), std::make_shared<base::core::FdWriter>(1), stderr_writer);

  model::env::Env env;
  env.Io = io;
  env.Fs = base::fs::NewOsFs();
  env.State = std::make_shared<model::config::StateManager>();
  env.Exec = base::proc::NewCommander({base::proc::Logger(base::io::LogfTo(*io)), base::proc::Execer});
  env.Version = TRASKEL_VERSION;
  env.CommitHash = TRASKEL_COMMIT_HASH;

  cli::Root root = cli::MakeRootCmd({program.name, program.short_help, ""})(env, model::env::InitEnvFromOptions);
  cli::AddCommonCommands(env, root);
  if (program.add_commands) program.add_commands(env, root);

  std::vector<std::string> args(argv + 1, argv + argc);
  base::core::Error err = cli::ExecuteAndClose(env, root, args);
  return base::io::ExitWithError(*io, err, *stderr_writer);
}

}  // namespace traskel::programs

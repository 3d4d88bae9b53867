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

namespace apps {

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
  util::RaiseOpenFileLimit();
  auto stderr_writer = std::make_shared<util::FdWriter>(2);
  std::shared_ptr<io::Manager> io = io::NewManager(
      std::make_shared<util::FdReader>(0), std::make_shared<util::FdWriter>(1), stderr_writer);

  traskel::config::Env env;
  env.Io = io;
  env.Fs = util::fs::NewOsFs();
  env.State = std::make_shared<traskel::config::StateManager>();
  env.Exec = commander::NewCommander({commander::Logger(io::LogfTo(*io)), commander::Execer});
  env.Version = TRASKEL_VERSION;
  env.CommitHash = TRASKEL_COMMIT_HASH;

  traskel::cmd::Root root = traskel::cmd::MakeRootCmd({program.name, program.short_help, ""})(
      env, traskel::config::InitEnvFromOptions);
  traskel::cmd::AddCommonCommands(env, root);
  if (program.add_commands) program.add_commands(env, root);

  std::vector<std::string> args(argv + 1, argv + argc);
  util::Error err = traskel::cmd::ExecuteAndClose(env, root, args);
  return io::ExitWithError(*io, err, *stderr_writer);
}

}  // namespace apps

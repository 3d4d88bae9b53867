/*
 * Builds the four host commands and adds them to the shared root. Each builder hands MakeCommand
 * the help texts, a function that binds flags to an options value, and a function that runs with
 * that same value once it is parsed. Where a command has checks, its run function makes them first
 * and returns their error instead of starting. The run functions hold `env` and `commands` by
 * reference.
 */
#include "programs/traskel-config/root.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/text/text_format.h"
#include "programs/traskel-config/register_host_flags.h"
#include "programs/traskel-config/runs.h"

namespace traskel::programs::traskel_config {

using cli::CommandSpec;
using model::env::Env;

using cli::Command;
using cli::MakeCommand;
using cli::RequiredFlag;

Command ListHosts(Env& env) {
  return cli::MakeCommand<ListHostOptions>(
      "list-hosts", "List registered hosts", "Display information about the hosts registered with Traskel.",
      [](CLI::App& cmd, ListHostOptions& o) { cmd.add_flag("-q,--quiet", o.Quiet, "Only output hostnames"); }, nullptr,
      [&env](ListHostOptions& o) { return RunListHosts(env, o); });
}

Command RegisterHost(Env& env, ops::host_registration::RegisterHostCommands& commands) {
  return cli::MakeCommand<RegisterHostOptions>(
      "register-host", "Register a host", RegisterHostLongHelp(),
      [](CLI::App& cmd, RegisterHostOptions& o) { AddRegisterHostFlags(cmd, o); }, nullptr,
      [&env, &commands](RegisterHostOptions& o) {
        // Has to come before the run: it writes the settled hostnames into `o`, which
        // RunRegisterHost then reads. It takes the environment's Io because it may ask a question.
        if (base::core::Error err = ValidateRegisterHostOptions(o, *env.Io)) return err;
        return RunRegisterHost(env, commands, o);
      });
}

Command UnregisterHost(Env& env, ops::host_registration::UnregisterHostCommands& commands) {
  return cli::MakeCommand<UnregisterHostCmdOptions>(
      "unregister-host", "Unregister a host",
      std::string("Unregister a host.\n\nDelete a host from the state file. This command will not "
                  "connect to the host, nor will it perform any operations on its nodes.\n\n") +
          base::text::kConsiderUsingDestroyClusterDescription,
      [](CLI::App& cmd, UnregisterHostCmdOptions& o) {
        cmd.add_option("--host", o.Host, "The host to unregister");
        cmd.add_flag("-a,--all", o.All, "Unregister all hosts");
      },
      nullptr,
      [&env, &commands](UnregisterHostCmdOptions& o) {
        // Refuses both flags together and neither of them, so the run gets either a host name or
        // All.
        if (base::core::Error err = ValidateUnregisterHostOptions(o)) return err;
        return RunUnregisterHost(env, commands, o);
      });
}

Command DescribeHost(Env& env) {
  return cli::MakeCommand<DescribeHostOptions>(
      "describe-host", "Display all properties of a host", "",
      [](CLI::App& cmd, DescribeHostOptions& o) {
        // Leaving --host out is refused before the run, which therefore has no check of its own
        // for it.
        cli::RequiredFlag(cmd.add_option("--host", o.Host, "The host to describe"));
      },
      nullptr, [&env](DescribeHostOptions& o) { return RunDescribeHost(env, o); });
}

void AddCommands(Env& env, const cli::Root& root) {
  // The storing operations of both commands; lives as long as the program.
  static ops::host_registration::Commands commands;
  cli::AddCommand(root, ListHosts(env));
  // The one `commands` object is passed here as the registering interface and on the next line as
  // the unregistering one.
  cli::AddCommand(root, RegisterHost(env, commands));
  cli::AddCommand(root, UnregisterHost(env, commands));
  cli::AddCommand(root, DescribeHost(env));
}

}  // namespace traskel::programs::traskel_config

#include "programs/traskel-config/root.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/text/text_format.h"
#include "programs/traskel-config/register_host_flags.h"
#include "programs/traskel-config/runs.h"

namespace traskel_config::cmd {

using traskel::cmd::CommandSpec;
using traskel::config::Env;

using traskel::cmd::Command;
using traskel::cmd::MakeCommand;
using traskel::cmd::RequiredFlag;

Command ListHosts(Env& env) {
  return MakeCommand<ListHostOptions>(
      "list-hosts", "List registered hosts",
      "Display information about the hosts registered with Traskel.",
      [](CLI::App& cmd, ListHostOptions& o) {
        cmd.add_flag("-q,--quiet", o.Quiet, "Only output hostnames");
      },
      nullptr,
      [&env](ListHostOptions& o) { return RunListHosts(env, o); });
}

Command RegisterHost(Env& env, lowlevel::RegisterHostCommands& commands) {
  return MakeCommand<RegisterHostOptions>(
      "register-host", "Register a host", RegisterHostLongHelp(),
      [](CLI::App& cmd, RegisterHostOptions& o) { AddRegisterHostFlags(cmd, o); }, nullptr,
      [&env, &commands](RegisterHostOptions& o) {
        if (util::Error err = ValidateRegisterHostOptions(o, *env.Io)) return err;
        return RunRegisterHost(env, commands, o);
      });
}

Command UnregisterHost(Env& env, lowlevel::UnregisterHostCommands& commands) {
  return MakeCommand<UnregisterHostCmdOptions>(
      "unregister-host", "Unregister a host",
      std::string("Unregister a host.\n\nDelete a host from the state file. This command will not "
                  "connect to the host, nor will it perform any operations on its nodes.\n\n") +
          util::kConsiderUsingDestroyClusterDescription,
      [](CLI::App& cmd, UnregisterHostCmdOptions& o) {
        cmd.add_option("--host", o.Host, "The host to unregister");
        cmd.add_flag("-a,--all", o.All, "Unregister all hosts");
      },
      nullptr,
      [&env, &commands](UnregisterHostCmdOptions& o) {
        if (util::Error err = ValidateUnregisterHostOptions(o)) return err;
        return RunUnregisterHost(env, commands, o);
      });
}

Command DescribeHost(Env& env) {
  return MakeCommand<DescribeHostOptions>(
      "describe-host", "Display all properties of a host", "",
      [](CLI::App& cmd, DescribeHostOptions& o) {
        RequiredFlag(cmd.add_option("--host", o.Host, "The host to describe"));
      },
      nullptr,
      [&env](DescribeHostOptions& o) { return RunDescribeHost(env, o); });
}

void AddCommands(Env& env, const traskel::cmd::Root& root) {
  // The storing operations of both commands; lives as long as the program.
  static lowlevel::Commands commands;
  traskel::cmd::AddCommand(root, ListHosts(env));
  traskel::cmd::AddCommand(root, RegisterHost(env, commands));
  traskel::cmd::AddCommand(root, UnregisterHost(env, commands));
  traskel::cmd::AddCommand(root, DescribeHost(env));
}

}  // namespace traskel_config::cmd

/*
 * Builds the host commands of the tool and adds them to the root application. Each command is a
 * pair of closures over one options record: the build step binds flags to the record's fields,
 * parsing fills them, and the run step reads them. Build and parsing must therefore come before
 * run. The environment and the storing operations are captured by reference, so both must outlive
 * the specs made here.
 */
#include "traskel-config/cmd/root.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>

#include "traskel-config/cmd/register_host_flags.h"
#include "traskel-config/cmd/runs.h"
#include "util/text_format.h"

namespace traskel_config::cmd {

using traskel::cmd::CommandSpec;
using traskel::config::Env;

namespace {

// A command whose flags fill an options record of its own that its run
// then reads.
template <class Options>
CommandSpec Command(std::string use, std::string short_help, std::string long_help,
                    std::function<void(CLI::App&, Options&)> build,
                    std::function<util::Error(Options&)> run) {
  // Shared by the two closures below, so the record outlives this call and both see the same
  // object. CLI11 writes parsed values straight into the bound fields, so the record must still
  // exist while arguments are parsed. Copies of a spec share one record, while each call of
  // Command makes a new one.
  auto options = std::make_shared<Options>();
  CommandSpec spec;
  spec.Use = std::move(use);
  spec.ShortHelp = std::move(short_help);
  spec.LongHelp = std::move(long_help);
  spec.Build = [options, build](CLI::App& cmd) { build(cmd, *options); };
  spec.Run = [options, run] { return run(*options); };
  return spec;
}

}  // namespace

CommandSpec ListHosts(Env& env) {
  return Command<ListHostOptions>(
      "list-hosts", "List registered hosts",
      "Display information about the hosts registered with Traskel.",
      [](CLI::App& cmd, ListHostOptions& o) {
        cmd.add_flag("-q,--quiet", o.Quiet, "Only output hostnames");
      },
      [&env](ListHostOptions& o) { return RunListHosts(env, o); });
}

CommandSpec RegisterHost(Env& env, lowlevel::RegisterHostCommands& commands) {
  return Command<RegisterHostOptions>(
      "register-host", "Register a host", RegisterHostLongHelp(),
      [](CLI::App& cmd, RegisterHostOptions& o) { AddRegisterHostFlags(cmd, o); },
      [&env, &commands](RegisterHostOptions& o) {
        // Options are checked before anything is registered: a failure returns here and
        // RunRegisterHost is not reached. `env.Io` is dereferenced when the command runs, not when
        // the spec is built, so it must be set by then.
        if (util::Error err = ValidateRegisterHostOptions(o, *env.Io)) return err;
        return RunRegisterHost(env, commands, o);
      });
}

CommandSpec UnregisterHost(Env& env, lowlevel::UnregisterHostCommands& commands) {
  return Command<UnregisterHostCmdOptions>(
      "unregister-host", "Unregister a host",
      std::string("Unregister a host.\n\nDelete a host from the state file. This command will not "
                  "connect to the host, nor will it perform any operations on its nodes.\n\n") +
          util::kConsiderUsingDestroyClusterDescription,
      [](CLI::App& cmd, UnregisterHostCmdOptions& o) {
        cmd.add_option("--host", o.Host, "The host to unregister");
        cmd.add_flag("-a,--all", o.All, "Unregister all hosts");
      },
      [&env, &commands](UnregisterHostCmdOptions& o) {
        // Neither flag is marked as required when it is added; the options are judged here, before
        // any host is unregistered.
        if (util::Error err = ValidateUnregisterHostOptions(o)) return err;
        return RunUnregisterHost(env, commands, o);
      });
}

CommandSpec DescribeHost(Env& env) {
  return Command<DescribeHostOptions>(
      "describe-host", "Display all properties of a host", "",
      [](CLI::App& cmd, DescribeHostOptions& o) {
        CLI::Option* host = cmd.add_option("--host", o.Host, "The host to describe");
        // Refused while parsing, in the words users know from the other
        // programs' required flags.
        cmd.parse_complete_callback([host] {
          // count() tells whether the flag was passed, without looking at the value in `o.Host`.
          // The captured pointer stays valid because the option belongs to the same App that holds
          // this callback.
          if (host->count() == 0) throw CLI::ValidationError("required flag(s) \"host\" not set");
        });
      },
      [&env](DescribeHostOptions& o) { return RunDescribeHost(env, o); });
}

void AddCommands(Env& env, const traskel::cmd::Root& root) {
  // The storing operations of both commands; lives as long as the program.
  static lowlevel::Commands commands;
  // The specs run after this function has returned and still refer to `commands`, which is why it
  // is static: an ordinary local would be gone by then.
  root.AddCommand(root.App(), ListHosts(env));
  root.AddCommand(root.App(), RegisterHost(env, commands));
  root.AddCommand(root.App(), UnregisterHost(env, commands));
  root.AddCommand(root.App(), DescribeHost(env));
}

}  // namespace traskel_config::cmd

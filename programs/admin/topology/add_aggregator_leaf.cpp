// add-aggregator, add-leaf and bootstrap-aggregator: the flags and their
// completion; the role assignment itself (plan, confirmation, the call on the
// master's host) is set_role's.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/flags/value.h"
#include "base/io/password.h"
#include "ops/set_role/set_role.h"
#include "programs/admin/selection.h"
#include "programs/admin/topology/topology.h"

namespace traskel::programs::admin::topology {
namespace {

using model::env::Env;

constexpr const char* kAddAggregatorLongHelp = R"(Add the node as a child aggregator to the cluster.

This command will add the specified node as a child aggregator. It requires a
running master aggregator.

A cluster node can be specified by using the --dravik-id flag. The command will
find the host and port of the specified node and provide those as arguments to
the master aggregator.

Examples:

  plenk-admin add-aggregator --dravik-id 0123ABCDEF
  plenk-admin add-aggregator --host aggregator1.example.com --port 3306)";

constexpr const char* kAddLeafLongHelp = R"(Add the node as a leaf to the cluster.

This command will add the specified node as a leaf node. It requires a running
master aggregator.

Examples:

  plenk-admin add-leaf --dravik-id 0123ABCDEF --password 'secretpass'
  plenk-admin add-leaf --host leaf1.example.com --port 3306 --password 'secretpass')";

constexpr const char* kBootstrapLongHelp = R"(Bootstrap the node as a Master Aggregator in the cluster.

Example:

  plenk-admin bootstrap-aggregator --dravik-id 0123ABCDEF)";

// The flags of one add command: those add-aggregator and add-leaf share,
// and the node's host.
struct AddFlags {
  // Both members refer into the caller's options object, so whatever the parser stores and
  // CompleteAddFlags fills in lands there directly. An AddFlags may be a temporary, but the
  // options object it points to has to live until the command has run.
  ops::set_role::AddNodeOptions& shared;
  std::string& host;
};

// How the help texts name the node: "aggregator", "an aggregator",
// "aggregator" or "leaf", "a leaf node", "leaf node".
struct AddNoun {
  const char* role;
  const char* with_article;
  const char* plain;
};
// The three forms differ because they go into different sentences. The version-check text already
// ends its phrase with "node", so it takes the bare role: "the leaf node and the Master Aggregator
// node". The plain form there would read "leaf node node".
constexpr AddNoun kAggregatorNoun{"aggregator", "an aggregator", "aggregator"};
constexpr AddNoun kLeafNoun{"leaf", "a leaf node", "leaf node"};

// Registers each flag against a field of the options object behind f, not against f itself, which
// is why the callers can pass FlagsOf(o) as a temporary.
void AddSharedAddFlags(CLI::App& cmd, const AddFlags& f, const AddNoun& noun) {
  AddCtlHostFlag(cmd, f.shared.CtlHost);
  // The empty group keeps this flag out of the help output while it still parses.
  cmd.add_flag("--skip-version-check", f.shared.SkipVersionCheck,
               fmt::format("Skip version comparison between the {} node and the Master Aggregator node", noun.role))
      ->group("");
  cmd.add_flag("--skip-validate-env", f.shared.SkipValidateEnv, "Skip environment validation");
  AddDravikIDFlag(cmd, f.shared.DravikID, fmt::format("be added as {}", noun.with_article));
  cmd.add_option("--host", f.host, fmt::format("The cluster-addressable hostname for the {}", noun.plain));
  base::flags::AddFlag(cmd, "--port", f.shared.Port,
                       fmt::format("The cluster-addressable port for the {}", noun.plain));
  // The default has to be in place before capture_default_str, which takes the field's value at
  // that moment for the help text. Set afterwards, "root" would still apply but the help would not
  // show it.
  f.shared.User = "root";
  cmd.add_option("--user", f.shared.User, "The database user")->capture_default_str();
  base::flags::AddFlag(cmd, "-p,--password", f.shared.Password, "The database user's password");
}

// Completes the flags of an add command before anything is contacted: with
// neither a node ID nor a host the node is chosen among those of no cluster;
// a missing password comes from DRAVIK_PASSWORD or, in an interactive run,
// a prompt. A password found either way counts as given, even when empty.
base::core::Error CompleteAddFlags(Env& env, const std::string& name, const AddFlags& f) {
  // The bare --port is refused before the interactive choice. After the choice a node ID is set,
  // and the user would get the --dravik-id and --port conflict below for a flag they never gave.
  // Port 0 stands for "not given", so an explicit --port 0 passes.
  if (!f.shared.DravikID.IsSet() && f.host.empty()) {
    if (f.shared.Port.Int() != 0) return base::core::Errorf("{}: --port has to be specified with a --host", name);
    if (base::core::Error err =
            FillInteractivelyByRole(env.BackgroundCtx, env, db::dravik::Role::Unknown, f.shared.DravikID)) {
      return err;
    }
  }
  // Reached with an ID from the command line or from the choice above. A node ID already
  // determines the port, so a second source for it is refused. With --host alone, --port is
  // welcome.
  if (f.shared.DravikID.IsSet() && f.shared.Port.Int() != 0) {
    return base::core::MakeError("--dravik-id and --port cannot be specified together");
  }
  // An explicit password ends the lookup, even an empty one, so neither the environment nor a
  // prompt can override what was typed.
  if (f.shared.Password.IsSet()) return {};
  base::io::PasswordLookup found = base::io::GetPassword(*env.Io, "DRAVIK_PASSWORD");
  // Finding no password is no error: the flag stays unset, and IsSet still tells "none given"
  // apart from "given but empty".
  if (!found.found) return {};
  return f.shared.Password.Set(found.password);
}

// The options object itself serves as the shared part. Only the host field has a different name in
// the two option types, and this pair of overloads hides that from the code above.
AddFlags FlagsOf(ops::set_role::AddAggregatorOptions& o) { return {o, o.AggregatorHost}; }

AddFlags FlagsOf(ops::set_role::AddLeafOptions& o) { return {o, o.LeafHost}; }

}  // namespace

// The three callbacks register the flags, complete them and run the command. All of them receive
// the same options type, so completion works on what parsing stored.
Command AddAggregator(Env& env) {
  return cli::MakeCommand<ops::set_role::AddAggregatorOptions>(
      "add-aggregator", "Add the node as a child aggregator to the cluster", kAddAggregatorLongHelp,
      [](CLI::App& cmd, ops::set_role::AddAggregatorOptions& o) {
        AddSharedAddFlags(cmd, FlagsOf(o), kAggregatorNoun);
      },
      [&env](ops::set_role::AddAggregatorOptions& o) { return CompleteAddFlags(env, "add-aggregator", FlagsOf(o)); },
      [&env](ops::set_role::AddAggregatorOptions& o) {
        // Another run's hold is checked after the flags are complete and before the role
        // assignment, so a refusal ends the command without entering RunAddAggregator.
        if (base::core::Error err = RefuseWhileAnotherRunHolds(env)) return err;
        return ops::set_role::RunAddAggregator(env, o);
      });
}

Command AddLeaf(Env& env) {
  return cli::MakeCommand<ops::set_role::AddLeafOptions>(
      "add-leaf", "Add the node as a leaf to the cluster", kAddLeafLongHelp,
      [](CLI::App& cmd, ops::set_role::AddLeafOptions& o) {
        AddSharedAddFlags(cmd, FlagsOf(o), kLeafNoun);
        // Only leaves have this option, so it is registered here and not among the shared flags.
        cmd.add_option("--availability-group", o.AvailabilityGroup,
                       "The availability group to assign to the leaf");
      },
      [&env](ops::set_role::AddLeafOptions& o) { return CompleteAddFlags(env, "add-leaf", FlagsOf(o)); },
      [&env](ops::set_role::AddLeafOptions& o) {
        if (base::core::Error err = RefuseWhileAnotherRunHolds(env)) return err;
        return ops::set_role::RunAddLeaf(env, o);
      });
}

// Takes no password, host or port, and its node ID is mandatory. Nothing is left to prompt for or
// complete, hence the nullptr in place of a completion callback.
Command BootstrapAggregator(Env& env) {
  return cli::MakeCommand<ops::set_role::BootstrapAggregatorOptions>(
      "bootstrap-aggregator", "Bootstrap the node as a Master Aggregator in the cluster", kBootstrapLongHelp,
      [](CLI::App& cmd, ops::set_role::BootstrapAggregatorOptions& o) {
        AddCtlHostFlag(cmd, o.CtlHost);
        AddDravikIDFlag(cmd, o.DravikID, "bootstrap as an aggregator node");
        // Looks the option up by name, so it has to follow AddDravikIDFlag: get_option throws for
        // an option that is not registered yet.
        cli::RequiredFlag(cmd.get_option("--dravik-id"));
        cmd.add_flag("--force", o.Force, "Skip the check for an existing master and bootstrap the node");
      },
      nullptr,
      [&env](ops::set_role::BootstrapAggregatorOptions& o) { return ops::set_role::RunBootstrapAggregator(env, o); });
}

}  // namespace traskel::programs::admin::topology

/*
 * Turns the command line for registering a host into a host object and a readable plan of it.
 * AddRegisterHostFlags binds the flags to a RegisterHostOptions, which parsing fills.
 * ValidateRegisterHostOptions must come next, since it not only refuses bad combinations but also
 * fills in ClusterHostname and, for the old --ssh flag, Host. HostFromOptions relies on those
 * filled-in fields and reports no errors itself. RegisterHostPlan then describes a host from its
 * own getters, independent of the options.
 */
#include "programs/traskel-config/register_host_flags.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <optional>

#include "base/core/stream.h"
#include "base/flags/paths.h"
#include "base/io/action_with_plan.h"
#include "base/io/api.h"
#include "base/text/outline/outline.h"

namespace traskel::programs::traskel_config {
namespace {

using fleet::system::Credentials;

// The tail of the notice that --ssh prints while flags are parsed; validation has its own wording
// for --ssh conflicts.
constexpr const char* kDeprecatedSSH = "Use --host and --cluster-hostname instead";

// Put to the user through CommitChanges during validation, before any host object is built.
constexpr const char* kLocalhostLoopbackQuestion =
    "WARNING: Specifying both --localhost and --host 127.0.0.1 is a mistake in most cases unless you "
    "want to setup cluster-in-a-box.\n"
    "You need to use a cluster-addressable IP for this host so that it can be accessed from other "
    "hosts in the cluster.\n"
    "Do you want to continue with your configuration?";

// "db1.example.com rather than admin@db1.example.com:3306"
std::string BareHostnameExample() {
  return fmt::format("{} rather than {}@{}:3306", kExampleHostname, kExampleUser, kExampleHostname);
}

// Port 0 stands for "no port given". So db1 is bare, while db1:3306 and admin@db1 are not.
bool IsBare(const base::flags::PflagSSHAddress& address) { return address.Port() == 0 && address.Username().empty(); }

// Sets `address` to a host name alone (an IPv6 address goes in brackets so
// that it reads back as a host).
base::core::Error SetBareHost(base::flags::PflagSSHAddress& address, const std::string& host) {
  // `host` carries no port, so a colon in it can only belong to an IPv6 address. fd00::5 is set as
  // [fd00::5], since its colons could otherwise be read as a port separator; db1 is set unchanged.
  return address.Set(host.find(':') == std::string::npos ? host : "[" + host + "]");
}

}  // namespace

std::string RegisterHostLongHelp() {
  return fmt::format(
      "Registers a host in the cluster.\n"
      "\n"
      "This command will write the host name and SSH details to the state file\n"
      "maintained by quarneldb-traskel.\n"
      "\n"
      "The --host flag provides SSH connection details for this host.\n"
      "The value follows standard SSH format [username@]hostname[:port].\n"
      "The hostname portion of this value will be used as the cluster-addressable\n"
      "hostname if '--cluster-hostname' is not also specified.\n"
      "\n"
      "\n"
      "The --cluster-hostname provides the ability to override the cluster hostname\n"
      "for the host they are registering. Tools will use this value when configuring\n"
      "intra-node communication.  Only specify the cluster hostname without other metadata\n"
      "such as username or port, i.e., {0} rather than\n"
      "{0}:3306.\n"
      "\n"
      "The --identity-file flag provides an optional SSH private key to be used to\n"
      "connect to the host.",
      kExampleHostname);
}

// The options are bound by reference, so `o` must stay alive and in place until `app` has finished
// parsing. Nothing is checked across flags here, because their order on the command line is free;
// that waits for ValidateRegisterHostOptions.
void AddRegisterHostFlags(CLI::App& app, RegisterHostOptions& o) {
  app.add_flag("--localhost", o.Localhost, "Whether this instance of Traskel is located on the host");
  base::flags::AddFlag(app, "--cluster-hostname", o.ClusterHostname,
                       fmt::format("The cluster-addressable hostname for this host. Tools will use this value "
                                   "to configure intra-node communication. Specify the hostname without "
                                   "additional parameters (e.g., {0} instead of {0}:3306)",
                                   kExampleHostname));
  base::flags::AddFlag(app, "--host", o.Host,
                       "SSH connection details for this host in the standard SSH "
                       "[username@]hostname[:port] format. The hostname value will be used as the "
                       "cluster-addressable hostname if '--cluster-hostname' is not specified");
  app.add_flag("--allow-duplicate-host-fingerprints", o.AllowDuplicateHostFingerprints,
               "Whether to allow hosts with identical SSH host keys. (ADVANCED)");
  base::flags::AddFlag(app, "-i,--identity-file", o.IdentityFile, "The identity file for the host");
  app.add_option("--dravikctl-path", o.DravikctlPath,
                 "The path to the dravikctl binary on the target host. (ADVANCED)");
  app.add_option("--dravikctl-config-path", o.DravikctlConfigPath,
                 "The path to the dravikctl.hcl file on the target host. (ADVANCED)");
  app.add_option("--tar-install-dir", o.TarInstallDir,
                 "The directory to use for tar packages on the target host. (ADVANCED)");
  app.add_option("--tar-install-state", o.TarInstallState,
                 "The path to the packages.hcl file on the target host. (ADVANCED)");
  app.add_flag("--skip-validation", o.SkipValidation,
               "Skip validation of --dravikctl-path and --dravikctl-config-path");
  app.add_flag("--skip-auto-config", o.SkipAutoConfig, "Skip automatic OS configuration");
  // The empty group keeps the flag out of the help text while it still parses, so old command
  // lines go on working.
  base::flags::AddFlag(app, "--ssh", o.SSHAddress,
                       "SSH connection details for this host in the standard SSH "
                       "[username@]hostname[:port] format")
      ->group("")
      ->each([](const std::string&) {
        // Goes to standard error, which keeps standard output free for results. A failed write is
        // ignored so that it cannot stop the parsing.
        base::core::FdWriter(2).Write(fmt::format("Flag --ssh has been deprecated, {}\n", kDeprecatedSSH)).Ignore();
      });
}

// Returns an empty error when the options are usable, and changes `o` on the way. Run it once per
// parse: with --localhost and --host it copies Host into ClusterHostname, and a second call would
// then take that for a --cluster-hostname given by the user and refuse.
base::core::Error ValidateRegisterHostOptions(RegisterHostOptions& o, base::io::API& io) {
  if (o.SSHAddress.IsSet()) {
    if (o.ClusterHostname.IsSet()) {
      return base::core::MakeError("--ssh flag is deprecated in favor of --host. Use --host instead");
    }
    if (o.Localhost) return base::core::MakeError("--ssh flag cannot be used with --localhost");
    // With both flags, --host gives the cluster name and --ssh the connection: --host db1 --ssh
    // admin@gw:2222 registers db1, reached as admin at gw, port 2222. `name` may refer into
    // o.Host, so it has to be used before o.Host is overwritten below.
    const std::string& name = o.Host.IsSet() ? o.Host.SSHHost() : o.SSHAddress.SSHHost();
    if (base::core::Error err = SetBareHost(o.ClusterHostname, name)) return err;
    o.Host = o.SSHAddress;
  } else {
    // Here --host only names the machine, as no SSH connection is made from these options; hence
    // the ban on a username or port and on a second name from --cluster-hostname.
    if (o.Host.IsSet() && o.Localhost) {
      if (o.ClusterHostname.IsSet()) {
        return base::core::MakeError(
            "flags --cluster-hostname, --host, and --localhost cannot be used together "
            "simultaneously");
      }
      if (!IsBare(o.Host)) {
        return base::core::Errorf("--host must be a bare hostname when localhost is also specified, i.e., {}",
                                  BareHostnameExample());
      }
      if (o.Host.SSHHost() == "127.0.0.1") {
        // An error from the question ends validation before ClusterHostname is filled in.
        if (base::core::Error err = io.CommitChanges(kLocalhostLoopbackQuestion)) return err;
      }
      // A whole copy is enough, as the address was just found to be bare, so it also passes the
      // check on ClusterHostname below.
      o.ClusterHostname = o.Host;
    } else if (!o.Host.IsSet()) {
      // Without --host the name can come only from --cluster-hostname, and only for the local
      // machine.
      if (!o.Localhost) return base::core::MakeError("--host or --localhost must be specified");
      if (!o.ClusterHostname.IsSet()) {
        return base::core::MakeError("--localhost must be used with --cluster-hostname");
      }
      if (o.IdentityFile.WasSet()) {
        return base::core::MakeError("the --identity-file flag cannot be used with --localhost");
      }
    } else if (!o.ClusterHostname.IsSet()) {
      // Takes over the host part alone: --host admin@db1:2222 gives the cluster name db1, while
      // o.Host keeps the username and port for the connection.
      if (base::core::Error err = SetBareHost(o.ClusterHostname, o.Host.SSHHost())) return err;
    }
    // Matters for a name the user typed, such as db1:3306; the names derived above are bare
    // already.
    if (!IsBare(o.ClusterHostname)) {
      return base::core::Errorf("--cluster-hostname must be a bare hostname, i.e., {}", BareHostnameExample());
    }
  }
  // One-way rule: --tar-install-dir may be given without --tar-install-state.
  if (!o.TarInstallState.empty() && o.TarInstallDir.empty()) {
    return base::core::MakeError("the --tar-install-dir flag is required when using --tar-install-state");
  }
  // Stored in the state file and sent to the host, also with --skip-validation.
  for (const auto& [flag, value] :
       {std::pair{"--dravikctl-path", &o.DravikctlPath},
        {"--dravikctl-config-path", &o.DravikctlConfigPath},
        {"--tar-install-dir", &o.TarInstallDir}, {"--tar-install-state", &o.TarInstallState}}) {
    // Stops at the first path refused, and passes the flag's name along with the value.
    if (base::core::Error err = base::flags::CheckRemotePath(flag, *value)) return err;
  }
  return {};
}

// Expects options that passed ValidateRegisterHostOptions. The cluster name and the SSH host may
// differ: --host admin@gw:2222 --cluster-hostname db1 yields a host called db1 whose credentials
// point to gw. With --localhost, o.Host and the identity file are not used.
fleet::system::HostPtr HostFromOptions(const RegisterHostOptions& o) {
  const std::string& hostname = o.ClusterHostname.SSHHost();
  if (o.Localhost) {
    return fleet::system::NewLocalHost(hostname, o.DravikctlPath, o.DravikctlConfigPath, o.TarInstallDir,
                                       o.TarInstallState);
  }
  Credentials creds;
  // Stays 0 when no port was given, and the plan then shows no port.
  creds.Port = static_cast<int>(o.Host.Port());
  creds.Username = o.Host.Username();
  creds.Host = o.Host.SSHHost();
  creds.IdentityFile = o.IdentityFile.Path();
  return fleet::system::NewRemoteHost(hostname, o.DravikctlPath, o.DravikctlConfigPath, o.TarInstallDir,
                                      o.TarInstallState, std::move(creds));
}

// Host and Localhost are listed in every plan; the other lines depend on a value being present, so
// a missing line means that nothing was specified.
std::string RegisterHostPlan(const fleet::system::Host& host) {
  base::text::outline::Tree lines;
  lines.Add(fmt::format("Host: {}", host.Hostname()));
  lines.Add(fmt::format("Localhost: {}", host.IsLocal()));
  // A host without credentials yields a null pointer, and the connection lines are then left out
  // together.
  if (const Credentials* creds = host.Credentials()) {
    lines.AddOpt(creds->Port != 0, fmt::format("Port: {}", creds->Port));
    lines.AddOpt(!creds->Username.empty(), fmt::format("Username: {}", creds->Username));
    // Shows the path of the key file, not its contents.
    lines.AddOpt(!creds->IdentityFile.empty(), fmt::format("Identity File: {}", creds->IdentityFile));
  }
  auto add_path = [&](const char* label, const std::string& value) {
    lines.AddOpt(!value.empty(), fmt::format("{}: {}", label, value));
  };
  add_path("Dravikctl Path", host.DravikctlPath());
  add_path("Dravikctl Config Path", host.DravikctlConfigPath());
  add_path("Tar Install Dir", host.TarInstallDir());
  add_path("Tar Install State", host.TarInstallState());
  return base::io::DryRunMessage("Traskel is about to register the following host:", lines);
}

}  // namespace traskel::programs::traskel_config

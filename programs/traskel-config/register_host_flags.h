// The flags of register-host, their checks before the run, the host they
// describe and the plan shown before it is registered.
#pragma once

#include <string>

#include "base/core/error.h"
#include "base/flags/paths.h"
#include "base/flags/ssh.h"
#include "fleet/system/host.h"

namespace CLI {
class App;
}
namespace traskel::base::io {
class API;
}

namespace traskel::programs::traskel_config {

// One field per flag of register-host.
struct RegisterHostOptions {
  bool Localhost = false;
  base::flags::PflagSSHAddress ClusterHostname;
  base::flags::PflagSSHAddress SSHAddress;  // --ssh, deprecated
  base::flags::PflagSSHAddress Host;
  base::flags::PflagAbsPath IdentityFile;
  std::string DravikctlPath;
  std::string DravikctlConfigPath;
  std::string TarInstallDir;
  std::string TarInstallState;
  bool SkipValidation = false;
  bool SkipAutoConfig = false;
  bool AllowDuplicateHostFingerprints = false;
};

// The example used in the help and in the bare-hostname refusals.
inline constexpr const char* kExampleHostname = "db1.example.com";
inline constexpr const char* kExampleUser = "admin";

// The long help of register-host.
std::string RegisterHostLongHelp();

// Registers the flags of register-host on `app`, in their help order. Using
// the hidden --ssh prints the framework's deprecation notice on standard
// error.
void AddRegisterHostFlags(CLI::App& app, RegisterHostOptions& options);

// The checks before the run. They settle the cluster hostname (and, for the
// deprecated --ssh, the SSH address), and may ask about --host 127.0.0.1
// with --localhost through `io`; a refusal is returned as it is.
base::core::Error ValidateRegisterHostOptions(RegisterHostOptions& options, base::io::API& io);

// The host the checked options describe: a local host with --localhost, else
// a remote host reached by the --host address.
fleet::system::HostPtr HostFromOptions(const RegisterHostOptions& options);

// The text that asks to confirm registering `host`.
std::string RegisterHostPlan(const fleet::system::Host& host);

}  // namespace traskel::programs::traskel_config

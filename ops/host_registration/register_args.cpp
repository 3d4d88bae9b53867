#include "ops/host_registration/register_args.h"

#include <fmt/core.h>

#include "base/fs/fs.h"

namespace traskel::ops::host_registration {
namespace {

// An IPv6 address in brackets, so that the address flags read it back as a
// host and not as a host and port.
std::string AddressArg(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace

std::string ShowNodeCount(NodeCount count) {
  if (count < 0) return "unknown number of nodes";
  return fmt::format("{} {}", count, count == 1 ? "node" : "nodes");
}

std::vector<std::string> GetRegisterHostArgs(const fleet::system::Host& host) {
  std::vector<std::string> args;
  if (const fleet::system::Credentials* creds = host.Credentials()) {
    fleet::system::Credentials address = *creds;
    address.Host = AddressArg(creds->Host);
    args.insert(args.end(), {"--host", address.GetSSHConnectionString()});
    if (host.Hostname() != creds->Host) {
      args.insert(args.end(), {"--cluster-hostname", AddressArg(host.Hostname())});
    }
    if (!creds->IdentityFile.empty()) args.insert(args.end(), {"--identity-file", creds->IdentityFile});
  } else {
    args.insert(args.end(), {"--host", AddressArg(host.Hostname())});
  }
  if (host.IsLocal()) args.push_back("--localhost");
  if (std::string path = host.DravikctlPath(); !path.empty()) {
    args.insert(args.end(), {"--dravikctl-path", path});
  }
  if (std::string path = host.DravikctlConfigPath(); !path.empty()) {
    args.insert(args.end(), {"--dravikctl-config-path", path});
  }
  if (std::string dir = host.TarInstallDir(); !dir.empty()) {
    args.insert(args.end(), {"--tar-install-dir", dir});
  }
  // The state file stores the package database path even when it is the
  // default one in the tar install directory; that default needs no flag.
  std::string state = host.TarInstallState();
  if (!state.empty() && state != base::fs::Join(host.TarInstallDir(), "packages.hcl")) {
    args.insert(args.end(), {"--tar-install-state", state});
  }
  return args;
}

}  // namespace traskel::ops::host_registration

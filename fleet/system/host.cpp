/*
 * Builds the texts that hosts are known by, the default place of the tar package database, and the
 * shared host objects themselves. An SSH address leaves out port 0, while a remote host's identity
 * writes it.
 */
#include "fleet/system/host.h"

#include <fmt/format.h>

#include "base/fs/fs.h"

namespace traskel::fleet::system {

std::string Credentials::GetSSHConnectionString() const {
  std::string out;
  if (!Username.empty()) out = Username + "@";
  out += Host;
  if (Port != 0) out += ":" + std::to_string(Port);
  return out;
}

// Worked out on each call, so the default follows a later SetTarInstallDir, while a configured
// path does not.
std::string StoredHost::TarInstallState() const {
  if (!tar_install_state_.empty()) return tar_install_state_;
  if (!tar_install_dir_.empty()) return base::fs::Join(tar_install_dir_, "packages.hcl");
  return "";
}

HostID RemoteHost::ID() const {
  return HostID(fmt::format("{}:{}", Hostname(), credentials_ ? credentials_->Port : 0));
}

std::shared_ptr<LocalHost> NewLocalHost(std::string hostname, std::string dravikctl_path,
                                        std::string dravikctl_config_path,
                                        std::string tar_install_dir,
                                        std::string tar_install_state) {
  // The arguments are all strings, so a swapped pair would still compile.
  return std::make_shared<LocalHost>(std::move(hostname), std::move(dravikctl_path),
                                     std::move(dravikctl_config_path), std::move(tar_install_dir),
                                     std::move(tar_install_state));
}

std::shared_ptr<RemoteHost> NewRemoteHost(std::string hostname, std::string dravikctl_path,
                                          std::string dravikctl_config_path,
                                          std::string tar_install_dir,
                                          std::string tar_install_state,
                                          std::optional<Credentials> credentials) {
  return std::make_shared<RemoteHost>(std::move(hostname), std::move(dravikctl_path),
                                      std::move(dravikctl_config_path), std::move(tar_install_dir),
                                      std::move(tar_install_state), std::move(credentials));
}

}  // namespace traskel::fleet::system

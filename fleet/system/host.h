// Registered hosts: the machine the programs run on (`LocalHost`) and hosts
// reached over SSH (`RemoteHost`), with their identity and SSH credentials.
//
// Hosts are shared objects (`HostPtr`): a setter changes the host that every
// holder sees, and code may key maps by the object. Hosts carry no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace traskel::fleet::system {

// The identity of a registered host: the hostname of the local host,
// "hostname:port" of a remote one. No two registered hosts share one.
class HostID {
 public:
  HostID() = default;
  explicit HostID(std::string id) : id_(std::move(id)) {}
  const std::string& String() const { return id_; }
  auto operator<=>(const HostID&) const = default;

 private:
  std::string id_;
};

// How a remote host is reached by SSH.
struct Credentials {
  int Port = 0;              // 0: the SSH client's default
  std::string Username;      // empty: the SSH client's default
  std::string Host;          // the address given to the SSH client; never empty
  std::string IdentityFile;  // private key on this machine; empty: the client's default

  // "[user@]host[:port]": the user only when set, the port only when not 0.
  std::string GetSSHConnectionString() const;

  bool operator==(const Credentials&) const = default;
};

class Host {
 public:
  virtual ~Host() = default;

  // None for the local host and for a remote host registered without SSH
  // settings.
  virtual const system::Credentials* Credentials() const = 0;
  // The name by which the cluster's nodes reach the host; for a remote host
  // it may differ from the SSH address.
  virtual std::string Hostname() const = 0;
  virtual HostID ID() const = 0;
  virtual bool IsLocal() const = 0;
  // True only for pods of the Kubernetes collection.
  virtual bool IsVirtual() const = 0;
  // Configured paths of dravikctl's configuration file and of dravikctl;
  // empty when not configured.
  virtual std::string DravikctlConfigPath() const = 0;
  virtual std::string DravikctlPath() const = 0;
  // The Kubernetes namespace of a pod; empty otherwise.
  virtual std::string Namespace() const = 0;
  virtual void SetDravikctlPath(std::string path) = 0;
  virtual void SetTarInstallDir(std::string dir) = 0;
  // Where tar packages are installed; empty when the host does not use them.
  virtual std::string TarInstallDir() const = 0;
  // The tar package database: the configured path, else "packages.hcl" in
  // the tar install directory, else empty.
  virtual std::string TarInstallState() const = 0;
};

using HostPtr = std::shared_ptr<Host>;

// The fields that both kinds of host store.
class StoredHost : public Host {
 public:
  std::string Hostname() const override { return hostname_; }
  std::string DravikctlConfigPath() const override { return dravikctl_config_path_; }
  std::string DravikctlPath() const override { return dravikctl_path_; }
  bool IsVirtual() const override { return false; }
  std::string Namespace() const override { return ""; }
  void SetDravikctlPath(std::string path) override { dravikctl_path_ = std::move(path); }
  void SetTarInstallDir(std::string dir) override { tar_install_dir_ = std::move(dir); }
  std::string TarInstallDir() const override { return tar_install_dir_; }
  std::string TarInstallState() const override;

 protected:
  StoredHost(std::string hostname, std::string dravikctl_path, std::string dravikctl_config_path,
             std::string tar_install_dir, std::string tar_install_state)
      : hostname_(std::move(hostname)),
        dravikctl_path_(std::move(dravikctl_path)),
        dravikctl_config_path_(std::move(dravikctl_config_path)),
        tar_install_dir_(std::move(tar_install_dir)),
        tar_install_state_(std::move(tar_install_state)) {}

 private:
  std::string hostname_;
  std::string dravikctl_path_;
  std::string dravikctl_config_path_;
  std::string tar_install_dir_;
  std::string tar_install_state_;
};

class LocalHost final : public StoredHost {
 public:
  LocalHost(std::string hostname, std::string dravikctl_path, std::string dravikctl_config_path,
            std::string tar_install_dir, std::string tar_install_state)
      : StoredHost(std::move(hostname), std::move(dravikctl_path), std::move(dravikctl_config_path),
                   std::move(tar_install_dir), std::move(tar_install_state)) {}
  const system::Credentials* Credentials() const override { return nullptr; }
  HostID ID() const override { return HostID(Hostname()); }
  bool IsLocal() const override { return true; }
};

class RemoteHost final : public StoredHost {
 public:
  RemoteHost(std::string hostname, std::string dravikctl_path, std::string dravikctl_config_path,
             std::string tar_install_dir, std::string tar_install_state,
             std::optional<system::Credentials> credentials)
      : StoredHost(std::move(hostname), std::move(dravikctl_path), std::move(dravikctl_config_path),
                   std::move(tar_install_dir), std::move(tar_install_state)),
        credentials_(std::move(credentials)) {}
  const system::Credentials* Credentials() const override {
    return credentials_ ? &*credentials_ : nullptr;
  }
  // "hostname:port", the port 0 without credentials.
  HostID ID() const override;
  bool IsLocal() const override { return false; }

 private:
  std::optional<system::Credentials> credentials_;
};

std::shared_ptr<LocalHost> NewLocalHost(std::string hostname, std::string dravikctl_path,
                                        std::string dravikctl_config_path,
                                        std::string tar_install_dir, std::string tar_install_state);
std::shared_ptr<RemoteHost> NewRemoteHost(std::string hostname, std::string dravikctl_path,
                                          std::string dravikctl_config_path,
                                          std::string tar_install_dir,
                                          std::string tar_install_state,
                                          std::optional<Credentials> credentials);

}  // namespace traskel::fleet::system

template <>
struct std::hash<traskel::fleet::system::HostID> {
  size_t operator()(const traskel::fleet::system::HostID& id) const noexcept {
    return std::hash<std::string>()(id.String());
  }
};

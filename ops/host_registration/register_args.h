// What a removed host looks like in the plan and how to register it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fleet/system/host.h"

namespace traskel::ops::host_registration {

// The number of database nodes on a host; -1 when it could not be counted.
using NodeCount = int64_t;

// "unknown number of nodes" for a negative count, else "1 node" or "<n> nodes".
std::string ShowNodeCount(NodeCount count);

// A host together with the number of nodes found on it; every host operation
// is answered by the host itself.
class HostWithNodeCount final : public fleet::system::Host {
 public:
  HostWithNodeCount(fleet::system::HostPtr host, NodeCount count) : host_(std::move(host)), count_(count) {}

  const fleet::system::HostPtr& Unwrap() const { return host_; }
  NodeCount Count() const { return count_; }
  std::string ShowNodeCount() const { return host_registration::ShowNodeCount(count_); }

  const fleet::system::Credentials* Credentials() const override { return host_->Credentials(); }
  std::string Hostname() const override { return host_->Hostname(); }
  fleet::system::HostID ID() const override { return host_->ID(); }
  bool IsLocal() const override { return host_->IsLocal(); }
  bool IsVirtual() const override { return host_->IsVirtual(); }
  std::string DravikctlConfigPath() const override { return host_->DravikctlConfigPath(); }
  std::string DravikctlPath() const override { return host_->DravikctlPath(); }
  std::string Namespace() const override { return host_->Namespace(); }
  void SetDravikctlPath(std::string path) override { host_->SetDravikctlPath(std::move(path)); }
  void SetTarInstallDir(std::string dir) override { host_->SetTarInstallDir(std::move(dir)); }
  std::string TarInstallDir() const override { return host_->TarInstallDir(); }
  std::string TarInstallState() const override { return host_->TarInstallState(); }

 private:
  fleet::system::HostPtr host_;
  NodeCount count_;
};

// The arguments of `plenk-traskel-config register-host` that register the
// same host again: its SSH address (and cluster hostname and identity file
// where they differ or exist) or its hostname, --localhost for the local host,
// then the node-control and tar paths that are registered.
std::vector<std::string> GetRegisterHostArgs(const fleet::system::Host& host);

}  // namespace traskel::ops::host_registration

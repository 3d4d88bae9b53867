// Pods as hosts: a database pod, and the one virtual host whose share of a
// report is the cluster's Kubernetes objects; their connections, file
// operations, connection manager and host state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fleet/connection_manager/connection_manager.h"
#include "fleet/system/host.h"
#include "host/connection/connection.h"
#include "model/config/state.h"
#include "model/kube/graph/discovery.h"
#include "model/kube/system/execer.h"

namespace kube {

inline constexpr const char* kVirtualHostName = "kube-metadata";

class PodHost final : public traskel::system::Host {
 public:
  // `shown` is the name the host goes by in the run and its report (the pod's
  // name unless another host of the run already has that).
  PodHost(std::string name, std::string ns, std::string shown = "")
      : name_(std::move(name)), ns_(std::move(ns)), shown_(shown.empty() ? name_ : std::move(shown)) {}
  const traskel::system::Credentials* Credentials() const override { return nullptr; }
  std::string Hostname() const override { return shown_; }
  traskel::system::HostID ID() const override { return traskel::system::HostID(shown_); }
  // The pod's own name, for the API server.
  const std::string& PodName() const { return name_; }
  bool IsLocal() const override { return false; }
  bool IsVirtual() const override { return false; }
  std::string DravikctlConfigPath() const override { return ""; }
  std::string DravikctlPath() const override { return ""; }
  std::string Namespace() const override { return ns_; }
  void SetDravikctlPath(std::string) override {}
  void SetTarInstallDir(std::string) override {}
  std::string TarInstallDir() const override { return ""; }
  std::string TarInstallState() const override { return ""; }

 private:
  std::string name_;
  std::string ns_;
  std::string shown_;
};

class VirtualPod final : public traskel::system::Host {
 public:
  explicit VirtualPod(std::string name) : name_(std::move(name)) {}
  const traskel::system::Credentials* Credentials() const override { return nullptr; }
  std::string Hostname() const override { return name_; }
  traskel::system::HostID ID() const override { return traskel::system::HostID(name_); }
  bool IsLocal() const override { return false; }
  bool IsVirtual() const override { return true; }
  std::string DravikctlConfigPath() const override { return ""; }
  std::string DravikctlPath() const override { return ""; }
  std::string Namespace() const override { return ""; }
  void SetDravikctlPath(std::string) override {}
  void SetTarInstallDir(std::string) override {}
  std::string TarInstallDir() const override { return ""; }
  std::string TarInstallState() const override { return ""; }

 private:
  std::string name_;
};

// The Kubernetes client as the hosts use it.
class Client : public Lister {
 public:
  // Commands in the host's pod (none run for the virtual host).
  virtual commander::Commander Commander(const traskel::system::HostPtr& host) = 0;
  virtual std::unique_ptr<traskel::system::connection::Fs> Fs(const traskel::system::HostPtr& host) = 0;
};

// File operations in a pod through small programs run there; uploads go as
// a tar stream on the command's standard input.
// The most of a pod's file that ReadFile holds (a pod's report archive is
// read whole).
inline constexpr size_t kPodFileBytes = size_t{1} << 30;

class PodFs final : public traskel::system::connection::Fs {
 public:
  PodFs(commander::Commander exec, std::shared_ptr<util::fs::Fs> local, size_t file_bytes = kPodFileBytes)
      : exec_(std::move(exec)), local_(std::move(local)), file_bytes_(file_bytes) {}

  util::Result<bool> Exists(const util::ContextPtr& ctx, const std::string& path) override;
  util::Result<traskel::system::connection::DirListing> ListDir(const util::ContextPtr& ctx,
                                                                const std::string& dir) override;
  util::Error MkdirAll(const util::ContextPtr& ctx, const std::string& path,
                       traskel::system::connection::Mode perm) override;
  util::Result<std::string> ReadFile(const util::ContextPtr& ctx, const std::string& path) override;
  util::Result<traskel::system::connection::ReadCloserPtr> ReadFileStream(const util::ContextPtr& ctx,
                                                                          const std::string& path) override;
  util::Error Remove(const util::ContextPtr& ctx, const std::string& path) override;
  util::Error RemoveAll(const util::ContextPtr& ctx, const std::string& path) override;
  util::Error SendFile(const util::ContextPtr& ctx, const std::string& source,
                       const std::string& destination) override;
  util::Result<std::string> TempFile(const util::ContextPtr& ctx, const std::string& dir, const std::string& prefix,
                                     traskel::system::connection::Mode perm) override;
  util::Error Touch(const util::ContextPtr& ctx, const std::string& path,
                    traskel::system::connection::Mode perm) override;
  util::Error WriteFile(const util::ContextPtr& ctx, const std::string& path, std::string_view data,
                        traskel::system::connection::Mode perm) override;

 private:
  commander::Commander exec_;
  std::shared_ptr<util::fs::Fs> local_;
  size_t file_bytes_;
};

class PodConnection final : public traskel::system::connection::Connection {
 public:
  PodConnection(commander::Commander exec, std::shared_ptr<util::fs::Fs> local)
      : exec_(std::move(exec)), local_(std::move(local)) {}
  commander::Commander Commander() const override { return exec_; }
  std::unique_ptr<traskel::system::connection::Fs> Fs() const override {
    return std::make_unique<PodFs>(exec_, local_);
  }

 private:
  commander::Commander exec_;
  std::shared_ptr<util::fs::Fs> local_;
};

// Connections to pods: no SSH, no escalation, nothing to close.
class ConnectionManager final : public traskel::config::connection_manager::ConnectionManager {
 public:
  ConnectionManager(std::shared_ptr<Client> client, std::shared_ptr<util::fs::Fs> local)
      : client_(std::move(client)), local_(std::move(local)) {}
  util::Error Close(const util::ContextPtr&) override { return {}; }
  // For a pod, the round trip of `echo ping`.
  util::Error Connect(const util::ContextPtr& ctx, const traskel::system::HostPtr& host) override;
  util::Result<traskel::system::connection::ConnectionPtr> Connection(const traskel::system::HostPtr& host) override;
  util::Result<std::string> ControlPath(const traskel::system::HostPtr&) override { return std::string(); }
  util::Error SetPrivilege(const util::ContextPtr&, const traskel::system::HostPtr&,
                           traskel::config::privilege::Privilege,
                           const traskel::config::connection_manager::PromptFunc&) override {
    return {};
  }
  util::Error SetPrivilegeForReason(const util::ContextPtr&, const traskel::system::HostPtr&,
                                    traskel::config::privilege::Privilege,
                                    const traskel::config::connection_manager::PromptFunc&,
                                    const traskel::config::privilege_reason::PrivilegeReason&) override {
    return {};
  }

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<util::fs::Fs> local_;
};

// The fixed host list of a Kubernetes run.
class StateManager final : public traskel::config::HostState {
 public:
  explicit StateManager(std::vector<traskel::system::HostPtr> hosts) : hosts_(std::move(hosts)) {}
  std::vector<traskel::system::HostPtr> Read() const override { return hosts_; }
  util::Error Reload() override { return {}; }
  // The list cannot change in Kubernetes mode: `change` is not called.
  util::Error Transaction(const Change&) override { return {}; }

 private:
  std::vector<traskel::system::HostPtr> hosts_;
};

// The database pods of the graph's clusters, each (namespace, name) once,
// then the virtual host. Fails when there is no pod, and when one pod name
// stands in two namespaces (their report directories would collide).
util::Result<std::shared_ptr<StateManager>> NewStateManager(const Graph& g);

}  // namespace kube

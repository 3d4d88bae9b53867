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

namespace traskel::model::kube::system {

inline constexpr const char* kVirtualHostName = "kube-metadata";

class PodHost final : public fleet::system::Host {
 public:
  // `shown` is the name the host goes by in the run and its report (the pod's
  // name unless another host of the run already has that).
  PodHost(std::string name, std::string ns, std::string shown = "")
      : name_(std::move(name)), ns_(std::move(ns)), shown_(shown.empty() ? name_ : std::move(shown)) {}
  const fleet::system::Credentials* Credentials() const override { return nullptr; }
  std::string Hostname() const override { return shown_; }
  fleet::system::HostID ID() const override { return fleet::system::HostID(shown_); }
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

class VirtualPod final : public fleet::system::Host {
 public:
  explicit VirtualPod(std::string name) : name_(std::move(name)) {}
  const fleet::system::Credentials* Credentials() const override { return nullptr; }
  std::string Hostname() const override { return name_; }
  fleet::system::HostID ID() const override { return fleet::system::HostID(name_); }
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
class Client : public graph::Lister {
 public:
  // Commands in the host's pod (none run for the virtual host).
  virtual base::proc::Commander Commander(const fleet::system::HostPtr& host) = 0;
  virtual std::unique_ptr<host::connection::Fs> Fs(const fleet::system::HostPtr& host) = 0;
  // The listings that failed so far, each as "<kind> in the namespace <ns>:
  // <cause>" (or "<kind>: <cause>" for a kind without namespaces).
  virtual std::vector<std::string> ListingFailures() const { return {}; }
};

// File operations in a pod through small programs run there; uploads go as
// a tar stream on the command's standard input.
// The most of a pod's file that ReadFile holds (a pod's report archive is
// read whole).
inline constexpr size_t kPodFileBytes = size_t{1} << 30;

class PodFs final : public host::connection::Fs {
 public:
  PodFs(base::proc::Commander exec, std::shared_ptr<base::fs::Fs> local, size_t file_bytes = kPodFileBytes)
      : exec_(std::move(exec)), local_(std::move(local)), file_bytes_(file_bytes) {}

  base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Result<host::connection::DirListing> ListDir(const base::core::ContextPtr& ctx,
                                                           const std::string& dir) override;
  base::core::Error MkdirAll(const base::core::ContextPtr& ctx, const std::string& path,
                             host::connection::Mode perm) override;
  base::core::Result<std::string> ReadFile(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Result<host::connection::ReadCloserPtr> ReadFileStream(const base::core::ContextPtr& ctx,
                                                                     const std::string& path) override;
  base::core::Error Remove(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Error RemoveAll(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Error SendFile(const base::core::ContextPtr& ctx, const std::string& source,
                             const std::string& destination) override;
  base::core::Result<std::string> TempFile(const base::core::ContextPtr& ctx, const std::string& dir,
                                           const std::string& prefix, host::connection::Mode perm) override;
  base::core::Error Touch(const base::core::ContextPtr& ctx, const std::string& path,
                          host::connection::Mode perm) override;
  base::core::Error WriteFile(const base::core::ContextPtr& ctx, const std::string& path, std::string_view data,
                              host::connection::Mode perm) override;

 private:
  base::proc::Commander exec_;
  std::shared_ptr<base::fs::Fs> local_;
  size_t file_bytes_;
};

class PodConnection final : public host::connection::Connection {
 public:
  PodConnection(base::proc::Commander exec, std::shared_ptr<base::fs::Fs> local)
      : exec_(std::move(exec)), local_(std::move(local)) {}
  base::proc::Commander Commander() const override { return exec_; }
  std::unique_ptr<host::connection::Fs> Fs() const override { return std::make_unique<PodFs>(exec_, local_); }

 private:
  base::proc::Commander exec_;
  std::shared_ptr<base::fs::Fs> local_;
};

// Connections to pods: no SSH, no escalation, nothing to close.
class ConnectionManager final : public fleet::connection_manager::ConnectionManager {
 public:
  ConnectionManager(std::shared_ptr<Client> client, std::shared_ptr<base::fs::Fs> local)
      : client_(std::move(client)), local_(std::move(local)) {}
  base::core::Error Close(const base::core::ContextPtr&) override { return {}; }
  // For a pod, the round trip of `echo ping`.
  base::core::Error Connect(const base::core::ContextPtr& ctx, const fleet::system::HostPtr& host) override;
  base::core::Result<host::connection::ConnectionPtr> Connection(const fleet::system::HostPtr& host) override;
  base::core::Result<std::string> ControlPath(const fleet::system::HostPtr&) override { return std::string(); }
  base::core::Error SetPrivilege(const base::core::ContextPtr&, const fleet::system::HostPtr&,
                                 host::privilege::Privilege, const fleet::connection_manager::PromptFunc&) override {
    return {};
  }
  base::core::Error SetPrivilegeForReason(const base::core::ContextPtr&, const fleet::system::HostPtr&,
                                          host::privilege::Privilege, const fleet::connection_manager::PromptFunc&,
                                          const host::privilege_reason::PrivilegeReason&) override {
    return {};
  }

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<base::fs::Fs> local_;
};

// The fixed host list of a Kubernetes run.
class StateManager final : public config::HostState {
 public:
  explicit StateManager(std::vector<fleet::system::HostPtr> hosts) : hosts_(std::move(hosts)) {}
  std::vector<fleet::system::HostPtr> Read() const override { return hosts_; }
  base::core::Error Reload() override { return {}; }
  // The list cannot change in Kubernetes mode: `change` is not called.
  base::core::Error Transaction(const Change&) override { return {}; }

 private:
  std::vector<fleet::system::HostPtr> hosts_;
};

// The database pods of the graph's clusters, each (namespace, name) once,
// then the virtual host. Fails when there is no pod, and when one pod name
// stands in two namespaces (their report directories would collide).
base::core::Result<std::shared_ptr<StateManager>> NewStateManager(const graph::Graph& g);

}  // namespace traskel::model::kube::system

// One database node on its own host: started through the server's safe
// wrapper, stopped by signals, watched through its pid files and the process
// table, and reached over a direct SQL connection whose node ID is checked
// against the node's ID file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/fs/userinfo.h"
#include "base/proc/cmd.h"
#include "db/dravik/cnf/cnf.h"
#include "db/dravik/connection.h"
#include "db/dravik/node_enums.h"
#include "db/node_control/system/env.h"
#include "db/node_control/system/process.h"

namespace traskel::base::io {
class Logger;
}

namespace traskel::db::node_control::system {

inline const base::core::Error ErrNoMasterAggregator =
    base::core::NewSentinel("No online master aggregator found on this host");
// How many bytes from the end of the trace log are searched for error lines.
inline constexpr int64_t DravikTracelogOffset = 2500;
// The pause between two looks at a node's processes.
inline constexpr std::chrono::milliseconds kProcessPollInterval{50};

// How the command layer handles every node.
class ConnectableDaemon : public dravik::Connectable {
 public:
  virtual base::core::Result<bool> AutoRestartEnabled() = 0;
  virtual base::core::Result<dravik::cnf::ConfigFile> Config() = 0;
  virtual std::string GetConfigPath() const = 0;
  virtual TransactionMarker GetTransactionMarker() const = 0;
  // The node ID (cached after the first successful read); `datadir`, when
  // given, is where to find it before the first read.
  virtual base::core::Result<std::string> DravikID(const std::string& datadir) = 0;
  virtual base::core::Result<Pid> DravikdPid() = 0;
  virtual base::core::Result<Pid> DravikdSafePid() = 0;
  virtual base::core::Result<dravik::ProcessState> DravikdSafeStatus() = 0;
  virtual base::core::Result<std::string> NodeID(const base::core::ContextPtr& ctx) = 0;
  virtual base::core::Result<dravik::Role> Role(const base::core::ContextPtr& ctx) = 0;
  virtual void SetConfigPath(const std::string& path) = 0;
  virtual void SetTransactionMarker(const TransactionMarker& marker) = 0;
  virtual base::core::Error Start(const base::core::ContextPtr& ctx, bool disableRestart) = 0;
  virtual base::core::Result<dravik::ProcessState> Status() = 0;
  virtual base::core::Error Stop(const base::core::ContextPtr& ctx) = 0;
  virtual base::core::Result<std::string> Version(const base::core::ContextPtr& ctx) = 0;
};

struct LocalNodeOptions {
  dravik::ConnectionInfo Endpoint;  // bind_address, port, "root" and its password
  base::io::Logger* Logger = nullptr;
  base::proc::Commander Exec;
  base::fs::Fs* Fs = nullptr;
  base::fs::UserInfo User;
  std::string ConfigPath;
  std::string BinaryPath;  // dravikd under the installation root
  bool StderrLogging = false;
  TransactionMarker Marker;
};

class LocalNode final : public ConnectableDaemon {
 public:
  explicit LocalNode(LocalNodeOptions options);

  base::core::Result<std::shared_ptr<dravik::Queryable>> Connect(const base::core::ContextPtr& ctx) override;
  dravik::ConnectionInfo GetConnectionInfo() const override { return endpoint_->GetConnectionInfo(); }
  // Replaces the root password of the direct connection (a new pool follows).
  void SetPassword(const std::string& password);

  base::core::Result<bool> AutoRestartEnabled() override;
  base::core::Result<dravik::cnf::ConfigFile> Config() override;
  std::string GetConfigPath() const override { return o_.ConfigPath; }
  TransactionMarker GetTransactionMarker() const override { return o_.Marker; }
  base::core::Result<std::string> DravikID(const std::string& datadir) override;
  base::core::Result<Pid> DravikdPid() override;
  base::core::Result<Pid> DravikdSafePid() override;
  base::core::Result<dravik::ProcessState> DravikdSafeStatus() override;
  base::core::Result<std::string> NodeID(const base::core::ContextPtr& ctx) override;
  base::core::Result<dravik::Role> Role(const base::core::ContextPtr& ctx) override;
  void SetConfigPath(const std::string& path) override { o_.ConfigPath = path; }
  void SetTransactionMarker(const TransactionMarker& marker) override { o_.Marker = marker; }
  base::core::Error Start(const base::core::ContextPtr& ctx, bool disableRestart) override;
  base::core::Result<dravik::ProcessState> Status() override;
  base::core::Error Stop(const base::core::ContextPtr& ctx) override;
  base::core::Result<std::string> Version(const base::core::ContextPtr& ctx) override;

  const LocalNodeOptions& Options() const { return o_; }

 private:
  base::core::Result<std::string> TracelogErrors();
  base::core::Error WithTracelog(const base::core::Error& err);

  LocalNodeOptions o_;
  std::shared_ptr<dravik::ConnectableNode> endpoint_;
  std::optional<std::string> dravikIDCache_;
};

}  // namespace traskel::db::node_control::system

// The NodeControl of a connected host, over its connection.
#include "base/io/api.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/connection_manager.h"
#include "fleet/system/dravikctl_config.h"
#include "fleet/systemd_client/systemd_client.h"
#include "ops/start_stop/start_stop.h"

namespace traskel::ops::start_stop {
namespace {

// Forwards each call either to dravikctl or to the systemd client, both over the same host
// connection. The two systemd node calls depend on an earlier successful FindSystemdClient; the
// rest can be called at any time.
class HostNodeControl final : public NodeControl {
 public:
  HostNodeControl(fleet::system::HostPtr host, host::connection::ConnectionPtr conn, db::dravikctl::client::Client ctl)
      : host_(std::move(host)), conn_(std::move(conn)), ctl_(std::move(ctl)) {}

  base::core::Result<std::vector<db::dravikctl::outputv1::Node>> ListNodes(const base::core::ContextPtr& ctx) override {
    return ctl_.ListNodes(ctx);
  }
  uint64_t APIVersion(const base::core::ContextPtr& ctx) override { return ctl_.APIVersion(ctx); }
  base::core::Error StartNodes(const base::core::ContextPtr& ctx, const std::vector<std::string>& ids,
                               bool disable_auto_restart) override {
    return ctl_.StartNode(ctx, {.DravikIDs = ids, .DisableAutoRestart = disable_auto_restart});
  }
  base::core::Error StartNodeVerbose(const base::core::ContextPtr& ctx, const std::string& id,
                                     bool disable_auto_restart, std::vector<std::string>* lines) override {
    // The request takes a list, so the single ID is wrapped in one. On an error the function
    // returns before `lines` is assigned and the caller's vector stays as it was.
    auto out = ctl_.StartNodeVerbose(ctx, {.DravikIDs = {id}, .DisableAutoRestart = disable_auto_restart});
    if (!out.ok()) return out.error();
    *lines = std::move(*out);
    return {};
  }
  base::core::Error StopNodes(const base::core::ContextPtr& ctx, const std::vector<std::string>& ids) override {
    return ctl_.StopNode(ctx, {.DravikIDs = ids});
  }

  // Looks for the client through the host's connection and keeps it for later calls; when the
  // search fails, `systemd_` is not set.
  base::core::Error FindSystemdClient(const base::core::ContextPtr& ctx) override {
    auto found = fleet::systemd_client::FindTrustedClient(ctx, conn_->Commander(), host_->TarInstallDir());
    if (!found.ok()) return found.error();
    systemd_.emplace(std::move(*found));
    return {};
  }
  // Needs only the connection, not the stored client.
  bool IsServiceRunning(const base::core::ContextPtr& ctx, const std::string& id) override {
    return fleet::systemd_client::IsServiceRunning(ctx, conn_->Commander(), id);
  }
  base::core::Error SystemdStartNode(const base::core::ContextPtr& ctx, bool is_node_running, bool is_service_running,
                                     const std::string& id, const std::vector<std::string>& args) override {
    // Dereferences `systemd_` without a check, so FindSystemdClient must have succeeded on this
    // object first.
    return systemd_->StartNode(ctx, is_node_running, is_service_running, {id, args});
  }
  base::core::Error SystemdStopNode(const base::core::ContextPtr& ctx, bool is_node_running, bool is_service_running,
                                    const std::string& id) override {
    // The same precondition as for the start; a stop passes no extra arguments.
    return systemd_->StopNode(ctx, is_node_running, is_service_running, {id, {}});
  }

 private:
  fleet::system::HostPtr host_;
  // Declared before `ctl_`, so it is destroyed after the client that was built on this connection.
  host::connection::ConnectionPtr conn_;
  db::dravikctl::client::Client ctl_;
  std::optional<fleet::systemd_client::Client> systemd_;
};

}  // namespace

// The returned function holds both raw pointers, so the manager and `io` must outlive it and every
// call made through it.
NodeControlFactory NodeControlThrough(fleet::connection_manager::ConnectionManager* connection_manager,
                                      base::io::API* io) {
  return [connection_manager, io](
             const base::core::ContextPtr& ctx,
             const fleet::system::HostPtr& host) -> base::core::Result<std::unique_ptr<NodeControl>> {
    auto conn = connection_manager->Connection(host);
    if (!conn.ok()) return conn.error();
    // Paths are resolved anew for each NodeControl, and a failure here is wrapped to tell it from
    // a missing connection, whose error passes unchanged.
    auto paths = fleet::system::DravikctlConfig(ctx, **conn, host, io, false);
    if (!paths.ok()) return base::core::Wrap(paths.error(), "could not resolve dravikctl paths");
    return std::unique_ptr<NodeControl>(new HostNodeControl(host, *conn, db::dravikctl::client::New(**conn, *paths)));
  };
}

}  // namespace traskel::ops::start_stop

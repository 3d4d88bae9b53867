// The NodeControl of a connected host, over its connection.
#include "base/io/api.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/connection_manager.h"
#include "fleet/system/dravikctl_config.h"
#include "fleet/systemd_client/systemd_client.h"
#include "ops/start_stop/start_stop.h"

namespace traskel::cluster {
namespace {

class HostNodeControl final : public NodeControl {
 public:
  HostNodeControl(system::HostPtr host, system::connection::ConnectionPtr conn,
                  dravikctl::client::Client ctl)
      : host_(std::move(host)), conn_(std::move(conn)), ctl_(std::move(ctl)) {}

  util::Result<std::vector<dravikctl::outputv1::Node>> ListNodes(
      const util::ContextPtr& ctx) override {
    return ctl_.ListNodes(ctx);
  }
  uint64_t APIVersion(const util::ContextPtr& ctx) override { return ctl_.APIVersion(ctx); }
  util::Error StartNodes(const util::ContextPtr& ctx, const std::vector<std::string>& ids,
                         bool disable_auto_restart) override {
    return ctl_.StartNode(ctx, {.DravikIDs = ids, .DisableAutoRestart = disable_auto_restart});
  }
  util::Error StartNodeVerbose(const util::ContextPtr& ctx, const std::string& id,
                               bool disable_auto_restart, std::vector<std::string>* lines) override {
    auto out = ctl_.StartNodeVerbose(ctx, {.DravikIDs = {id}, .DisableAutoRestart = disable_auto_restart});
    if (!out.ok()) return out.error();
    *lines = std::move(*out);
    return {};
  }
  util::Error StopNodes(const util::ContextPtr& ctx, const std::vector<std::string>& ids) override {
    return ctl_.StopNode(ctx, {.DravikIDs = ids});
  }

  util::Error FindSystemdClient(const util::ContextPtr& ctx) override {
    auto found =
        systemd_client::FindTrustedClient(ctx, conn_->Commander(), host_->TarInstallDir());
    if (!found.ok()) return found.error();
    systemd_.emplace(std::move(*found));
    return {};
  }
  bool IsServiceRunning(const util::ContextPtr& ctx, const std::string& id) override {
    return systemd_client::IsServiceRunning(ctx, conn_->Commander(), id);
  }
  util::Error SystemdStartNode(const util::ContextPtr& ctx, bool is_node_running,
                               bool is_service_running, const std::string& id,
                               const std::vector<std::string>& args) override {
    return systemd_->StartNode(ctx, is_node_running, is_service_running, {id, args});
  }
  util::Error SystemdStopNode(const util::ContextPtr& ctx, bool is_node_running,
                              bool is_service_running, const std::string& id) override {
    return systemd_->StopNode(ctx, is_node_running, is_service_running, {id, {}});
  }

 private:
  system::HostPtr host_;
  system::connection::ConnectionPtr conn_;
  dravikctl::client::Client ctl_;
  std::optional<systemd_client::Client> systemd_;
};

}  // namespace

NodeControlFactory NodeControlThrough(config::connection_manager::ConnectionManager* connection_manager,
                                      io::API* io) {
  return [connection_manager, io](const util::ContextPtr& ctx, const system::HostPtr& host)
             -> util::Result<std::unique_ptr<NodeControl>> {
    auto conn = connection_manager->Connection(host);
    if (!conn.ok()) return conn.error();
    auto paths = system::DravikctlConfig(ctx, **conn, host, io, false);
    if (!paths.ok()) return util::Wrap(paths.error(), "could not resolve dravikctl paths");
    return std::unique_ptr<NodeControl>(
        new HostNodeControl(host, *conn, dravikctl::client::New(**conn, *paths)));
  };
}

}  // namespace traskel::cluster

// A registered host as the operating-system configuration reaches it through
// the process's connection manager.
#pragma once

#include <string_view>

#include "fleet/os_config/configure_os.h"
#include "fleet/system/host.h"

namespace io {
class API;
}
namespace traskel::config::connection_manager {
class ConnectionManager;
}

namespace traskel_config::system {

// Root by sudo through `manager` (a password is asked for with `io`'s
// password prompt), then the host's connection. The host must be connected.
class ManagedHost final : public HostAccess {
 public:
  ManagedHost(traskel::config::connection_manager::ConnectionManager& manager,
              traskel::system::HostPtr host, io::API& io)
      : manager_(manager), host_(std::move(host)), io_(io) {}
  util::Error SetRootPrivilege(const util::ContextPtr& ctx, std::string_view reason) override;
  util::Result<connection::ConnectionPtr> Connection() override;

 private:
  traskel::config::connection_manager::ConnectionManager& manager_;
  traskel::system::HostPtr host_;
  io::API& io_;
};

// ConfigureOs of a registered, connected host.
util::Error ConfigureOs(const util::ContextPtr& ctx, io::API& io,
                        traskel::config::connection_manager::ConnectionManager& manager,
                        const traskel::system::HostPtr& host);

}  // namespace traskel_config::system

// A registered host as the operating-system configuration reaches it through
// the process's connection manager.
#pragma once

#include <string_view>

#include "fleet/os_config/configure_os.h"
#include "fleet/system/host.h"

namespace traskel::base::io {
class API;
}
namespace traskel::fleet::connection_manager {
class ConnectionManager;
}

namespace traskel::fleet::os_config {

// Root by sudo through `manager` (a password is asked for with `io`'s
// password prompt), then the host's connection. The host must be connected.
class ManagedHost final : public HostAccess {
 public:
  ManagedHost(connection_manager::ConnectionManager& manager, system::HostPtr host, base::io::API& io)
      : manager_(manager), host_(std::move(host)), io_(io) {}
  base::core::Error SetRootPrivilege(const base::core::ContextPtr& ctx, std::string_view reason) override;
  base::core::Result<host::connection::ConnectionPtr> Connection() override;

 private:
  connection_manager::ConnectionManager& manager_;
  system::HostPtr host_;
  base::io::API& io_;
};

// ConfigureOs of a registered, connected host.
base::core::Error ConfigureOs(const base::core::ContextPtr& ctx, base::io::API& io,
                              connection_manager::ConnectionManager& manager, const system::HostPtr& host);

}  // namespace traskel::fleet::os_config

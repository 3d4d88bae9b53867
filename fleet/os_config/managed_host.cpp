#include "fleet/os_config/managed_host.h"

#include "base/io/api.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/connection_manager/connection_manager.h"

namespace traskel_config::system {

namespace cm = traskel::config::connection_manager;

util::Error ManagedHost::SetRootPrivilege(const util::ContextPtr& ctx, std::string_view reason) {
  return cm::RaiseToPrivilege(
      ctx, manager_, io_, host_,
      {traskel::config::privilege::Root, traskel::config::privilege_reason::PrivilegeReason(std::string(reason))});
}

util::Result<connection::ConnectionPtr> ManagedHost::Connection() {
  return manager_.Connection(host_);
}

util::Error ConfigureOs(const util::ContextPtr& ctx, io::API& io, cm::ConnectionManager& manager,
                        const traskel::system::HostPtr& host) {
  ManagedHost access(manager, host, io);
  return ConfigureOs(ctx, io, access);
}

}  // namespace traskel_config::system

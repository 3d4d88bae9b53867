/*
 * Reaches one host through the connection manager, to raise its privilege to root and to fetch its
 * connection, and offers ConfigureOs to callers that hold a manager and a host.
 */
#include "fleet/os_config/managed_host.h"

#include "base/io/api.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/connection_manager/connection_manager.h"

namespace traskel::fleet::os_config {

namespace cm = connection_manager;

base::core::Error ManagedHost::SetRootPrivilege(const base::core::ContextPtr& ctx, std::string_view reason) {
  return cm::RaiseToPrivilege(ctx, manager_, io_, host_,
                              {host::privilege::Root, host::privilege_reason::PrivilegeReason(std::string(reason))});
}

base::core::Result<host::connection::ConnectionPtr> ManagedHost::Connection() { return manager_.Connection(host_); }

base::core::Error ConfigureOs(const base::core::ContextPtr& ctx, base::io::API& io, cm::ConnectionManager& manager,
                              const system::HostPtr& host) {
  // Passing a HostAccess picks the other ConfigureOs overload, so this one does not call itself.
  ManagedHost access(manager, host, io);
  return ConfigureOs(ctx, io, access);
}

}  // namespace traskel::fleet::os_config

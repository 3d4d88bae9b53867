/*
 * Ties one host and an I/O object to a connection manager, so that configuring the OS can ask for
 * root and for a connection through a single object.
 */
#include "traskel-config/system/managed_host.h"

#include "io/api.h"
#include "traskel/config/connection_manager/connection_manager.h"

namespace traskel_config::system {

namespace cm = traskel::config::connection_manager;

util::Error ManagedHost::SetRootPrivilege(const util::ContextPtr& ctx, std::string_view reason) {
  io::API& io = io_;
  // Captures the I/O object itself rather than `this`.
  cm::PromptFunc prompt = [&io](std::string_view text) { return io.PromptPassword(text); };
  return manager_.SetPrivilegeForReason(
      ctx, host_, traskel::config::privilege::Root, prompt,
      traskel::config::privilege_reason::PrivilegeReason(std::string(reason)));
}

util::Result<connection::ConnectionPtr> ManagedHost::Connection() {
  // Fetched anew on each call: a connection taken before an escalation keeps running commands as
  // the earlier user.
  return manager_.Connection(host_);
}

util::Error ConfigureOs(const util::ContextPtr& ctx, io::API& io, cm::ConnectionManager& manager,
                        const traskel::system::HostPtr& host) {
  ManagedHost access(manager, host, io);
  return ConfigureOs(ctx, io, access);
}

}  // namespace traskel_config::system

// Tests only: a connection manager whose hosts are connected by hand and
// whose logins and escalations the test answers.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "fleet/connection_manager/connection_manager.h"
#include "host/connection/connection.h"

namespace traskel::fleet::connection_manager::testing {

class FakeConnectionManager final : public ConnectionManager {
 public:
  std::map<std::string, host::connection::ConnectionPtr> connections;  // by hostname
  base::core::Error privilege_error;                                   // what raising any host's privilege gives
  // What connecting a host gives (called from any thread); none: success.
  std::function<base::core::Error(const base::core::ContextPtr&, const system::HostPtr&)> on_connect;
  // What raising a host's privilege gives (called from any thread); none:
  // `privilege_error`.
  std::function<base::core::Error(const base::core::ContextPtr&, const system::HostPtr&)> on_set_privilege;

  base::core::Error Close(const base::core::ContextPtr&) override { return {}; }
  base::core::Error Connect(const base::core::ContextPtr& ctx, const system::HostPtr& host) override {
    return on_connect ? on_connect(ctx, host) : base::core::Error();
  }
  base::core::Result<host::connection::ConnectionPtr> Connection(const system::HostPtr& host) override {
    auto it = connections.find(host->Hostname());
    if (it == connections.end()) return base::core::Errorf("host {} is not connected", host->Hostname());
    return it->second;
  }
  base::core::Result<std::string> ControlPath(const system::HostPtr&) override { return std::string(); }
  base::core::Error SetPrivilege(const base::core::ContextPtr& ctx, const system::HostPtr& host,
                                 host::privilege::Privilege level, const PromptFunc& prompt) override {
    return SetPrivilegeForReason(ctx, host, level, prompt, {});
  }
  base::core::Error SetPrivilegeForReason(const base::core::ContextPtr& ctx, const system::HostPtr& host,
                                          host::privilege::Privilege, const PromptFunc&,
                                          const host::privilege_reason::PrivilegeReason&) override {
    return on_set_privilege ? on_set_privilege(ctx, host) : privilege_error;
  }
};

}  // namespace traskel::fleet::connection_manager::testing

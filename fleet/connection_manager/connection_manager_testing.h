// Tests only: a connection manager whose hosts are connected by hand and
// whose logins and escalations the test answers.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "fleet/connection_manager/connection_manager.h"
#include "host/connection/connection.h"

namespace traskel::config::connection_manager::testing {

class FakeConnectionManager final : public ConnectionManager {
 public:
  std::map<std::string, system::connection::ConnectionPtr> connections;  // by hostname
  util::Error privilege_error;  // what raising any host's privilege gives
  // What connecting a host gives (called from any thread); none: success.
  std::function<util::Error(const util::ContextPtr&, const system::HostPtr&)> on_connect;
  // What raising a host's privilege gives (called from any thread); none:
  // `privilege_error`.
  std::function<util::Error(const util::ContextPtr&, const system::HostPtr&)> on_set_privilege;

  util::Error Close(const util::ContextPtr&) override { return {}; }
  util::Error Connect(const util::ContextPtr& ctx, const system::HostPtr& host) override {
    return on_connect ? on_connect(ctx, host) : util::Error();
  }
  util::Result<system::connection::ConnectionPtr> Connection(const system::HostPtr& host) override {
    auto it = connections.find(host->Hostname());
    if (it == connections.end()) return util::Errorf("host {} is not connected", host->Hostname());
    return it->second;
  }
  util::Result<std::string> ControlPath(const system::HostPtr&) override { return std::string(); }
  util::Error SetPrivilege(const util::ContextPtr& ctx, const system::HostPtr& host,
                           privilege::Privilege level, const PromptFunc& prompt) override {
    return SetPrivilegeForReason(ctx, host, level, prompt, {});
  }
  util::Error SetPrivilegeForReason(const util::ContextPtr& ctx, const system::HostPtr& host,
                                    privilege::Privilege, const PromptFunc&,
                                    const privilege_reason::PrivilegeReason&) override {
    return on_set_privilege ? on_set_privilege(ctx, host) : privilege_error;
  }
};

}  // namespace traskel::config::connection_manager::testing

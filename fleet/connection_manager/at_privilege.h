// Reaching hosts at a privilege level: the one way the programs connect a
// host and escalate it to the user a step needs, one host or many. sudo's
// password prompts are answered through the I/O manager unless the caller
// brings its own prompt.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "fleet/connection_manager/connection_manager.h"
#include "fleet/system/host.h"
#include "host/privilege/privilege.h"
#include "host/privilege_reason/privilege_reason.h"

namespace traskel::base::io {
class API;
}

namespace traskel::fleet::connection_manager {

// The prompt the programs answer sudo with: the I/O manager's
// PromptPassword, which reads with echo off. `io` must outlive it.
PromptFunc PasswordPrompt(base::io::API& io);

// A level a step needs and why; the reason completes the explanation before
// the first password prompt.
struct PrivilegeWithReason {
  host::privilege::Privilege Level = host::privilege::Unprivileged;
  host::privilege_reason::PrivilegeReason Reason;
};

// Escalates a connected host to `wanted` (ConnectionManager::
// SetPrivilegeAlso, with `also` and `also_out`); `prompt` defaults to
// PasswordPrompt(io).
base::core::Error RaiseToPrivilege(const base::core::ContextPtr& ctx, ConnectionManager& manager, base::io::API& io,
                                   const system::HostPtr& host, const PrivilegeWithReason& wanted,
                                   const PromptFunc& prompt = nullptr, const std::string& also = std::string(),
                                   std::optional<std::string>* also_out = nullptr);

// Connects the host, then RaiseToPrivilege; the first failing step's error
// comes back unchanged.
base::core::Error ConnectAtPrivilege(const base::core::ContextPtr& ctx, ConnectionManager& manager, base::io::API& io,
                                     const system::HostPtr& host, const PrivilegeWithReason& wanted,
                                     const PromptFunc& prompt = nullptr);

// The level of a host, chosen once it is connected (the choice may look at
// the host through its connection).
using LevelOfHost = std::function<PrivilegeWithReason(const system::HostPtr& host)>;

// How EachHostAtPrivilege takes its hosts.
struct EachHost {
  // Side by side through the worker pool, this many hosts at a time (below
  // 1: one); none: one after another on the calling thread. Only one login
  // or sudo dialogue prompts at a time either way.
  std::optional<int> Parallelism;
  // Connect the hosts (else they were connected earlier: raise only).
  bool Connect = true;
  // Every host is connected before any is raised: the logins' prompts all
  // come before the first sudo dialogue. Else each host is connected and
  // raised in turn.
  bool LoginsFirst = false;
};

// ConnectAtPrivilege (or RaiseToPrivilege) for each host, each at its
// level, answered by PasswordPrompt(io). Returns the first failure in the
// hosts' order, whichever came first: what one host after another would
// have returned. A failure stops the hosts not yet begun (with LoginsFirst,
// a failed login raises no host).
base::core::Error EachHostAtPrivilege(const base::core::ContextPtr& ctx, ConnectionManager& manager, base::io::API& io,
                                      const std::vector<system::HostPtr>& hosts, const LevelOfHost& level,
                                      const EachHost& how = {});
// The same, every host at `wanted`.
base::core::Error EachHostAtPrivilege(const base::core::ContextPtr& ctx, ConnectionManager& manager, base::io::API& io,
                                      const std::vector<system::HostPtr>& hosts, const PrivilegeWithReason& wanted,
                                      const EachHost& how = {});

}  // namespace traskel::fleet::connection_manager

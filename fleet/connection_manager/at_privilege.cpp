/*
 * Prepares hosts for work that needs a certain user: each is connected, then escalated through the
 * ConnectionManager passed in. The calls for many hosts build two small steps, connect and raise,
 * and hand them to one loop that runs them in turn or through the worker pool. A host must be
 * connected before its level is chosen, since that choice may use the connection. Errors travel
 * back as return values, and nothing is kept here between calls.
 */
#include "fleet/connection_manager/at_privilege.h"

#include "base/concurrency/worker_pool.h"
#include "base/io/api.h"

namespace traskel::fleet::connection_manager {
namespace {

using system::HostPtr;

// `step` for every host, in turn or side by side; the first failure in the
// hosts' order.
base::core::Error ForEachHost(
    const base::core::ContextPtr& ctx, std::optional<int> parallelism, const std::vector<HostPtr>& hosts,
    const std::function<base::core::Error(const base::core::ContextPtr&, const HostPtr&)>& step) {
  // Without a parallelism the loop returns at the first failing host, so later hosts are never
  // begun.
  if (!parallelism) {
    for (const HostPtr& host : hosts) {
      if (base::core::Error err = step(ctx, host)) return err;
    }
    return {};
  }
  // Steps may run at the same time here, so whatever `step` captures must stand concurrent calls.
  // Order is kept in the result: if h3 fails before h2 does, h2's error is the one returned.
  return base::concurrency::ParallelFirstErrorInOrder(
      ctx, *parallelism, hosts.size(), [&](const base::core::ContextPtr& c, size_t i) { return step(c, hosts[i]); });
}

}  // namespace

PromptFunc PasswordPrompt(base::io::API& io) {
  return [&io](std::string_view text) { return io.PromptPassword(text); };
}

base::core::Error RaiseToPrivilege(const base::core::ContextPtr& ctx, ConnectionManager& manager, base::io::API& io,
                                   const HostPtr& host, const PrivilegeWithReason& wanted, const PromptFunc& prompt,
                                   const std::string& also, std::optional<std::string>* also_out) {
  // An empty PromptFunc tests false, which is how the default nullptr selects the I/O manager's
  // prompt.
  return manager.SetPrivilegeAlso(ctx, host, wanted.Level, prompt ? prompt : PasswordPrompt(io), wanted.Reason, also,
                                  also_out);
}

base::core::Error ConnectAtPrivilege(const base::core::ContextPtr& ctx, ConnectionManager& manager, base::io::API& io,
                                     const HostPtr& host, const PrivilegeWithReason& wanted, const PromptFunc& prompt) {
  if (base::core::Error err = manager.Connect(ctx, host)) return err;
  return RaiseToPrivilege(ctx, manager, io, host, wanted, prompt);
}

base::core::Error EachHostAtPrivilege(const base::core::ContextPtr& ctx, ConnectionManager& manager, base::io::API& io,
                                      const std::vector<HostPtr>& hosts, const LevelOfHost& level,
                                      const EachHost& how) {
  auto connect = [&](const base::core::ContextPtr& c, const HostPtr& host) { return manager.Connect(c, host); };
  auto raise = [&](const base::core::ContextPtr& c, const HostPtr& host) {
    // `level` is called here and not up front, so that it runs after the host's connect; with a
    // parallelism set it can be called from several threads at once.
    return RaiseToPrivilege(c, manager, io, host, level(host));
  };
  // This test comes first, so LoginsFirst has no effect when Connect is false.
  if (!how.Connect) return ForEachHost(ctx, how.Parallelism, hosts, raise);
  if (how.LoginsFirst) {
    // The first pass must finish for all hosts before the second begins. If h2's login fails, the
    // return here leaves even the connected h1 unraised.
    if (base::core::Error err = ForEachHost(ctx, how.Parallelism, hosts, connect)) return err;
    return ForEachHost(ctx, how.Parallelism, hosts, raise);
  }
  return ForEachHost(ctx, how.Parallelism, hosts, [&](const base::core::ContextPtr& c, const HostPtr& host) {
    if (base::core::Error err = connect(c, host)) return err;
    return raise(c, host);
  });
}

base::core::Error EachHostAtPrivilege(const base::core::ContextPtr& ctx, ConnectionManager& manager, base::io::API& io,
                                      const std::vector<HostPtr>& hosts, const PrivilegeWithReason& wanted,
                                      const EachHost& how) {
  // The lambda converts to LevelOfHost and not to PrivilegeWithReason, so this picks the other
  // overload and does not call itself.
  return EachHostAtPrivilege(ctx, manager, io, hosts, [&wanted](const HostPtr&) { return wanted; }, how);
}

}  // namespace traskel::fleet::connection_manager

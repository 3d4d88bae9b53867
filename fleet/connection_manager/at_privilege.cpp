#include "fleet/connection_manager/at_privilege.h"

#include "base/concurrency/worker_pool.h"
#include "base/io/api.h"

namespace traskel::config::connection_manager {
namespace {

using system::HostPtr;

// `step` for every host, in turn or side by side; the first failure in the
// hosts' order.
util::Error ForEachHost(const util::ContextPtr& ctx, std::optional<int> parallelism,
                        const std::vector<HostPtr>& hosts,
                        const std::function<util::Error(const util::ContextPtr&, const HostPtr&)>& step) {
  if (!parallelism) {
    for (const HostPtr& host : hosts) {
      if (util::Error err = step(ctx, host)) return err;
    }
    return {};
  }
  return util::ParallelFirstErrorInOrder(ctx, *parallelism, hosts.size(),
                                         [&](const util::ContextPtr& c, size_t i) { return step(c, hosts[i]); });
}

}  // namespace

PromptFunc PasswordPrompt(io::API& io) {
  return [&io](std::string_view text) { return io.PromptPassword(text); };
}

util::Error RaiseToPrivilege(const util::ContextPtr& ctx, ConnectionManager& manager, io::API& io, const HostPtr& host,
                             const PrivilegeWithReason& wanted, const PromptFunc& prompt, const std::string& also,
                             std::optional<std::string>* also_out) {
  return manager.SetPrivilegeAlso(ctx, host, wanted.Level, prompt ? prompt : PasswordPrompt(io), wanted.Reason, also,
                                  also_out);
}

util::Error ConnectAtPrivilege(const util::ContextPtr& ctx, ConnectionManager& manager, io::API& io,
                               const HostPtr& host, const PrivilegeWithReason& wanted, const PromptFunc& prompt) {
  if (util::Error err = manager.Connect(ctx, host)) return err;
  return RaiseToPrivilege(ctx, manager, io, host, wanted, prompt);
}

util::Error EachHostAtPrivilege(const util::ContextPtr& ctx, ConnectionManager& manager, io::API& io,
                                const std::vector<HostPtr>& hosts, const LevelOfHost& level,
                                const EachHost& how) {
  auto connect = [&](const util::ContextPtr& c, const HostPtr& host) { return manager.Connect(c, host); };
  auto raise = [&](const util::ContextPtr& c, const HostPtr& host) {
    return RaiseToPrivilege(c, manager, io, host, level(host));
  };
  if (!how.Connect) return ForEachHost(ctx, how.Parallelism, hosts, raise);
  if (how.LoginsFirst) {
    if (util::Error err = ForEachHost(ctx, how.Parallelism, hosts, connect)) return err;
    return ForEachHost(ctx, how.Parallelism, hosts, raise);
  }
  return ForEachHost(ctx, how.Parallelism, hosts, [&](const util::ContextPtr& c, const HostPtr& host) {
    if (util::Error err = connect(c, host)) return err;
    return raise(c, host);
  });
}

util::Error EachHostAtPrivilege(const util::ContextPtr& ctx, ConnectionManager& manager, io::API& io,
                                const std::vector<HostPtr>& hosts, const PrivilegeWithReason& wanted,
                                const EachHost& how) {
  return EachHostAtPrivilege(ctx, manager, io, hosts, [&wanted](const HostPtr&) { return wanted; }, how);
}

}  // namespace traskel::config::connection_manager

// Listing one host through the connection manager.
#include <mutex>
#include <set>

#include "dravikctl/client/client.h"
#include "io/api.h"
#include "traskel/cluster/discovery.h"
#include "traskel/config/connection_manager/connection_manager.h"
#include "traskel/system/dravikctl_config.h"

namespace traskel::cluster {
namespace {

namespace cm = config::connection_manager;

}  // namespace

ListHostFunc ListHostThrough(cm::ConnectionManager* connection_manager, io::API* io) {
  // Hosts already raised to the node-control group by an earlier listing.
  // Every later escalation keeps that level, so a listing made stale
  // (AddNode, ClearCache) does not ask again: the manager runs each
  // escalation under its one lock, which would serialise the re-listings.
  struct Escalated {
    std::mutex mu;
    std::set<system::HostID> hosts;
  };
  auto escalated = std::make_shared<Escalated>();
  return [connection_manager, io, escalated](const util::ContextPtr& ctx, const system::HostPtr& host)
             -> util::Result<std::vector<dravikctl::outputv1::Node>> {
    if (util::Error err = connection_manager->Connect(ctx, host)) return err;
    bool known;
    {
      std::lock_guard lock(escalated->mu);
      known = escalated->hosts.contains(host->ID());
    }
    if (!known) {
      cm::PromptFunc prompt = [io](std::string_view text) { return io->PromptPassword(text); };
      if (util::Error err = connection_manager->SetPrivilegeForReason(
              ctx, host, config::privilege::GroupDravik, prompt,
              config::privilege_reason::kReadDravikctlConfig)) {
        if (err.As<system::ErrDravikctlNotInstalled>()) return std::vector<dravikctl::outputv1::Node>{};
        return err;
      }
      std::lock_guard lock(escalated->mu);
      escalated->hosts.insert(host->ID());
    }
    auto conn = connection_manager->Connection(host);
    if (!conn.ok()) return conn.error();
    auto paths = system::DravikctlConfig(ctx, **conn, host, io, /*resolve_non_tar=*/false);
    if (!paths.ok()) return util::Wrap(paths.error(), "could not resolve dravikctl paths");
    dravikctl::client::Client client = dravikctl::client::New(**conn, *paths);
    return client.ListNodes(ctx);
  };
}

}  // namespace traskel::cluster

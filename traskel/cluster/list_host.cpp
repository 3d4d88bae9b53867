// Listing one host through the connection manager.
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
  return [connection_manager, io](const util::ContextPtr& ctx, const system::HostPtr& host)
             -> util::Result<std::vector<dravikctl::outputv1::Node>> {
    if (util::Error err = connection_manager->Connect(ctx, host)) return err;
    cm::PromptFunc prompt = [io](std::string_view text) { return io->PromptPassword(text); };
    if (util::Error err = connection_manager->SetPrivilegeForReason(
            ctx, host, config::privilege::GroupDravik, prompt,
            config::privilege_reason::kReadDravikctlConfig)) {
      if (err.As<system::ErrDravikctlNotInstalled>()) return std::vector<dravikctl::outputv1::Node>{};
      return err;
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

// The `traskel_version` variable in the nodes' configuration.
#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "db/dravikctl/client/client.h"
#include "ops/start_stop/start_stop.h"

namespace traskel::ops::start_stop {
namespace {

// Servers know the variable from 7.0.6 on.
base::core::Result<bool> SupportTraskelVersionVariable(const base::core::ContextPtr& ctx,
                                                       db::dravikctl::client::Client& client) {
  // A failed query or an unreadable version goes back to the caller as an error instead of
  // counting as unsupported.
  auto version = client.Version(ctx);
  if (!version.ok()) return version.error();
  auto parsed = base::text::ParseSemVer(version->Version);
  if (!parsed.ok()) return base::core::Errorf("Could not parse Quarnel DB version: {}", parsed.error().Message());
  // The bound is inclusive: 7.0.6 compares equal and gives true, while 7.0.5 gives false.
  return base::text::CompareSemVer(*parsed, base::text::SemVer{.major = 7, .minor = 0, .patch = 6}) >= 0;
}

}  // namespace

base::core::Error WriteTraskelVersionToCnf(const base::core::ContextPtr& ctx, db::dravikctl::client::Client& client,
                                           const std::vector<std::string>& node_ids, const std::string& version) {
  // Only a real version needs the server check; an empty one goes straight to the reset below.
  if (!version.empty()) {
    auto supported = SupportTraskelVersionVariable(ctx, client);
    if (!supported.ok()) return supported.error();
    // An older server is no failure: nothing is written, and the caller sees the same empty error
    // as after a successful write.
    if (!*supported) return {};
  }
  return client.UpdateConfig(ctx, {.DravikIDs = node_ids,
                                   .Key = "traskel_version",
                                   .Value = version,
                                   .Reset = version.empty()});
}

}  // namespace traskel::ops::start_stop

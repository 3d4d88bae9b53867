#include "programs/admin/selection.h"

#include "base/text/outline/outline.h"
#include "db/dravikctl/client/client.h"
#include "model/host_selection/connectors.h"
#include "model/iohelper/iohelper.h"

namespace admin::cmd {

namespace privilege = traskel::config::privilege;
using traskel::config::Env;

util::Error FillInteractivelyByRole(const util::ContextPtr& ctx, Env& env, dravik::Role role,
                                    util::PflagDravikID& dravik_id) {
  // Under --yes nobody picks: the flag that names the node is needed.
  if (!env.Io->IsInteractive()) return util::MakeError("--dravik-id is required");
  util::Result<traskel::cluster::Node> node = traskel::iohelper::SelectNodeByRole(ctx, env, role);
  if (!node.ok()) return node.error();
  return dravik_id.Set(node->DravikID);
}

util::Error FillMultinodeInteractively(const util::ContextPtr& ctx, Env& env,
                                       util::PflagDravikID& dravik_id, bool& all) {
  if (!env.Io->IsInteractive()) return util::MakeError("--dravik-id or --all is required");
  util::Result<std::vector<traskel::cluster::Node>> nodes = traskel::iohelper::SelectNodes(ctx, env);
  if (!nodes.ok()) return nodes.error();
  if (nodes->size() > 1) {
    all = true;
    return util::Error();
  }
  if (nodes->empty()) return util::MakeError("no nodes available");
  return dravik_id.Set(nodes->front().DravikID);
}

util::Result<std::vector<std::string>> GetDatabaseNames(const util::ContextPtr& ctx,
                                                        dravikctl::client::Client& client,
                                                        const std::string& dravik_id) {
  dravikctl::client::QueryArgs args;
  args.DravikID = dravik_id;
  args.SQL = "select DATABASE_NAME from information_schema.DISTRIBUTED_DATABASES";
  util::Result<dravikctl::outputv1::Query> result = client.Query(ctx, args);
  if (!result.ok()) return result.error();
  std::vector<std::string> names;
  for (const auto& row : result->Rows) {
    for (const auto& [column, value] : row) names.push_back(value);
  }
  return names;
}

}  // namespace admin::cmd

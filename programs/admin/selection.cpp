/*
 * Settles which nodes a plenk-admin command acts on when its flags name none, and serves other
 * lookups that commands share. The two Fill functions stop at once when the session is not
 * interactive, so a scripted run fails with the name of the flag it needs. Otherwise they write
 * the choice into the caller's flag variables, where the command reads it as if it had been typed.
 * The remaining functions read database names through a client and check the cluster's undo
 * journal.
 */
#include "programs/admin/selection.h"

#include "base/text/outline/outline.h"
#include "db/dravikctl/client/client.h"
#include "model/host_selection/connectors.h"
#include "model/iohelper/iohelper.h"
#include "model/journal/journal.h"

namespace traskel::programs::admin {

using model::env::Env;

base::core::Error FillInteractivelyByRole(const base::core::ContextPtr& ctx, Env& env, db::dravik::Role role,
                                          base::flags::PflagDravikID& dravik_id) {
  // Under --yes nobody picks: the flag that names the node is needed.
  if (!env.Io->IsInteractive()) return base::core::MakeError("--dravik-id is required");
  base::core::Result<model::cluster::Node> node = model::iohelper::SelectNodeByRole(ctx, env, role);
  if (!node.ok()) return node.error();
  return dravik_id.Set(node->DravikID);
}

base::core::Error FillMultinodeInteractively(const base::core::ContextPtr& ctx, Env& env,
                                             base::flags::PflagDravikID& dravik_id, bool& all) {
  if (!env.Io->IsInteractive()) return base::core::MakeError("--dravik-id or --all is required");
  base::core::Result<std::vector<model::cluster::Node>> nodes = model::iohelper::SelectNodes(ctx, env);
  if (!nodes.ok()) return nodes.error();
  // Several nodes leave `dravik_id` untouched. With this case and the empty one gone, front()
  // below takes the only node.
  if (nodes->size() > 1) {
    all = true;
    return base::core::Error();
  }
  if (nodes->empty()) return base::core::MakeError("no nodes available");
  return dravik_id.Set(nodes->front().DravikID);
}

base::core::Result<std::vector<std::string>> GetDatabaseNames(const base::core::ContextPtr& ctx,
                                                              db::dravikctl::client::Client& client,
                                                              const std::string& dravik_id) {
  db::dravikctl::client::QueryArgs args;
  args.DravikID = dravik_id;
  args.SQL = "select DATABASE_NAME from information_schema.DISTRIBUTED_DATABASES";
  base::core::Result<db::dravikctl::outputv1::Query> result = client.Query(ctx, args);
  if (!result.ok()) return result.error();
  std::vector<std::string> names;
  // The query selects one column, so the inner loop adds one name per row: rows a and b give {a,
  // b}. No rows give an empty list, not an error.
  for (const auto& row : result->Rows) {
    for (const auto& [column, value] : row) names.push_back(value);
  }
  return names;
}

base::core::Error RefuseWhileAnotherRunHolds(Env& env) {
  return model::journal::RefuseWhileAnotherRunHolds(*env.Fs, env.JournalDir, env.Paths.StateFilePath);
}

}  // namespace traskel::programs::admin

/*
 * Adds the optimize and query commands to a root; AddCommands also adds both itself.
 */
#include "admin/cmd/optimize_query.h"

#include "admin/cmd/optimize.h"
#include "admin/cmd/query.h"
#include "admin/cmd/shape.h"

namespace admin::cmd {

void AddOptimizeQueryCommands(traskel::config::Env& env, const traskel::cmd::Root& root) {
  AddAdminCommand(root, Optimize(env));
  AddAdminCommand(root, Query(env));
}

}  // namespace admin::cmd

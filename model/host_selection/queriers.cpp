/*
 * Builds SQL queriers for the host commands by handing the environment's background context and
 * parallelism to the db::sql constructors. Callers therefore cannot forget either one, and ending
 * the background context also ends the work of these queriers. Both values are read from env at
 * the time of the call, so they must be set before a querier is made.
 */
#include "model/host_selection/queriers.h"

namespace traskel::model::host_selection {

db::sql::Querier NewQuerier(env::Env& env, const db::dravikctl::client::NodeConnector& connector,
                            const std::string& user, const std::optional<std::string>& password) {
  return db::sql::NewQuerier(env.BackgroundCtx, env.Parallelism, connector, user, password);
}

db::sql::Querier NewQuerierWithRowTimeout(env::Env& env, const db::dravikctl::client::NodeConnector& connector,
                                          const std::string& user, const std::optional<std::string>& password,
                                          std::chrono::nanoseconds row_timeout) {
  return db::sql::NewQuerierWithRowTimeout(env.BackgroundCtx, env.Parallelism, connector, user, password, row_timeout);
}

db::sql::Querier NewQuerierWithCtlAPIVersion(env::Env& env, const db::dravikctl::client::NodeConnector& connector,
                                             const std::string& user, const std::optional<std::string>& password,
                                             std::chrono::nanoseconds row_timeout) {
  return db::sql::NewQuerierWithCtlAPIVersion(env.BackgroundCtx, env.Parallelism, connector, user, password,
                                              row_timeout);
}

// The other functions here return a querier directly, while this one returns a Result that the
// caller must check before using the querier.
base::core::Result<db::sql::Querier> NewDirectQuerier(env::Env& env, db::dravik::ConnectableNode& node) {
  return db::sql::NewDirectQuerier(env.BackgroundCtx, env.Parallelism, node);
}

}  // namespace traskel::model::host_selection

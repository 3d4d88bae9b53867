#include "model/host_selection/queriers.h"

namespace traskel::sql {

Querier NewQuerier(traskel::config::Env& env, const dravikctl::client::NodeConnector& connector,
                   const std::string& user, const std::optional<std::string>& password) {
  return NewQuerier(env.BackgroundCtx, env.Parallelism, connector, user, password);
}

Querier NewQuerierWithRowTimeout(traskel::config::Env& env, const dravikctl::client::NodeConnector& connector,
                                 const std::string& user, const std::optional<std::string>& password,
                                 std::chrono::nanoseconds row_timeout) {
  return NewQuerierWithRowTimeout(env.BackgroundCtx, env.Parallelism, connector, user, password, row_timeout);
}

Querier NewQuerierWithCtlAPIVersion(traskel::config::Env& env, const dravikctl::client::NodeConnector& connector,
                                    const std::string& user, const std::optional<std::string>& password,
                                    std::chrono::nanoseconds row_timeout) {
  return NewQuerierWithCtlAPIVersion(env.BackgroundCtx, env.Parallelism, connector, user, password, row_timeout);
}

}  // namespace traskel::sql

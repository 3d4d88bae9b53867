#include "model/host_selection/queriers.h"

namespace traskel::sql {

Querier NewQuerier(traskel::config::Env& env, const dravikctl::client::NodeConnector& connector,
                   const std::string& user, const std::optional<std::string>& password) {
  return NewQuerier(env.BackgroundCtx, env.Parallelism, connector, user, password);
}

}  // namespace traskel::sql

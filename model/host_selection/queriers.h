// Queriers with the tool environment's background context and parallelism:
// through `dravikctl query`, or over a node's direct pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/core/result.h"
#include "db/dravik/connection.h"
#include "db/dravikctl/client/node_connector.h"
#include "db/sql/ctl_querier.h"
#include "db/sql/querier.h"
#include "model/env/env.h"

namespace traskel::model::host_selection {

db::sql::Querier NewQuerier(env::Env& env, const db::dravikctl::client::NodeConnector& connector,
                            const std::string& user, const std::optional<std::string>& password);
db::sql::Querier NewQuerierWithRowTimeout(env::Env& env, const db::dravikctl::client::NodeConnector& connector,
                                          const std::string& user, const std::optional<std::string>& password,
                                          std::chrono::nanoseconds row_timeout);
db::sql::Querier NewQuerierWithCtlAPIVersion(env::Env& env, const db::dravikctl::client::NodeConnector& connector,
                                             const std::string& user, const std::optional<std::string>& password,
                                             std::chrono::nanoseconds row_timeout);
// db::sql::NewDirectQuerier: connected now, under the environment's context.
base::core::Result<db::sql::Querier> NewDirectQuerier(env::Env& env, db::dravik::ConnectableNode& node);

}  // namespace traskel::model::host_selection

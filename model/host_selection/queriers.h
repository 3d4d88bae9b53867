// Queriers through `dravikctl query` with the tool environment's background
// context and parallelism.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "db/dravikctl/client/node_connector.h"
#include "db/sql/ctl_querier.h"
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

}  // namespace traskel::model::host_selection

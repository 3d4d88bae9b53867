// Queriers through `dravikctl query` with the tool environment's background
// context and parallelism.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "db/dravikctl/client/node_connector.h"
#include "db/sql/ctl_querier.h"
#include "model/env/env.h"

namespace traskel::sql {

Querier NewQuerier(traskel::config::Env& env, const dravikctl::client::NodeConnector& connector,
                   const std::string& user, const std::optional<std::string>& password);
Querier NewQuerierWithRowTimeout(traskel::config::Env& env, const dravikctl::client::NodeConnector& connector,
                                 const std::string& user, const std::optional<std::string>& password,
                                 std::chrono::nanoseconds row_timeout);
Querier NewQuerierWithCtlAPIVersion(traskel::config::Env& env, const dravikctl::client::NodeConnector& connector,
                                    const std::string& user, const std::optional<std::string>& password,
                                    std::chrono::nanoseconds row_timeout);

}  // namespace traskel::sql

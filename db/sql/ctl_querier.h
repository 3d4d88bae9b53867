// Queriers whose statements run through the node-control program's `query`
// subcommand on the connector's host, one `dravikctl` run per statement.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/core/context.h"
#include "db/dravikctl/client/node_connector.h"
#include "db/sql/querier.h"

namespace traskel::db::sql {

// Statements on the connector's node as `user` (empty: dravikctl's default)
// with `password` when given, each with a row limit of 5 seconds and strict
// mode on. `ctx` bounds every run; a statement given to Read is a read of
// `query` (its bound is that of the read-only runs). Never fails.
Querier NewQuerier(const base::core::ContextPtr& ctx, int parallelism,
                   const dravikctl::client::NodeConnector& connector, const std::string& user,
                   const std::optional<std::string>& password);

// As NewQuerier with the caller's row limit (zero: none).
Querier NewQuerierWithRowTimeout(const base::core::ContextPtr& ctx, int parallelism,
                                 const dravikctl::client::NodeConnector& connector, const std::string& user,
                                 const std::optional<std::string>& password, std::chrono::nanoseconds row_timeout);

// As NewQuerierWithRowTimeout, asking the host's API version once now (1 when
// it cannot be told) and passing it with every statement, so that no
// statement asks again.
Querier NewQuerierWithCtlAPIVersion(const base::core::ContextPtr& ctx, int parallelism,
                                    const dravikctl::client::NodeConnector& connector, const std::string& user,
                                    const std::optional<std::string>& password, std::chrono::nanoseconds row_timeout);

}  // namespace traskel::db::sql

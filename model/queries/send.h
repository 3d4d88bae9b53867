// Sending one statement to a node through its connector and reading the
// answer's shape: a single value, one value per row, one named column.
// Every node-control failure comes back unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/text/semver.h"
#include "db/dravikctl/client/node_connector.h"

namespace traskel::model::queries {

using db::dravikctl::client::NodeConnector;

// The only value of the only row, sent with a row limit (zero: none) and
// strict mode off when `disableStrictMode`.
base::core::Result<std::string> GetSingleValue(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                               const std::string& query, std::chrono::nanoseconds timeout,
                                               bool disableStrictMode);
// GetSingleValue as an integer: "" and "NULL" give 0; any other text must be
// a decimal signed 64-bit integer (the parser's error otherwise).
base::core::Result<int64_t> GetSingleIntValue(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                              const std::string& query, std::chrono::nanoseconds timeout,
                                              bool disableStrictMode);
// One text per row: the row's only value ("" for a row without values).
base::core::Result<std::vector<std::string>> GetStringSlice(const base::core::ContextPtr& ctx,
                                                            const NodeConnector& conn, const std::string& query);
// Each row's value of `column`; a row without it fails the call.
base::core::Result<std::vector<std::string>> GetSingleColumn(const base::core::ContextPtr& ctx,
                                                             const NodeConnector& conn, const std::string& query,
                                                             const std::string& column);
// The first row's value of `column` ("" when absent); no row fails with
// "Unexpected number of rows 0".
base::core::Result<std::string> GetSingleNamedValue(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                    const std::string& query, const std::string& column);

// Whether the node-control program on the connector's host reports a version
// below `minVersion`; an unreadable version fails, wrapped in "Could not
// parse the server version".
base::core::Result<bool> IsCurrentVersionLessThan(const base::core::ContextPtr& ctx, const NodeConnector& conn,
                                                  const base::text::SemVer& minVersion);

}  // namespace traskel::model::queries

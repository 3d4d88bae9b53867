/*
 * Turns a SQL text into a query record addressed to the connector's node and hands it to the
 * shared client, whose answer goes back as it came. Query is QueryWithTimeout with a zero limit,
 * while Read fills its own record to mark the statement as a read.
 */
#include "db/dravikctl/client/node_connector.h"

#include <cassert>

namespace traskel::db::dravikctl::client {

base::core::Result<outputv1::Query> NodeConnector::Query(const base::core::ContextPtr& ctx,
                                                         const std::string& sql) const {
  return QueryWithTimeout(ctx, sql, std::chrono::nanoseconds{0}, false);
}

base::core::Result<outputv1::Query> NodeConnector::Read(const base::core::ContextPtr& ctx,
                                                        const std::string& sql) const {
  assert(Ctl && "a node connector needs its client");
  client::QueryArgs args;
  args.DravikID = DravikID;
  args.SQL = sql;
  // This mark makes Client::Query run the statement under the read-only deadline; without it the
  // run is given no deadline of its own there.
  args.Read = true;
  return Ctl->Query(ctx, args);
}

base::core::Result<outputv1::Query> NodeConnector::QueryWithTimeout(const base::core::ContextPtr& ctx,
                                                                    const std::string& sql,
                                                                    std::chrono::nanoseconds row_timeout,
                                                                    bool disable_strict_mode) const {
  assert(Ctl && "a node connector needs its client");
  client::QueryArgs args;
  args.DravikID = DravikID;
  args.SQL = sql;
  args.RowTimeout = row_timeout;
  args.DisableStrictMode = disable_strict_mode;
  return Ctl->Query(ctx, args);
}

}  // namespace traskel::db::dravikctl::client

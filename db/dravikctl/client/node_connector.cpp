#include "db/dravikctl/client/node_connector.h"

#include <cassert>

namespace dravikctl::client {

util::Result<dravikctl::outputv1::Query> NodeConnector::Query(const util::ContextPtr& ctx,
                                                              const std::string& sql) const {
  return QueryWithTimeout(ctx, sql, std::chrono::nanoseconds{0}, false);
}

util::Result<dravikctl::outputv1::Query> NodeConnector::QueryWithTimeout(
    const util::ContextPtr& ctx, const std::string& sql, std::chrono::nanoseconds row_timeout,
    bool disable_strict_mode) const {
  assert(Ctl && "a node connector needs its client");
  dravikctl::client::QueryArgs args;
  args.DravikID = DravikID;
  args.SQL = sql;
  args.RowTimeout = row_timeout;
  args.DisableStrictMode = disable_strict_mode;
  return Ctl->Query(ctx, args);
}

}  // namespace dravikctl::client

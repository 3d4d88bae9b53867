// A node and the node-control client of its host: the road for SQL on that
// node through `dravikctl query`.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/outputv1/query.h"

namespace traskel::db::dravikctl::client {

// Made once (NewNodeConnector, NewMasterConnector) and not changed after;
// copies share the client. The client's API-version cache is safe for
// concurrent use, so one connector may run statements from several threads.
struct NodeConnector {
  // The node that statements address, as `dravikctl` reports its ID.
  std::string DravikID;
  // The node-control client of the node's host, already at the privilege
  // level the connector was made for.
  std::shared_ptr<client::Client> Ctl;

  // The statement on the node, no row limit, strict mode on; the client's
  // result and error unchanged.
  base::core::Result<outputv1::Query> Query(const base::core::ContextPtr& ctx, const std::string& sql) const;
  // As Query, for a read of the catalogue: bounded as the read-only runs
  // are, not as long work (QueryArgs::Read).
  base::core::Result<outputv1::Query> Read(const base::core::ContextPtr& ctx, const std::string& sql) const;
  // As Query with a limit on the wait for each row (zero: none) and strict
  // mode off when `disable_strict_mode`.
  base::core::Result<outputv1::Query> QueryWithTimeout(const base::core::ContextPtr& ctx, const std::string& sql,
                                                       std::chrono::nanoseconds row_timeout,
                                                       bool disable_strict_mode) const;
};

}  // namespace traskel::db::dravikctl::client

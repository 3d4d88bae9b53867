// One statement over a direct connection, its rows collected as text with a
// limit on the wait for each next row (not on the whole result).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "traskel/dravik/connection.h"
#include "util/core/context.h"
#include "util/core/result.h"

namespace dravikctl::lowlevel {

// The rows of a streamed query: each row maps a column name to its value as
// text, SQL NULL as "NULL"; of two columns with one name the later wins.
struct QueryOutput {
  std::vector<std::string> Columns;
  std::vector<std::map<std::string, std::string>> Rows;
};

// The node-control command layer's SQL commands; it holds no state.
class Commands {
 public:
  // Connects the node (its pool is reused while it answers) and runs
  // QueryFromConn.
  util::Result<QueryOutput> Query(const util::ContextPtr& ctx, dravik::Connectable& node, std::string_view query,
                                  std::chrono::nanoseconds rowTimeout) const;

  // Runs `query` on `conn`. The wait for the statement's answer is bounded by
  // `ctx` alone; from the answer on, each next row must come within
  // `rowTimeout` (zero or less: no limit). Fails, dropping the rows read, with
  // the statement's error unchanged; "did not process all query results: <ctx
  // error>" when `ctx` ends; "took too long to fetch query result row"; or
  // "could not process query results: <cause>", among them "multiple result
  // sets not supported" when a second result set follows the first. A result
  // left unread is never handed back to the pool: its connection is closed.
  util::Result<QueryOutput> QueryFromConn(const util::ContextPtr& ctx, dravik::Queryable& conn,
                                          std::string_view query, std::chrono::nanoseconds rowTimeout) const;
};

}  // namespace dravikctl::lowlevel

// Runs SQL on one chosen node and gives every value back as text: one
// statement, several in order, or several in parallel.
//
// A Querier is a small value around a statement runner. The direct runner
// (NewDirectQuerier) streams each statement over the node's pool; a runner
// through the node-control program's `query` subcommand plugs in the same
// way, as a StatementRunner given to the constructor.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "db/dravik/connection.h"
#include "db/dravikctl/outputv1/query.h"

namespace traskel::db::sql {

// Runs one statement: its columns and rows, or its error. Must be safe to
// call from several threads at once.
using StatementRunner = std::function<base::core::Result<dravikctl::outputv1::Query>(const std::string& sql)>;

// The limit on the wait for each row of the Querier's statements.
inline constexpr std::chrono::seconds kQuerierRowTimeout{5};
// The most one statement of a direct Querier may take, its answer and all
// its rows: far above what the statements the programs send take (a user
// made, the list of a directory's users).
inline constexpr std::chrono::minutes kQuerierStatementTimeout{10};

class Querier {
 public:
  // `ctx` bounds all its work; `parallelism` is the most statements that
  // ParallelExecute runs at once. `reader` runs the statements given to
  // Read (none: `runner` runs them too).
  Querier(StatementRunner runner, base::core::ContextPtr ctx, int parallelism, StatementRunner reader = nullptr)
      : runner_(std::move(runner)), reader_(std::move(reader)), ctx_(std::move(ctx)), parallelism_(parallelism) {}

  // Runs the statements in order; the first error ends the run.
  base::core::Error Execute(const std::vector<std::string>& statements) const;
  base::core::Result<dravikctl::outputv1::Query> ExecuteOne(const std::string& statement) const;
  // As ExecuteOne, for a statement that only reads the catalogue or the
  // state (SHOW, SELECT of a list or a status): one through `dravikctl query`
  // is bounded as the read-only runs are, in place of the bound of long
  // work.
  base::core::Result<dravikctl::outputv1::Query> Read(const std::string& statement) const;
  // Runs every statement, at most `parallelism` at once, and returns the
  // errors in order of arrival (empty when all succeeded). Once the context
  // has ended, statements not yet started do not start and report nothing.
  std::vector<base::core::Error> ParallelExecute(const std::vector<std::string>& statements) const;

  const base::core::ContextPtr& context() const { return ctx_; }
  int parallelism() const { return parallelism_; }

 private:
  StatementRunner runner_;
  StatementRunner reader_;
  base::core::ContextPtr ctx_;
  int parallelism_;
};

// A Querier over `node`'s direct pool, connected once now with `ctx`; each
// statement is streamed with a row limit of 5 seconds, within
// `statement_timeout` in all and the bounds of rows and memory of a result
// (db::node_control::lowlevel::ResultBounds). Fails with the connection's
// error.
base::core::Result<Querier> NewDirectQuerier(const base::core::ContextPtr& ctx, int parallelism,
                                             dravik::ConnectableNode& node,
                                             std::chrono::nanoseconds statement_timeout = kQuerierStatementTimeout);

}  // namespace traskel::db::sql

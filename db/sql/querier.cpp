/*
 * Runs SQL statements through a runner function held by the Querier, so the same methods serve a
 * direct connection and the control program. Execute goes in order, ParallelExecute spreads
 * statements over workers and gathers their errors, and Read prefers a separate reader.
 * NewDirectQuerier supplies a runner that queries a connected node.
 */
#include "db/sql/querier.h"

#include <memory>

#include "base/concurrency/worker_pool.h"
#include "db/node_control/lowlevel/stream_query.h"

namespace traskel::db::sql {

base::core::Error Querier::Execute(const std::vector<std::string>& statements) const {
  // Stops at the first failure; the statements before it have already run and are not undone here.
  for (const std::string& statement : statements) {
    auto result = runner_(statement);
    if (!result.ok()) return result.error();
  }
  return {};
}

base::core::Result<dravikctl::outputv1::Query> Querier::ExecuteOne(const std::string& statement) const {
  return runner_(statement);
}

base::core::Result<dravikctl::outputv1::Query> Querier::Read(const std::string& statement) const {
  // Without a reader, reads take the same path as other statements.
  return reader_ ? reader_(statement) : runner_(statement);
}

std::vector<base::core::Error> Querier::ParallelExecute(const std::vector<std::string>& statements) const {
  if (statements.empty()) return {};
  base::concurrency::ErrorChan errs;
  std::vector<base::concurrency::ParallelWorkUnit> units;
  units.reserve(statements.size());
  for (const std::string& statement : statements) {
    // Each unit owns copies of the runner and its statement. It reports a failure through the
    // sender and does not cancel the others, and it ignores the worker's context because the
    // runner carries its own.
    units.push_back([runner = runner_, statement, sender = errs.Sender()](const base::core::ContextPtr&) {
      auto result = runner(statement);
      if (!result.ok()) sender->Send(result.error());
    });
  }
  auto done = base::concurrency::ParallelExecuteWithCancel(ctx_, parallelism_, std::move(units),
                                                           base::concurrency::NewDoneChan());
  return base::concurrency::CollectAllErrors(done, errs);
}

base::core::Result<Querier> NewDirectQuerier(const base::core::ContextPtr& ctx, int parallelism,
                                             dravik::ConnectableNode& node,
                                             std::chrono::nanoseconds statement_timeout) {
  // Connecting now makes a connection failure an error of this call, not of the first statement.
  auto conn = node.Connect(ctx);
  if (!conn.ok()) return conn.error();
  std::shared_ptr<dravik::Queryable> pool = *conn;
  const node_control::lowlevel::ResultBounds bounds{.RowTimeout = kQuerierRowTimeout, .Total = statement_timeout};
  // The captured shared pointer keeps the pool alive for as long as a copy of the runner exists.
  StatementRunner runner = [ctx, pool,
                            bounds](const std::string& sql) -> base::core::Result<dravikctl::outputv1::Query> {
    auto out = node_control::lowlevel::Commands{}.QueryFromConn(ctx, *pool, sql, bounds);
    if (!out.ok()) return out.error();
    dravikctl::outputv1::Query record;
    record.Columns = std::move(out->Columns);
    record.Rows = out->Rows.ToMaps();
    return record;
  };
  return Querier(std::move(runner), ctx, parallelism);
}

}  // namespace traskel::db::sql

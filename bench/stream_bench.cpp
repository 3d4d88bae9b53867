// Streaming a million rows from MariaDB.
//
// Baseline: the mariadb client with --quick --batch (rows read one at a time
// and written as tab-separated text to /dev/null) on the same query. Measured:
//   - QueryFromConn: the streamed query that keeps every row (values as text,
//     read by column name), with a limit of 5 s on the wait for each row;
//   - StreamResultHandOff: the same rows handed from a producer thread to the
//     reader one by one (db::dravik::StreamResult), for comparison.
// The server runs on this machine (tests/support/mariadb_server.h), so the
// numbers include the server's own work, which is the same for all three.
#include <benchmark/benchmark.h>

#include <string>

#include "db/dravik/connection.h"
#include "db/dravik/stream_result.h"
#include "db/node_control/lowlevel/stream_query.h"
#include "tests/support/mariadb_server.h"

namespace traskel::bench {
namespace {

using tests::support::MariaDBServer;

constexpr int64_t kRows = 1000000;
const std::string kQuery =
    "SELECT seq AS n, CONCAT('row-', seq) AS s, seq * 2 AS d FROM mysql.seq_1_to_" + std::to_string(kRows);

MariaDBServer* Server(benchmark::State& state) {
  MariaDBServer* db = MariaDBServer::Shared();
  if (db == nullptr) state.SkipWithError(("no MariaDB server: " + MariaDBServer::SharedError()).c_str());
  return db;
}

// A pool to the shared server; null (and the benchmark skipped) without one.
std::shared_ptr<db::dravik::Queryable> Pool(benchmark::State& state) {
  MariaDBServer* db = Server(state);
  if (db == nullptr) return nullptr;
  db::dravik::ConnectionInfo info{"127.0.0.1", db->port(), MariaDBServer::kUser, MariaDBServer::kPassword};
  info.DisableStrictMode = true;
  auto pool = db::dravik::ConnectionPool(base::core::Context::Background(), nullptr, info);
  if (!pool.ok()) {
    state.SkipWithError(pool.error().Message().c_str());
    return nullptr;
  }
  return *pool;
}

void CountRows(benchmark::State& state) {
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows * state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void BM_MariadbClientQuickBatch(benchmark::State& state) {
  MariaDBServer* db = Server(state);
  if (db == nullptr) return;
  std::string command = "mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P " + std::to_string(db->port()) +
                        " -u " + MariaDBServer::kUser + " --password=" + MariaDBServer::kPassword +
                        " --skip-ssl --quick --batch -e \"" + kQuery + "\" > /dev/null";
  for (auto _ : state) {
    std::string out;
    if (tests::support::RunProgram({"sh", "-c", command}, &out, 120) != 0) {
      state.SkipWithError(("mariadb failed: " + out).c_str());
      return;
    }
  }
  CountRows(state);
}

void BM_QueryFromConn(benchmark::State& state) {
  auto pool = Pool(state);
  if (!pool) return;
  for (auto _ : state) {
    auto out = db::node_control::lowlevel::Commands{}.QueryFromConn(base::core::Context::Background(), *pool, kQuery,
                                                                    std::chrono::seconds(5));
    if (!out.ok() || static_cast<int64_t>(out->Rows.size()) != kRows) {
      return state.SkipWithError(out.ok() ? "short result" : out.error().Message().c_str());
    }
    benchmark::DoNotOptimize(out->Rows.back());
  }
  CountRows(state);
}

void BM_StreamResultHandOff(benchmark::State& state) {
  auto pool = Pool(state);
  if (!pool) return;
  auto ctx = base::core::Context::Background();
  for (auto _ : state) {
    auto rows = pool->Query(ctx, kQuery, {});
    if (!rows.ok()) return state.SkipWithError(rows.error().Message().c_str());
    std::vector<std::string> columns = (*rows)->Columns();
    db::dravik::RowStream stream = db::dravik::StreamResult(std::move(*rows), columns);
    std::vector<db::dravik::Row> kept;
    for (;;) {
      db::dravik::RowEvent ev = stream.Next(ctx);
      if (ev.kind != db::dravik::RowEvent::kRow) break;
      kept.push_back(std::move(ev.row));
    }
    if (static_cast<int64_t>(kept.size()) != kRows) return state.SkipWithError("short result");
    benchmark::DoNotOptimize(kept.back());
  }
  CountRows(state);
}

BENCHMARK(BM_MariadbClientQuickBatch)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_QueryFromConn)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_StreamResultHandOff)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace traskel::bench

/*
 * Tests the row stream in two ways: over a real MariaDB server, for blocking reads, connection
 * reuse and early stops, and over a scripted cursor whose failures are set in advance, for which
 * error wins. The server fixture opens a pool for each test and closes it afterwards. Tests that
 * could hang run the stop under a time limit. SQL quoting is checked as well, once by a round trip
 * through the server and once by the literal's text alone.
 */
#include "db/dravik/stream_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/text/sqlquote.h"
#include "db/dravik/connection.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/within.h"

namespace traskel::db::dravik {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tests::support::MariaDBServer;

// The hand-off over real cursors: rows of the direct pool to a MariaDB server.
class MariaDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MariaDBServer* db = nullptr;
    REQUIRE_MARIADB_SERVER(db);
    dravik::ConnectionInfo info{db->host(), db->port(), MariaDBServer::kUser, MariaDBServer::kPassword};
    info.DisableStrictMode = true;  // MariaDB lacks the node servers' session variables
    auto pool = dravik::ConnectionPool(base::core::Context::Background(), nullptr, info);
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    pool_ = *pool;
  }
  void TearDown() override {
    // TearDown runs even when SetUp ended at a failed assertion, and the pool is then still null.
    if (pool_) pool_->Close();
  }

  std::unique_ptr<SqlRows> Query(const std::string& sql) {
    auto rows = pool_->Query(base::core::Context::Background(), sql, {});
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    return rows.ok() ? std::move(*rows) : nullptr;
  }
  // The server's ID of the connection that the pool hands out next.
  std::string ConnectionID() {
    // Comparing this ID before and after a stream shows whether the stream's connection went back
    // to the pool.
    auto row = pool_->QueryRow(base::core::Context::Background(), "SELECT CONNECTION_ID()", {});
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return row.ok() && !row->empty() && (*row)[0] ? *(*row)[0] : "";
  }

  std::shared_ptr<dravik::Queryable> pool_;
};

TEST_F(MariaDBTest, StreamsEveryRowInOrderWithNulls) {
  // The seq_1_to_N tables come from MariaDB's sequence engine, which generates the numbers. Each
  // third value is NULL: row 3 arrives as the text NULL, row 4 as v4.
  auto rows = Query("SELECT seq AS n, IF(seq % 3 = 0, NULL, CONCAT('v', seq)) AS v FROM mysql.seq_1_to_5000");
  ASSERT_TRUE(rows);
  // The names are taken while the test still owns the cursor; the next step moves it into the
  // stream.
  std::vector<std::string> columns = rows->Columns();
  ASSERT_EQ(columns, (std::vector<std::string>{"n", "v"}));
  RowStream stream = StreamResult(std::move(rows), columns);
  int n = 0;
  while (true) {
    RowEvent ev = stream.Next(base::core::Context::Background());
    if (ev.kind != RowEvent::kRow) {
      EXPECT_EQ(ev.kind, RowEvent::kEnd);
      EXPECT_FALSE(ev.err) << ev.err.Message();
      break;
    }
    ++n;
    ASSERT_EQ(ev.row.at("n"), std::to_string(n));
    ASSERT_EQ(ev.row.at("v"), n % 3 == 0 ? "NULL" : "v" + std::to_string(n));
  }
  // Catches a result that ended early without reporting an error.
  EXPECT_EQ(n, 5000);
  stream.Stop();
}

TEST_F(MariaDBTest, OnlyAConnectionReadToTheEndIsReused) {
  std::string first = ConnectionID();
  {
    // The stream lives in a block of its own because its destructor joins the producer: the cursor
    // is closed by the time the next ID is asked for.
    RowStream stream = StreamResult(Query("SELECT seq FROM mysql.seq_1_to_10"), {"seq"});
    while (stream.Next(base::core::Context::Background()).kind == RowEvent::kRow) {
    }
  }
  EXPECT_EQ(ConnectionID(), first) << "a result read to the end leaves the connection usable";
  {
    // With 50 million rows the result cannot be finished after one, so the drop happens in the
    // middle of it.
    RowStream stream = StreamResult(Query("SELECT seq FROM mysql.seq_1_to_50000000"), {"seq"});
    ASSERT_EQ(stream.Next(base::core::Context::Background()).kind, RowEvent::kRow);
  }
  EXPECT_NE(ConnectionID(), first) << "a connection left mid-result is closed, not reused";
}

TEST_F(MariaDBTest, RefusesASecondResultSet) {
  // A compound statement sends two result sets for one query. The refusal comes only after the
  // rows of the first set, so row 1 is still delivered.
  auto rows = Query("BEGIN NOT ATOMIC SELECT 1 AS a; SELECT 2 AS b; END");
  ASSERT_TRUE(rows);
  RowStream stream = StreamResult(std::move(rows), {"a"});
  RowEvent first = stream.Next(base::core::Context::Background());
  ASSERT_EQ(first.kind, RowEvent::kRow);
  EXPECT_EQ(first.row.at("a"), "1");
  RowEvent end = stream.Next(base::core::Context::Background());
  EXPECT_EQ(end.kind, RowEvent::kEnd);
  ASSERT_TRUE(end.err);
  EXPECT_EQ(end.err.Message(), "multiple result sets not supported");
  stream.Stop();
}

TEST_F(MariaDBTest, AConsumerThatStopsAfterTheFirstRowFreesTheProducer) {
  auto rows = Query("SELECT seq FROM mysql.seq_1_to_50000000");
  ASSERT_TRUE(rows);
  // Held by pointer so that the destructor can be run inside the timed call below.
  auto stream = std::make_unique<RowStream>(StreamResult(std::move(rows), {"seq"}));
  RowEvent first = stream->Next(base::core::Context::Background());
  ASSERT_EQ(first.kind, RowEvent::kRow);
  EXPECT_EQ(first.row.at("seq"), "1");
  // Dropping the stream, while the producer waits on a hand-off of the
  // next of 50 million rows.
  tests::support::Within(30s, "the drop of a stream after its first row", [&] {
    stream.reset();
    return 0;
  });
}

TEST_F(MariaDBTest, AServerThatStallsMidResultEndsWithTheConsumersWait) {
  // Enough rows to leave the server's buffer, then a long stall.
  auto rows = Query("SELECT seq, REPEAT('x', 1000) AS pad, IF(seq = 200, SLEEP(60), 0) AS s "
                    "FROM mysql.seq_1_to_300");
  ASSERT_TRUE(rows);
  RowStream stream = StreamResult(std::move(rows), {"seq", "pad", "s"});
  int received = 0;
  RowEvent ev;
  while (true) {
    // Each row gets a fresh 500ms, so the limit applies to a single wait and not to the whole
    // result.
    auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), 500ms);
    ev = stream.Next(ctx);
    cancel();
    if (ev.kind != RowEvent::kRow) break;
    ++received;
  }
  EXPECT_GT(received, 0);
  // Row 200 is the one that sleeps, so at most 199 rows can arrive. Their padding alone is about
  // 199,000 bytes, enough for the server to send some of them before it stalls.
  EXPECT_LT(received, 200);
  EXPECT_EQ(ev.kind, RowEvent::kStopped);
  EXPECT_TRUE(ev.err.Is(base::core::ErrDeadlineExceeded));
  // The producer is blocked reading from a server that sleeps 60s.
  tests::support::Within(30s, "the stop of a stream whose server stalls", [&] {
    // The 30s limit is shorter than the 60s sleep, so passing shows that the read was interrupted
    // and not waited out.
    stream.Stop();
    return 0;
  });
}

TEST_F(MariaDBTest, QuoteRoundTripsThroughTheServer) {
  // The entry with a real NUL gives its length, 3 + 1 + 4 = 8, because a plain literal would be
  // cut at that byte. The entry before it holds a backslash and the digit 0 instead, and the two
  // must stay distinct.
  std::vector<std::string> texts = {"",
                                    "it's",
                                    "a\\0b",
                                    std::string("nul\0byte", 8),
                                    "ctrl-\x1a-z",
                                    "\"double\"",
                                    "line\nfeed\rreturn",
                                    "back\\slash\\",
                                    "'; DROP TABLE x; --",
                                    "\\'",
                                    "ünïcödé ✓ 日本",
                                    "tab\tbell\a"};
  std::string all_ascii;
  // Codes 1 to 127; NUL has its own entry above.
  for (int c = 1; c < 128; ++c) all_ascii += static_cast<char>(c);
  texts.push_back(all_ascii);
  for (const std::string& text : texts) {
    std::string sql = "SELECT " + base::text::sql::Quote(text);
    auto row = pool_->QueryRow(base::core::Context::Background(), sql, {});
    ASSERT_TRUE(row.ok()) << row.error().Message() << ": " << sql;
    ASSERT_EQ(row->size(), 1u);
    // The fallback matches none of the texts, so a NULL answer fails even for the empty string.
    EXPECT_EQ((*row)[0].value_or("<NULL>"), text) << sql;
  }
}

// The literal's text, server or not: a backslash before each special byte.
TEST(SqlQuoteTest, EscapesWithABackslash) {
  struct Case {
    std::string text, literal;
  };
  // A backslash followed by the digit 0 becomes two backslashes and 0, while a NUL byte becomes
  // one backslash and 0. Byte 0x1a is written as backslash Z.
  for (const Case& c : std::vector<Case>{{"it's", "'it\\'s'"},
                                         {"\\0", "'\\\\0'"},
                                         {std::string("\0", 1), "'\\0'"},
                                         {"", "''"},
                                         {"a\"b\nc\rd\x1a", "'a\\\"b\\nc\\rd\\Z'"}}) {
    EXPECT_EQ(base::text::sql::Quote(c.text), c.literal) << c.text;
  }
}

// A cursor of two rows whose failures are chosen by the test.
class ScriptedRows final : public SqlRows {
 public:
  std::vector<std::string> Columns() const override { return {"c"}; }
  // The counter goes up before the test: calls one and two give rows 1 and 2, the third returns
  // false.
  bool Next() override { return ++row_ <= 2; }
  base::core::Error Scan(std::vector<std::optional<std::string>>& values) override {
    // Rows count from 1, so the default of 0 matches none and no scan fails.
    if (row_ == scan_fails_at) return base::core::MakeError("sql: Scan error on column index 0");
    values[0] = std::to_string(row_);
    return {};
  }
  bool NextResultSet() override { return false; }
  base::core::Error Err() const override { return iteration_error; }
  base::core::Error Close() override {
    ++*closes;
    return close_error;
  }
  // Nothing in this cursor waits, so there is nothing to wake.
  void Interrupt() override {}

  int scan_fails_at = 0;
  base::core::Error iteration_error;
  base::core::Error close_error;
  // Shared with the test, which reads the count after the producer has destroyed the cursor.
  std::shared_ptr<int> closes = std::make_shared<int>(0);

 private:
  int row_ = 0;
};

// Collects rows until the first event that is not a row and passes that event's error out through
// `end`; a complete result leaves it empty.
std::vector<std::string> Drain(RowStream& stream, base::core::Error* end) {
  std::vector<std::string> got;
  while (true) {
    RowEvent ev = stream.Next(base::core::Context::Background());
    if (ev.kind != RowEvent::kRow) {
      *end = ev.err;
      return got;
    }
    got.push_back(ev.row.at("c"));
  }
}

TEST(StreamResultTest, DeliversTheFirstFailureAndAlwaysClosesTheCursor) {
  struct Case {
    int scan_fails_at;
    const char* iteration;
    const char* close;
    std::vector<std::string> rows;
    std::string error;
  };
  // The failures rank by when they occur: a scan error on row 2 leaves only row 1 and hides the
  // close error, a lost connection also hides it, and a close error shows only when nothing failed
  // before. A null entry sets no error.
  for (const Case& c : std::vector<Case>{
           {0, nullptr, nullptr, {"1", "2"}, ""},
           {2, nullptr, "close failed", {"1"}, "sql: Scan error on column index 0"},
           {0, "connection lost", "close failed", {"1", "2"}, "connection lost"},
           {0, nullptr, "close failed", {"1", "2"}, "close failed"},
       }) {
    auto rows = std::make_unique<ScriptedRows>();
    rows->scan_fails_at = c.scan_fails_at;
    if (c.iteration) rows->iteration_error = base::core::MakeError(c.iteration);
    if (c.close) rows->close_error = base::core::MakeError(c.close);
    auto closes = rows->closes;
    RowStream stream = StreamResult(std::move(rows), {"c"});
    base::core::Error end;
    EXPECT_EQ(Drain(stream, &end), c.rows);
    EXPECT_EQ(end.Message(), c.error);
    // Stop joins the producer, so the plain counter can be read without a race. It must be 1
    // whichever failure came first.
    stream.Stop();
    EXPECT_EQ(*closes, 1);
  }
}

TEST(StreamResultTest, StoppingBeforeReadingAnythingEndsTheProducer) {
  auto rows = std::make_unique<ScriptedRows>();
  auto closes = rows->closes;
  {
    // Dropped at once, whether the producer is still starting or already offering its first row.
    // Either way the failed hand-off ends its loop and it goes on to close the cursor.
    RowStream stream = StreamResult(std::move(rows), {"c"});
  }
  EXPECT_EQ(*closes, 1);
}

}  // namespace
}  // namespace traskel::db::dravik

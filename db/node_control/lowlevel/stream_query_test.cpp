/*
 * Checks the row store on its own, then runs statements against a live MariaDB server and compares
 * the rows or the error that come back. The server tests share a fixture that connects one node in
 * SetUp; nearly all of their statements go through Run, with a row timeout of 5 s unless the test
 * passes another. Slow results are made with SLEEP inside the statement. Where a read must be cut
 * off, the elapsed time is held below the length of that sleep, so a client that waits for the
 * server to finish fails the test.
 */
#include "db/node_control/lowlevel/stream_query.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/mariadb_server.h"

namespace traskel::db::node_control::lowlevel {
namespace {

using ::testing::ElementsAre;
using tests::support::MariaDBServer;
using namespace std::chrono_literals;
using Row = std::map<std::string, std::string>;

// A first row big enough to leave the server's buffer at once, then a row
// after `seconds`.
std::string SlowSecondRow(double seconds) {
  // A UNION takes its column names from the first SELECT, so both rows have the columns a and s.
  // The delay is printed with six decimals: 3 becomes SLEEP(3.000000).
  return "SELECT REPEAT('x', 65536) AS a, 0 AS s UNION ALL SELECT 'y', SLEEP(" + std::to_string(seconds) + ")";
}

TEST(QueryRowsTest, RowsByColumnName) {
  QueryRows rows({"a", "b", "a"});
  rows.Append({std::string("1"), std::nullopt, std::string("3")});
  rows.Append({std::string(""), std::string("x"), std::nullopt});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Get("a"), "3");  // the later column of the name
  EXPECT_EQ(rows[0].Get("b"), "NULL");
  EXPECT_EQ(rows.Value(0, 0), "1");
  EXPECT_EQ(rows[1].Find("a"), "NULL");
  EXPECT_EQ(rows[1].Find("b"), "x");
  // An empty string stays distinct from SQL NULL, which is stored as four letters. It adds no
  // text: row 0 holds "1", "NULL" and "3", so its values end at 1, 5 and 6, and this empty value
  // ends at 6 too.
  EXPECT_EQ(rows.Value(1, 0), "");
  // Find tells a missing column from an empty value; Get would return "" for both.
  EXPECT_FALSE(rows[1].Find("c").has_value());
  EXPECT_THAT(rows.ToMaps(), ElementsAre(Row{{"a", "3"}, {"b", "NULL"}}, Row{{"a", "NULL"}, {"b", "x"}}));
  EXPECT_TRUE(QueryRows({"a"}).empty());
}

class StreamQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MARIADB_SERVER(db_);
    dravik::ConnectionInfo info{"127.0.0.1", db_->port(), MariaDBServer::kUser, MariaDBServer::kPassword};
    info.DisableStrictMode = true;
    node_ = std::make_unique<dravik::ConnectableNode>(info, nullptr);
    auto conn = node_->Connect(ctx_);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conn_ = *conn;
  }

  // A null `ctx` stands for the fixture's background context, which sets no deadline of its own.
  base::core::Result<QueryOutput> Run(const std::string& sql, std::chrono::nanoseconds row_timeout = 5s,
                                      const base::core::ContextPtr& ctx = nullptr) {
    return Commands{}.QueryFromConn(ctx ? ctx : ctx_, *conn_, sql, row_timeout);
  }

  MariaDBServer* db_ = nullptr;
  base::core::ContextPtr ctx_ = base::core::Context::Background();
  std::unique_ptr<dravik::ConnectableNode> node_;
  // Declared after node_ and so destroyed before it.
  std::shared_ptr<dravik::Queryable> conn_;
};

TEST_F(StreamQueryTest, RowsAsText) {
  // SQL NULL and the word 'NULL' come out as the same text, so a caller cannot tell them apart.
  // The decimal keeps its scale: 2.50, not 2.5.
  auto out = Run("SELECT 1 AS n, NULL AS nothing, 'NULL' AS word, 2.50 AS d UNION ALL SELECT 2, 'x', 'y', NULL");
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_THAT(out->Columns, ElementsAre("n", "nothing", "word", "d"));
  EXPECT_THAT(out->Rows.ToMaps(), ElementsAre(Row{{"n", "1"}, {"nothing", "NULL"}, {"word", "NULL"}, {"d", "2.50"}},
                                     Row{{"n", "2"}, {"nothing", "x"}, {"word", "y"}, {"d", "NULL"}}));
}

TEST_F(StreamQueryTest, ShapesOfResults) {
  auto same_name = Run("SELECT 1 AS a, 2 AS a");
  ASSERT_TRUE(same_name.ok());
  EXPECT_THAT(same_name->Columns, ElementsAre("a", "a"));
  EXPECT_THAT(same_name->Rows.ToMaps(), ElementsAre(Row{{"a", "2"}}));  // the later column wins

  auto no_rows = Run("SELECT 1 AS a, 'b' AS b FROM DUAL WHERE 1 = 0");
  ASSERT_TRUE(no_rows.ok());
  EXPECT_THAT(no_rows->Columns, ElementsAre("a", "b"));
  EXPECT_TRUE(no_rows->Rows.empty());

  // DO gives no result set at all. That is a success without columns, while the empty set above
  // still names its columns.
  auto no_set = Run("DO 1");
  ASSERT_TRUE(no_set.ok()) << no_set.error().Message();
  EXPECT_TRUE(no_set->Columns.empty());
  EXPECT_TRUE(no_set->Rows.empty());

  // The server refuses the statement itself, so its error arrives without the "could not process
  // query results" prefix.
  auto failing = Run("SELECT * FROM no_such_db.t");
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().Message(), "Error 1146: Table 'no_such_db.t' doesn't exist");
}

TEST_F(StreamQueryTest, SecondResultSetIsRefusedAfterTheFirst) {
  std::string db = "stream_" + std::to_string(getpid());
  // IF NOT EXISTS and OR REPLACE let the setup pass over what a run left behind when a failed
  // assertion returned before the DROP.
  ASSERT_FALSE(conn_->Exec(ctx_, "CREATE DATABASE IF NOT EXISTS " + db, {}).error());
  ASSERT_FALSE(conn_->Exec(ctx_, "CREATE OR REPLACE PROCEDURE " + db + ".two() BEGIN SELECT 1 AS a; SELECT 2 AS b; END", {}).error());
  ASSERT_FALSE(conn_->Exec(ctx_, "CREATE OR REPLACE PROCEDURE " + db + ".one() BEGIN SELECT 1 AS a; END", {}).error());
  auto two = Run("CALL " + db + ".two()");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(), "could not process query results: multiple result sets not supported");
  // One set and the call's status: fine.
  auto one = Run("CALL " + db + ".one()");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_THAT(one->Rows.ToMaps(), ElementsAre(Row{{"a", "1"}}));
  ASSERT_FALSE(conn_->Exec(ctx_, "DROP DATABASE " + db, {}).error());
}

TEST_F(StreamQueryTest, RowTimeout) {
  auto start = base::core::Clock::now();
  auto slow = Run(SlowSecondRow(3), 300ms);
  auto took = base::core::Clock::now() - start;
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Message(), "took too long to fetch query result row");
  // The second row is due after 3 s, so ending within 2 s shows that neither the timeout nor the
  // closing of the connection waited for it.
  EXPECT_LT(took, 2s);

  // Without a limit only the context bounds the wait.
  auto unlimited = Run(SlowSecondRow(1), 0s);
  ASSERT_TRUE(unlimited.ok()) << unlimited.error().Message();
  EXPECT_EQ(unlimited->Rows.size(), 2u);

  // The abandoned result's connection is not handed out again half read.
  auto after = Run("SELECT 5 AS five");
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_THAT(after->Rows.ToMaps(), ElementsAre(Row{{"five", "5"}}));
}

TEST_F(StreamQueryTest, RowsJustWithinTheLimitNeverTripIt) {
  // Six rows, each big enough to be sent on its own, 250 ms apart: 1.5 s in
  // all, with a limit of 700 ms per row.
  auto out = Run("SELECT seq AS n, REPEAT('x', 65536) AS pad, SLEEP(0.25) AS s FROM mysql.seq_1_to_6", 700ms);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->Rows.size(), 6u);
  EXPECT_EQ(out->Rows[5].Get("n"), "6");
}

TEST_F(StreamQueryTest, ContextEndsTheRead) {
  auto [ctx, cancel] = base::core::WithTimeout(ctx_, 300ms);
  auto start = base::core::Clock::now();
  // The row timeout is off, so only the 300 ms context can end this 30 s statement.
  auto out = Run(SlowSecondRow(30), 0s, ctx);
  auto took = base::core::Clock::now() - start;
  cancel();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "did not process all query results: context deadline exceeded");
  EXPECT_LT(took, 3s);
}

TEST_F(StreamQueryTest, AMillionRowsWithAPerRowDeadline) {
  auto start = base::core::Clock::now();
  // Stays within the default bounds: one million rows of at most four, and about 32 MB held, half
  // of it text and half the two 8-byte offsets per row, of 256 MiB.
  auto out = Run("SELECT seq AS n, CONCAT('row-', seq) AS s FROM mysql.seq_1_to_1000000", 5s);
  auto took = base::core::Clock::now() - start;
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->Rows.size(), 1000000u);
  EXPECT_EQ(out->Rows.front().ToMap(), (Row{{"n", "1"}, {"s", "row-1"}}));
  EXPECT_EQ(out->Rows.back().ToMap(), (Row{{"n", "1000000"}, {"s", "row-1000000"}}));
  EXPECT_LT(took, 40s);
}

TEST_F(StreamQueryTest, QueryConnectsTheNode) {
  auto out = Commands{}.Query(ctx_, *node_, "SELECT 'hi' AS greeting", 5s);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_THAT(out->Rows.ToMaps(), ElementsAre(Row{{"greeting", "hi"}}));

  dravik::ConnectionInfo bad{"127.0.0.1", db_->port(), MariaDBServer::kUser, "wrong"};
  bad.DisableStrictMode = true;
  dravik::ConnectableNode refused(bad, nullptr);
  auto failed = Commands{}.Query(ctx_, refused, "SELECT 1", 5s);
  ASSERT_FALSE(failed.ok());
  // Only the prefix is compared, because the rest of the server's message names the user and the
  // client host.
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("Error 1045: "));
}

}  // namespace
}  // namespace traskel::db::node_control::lowlevel

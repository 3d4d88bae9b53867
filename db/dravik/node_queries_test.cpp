/*
 * Tests the node queries in two ways: against fakes that give prepared rows and errors and keep
 * the statements sent, and against a real MariaDB server. The fakes cover answers that are hard to
 * get from a server, such as a failure after the first row. The server test shows how the queries
 * fail on a database that lacks these statements and variables.
 */
#include "db/dravik/node_queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/mariadb_server.h"

namespace traskel::db::dravik {
namespace {

using tests::support::MariaDBServer;

// Rows given in advance, one column each; none for NULL.
class FakeRows final : public dravik::SqlRows {
 public:
  FakeRows(std::vector<std::optional<std::string>> values, base::core::Error err)
      : values_(std::move(values)), err_(std::move(err)) {}
  std::vector<std::string> Columns() const override { return {"c"}; }
  // The position starts at -1, so the first call moves to row 0. With one row the calls give true,
  // then false; with none, false at once. The cast keeps the comparison signed.
  bool Next() override { return ++pos_ < static_cast<int>(values_.size()); }
  base::core::Error Scan(std::vector<std::optional<std::string>>& v) override {
    v[0] = values_[static_cast<size_t>(pos_)];
    return {};
  }
  bool NextResultSet() override { return false; }
  // The error shows only once the rows are used up, as when a connection is lost in mid-read, so a
  // caller must ask for it after its loop.
  base::core::Error Err() const override {
    return pos_ >= static_cast<int>(values_.size()) ? err_ : base::core::Error();
  }
  base::core::Error Close() override { return {}; }
  void Interrupt() override {}

 private:
  std::vector<std::optional<std::string>> values_;
  base::core::Error err_;
  int pos_ = -1;
};

// Answers every statement with the same rows, and records the statements.
class FakeQueryable final : public Queryable {
 public:
  FakeQueryable(std::vector<std::optional<std::string>> values, base::core::Error err = {},
                base::core::Error query_err = {})
      : values_(std::move(values)), err_(std::move(err)), query_err_(std::move(query_err)) {}
  base::core::Result<ExecResult> Exec(const base::core::ContextPtr&, std::string_view, const SqlArgs&) override {
    return ExecResult{};
  }
  base::core::Result<std::unique_ptr<dravik::SqlRows>> Query(const base::core::ContextPtr&, std::string_view q,
                                                             const SqlArgs&) override {
    // The statement is recorded before the error is returned, so failed queries are listed too.
    sent.emplace_back(q);
    if (query_err_) return query_err_;
    return std::unique_ptr<dravik::SqlRows>(std::make_unique<FakeRows>(values_, err_));
  }
  // Going through Query records the statement as well. Just the first row is read, and no row
  // gives ErrNoRows, as with the pool.
  base::core::Result<NullableRow> QueryRow(const base::core::ContextPtr& ctx, std::string_view q,
                                           const SqlArgs& a) override {
    auto rows = Query(ctx, q, a);
    if (!rows.ok()) return rows.error();
    if (!(*rows)->Next()) return ErrNoRows;
    NullableRow v(1);
    (*rows)->Scan(v).Ignore();
    return v;
  }
  base::core::Error Ping(const base::core::ContextPtr&) override { return {}; }
  void Close() override {}
  std::vector<std::string> sent;

 private:
  std::vector<std::optional<std::string>> values_;
  base::core::Error err_;
  base::core::Error query_err_;
};

// Role names are matched in upper case only, so "leaf" is refused. No rows leave the value empty,
// which shows as two spaces in the message.
TEST(GetRoleTest, Answers) {
  struct Case {
    std::vector<std::optional<std::string>> rows;
    Role want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"MASTER_AGGREGATOR"}, Role::Master, ""},
      {{"AGGREGATOR"}, Role::Aggregator, ""},
      {{"LEAF"}, Role::Leaf, ""},
      {{"UNKNOWN"}, Role::Unknown, ""},
      {{"LEAF", "AGGREGATOR"}, Role::Aggregator, ""},  // the last row counts
      {{"leaf"}, Role::Unknown, "Unrecognized role leaf string from 'SHOW CLUSTER ROLE'"},
      {{}, Role::Unknown, "Unrecognized role  string from 'SHOW CLUSTER ROLE'"},
  };
  auto ctx = base::core::Context::Background();
  for (const Case& c : cases) {
    FakeQueryable q(c.rows);
    auto got = GetRole(ctx, q);
    EXPECT_THAT(q.sent, ::testing::ElementsAre("SHOW CLUSTER ROLE"));
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // A valid LEAF row comes first and then the error, which must win over the role already read.
  FakeQueryable failing({"LEAF"}, base::core::MakeError("Error 2013: Lost connection"));
  auto got = GetRole(ctx, failing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "Error 2013: Lost connection");
}

TEST(OneLineQueriesTest, StatementsAndNulls) {
  auto ctx = base::core::Context::Background();
  // The same NULL is an empty node ID but a failure for the version.
  FakeQueryable q({std::nullopt});
  auto id = GetNodeID(ctx, q);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "");  // NULL node ID
  auto version = GetVersion(ctx, q);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().Message(),
            "sql: Scan error on column index 0, name \"@@dravik_version\": converting NULL to string is unsupported");
  // One answer serves all four calls, so the results cannot tell the queries apart; the recorded
  // statements, in call order, do that.
  FakeQueryable answers({"7.1.2"});
  EXPECT_EQ(GetVersion(ctx, answers).value_or(""), "7.1.2");
  EXPECT_EQ(GetDravikID(ctx, answers).value_or(""), "7.1.2");
  EXPECT_EQ(GetBasedir(ctx, answers).value_or(""), "7.1.2");
  EXPECT_EQ(GetNodeID(ctx, answers).value_or(""), "7.1.2");
  EXPECT_THAT(answers.sent, ::testing::ElementsAre("SELECT @@dravik_version", "SELECT @@dravik_id", "SELECT @@basedir",
                                                   "SELECT node_id FROM INFORMATION_SCHEMA.lmv_nodes"));
  // The error must pass through QueryText unchanged, so that Is still finds ErrNoRows.
  FakeQueryable empty({});
  auto none = GetBasedir(ctx, empty);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNoRows));
}

TEST(OneLineQueriesTest, AgainstMariaDB) {
  MariaDBServer* db = nullptr;
  REQUIRE_MARIADB_SERVER(db);
  ConnectionInfo info{"127.0.0.1", db->port(), MariaDBServer::kUser, MariaDBServer::kPassword};
  info.DisableStrictMode = true;
  ConnectableNode node(info, nullptr);
  auto ctx = base::core::Context::Background();
  auto conn = node.Connect(ctx);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto basedir = GetBasedir(ctx, **conn);
  ASSERT_TRUE(basedir.ok()) << basedir.error().Message();
  // This is the server's install path, so the test expects a server installed under /usr.
  EXPECT_EQ(*basedir, "/usr/");
  // MariaDB is no Quarnel DB node: its errors come back as they are.
  auto version = GetVersion(ctx, **conn);
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().Message(), "Error 1193: Unknown system variable 'dravik_version'");
  // MariaDB does not know this statement and answers with its syntax error, 1064; only the start
  // of the message is compared.
  auto role = GetRole(ctx, **conn);
  ASSERT_FALSE(role.ok());
  EXPECT_THAT(role.error().Message(), ::testing::StartsWith("Error 1064: "));
}

}  // namespace
}  // namespace traskel::db::dravik

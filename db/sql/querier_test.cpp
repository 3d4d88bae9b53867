/*
 * Tests Querier in two settings. With a fake in-memory runner it checks the order of statements,
 * how errors end a run or are collected, the cap on parallel work and the effect of an ended
 * context. Over a MariaDB server it checks the direct runner: values as text, error wording,
 * statements waiting side by side, and the row and time bounds. In the second setting the fixture
 * obtains the server first, then each test builds its own node and opens a querier on it, so pools
 * are not shared between tests.
 */
#include "db/sql/querier.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/mariadb_server.h"
#include "tests/support/within.h"

namespace traskel::db::sql {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using tests::support::MariaDBServer;
using namespace std::chrono_literals;
using Query = dravikctl::outputv1::Query;

// A runner that records statements and fails those that start with "bad".
struct FakeRunner {
  // Runner() copies this struct into its lambda, so the records sit behind shared pointers: the
  // copy and the test's own object then see the same mutex, list and counters.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> ran = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> most = std::make_shared<std::atomic<int>>(0);
  // Copied by value when Runner() is called, so a test must set it before it builds the Querier.
  std::chrono::milliseconds delay{0};

  StatementRunner Runner() const {
    return [*this](const std::string& sql) -> base::core::Result<Query> {
      int now = ++*running;
      int seen = most->load();
      // Raises `most` to `now` without a lock. A failed exchange reloads `seen`, so a thread with
      // now = 2 gives up once another has stored 2 or more, and the maximum never goes down.
      while (now > seen && !most->compare_exchange_weak(seen, now)) {
      }
      // The statement still counts as running while it sleeps, which gives parallel statements
      // time to overlap and show up in `most`.
      std::this_thread::sleep_for(delay);
      --*running;
      {
        std::lock_guard lock(*mu);
        ran->push_back(sql);
      }
      // The statement is recorded before this check, so a failed one also appears in `ran`.
      if (sql.starts_with("bad")) return base::core::Errorf("failed: {}", sql);
      Query q;
      q.Columns = {"sql"};
      q.Rows = {{{"sql", sql}}};
      return q;
    };
  }
};

TEST(QuerierTest, ExecuteStopsAtTheFirstError) {
  FakeRunner fake;
  Querier q(fake.Runner(), base::core::Context::Background(), 4);
  EXPECT_FALSE(q.Execute({}));
  base::core::Error err = q.Execute({"a", "bad1", "c"});
  EXPECT_EQ(err.Message(), "failed: bad1");
  // "bad1" was run and recorded, while "c" was not: the error ended the run before the third
  // statement.
  EXPECT_THAT(*fake.ran, ElementsAre("a", "bad1"));
  auto one = q.ExecuteOne("x");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Rows[0].at("sql"), "x");
}

TEST(QuerierTest, ParallelExecuteReportsEveryFailure) {
  FakeRunner fake;
  fake.delay = 30ms;
  Querier q(fake.Runner(), base::core::Context::Background(), 2);
  EXPECT_TRUE(q.ParallelExecute({}).empty());
  auto errs = q.ParallelExecute({"bad1", "ok2", "bad3", "ok4", "bad5"});
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e.Message());
  EXPECT_THAT(texts, UnorderedElementsAre("failed: bad1", "failed: bad3", "failed: bad5"));
  EXPECT_EQ(fake.ran->size(), 5u);
  // Equality also demands that two statements did overlap; a serial run would leave 1 here. The 30
  // ms delay makes the overlap happen.
  EXPECT_EQ(fake.most->load(), 2);  // never more than `parallelism` at once
}

TEST(QuerierTest, ParallelExecuteStartsNothingOnceTheContextEnded) {
  FakeRunner fake;
  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  cancel();
  Querier q(fake.Runner(), ctx, 2);
  // Both statements would fail if they ran, so an empty error list together with an empty record
  // shows that neither was started.
  EXPECT_TRUE(q.ParallelExecute({"bad1", "bad2"}).empty());
  EXPECT_TRUE(fake.ran->empty());
}

class DirectQuerierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MARIADB_SERVER(db_);
  }
  dravik::ConnectionInfo Info(const std::string& password) const {
    dravik::ConnectionInfo info{"127.0.0.1", db_->port(), MariaDBServer::kUser, password};
    info.DisableStrictMode = true;
    return info;
  }
  MariaDBServer* db_ = nullptr;
};

TEST_F(DirectQuerierTest, RunsStatementsOverThePool) {
  dravik::ConnectableNode node(Info(MariaDBServer::kPassword), nullptr);
  auto q = NewDirectQuerier(base::core::Context::Background(), 4, node);
  ASSERT_TRUE(q.ok()) << q.error().Message();
  auto one = q->ExecuteOne("SELECT 'a' AS x, NULL AS y");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_THAT(one->Columns, ElementsAre("x", "y"));
  // A NULL comes back as the text "NULL", so a caller cannot tell it from a string with those four
  // letters.
  EXPECT_THAT(one->Rows, ElementsAre(std::map<std::string, std::string>{{"x", "a"}, {"y", "NULL"}}));
  auto bad = q->ExecuteOne("SELECT * FROM nowhere.t");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Error 1146: Table 'nowhere.t' doesn't exist");

  // At once, each on its own connection: three statements that wait for a
  // named lock that another querier holds are all seen waiting together.
  dravik::ConnectableNode other(Info(MariaDBServer::kPassword), nullptr);
  // A MariaDB named lock belongs to the session that took it. The holder has its own node and
  // pool, so its session stays apart from the waiting ones and is free to count them.
  auto holder = NewDirectQuerier(base::core::Context::Background(), 1, other);
  ASSERT_TRUE(holder.ok()) << holder.error().Message();
  // The process id keeps runs that share a server from waiting on each other's lock. The unquoted
  // form goes into the LIKE pattern below, where the quotes of `lock` would end the string.
  const std::string name = "querier_" + std::to_string(getpid()), lock = "'" + name + "'";
  // Gives the first value of the first row, the error text, or "none", so that a failed query
  // shows up in the comparison instead of reading a missing result.
  auto value = [&](const std::string& sql) {
    auto got = holder->ExecuteOne(sql);
    if (!got.ok()) return got.error().Message();
    return got->Rows.empty() || got->Rows[0].empty() ? std::string("none") : got->Rows[0].begin()->second;
  };
  ASSERT_EQ(value("SELECT GET_LOCK(" + lock + ", 0) AS l"), "1");
  // Each waiter releases the lock as soon as it gets it. Otherwise the next one would stay blocked
  // while that session lived, up to its 60 seconds.
  const std::string waits = "DO GET_LOCK(" + lock + ", 60), RELEASE_LOCK(" + lock + ")";
  std::vector<base::core::Error> errs;
  // The broken statement stands among the waiting ones to show that its failure does not keep the
  // last one from starting. The limit of 4 leaves room for all of them at once.
  std::thread run([&] { errs = q->ParallelExecute({waits, waits, "SELEC 1", waits}); });
  const std::string count =
      "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' "
      "AND INFO LIKE '%" +
      name + "%'";
  std::string waiting;
  // Polls for at least 30 seconds (3000 times 10 ms) unless it sees 3 sooner. The counting query
  // holds the name in its own text too, but it is not in the 'User lock' state and so is not
  // counted.
  for (int i = 0; i < 3000 && (waiting = value(count)) != "3"; ++i) std::this_thread::sleep_for(10ms);
  // This must not be an ASSERT: returning here would destroy a thread that is still joinable,
  // which terminates the program.
  EXPECT_EQ(waiting, "3") << "statements waiting for the lock together";
  EXPECT_EQ(value("SELECT RELEASE_LOCK(" + lock + ") AS r"), "1");
  run.join();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0].Message(), ::testing::StartsWith("Error 1064: "));
}

// A statement's result is held to the bounds of rows and memory of a
// result, and the statement and its rows to the querier's whole time: an
// answer that would come without end, or too late, ends there.
TEST_F(DirectQuerierTest, AStatementEndsAtItsBounds) {
  dravik::ConnectableNode node(Info(MariaDBServer::kPassword), nullptr);
  // Each case is set to hit one bound. The billion-row sequence has the full ten minutes, so the
  // limit of 4000000 rows ends it; the 30-second sleep gives a single row, so the 500 ms limit
  // does.
  struct Case {
    std::string sql;
    std::chrono::milliseconds statement_timeout;
    std::string said;
  } cases[] = {
      {"SELECT seq FROM mysql.seq_1_to_1000000000", kQuerierStatementTimeout,
       "the statement's result holds more than 4000000 rows, more than a result read here may hold"},
      {"SELECT SLEEP(30)", 500ms, "the statement's result did not come whole within 500ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto q = NewDirectQuerier(base::core::Context::Background(), 4, node, c.statement_timeout);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    auto got = tests::support::Within(60s, "the statement", [&] { return q->ExecuteOne(c.sql); });
    EXPECT_FALSE(got.ok()) << "the result was read whole";
    if (!got.ok()) EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(c.said));
    // The same querier must still answer after a statement was cut off, so an abandoned result may
    // not spoil later work.
    auto after = q->Read("SELECT 1 AS one");
    ASSERT_TRUE(after.ok()) << after.error().Message();
    EXPECT_EQ(after->Rows[0].at("one"), "1");
  }
}

TEST_F(DirectQuerierTest, ConstructionFailsWithTheConnectionError) {
  // Building the node with a wrong password raises nothing here; NewDirectQuerier connects once,
  // so the refusal appears there and not at the first statement.
  dravik::ConnectableNode node(Info("wrong"), nullptr);
  auto q = NewDirectQuerier(base::core::Context::Background(), 4, node);
  ASSERT_FALSE(q.ok());
  EXPECT_THAT(q.error().Message(), ::testing::StartsWith("Error 1045: Access denied"));
}

}  // namespace
}  // namespace traskel::db::sql

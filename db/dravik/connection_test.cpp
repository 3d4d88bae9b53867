// The direct pool against a real MariaDB server, and against a scripted
// endpoint (tests/world/sqlproxy) for what MariaDB itself never does.
#include "db/dravik/connection.h"

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/io/api.h"
#include "db/dravik/errors.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/silent_listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/within.h"

namespace traskel::db::dravik {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::support::MariaDBServer;
using namespace std::chrono_literals;

// Keeps the messages of every log line.
class RecordingLogger final : public base::io::Logger {
 public:
  // Attempter asks this before it formats, so a false here would leave the attempt checks with
  // nothing to look at.
  bool LogEnabled(int) const override { return true; }
  void LogLine(int, const std::source_location&, std::string_view message) override {
    std::lock_guard lock(mu_);
    // Stores a copy, since the view is only promised for the length of the call.
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The descriptors of the attempts, in order.
  std::vector<std::string> attempts() const {
    // Must match the text in Attempter::Attempt word for word; otherwise attempts() comes back
    // empty.
    static constexpr std::string_view kPrefix =
        "Connecting to Quarnel DB. The connection string (with the password masked) is: ";
    std::vector<std::string> out;
    // lines() returns a copy made under the lock, so the loop runs without holding it.
    for (const auto& l : lines()) {
      if (l.starts_with(kPrefix)) out.push_back(l.substr(kPrefix.size()));
    }
    return out;
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines()) s += l + "\n";
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Spells out the expected descriptor by hand instead of calling LoggedConnection, so that a change
// of the format shows up. It fits connections with a password and with strict mode off; TLS tests
// append "&tls=" and the name.
std::string Base(const std::string& user, int port) {
  return user + ":*****@tcp(127.0.0.1:" + std::to_string(port) +
         ")/information_schema?parseTime=true&interpolateParams=true&timeout=10s";
}

std::shared_ptr<TLSConfig> CAConfig(const std::string& ca) {
  auto c = std::make_shared<TLSConfig>();
  c->CAFile = ca;
  return c;
}

// The one text value of a query.
std::string Value(Queryable& q, const std::string& sql) {
  auto row = q.QueryRow(base::core::Context::Background(), sql, {});
  // Failures become text as well, so a comparison that fails prints the server's message instead
  // of stopping on a bad access.
  if (!row.ok()) return "error: " + row.error().Message();
  if (row->empty() || !(*row)[0]) return "NULL";
  return *(*row)[0];
}

// The framework builds a new fixture for each test, so `log_` starts empty and the counts of
// attempts belong to one test alone.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets `db_`, which Info() reads for the default port; Info() must therefore not be called
    // before this has run.
    REQUIRE_MARIADB_SERVER(db_);
  }

  ConnectionInfo Info(const std::string& user, const std::string& password, int port = 0) const {
    ConnectionInfo info;
    info.Host = "127.0.0.1";
    // Port 0 selects the shared server; tests with a proxy or a server of their own pass its port.
    info.Port = port ? port : db_->port();
    info.User = user;
    info.Password = password;
    info.DisableStrictMode = true;  // MariaDB lacks two of the strict-mode variables
    return info;
  }

  MariaDBServer* db_ = nullptr;
  base::core::ContextPtr ctx_ = base::core::Context::Background();
  RecordingLogger log_;
};

TEST_F(PoolTest, PlainConnectionRunsStatementsWithoutTLS) {
  auto pool = ConnectionPool(ctx_, &log_, Info(MariaDBServer::kUser, MariaDBServer::kPassword));
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  EXPECT_EQ(Value(**pool, "SELECT DATABASE()"), "information_schema");
  // The row is a pair of variable name and value, so index 1 is the cipher. An empty value means
  // that the session is not encrypted.
  auto cipher = (*pool)->QueryRow(ctx_, "SHOW SESSION STATUS LIKE 'Ssl_cipher'", {});
  ASSERT_TRUE(cipher.ok());
  EXPECT_EQ((*cipher)[1].value_or("NULL"), "");
  EXPECT_EQ(Value(**pool, "SELECT @@autocommit"), "1");
  // Exactly one descriptor, without a "&tls=" part, shows that the plain attempt came first and
  // was enough.
  EXPECT_THAT(log_.attempts(), ElementsAre(Base("tester", db_->port())));
}

TEST_F(PoolTest, StrictModeVariablesAreSetOnEveryConnection) {
  ConnectionInfo info = Info(MariaDBServer::kUser, MariaDBServer::kPassword);
  // Turns the SET back on, which Info() leaves off. The login itself works, so the error below can
  // only come from the SET that runs while the connection is opened.
  info.DisableStrictMode = false;
  auto pool = ConnectionPool(ctx_, &log_, info);
  // MariaDB knows collation_server but not compile_only: the session
  // variables reach the server, in name order, before anything else runs.
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().Message(), "Error 1193: Unknown system variable 'compile_only'");
  // Error 1193 is not 2455, so ConnectionPoolSystemCA returns it without trying TLS.
  ASSERT_EQ(log_.attempts().size(), 1u);
  EXPECT_THAT(log_.attempts()[0], HasSubstr("&sql_mode='STRICT_ALL_TABLES,ONLY_FULL_GROUP_BY'"));
}

TEST_F(PoolTest, TLSWithTheTestCA) {
  ConnectionInfo info = Info(MariaDBServer::kTlsUser, MariaDBServer::kTlsPassword);
  info.Host = "0.0.0.0";  // connects to 127.0.0.1, whose name the certificate carries
  // Insecure is false, so success here means that the certificate passed the check against this
  // authority.
  info.SslInfo = SslInfo{CAConfig(db_->ca_file()), false};
  auto pool = ConnectionPool(ctx_, &log_, info);
  ASSERT_TRUE(pool.ok()) << pool.error().Message() << "\n" << log_.all();
  auto cipher = (*pool)->QueryRow(ctx_, "SHOW SESSION STATUS LIKE 'Ssl_cipher'", {});
  ASSERT_TRUE(cipher.ok());
  EXPECT_NE((*cipher)[1].value_or(""), "");
  std::string name = "dravikctl_127.0.0.1_" + std::to_string(db_->port());
  EXPECT_THAT(log_.attempts(), ElementsAre(Base("tlsuser", db_->port()) + "&tls=" + name));
}

TEST_F(PoolTest, WrongCAFailsWithoutFallingBackToPlain) {
  ConnectionInfo info = Info(MariaDBServer::kUser, MariaDBServer::kPassword);  // could log in plain
  // The authority did not sign the server's certificate, and Insecure is false, so
  // ConnectionPoolSsl has to stop after its first attempt.
  info.SslInfo = SslInfo{CAConfig(db_->other_ca_file()), false};
  auto pool = ConnectionPool(ctx_, &log_, info);
  ASSERT_FALSE(pool.ok());
  EXPECT_NE(pool.error().As<CAVerificationError>(), nullptr) << pool.error().Message();
  EXPECT_EQ(pool.error().Message(), "Error 2026: TLS/SSL error: self-signed certificate in certificate chain");
  EXPECT_EQ(log_.attempts().size(), 1u) << log_.all();
  // The failure is logged after its attempt, so with a single attempt it is the last line.
  EXPECT_THAT(log_.lines().back(),
              StartsWith("Connection to Quarnel DB node 127.0.0.1:" + std::to_string(db_->port()) +
                         " over TLS failed: Error 2026: "));
}

TEST_F(PoolTest, WrongCAWithInsecureUsesTLSWithoutTheCheck) {
  ConnectionInfo info = Info(MariaDBServer::kTlsUser, MariaDBServer::kTlsPassword);
  // The same mismatch as in the test before, but with Insecure set: the first attempt ends in a
  // CAVerificationError and the second one leaves out the check.
  info.SslInfo = SslInfo{CAConfig(db_->other_ca_file()), true};
  auto pool = ConnectionPool(ctx_, &log_, info);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  auto cipher = (*pool)->QueryRow(ctx_, "SHOW SESSION STATUS LIKE 'Ssl_cipher'", {});
  ASSERT_TRUE(cipher.ok());
  // The cipher is read on the connection of the second attempt: leaving out the check must not
  // leave out the encryption.
  EXPECT_NE((*cipher)[1].value_or(""), "");
  auto attempts = log_.attempts();
  ASSERT_EQ(attempts.size(), 2u) << log_.all();
  EXPECT_THAT(attempts[1], EndsWith("&tls=skip-verify"));
  // Only ConnectionPoolSystemCA logs these words, so their absence shows that the plain path was
  // not entered.
  EXPECT_THAT(log_.all(), ::testing::Not(HasSubstr("without TLS")));
}

TEST_F(PoolTest, WrongPasswordIsTheServersError) {
  auto pool = ConnectionPool(ctx_, &log_, Info(MariaDBServer::kUser, "wrong"));
  ASSERT_FALSE(pool.ok());
  // The pool's error is wrapped with a stack, so the server's own error is taken from the
  // innermost cause, as the fallback code does.
  const auto* server = InnermostCause(pool.error()).As<MySQLError>();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->Number, 1045);
  EXPECT_EQ(pool.error().Message(), "Error 1045: Access denied for user 'tester'@'127.0.0.1' (using password: YES)");
  // The added prefix stands for text that a caller puts before the message; the number must still
  // be found behind it.
  auto extracted = ExtractMySQLError("dravikctl: " + pool.error().Message());
  ASSERT_TRUE(extracted.ok());
  EXPECT_EQ(extracted->Number, 1045);
  // The rule pairs a number with a piece of text, and the error has both.
  auto matched = MatchDbErrors(pool.error(), {{1045, {"Access denied"}}});
  ASSERT_TRUE(matched.ok());
  EXPECT_TRUE(*matched);
  // Not 2455: returned without any TLS attempt, and the password is in no log line.
  EXPECT_EQ(log_.attempts().size(), 1u);
  // An unmasked descriptor would read "tester:wrong@tcp(", so searching for "wrong@" finds a leak
  // without tripping over the word alone.
  EXPECT_THAT(log_.all(), ::testing::Not(HasSubstr("wrong@")));
}

TEST_F(PoolTest, ServerErrorsOfStatements) {
  auto pool = ConnectionPool(ctx_, nullptr, Info(MariaDBServer::kUser, MariaDBServer::kPassword));
  ASSERT_TRUE(pool.ok());
  struct Case {
    std::string sql;
    int number;
  };
  // The first three cases fail by themselves; SIGNAL makes the server raise a number chosen by the
  // test, here 1735.
  for (const Case& c : std::vector<Case>{{"SELECT * FROM no_such_db.t", 1146},
                                         {"SELEC 1", 1064},
                                         {"SELECT @@no_such_variable", 1193},
                                         {"SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = 1735, MESSAGE_TEXT = 'x'", 1735}}) {
    // The error is expected from Query itself and not from a later Next, because sending a
    // statement includes reading the server's answer up to the rows.
    auto rows = (*pool)->Query(ctx_, c.sql, {});
    ASSERT_FALSE(rows.ok()) << c.sql;
    auto got = ExtractMySQLError(rows.error().Message());
    ASSERT_TRUE(got.ok()) << rows.error().Message();
    EXPECT_EQ(got->Number, c.number) << rows.error().Message();
    EXPECT_THAT(rows.error().Message(), StartsWith("Error " + std::to_string(c.number) + ": "));
  }
  // The connection of a failed statement serves the next one.
  EXPECT_EQ(Value(**pool, "SELECT 7"), "7");
}

// What a client needs to try the silent listener.
ConnectionInfo InfoOf(const tests::support::SilentListener& silent) {
  // Strict mode stays on here, which makes no difference: a listener that never greets lets no
  // client get as far as the SET.
  ConnectionInfo info;
  info.Host = "127.0.0.1";
  info.Port = silent.Port();
  info.User = "u";
  info.Password = "p";
  return info;
}

TEST(PoolTimeoutTest, ConnectTimeoutAgainstAListenerThatNeverGreets) {
  tests::support::SilentListener silent;
  auto start = base::core::Clock::now();
  // The outer limit of 30 s turns a connect that hangs into a failed test; the limit under test is
  // the 300ms passed to ConnectionPool.
  auto pool = tests::support::Within(30s, "a connect with a bound of 300ms to a listener that never greets", [&] {
    return ConnectionPool(base::core::Context::Background(), nullptr, InfoOf(silent), 300ms);
  });
  ASSERT_FALSE(pool.ok());
  // This is no 2455 from a server, so the fallback code returns the error of the plain attempt
  // unchanged.
  EXPECT_EQ(pool.error().Message(),
            "could not connect to 127.0.0.1:" + std::to_string(silent.Port()) + " within 300ms: i/o timeout");
  // The lower bound shows that the connect really waited, and did not fail early for another
  // reason such as a refused port.
  EXPECT_GE(base::core::Clock::now() - start, 300ms);
}

TEST(PoolTimeoutTest, ConnectEndsWithTheContext) {
  tests::support::SilentListener silent;
  ConnectionInfo info = InfoOf(silent);
  // An empty configuration is still a configuration: the pointer is not null, so Verified goes on
  // to a real attempt and the TLS path is the one that waits.
  info.SslInfo = SslInfo{std::make_shared<TLSConfig>(), false};
  auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), 200ms);
  // With a connect limit of one hour, only the context's 200ms can end the call in time.
  auto pool = tests::support::Within(30s, "a connect whose context ends after 200ms",
                                     [&] { return ConnectionPool(ctx, nullptr, info, 1h); });
  cancel();
  ASSERT_FALSE(pool.ok());
  EXPECT_TRUE(pool.error().Is(base::core::ErrDeadlineExceeded)) << pool.error().Message();
}

// Required TLS without its settings is refused before anything is sent,
// even where an unchecked TLS connection is allowed.
TEST(PoolTimeoutTest, RequiredTLSWithoutSettingsNeverConnects) {
  tests::support::SilentListener silent;
  // Both values must give the same refusal, since Verified returns before Insecure could matter.
  for (bool insecure : {false, true}) {
    SCOPED_TRACE(insecure);
    ConnectionInfo info = InfoOf(silent);
    info.SslInfo = SslInfo{nullptr, insecure};
    RecordingLogger log;
    // A connect would wait an hour for the silent listener.
    auto pool = tests::support::Within(30s, "a refusal of required TLS without its settings", [&] {
      return ConnectionPool(base::core::Context::Background(), &log, info, 1h);
    });
    ASSERT_FALSE(pool.ok());
    EXPECT_EQ(pool.error().Message(),
              "no TLS configuration given for \"dravikctl_127.0.0.1_" + std::to_string(silent.Port()) + "\"");
    // Attempt logs its descriptor before it opens anything, so an empty list means that it was not
    // entered.
    EXPECT_THAT(log.attempts(), ::testing::IsEmpty());
  }
}

TEST_F(PoolTest, StatementEndsWithTheContext) {
  auto pool = ConnectionPool(ctx_, nullptr, Info(MariaDBServer::kUser, MariaDBServer::kPassword));
  ASSERT_TRUE(pool.ok());
  auto [ctx, cancel] = base::core::WithTimeout(ctx_, 200ms);
  auto start = base::core::Clock::now();
  // The server has no answer to give until the sleep ends, so the wait falls inside Query and the
  // context has to cut it short there.
  auto rows = (*pool)->Query(ctx, "SELECT SLEEP(30)", {});
  auto took = base::core::Clock::now() - start;
  cancel();
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().Is(base::core::ErrDeadlineExceeded)) << rows.error().Message();
  // Far above the 200ms deadline, to allow for a slow machine, and far below the 30 s of the
  // sleep.
  EXPECT_LT(took, 5s);
  // The interrupted connection had its socket shut down and cannot serve again; the pool itself
  // must go on working.
  EXPECT_EQ(Value(**pool, "SELECT 1"), "1");  // on another connection
}

TEST_F(PoolTest, RowReadsEndWithTheContext) {
  auto pool = ConnectionPool(ctx_, nullptr, Info(MariaDBServer::kUser, MariaDBServer::kPassword));
  ASSERT_TRUE(pool.ok());
  auto [ctx, cancel] = base::core::WithCancel(ctx_);
  // The first row comes at once (too big for the server to hold back), the
  // second after 30 s.
  auto rows = (*pool)->Query(ctx, "SELECT REPEAT('x', 65536) UNION ALL SELECT SLEEP(30)", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // The thread holds its own copy of the cancel function and calls it while the loop below is
  // waiting for the second row.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = base::core::Clock::now();
  int n = 0;
  while ((*rows)->Next()) ++n;
  auto took = base::core::Clock::now() - start;
  // A thread must be joined before its object is destroyed, or the program terminates, so this
  // comes ahead of the checks.
  canceller.join();
  EXPECT_LT(took, 5s);
  // The second row would need the full sleep, so at most the first can have been counted.
  EXPECT_LE(n, 1);
  // Next returns false both at the end of the rows and on a failure; only Err tells that the read
  // was cut off.
  EXPECT_TRUE((*rows)->Err());
  (*rows)->Close().Ignore();
  EXPECT_EQ(Value(**pool, "SELECT 2"), "2");
}

// Statements under way together each run on a connection of their own:
// six that wait for a named lock that another pool holds are all seen
// waiting at once, each on its own connection, and end once it is let go.
TEST_F(PoolTest, ConcurrentStatementsEachGetTheirOwnConnection) {
  auto pool = ConnectionPool(ctx_, nullptr, Info(MariaDBServer::kUser, MariaDBServer::kPassword));
  ASSERT_TRUE(pool.ok());
  auto holder = ConnectionPool(ctx_, nullptr, Info(MariaDBServer::kUser, MariaDBServer::kPassword));
  ASSERT_TRUE(holder.ok());
  // The process id in the name keeps test runs that share a server from waiting on each other's
  // lock.
  const std::string name = "pool_" + std::to_string(getpid()), lock = "'" + name + "'";
  // A named lock belongs to the session that took it. The holder runs its statements one after
  // another, so its idle connection is reused and the release further down comes from the same
  // session.
  ASSERT_EQ(Value(**holder, "SELECT GET_LOCK(" + lock + ", 0)"), "1");
  constexpr int kThreads = 6;
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Each statement waits up to 60 s for the lock and gives it back at once, so the six pass it
      // on one after another when the holder lets go.
      auto row =
          (*pool)->QueryRow(ctx_, "SELECT CONNECTION_ID(), GET_LOCK(" + lock + ", 60), RELEASE_LOCK(" + lock + ")", {});
      // Taken only after the statement has ended; held any earlier, it would make the statements
      // run one at a time.
      std::lock_guard guard(mu);
      // An error goes into the set as its message, so six equal failures leave one entry and the
      // size check fails with them.
      ids.insert(row.ok() ? (*row)[0].value_or("NULL") : row.error().Message());
    });
  }
  // The text of this query contains the lock's name too, but its own state is not 'User lock', so
  // it does not count itself.
  const std::string count =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = 'User lock' AND INFO LIKE '%" + name + "%'";
  std::string waiting;
  // Polls for about 30 s at least (3000 times 10ms), half of the 60 s that the statements are
  // ready to wait, so they do not give up while being counted.
  for (int i = 0; i < 3000 && (waiting = Value(**holder, count)) != std::to_string(kThreads); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // An EXPECT, not an ASSERT: leaving the test here would skip the joins, and destroying running
  // threads ends the program.
  EXPECT_EQ(waiting, std::to_string(kThreads)) << "statements waiting for the lock together";
  EXPECT_EQ(Value(**holder, "SELECT RELEASE_LOCK(" + lock + ")"), "1");
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads));
  // Afterwards the idle connections are reused.
  std::string id = Value(**pool, "SELECT CONNECTION_ID()");
  EXPECT_EQ(ids.count(id), 1u) << id;
}

TEST_F(PoolTest, KilledConnectionIsReplaced) {
  ConnectableNode node(Info(MariaDBServer::kUser, MariaDBServer::kPassword), &log_);
  auto first = node.Connect(ctx_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  std::string id = Value(**first, "SELECT CONNECTION_ID()");
  // Runs outside the pool under test, so the pool learns of the kill only from its own socket.
  ASSERT_TRUE(db_->RunSql("KILL CONNECTION " + id));
  // The server closes the killed connection's socket soon after.
  for (int i = 0; i < 100; ++i) {
    std::string out;
    ASSERT_TRUE(db_->RunSql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id, &out));
    if (out == "0\n") break;
    std::this_thread::sleep_for(20ms);
  }
  auto second = node.Connect(ctx_);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // Connect pings the held pool first. The ping succeeds over a replacement connection, so the
  // node keeps the pool and logs no second attempt.
  EXPECT_EQ(first->get(), second->get());  // the same pool, with a new connection
  std::string replaced = Value(**second, "SELECT CONNECTION_ID()");
  EXPECT_NE(replaced, id);
  // Value returns "error: ..." or "NULL" as text, which would also differ from the old id; the
  // pattern makes sure that a real id came back.
  EXPECT_THAT(replaced, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_EQ(log_.attempts().size(), 1u);
}

TEST_F(PoolTest, ConnectableNodeOpensANewPoolWhenTheOldOneFails) {
  // A server of its own, because the test stops it and the shared one has to stay up for the
  // others.
  auto server = std::make_unique<MariaDBServer>();
  ASSERT_EQ(server->Start(), "");
  ConnectableNode node(Info(MariaDBServer::kUser, MariaDBServer::kPassword, server->port()), &log_);
  auto first = node.Connect(ctx_);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  server->Stop();
  auto down = node.Connect(ctx_);
  ASSERT_FALSE(down.ok());
  // Covers the client library's connection errors, numbered from 2000, since the exact one depends
  // on how the connect fails.
  EXPECT_THAT(down.error().Message(), StartsWith("Error 20"));
  EXPECT_EQ(log_.attempts().size(), 2u);  // the failed ping dropped the pool
}

TEST_F(PoolTest, ArgumentsAreWrittenInSafely) {
  auto pool = ConnectionPool(ctx_, nullptr, Info(MariaDBServer::kUser, MariaDBServer::kPassword));
  ASSERT_TRUE(pool.ok());
  // A database named after the process keeps runs on the same server apart.
  std::string db = "args_" + std::to_string(getpid());
  // An Error is true when set, so ASSERT_FALSE means that the statement succeeded.
  ASSERT_FALSE((*pool)->Exec(ctx_, "CREATE DATABASE " + db, {}).error());
  ASSERT_FALSE((*pool)->Exec(ctx_, "CREATE TABLE " + db + ".t (id INT AUTO_INCREMENT PRIMARY KEY, s TEXT, n BIGINT, d DOUBLE, b BOOL, u BIGINT UNSIGNED)", {}).error());
  // Has a quote, a backslash, a statement end, a comment start and a question mark: one missed
  // escape would end the literal early, and its "?" must not be taken for another placeholder once
  // it is written in.
  const std::string hostile = "it's a \\'; DROP TABLE t; -- \"x\" ?";
  // Six placeholders for six arguments: four in the first row and two in the second, where the
  // quoted '?' does not count. The last argument is the largest unsigned 64-bit value, which a
  // signed conversion would spoil.
  auto ins = (*pool)->Exec(ctx_, "INSERT INTO " + db + ".t (s, n, d, b, u) VALUES (?, ?, ?, ?, NULL), ('?', NULL, NULL, ?, ?)",
                           {hostile, int64_t{-5}, 2.5, true, false, uint64_t{18446744073709551615u}});
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  EXPECT_EQ(ins->RowsAffected, 2u);
  // For an insert of several rows the server reports the id of the first one, so two rows still
  // give 1.
  EXPECT_EQ(ins->LastInsertId, 1u);
  // Sends the same text as an argument of a comparison, so it has to survive being written in
  // twice in the same form.
  auto rows = (*pool)->Query(ctx_, "SELECT s, n, d, b FROM " + db + ".t WHERE s = ? ORDER BY id", {hostile});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // One slot for each of the four selected columns.
  std::vector<std::optional<std::string>> v(4);
  ASSERT_TRUE((*rows)->Next());
  ASSERT_FALSE((*rows)->Scan(v));
  EXPECT_EQ(v[0], hostile);
  EXPECT_EQ(v[1], "-5");
  EXPECT_EQ(v[2], "2.5");
  EXPECT_EQ(v[3], "1");
  // The second row holds a plain "?" as its text and must not match.
  EXPECT_FALSE((*rows)->Next());
  ASSERT_FALSE((*rows)->Close());
  auto q = (*pool)->QueryRow(ctx_, "SELECT s, u FROM " + db + ".t WHERE id = 2", {});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ((*q)[0], "?");  // a "?" between quotes is no placeholder
  EXPECT_EQ((*q)[1], "18446744073709551615");
  // Two placeholders and one argument: the message names the count that was given. With too many
  // arguments, as below, it names both numbers.
  auto wrong = (*pool)->Exec(ctx_, "SELECT ?, ?", {int64_t{1}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "sql: expected more than 1 arguments");
  auto extra = (*pool)->Exec(ctx_, "SELECT ?", {int64_t{1}, int64_t{2}});
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().Message(), "sql: expected 1 arguments, got 2");
  auto none = (*pool)->QueryRow(ctx_, "SELECT 1 FROM " + db + ".t WHERE id = 99", {});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrNoRows));
  ASSERT_FALSE((*pool)->Exec(ctx_, "DROP DATABASE " + db, {}).error());
}

TEST(PoolNoTLSServerTest, RequiredTLSFailsAndPlainStillWorksWithoutIt) {
  // This server runs without TLS, which the shared one offers, so the test starts its own and is
  // skipped where that fails.
  MariaDBServer server(MariaDBServer::Options{false, {}});
  std::string err = server.Start();
  if (!err.empty()) GTEST_SKIP() << err;
  auto ctx = base::core::Context::Background();
  ConnectionInfo info;
  info.Host = "127.0.0.1";
  info.Port = server.port();
  info.User = MariaDBServer::kUser;
  info.Password = MariaDBServer::kPassword;
  info.DisableStrictMode = true;

  RecordingLogger log;
  // The file does not exist, yet the expected error is the server's lack of TLS. Insecure is set
  // to show that this error, being no failed certificate check, opens no way to a second attempt.
  info.SslInfo = SslInfo{CAConfig("/nonexistent-ca.pem"), true};
  auto required = ConnectionPool(ctx, &log, info);
  ASSERT_FALSE(required.ok());
  EXPECT_TRUE(required.error().Is(ErrServerNoTLS)) << required.error().Message();
  EXPECT_EQ(required.error().Message(), "Error 2026: TLS/SSL error: SSL is required, but the server does not support it");
  EXPECT_EQ(log.attempts().size(), 1u) << log.all();  // never plain, never skip-verify

  // The same server and login now work plain, so the refusal above came from the TLS requirement
  // alone.
  info.SslInfo.reset();
  auto plain = ConnectionPool(ctx, nullptr, info);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(Value(**plain, "SELECT 1"), "1");
}

// The scripted endpoint of tests/world/sqlproxy.
class Proxy {
 public:
  // Starts the script and waits up to about 5 s (500 times 10ms) for it to write its port to a
  // file. If it never does, port() stays 0, which is why the tests assert on it first.
  Proxy(const std::string& mode, int backend_port, const std::string& plugin = "mysql_clear_password") {
    std::string script = tests::support::SourceDir() + "/tests/world/sqlproxy/sqlproxy.py";
    pid_ = tests::support::SpawnProcess(
        {"/usr/bin/python3", script, "--mode", mode, "--port-file", dir_ / "port", "--backend-port",
         std::to_string(backend_port), "--record", record(), "--plugin", plugin},
        dir_ / "log");
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(dir_ / "port");
      // The file may not exist yet or may still be empty; a failed read counts as no port and the
      // loop tries again.
      if (!(in >> port_)) port_ = 0;
      if (port_ == 0) std::this_thread::sleep_for(10ms);
    }
  }
  // The process is stopped before the members are destroyed, so it is gone by the time its
  // directory goes.
  ~Proxy() { tests::support::StopProcess(pid_); }
  int port() const { return port_; }
  std::string record() const { return dir_ / "record"; }
  // Reads the file anew on each call, because the script may add to it between calls.
  std::string recorded() const {
    std::ifstream in(record());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  tests::support::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(PoolTest, PlainRefusedWith2455FallsBackToVerifiedTLS) {
  Proxy proxy("require-tls", db_->port());
  ASSERT_NE(proxy.port(), 0);
  // The TLS user logs in through the proxy, which refuses plain connections with 2455 and lets TLS
  // ones through to the real server.
  ConnectionInfo info = Info(MariaDBServer::kTlsUser, MariaDBServer::kTlsPassword, proxy.port());
  info.DefaultSslInfo = SslInfo{CAConfig(db_->ca_file()), false};
  auto pool = ConnectionPool(ctx_, &log_, info);
  ASSERT_TRUE(pool.ok()) << pool.error().Message() << "\n" << log_.all();
  // The suffix "_system" tells the fallback's attempt from one with TLS that the caller required.
  std::string name = "dravikctl_127.0.0.1_" + std::to_string(proxy.port()) + "_system";
  EXPECT_THAT(log_.attempts(), ElementsAre(Base("tlsuser", proxy.port()), Base("tlsuser", proxy.port()) + "&tls=" + name));
  EXPECT_THAT(log_.all(), HasSubstr("without TLS failed: Error 2455: Connections using insecure transport are prohibited"));
  EXPECT_EQ(Value(**pool, "SELECT 1"), "1");
}

TEST_F(PoolTest, PlainRefusedWith2455AndNoFallbackConfig) {
  Proxy proxy("require-tls", db_->port());
  ASSERT_NE(proxy.port(), 0);
  ConnectionInfo info = Info(MariaDBServer::kTlsUser, MariaDBServer::kTlsPassword, proxy.port());
  // With neither a configuration nor Insecure in DefaultSslInfo, there is nothing to fall back to,
  // and the plain refusal itself is returned.
  auto refused = ConnectionPool(ctx_, &log_, info);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Error 2455: Connections using insecure transport are prohibited");
  EXPECT_EQ(log_.attempts().size(), 1u);

  // Without a configuration the verified attempt is skipped, so the unchecked one follows directly
  // on the plain refusal.
  info.DefaultSslInfo.Insecure = true;
  // A second logger, since `log_` already holds the attempt made above.
  RecordingLogger log;
  auto insecure = ConnectionPool(ctx_, &log, info);
  ASSERT_TRUE(insecure.ok()) << insecure.error().Message();
  EXPECT_THAT(log.attempts().back(), EndsWith("&tls=skip-verify"));
}

TEST_F(PoolTest, HiddenTLSIsNeverGivenUpForPlainWhenRequired) {
  Proxy proxy("hide-tls", db_->port());
  ASSERT_NE(proxy.port(), 0);
  ConnectionInfo info = Info(MariaDBServer::kUser, MariaDBServer::kPassword, proxy.port());
  // Insecure is set and must make no difference: missing TLS is not a failed certificate check.
  info.SslInfo = SslInfo{CAConfig(db_->ca_file()), true};
  auto stripped = ConnectionPool(ctx_, &log_, info);
  ASSERT_FALSE(stripped.ok());
  EXPECT_TRUE(stripped.error().Is(ErrServerNoTLS)) << stripped.error().Message();
  EXPECT_EQ(log_.attempts().size(), 1u) << log_.all();

  // Shows that the proxy does pass a plain login, so the connection above could have been made had
  // the code given up TLS.
  info.SslInfo.reset();
  auto plain = ConnectionPool(ctx_, nullptr, info);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_EQ(Value(**plain, "SELECT 3"), "3");
}

TEST_F(PoolTest, ClearTextAuthenticationIsRefusedWithoutTLS) {
  for (const char* plugin : {"mysql_clear_password", "dialog"}) {
    SCOPED_TRACE(plugin);
    // A new proxy for each plugin brings a new directory, so no record is carried over from the
    // round before. The backend port is 0 because no real server is involved.
    Proxy proxy("cleartext", 0, plugin);
    ASSERT_NE(proxy.port(), 0);
    ConnectionInfo info = Info("victim", "Secret-Pw-1", proxy.port());
    auto pool = ConnectionPool(ctx_, nullptr, info);
    ASSERT_FALSE(pool.ok());
    // Refused by the client library before anything is sent.
    EXPECT_THAT(pool.error().Message(), HasSubstr("restricted_auth"));
    EXPECT_THAT(proxy.recorded(), ::testing::Not(HasSubstr("Secret-Pw-1")));

    // The endpoint does get the password from a client that is not restricted.
    MYSQL* m = mysql_init(nullptr);
    my_bool off = 0;
    // Lets this client connect without TLS, so that it reaches the point where the endpoint asks
    // for the password.
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &off);
    // The client library keeps this plugin switched off until it is enabled; "dialog" is tried
    // without such an option.
    if (std::string(plugin) == "mysql_clear_password") {
      my_bool on = 1;
      mysql_options(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &on);
    }
    // The result is ignored, since only the endpoint's record counts. Without this second client,
    // the check above would also pass if the endpoint recorded nothing at all.
    mysql_real_connect(m, "127.0.0.1", "victim", "Secret-Pw-1", nullptr, static_cast<unsigned>(proxy.port()),
                       nullptr, 0);
    mysql_close(m);
    // The script may write its record after the call has returned, so this waits up to about 1 s
    // (100 times 10ms).
    for (int i = 0; i < 100 && proxy.recorded().find("Secret-Pw-1") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_THAT(proxy.recorded(), HasSubstr("Secret-Pw-1"));
  }
}

}  // namespace
}  // namespace traskel::db::dravik

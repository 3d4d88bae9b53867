// Database snapshots against a scripted dravikctl on the master: the retry
// classification tables (with a clock that only counts the waits), the
// choice of databases and the lines and warnings of every ending.
#include "ops/snapshot/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base/io/io_testing.h"
#include "base/proc/fake_commander_testing.h"
#include "db/dravikctl/client/client.h"

namespace traskel::ops::snapshot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Server text for offline leaves, shared by both retry tables so that SNAPSHOT and SYNC_SNAPSHOT
// are tested against the same message.
const std::string kOffline =
    "Error 1777: Partition db:0 has no master instance. Check for offline leaf nodes by running "
    "SHOW LEAVES and bring them back online";

// The master's dravikctl: the database listing, and per statement a queue
// of server errors (empty text: success) answered in turn; the last one
// repeats.
class Master {
 public:
  explicit Master(std::string databases) : databases_(std::move(databases)) {}
  // Replaces the whole script of one statement. The key must equal the sent SQL character for
  // character, backticks included, because Reply looks it up verbatim.
  void Answer(const std::string& sql, std::vector<std::string> errors) { replies_[sql] = {errors.begin(), errors.end()}; }

  // The access captures `this`, so the Master must outlive whatever uses it. Each connector gets
  // its own FakeCommander, but all of them answer through the one Reply and so share the queues
  // and the log.
  model::queries::ClusterAccess Access() {
    model::queries::ClusterAccess access;
    access.NewMasterConnector = [this](const base::core::ContextPtr&,
                                       int level) -> base::core::Result<db::dravikctl::client::NodeConnector> {
      // Recorded before the error check, so a connection attempt that fails still shows up in
      // `levels`.
      levels.push_back(level);
      if (!master_error.empty()) return base::core::Errorf("{}", master_error);
      base::proc::FakeCommander fake([this](const base::proc::FakeCall& call) { return Reply(call); });
      return db::dravikctl::client::NodeConnector{
          "master-id",
          std::make_shared<db::dravikctl::client::Client>(
              fake.Get(), db::dravikctl::client::Config{.BinaryPath = "dravikctl", .Io = streams.io.get()})};
    };
    return access;
  }

  // Runs TakeSnapshots with a wait function that adds up the requested durations and returns no
  // error, so retries go on at once and the test can compare the total.
  void Run(bool all, const std::vector<std::string>& names, std::string_view action = "before stop") {
    TakeSnapshots(base::core::Context::Background(), *streams.io, Access(), tracker, action, all, names,
                  [this](const base::core::ContextPtr&, base::core::Clock::duration d) {
                    slept += d;
                    return base::core::Error();
                  });
  }

  std::vector<std::string> statements;  // every statement sent, in order
  base::core::Clock::duration slept{};
  std::vector<int> levels;
  // When not empty, NewMasterConnector fails with this text and no dravikctl call can be made.
  std::string master_error;
  base::io::testing::Streams streams;
  base::concurrency::WarningTracker tracker;

 private:
  base::proc::FakeReply Reply(const base::proc::FakeCall& call) {
    // Reads the last argument unchecked, so a call must carry at least one.
    if (call.args.back() == "api-version") return {.out = "{\"version\": 18}"};
    std::string sql;
    // Stops one short of the end because `--sql` needs a value after it; writing `i + 1 < size`
    // rather than `i < size - 1` also keeps an empty list from wrapping around.
    for (size_t i = 0; i + 1 < call.args.size(); ++i) {
      if (call.args[i] == "--sql") sql = call.args[i + 1];
    }
    // The listing returns before the log is touched, so `statements` holds the snapshot statements
    // but not the SELECT.
    if (sql.starts_with("SELECT")) return {.out = databases_};
    std::lock_guard lock(mu_);
    statements.push_back(sql);
    // A statement without a script gets a new, empty queue here, which reads as success.
    auto& queue = replies_[sql];
    std::string error = queue.empty() ? "" : queue.front();
    // Keeps the last entry in place: {kOffline, kOffline, ""} fails twice and then succeeds from
    // the third call on, while a single error text fails every time.
    if (queue.size() > 1) queue.pop_front();
    if (error.empty()) return {.out = "{}"};
    // Mimics a failing process: the server's text on stderr and exit code 1.
    return {.err = error, .code = 1};
  }

  std::string databases_;
  std::map<std::string, std::deque<std::string>> replies_;
  std::mutex mu_;
};

// Builds the JSON that dravikctl would print for the listing. Names go in unescaped, so they must
// not contain quotes or backslashes.
std::string Databases(std::vector<std::pair<std::string, std::string>> name_and_cluster) {
  std::string rows;
  for (const auto& [name, cluster] : name_and_cluster) {
    // The comma goes between rows only, so an empty input yields a valid empty `rows` array.
    if (!rows.empty()) rows += ",";
    // Doubled braces are fmt's escape for literal ones; the return below is plain concatenation
    // and therefore uses single braces.
    rows += fmt::format(R"({{"DATABASE_NAME": "{}", "CLUSTER_ID": "{}", "@@dravik_version": "8.1.30"}})",
                        name, cluster);
  }
  return R"({"columns": ["DATABASE_NAME", "CLUSTER_ID", "@@dravik_version"], "rows": [)" + rows + "]}";
}

// Scripts only the SNAPSHOT statement; the sync that follows a success is unscripted and passes at
// its first try, so the repeats seen here belong to SNAPSHOT alone.
TEST(TakeSnapshots, SnapshotRetryClassification) {
  struct Case {
    std::string name;
    std::vector<std::string> errors;  // answers to SNAPSHOT DATABASE
    int attempts;
    // Waits of five seconds. One less than `attempts` when the last try succeeds, but equal to it
    // when all five fail, since a wait follows the fifth failure too.
    int sleeps;
    std::string spinner;  // a line the attempt shows; empty for none
    bool synced;
    // Whether a warning is tracked. A database dropped meanwhile has neither `synced` nor `failed`
    // set: it is passed over without a sync and without a warning.
    bool failed;
  };
  // Error 2273 appears twice on purpose: with the sentence about a drop or failover it is retried,
  // with the number alone it fails at once.
  const std::vector<Case> cases = {
      {"offline leaves", {kOffline, kOffline, ""}, 3, 2,
       "SNAPSHOT DATABASE `db` encountered an error due to offline leaf nodes. Retrying in 5 seconds.", true, false},
      {"dropped meanwhile", {"Error 1049: Unknown database 'db'"}, 1, 0,
       "SNAPSHOT DATABASE `db` encountered an error, likely due to concurrent DROP DATABASE operations. "
       "Continuing with upgrade.", false, false},
      {"drop or failover", {"Error 2273: Snapshot was aborted because of concurrent database drop or failover.", ""},
       2, 1, "SNAPSHOT DATABASE `db` encountered an error due to concurrent DROP DATABASE operations or a "
       "failover. Retrying in 5 seconds.", true, false},
      {"2273 without its sentence", {"Error 2273: something else"}, 1, 0, "", false, true},
      {"unreachable node, always", {"Error 1735: Cannot connect to node"}, 5, 5,
       "SNAPSHOT DATABASE `db` encountered an error because it cannot connect to a node. Retrying in 5 seconds.",
       false, true},
      {"transition state", {"Error 1730: Database 'db' is in the 'transition' state and is thus not available for SNAPSHOT", ""},
       2, 1, "SNAPSHOT DATABASE `db` encountered an error due to the `transition` state of the database. "
       "Retrying in 5 seconds.", true, false},
      {"anything else", {"Error 1045: Access denied"}, 1, 0, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Master per case, so queues, log and counted waits start empty.
    Master master(Databases({{"db", "0"}}));
    master.Answer("SNAPSHOT DATABASE `db`", c.errors);
    master.Run(/*all=*/true, {});
    std::vector<std::string> want(c.attempts, "SNAPSHOT DATABASE `db`");
    if (c.synced) want.push_back("SYNC_SNAPSHOT DATABASE `db`");
    EXPECT_EQ(master.statements, want);
    // For the offline leaves this is 2 * 5 = 10 seconds over three attempts; for the unreachable
    // node 5 * 5 = 25.
    EXPECT_EQ(master.slept, c.sleeps * std::chrono::seconds(5));
    const std::string out = master.streams.out->str();
    if (!c.spinner.empty()) {
      EXPECT_THAT(out, HasSubstr(c.spinner + "\n"));
    }
    EXPECT_EQ(master.tracker.HasWarnings(), c.failed);
    if (c.failed) {
      EXPECT_THAT(master.tracker.Render("Warnings"),
                  HasSubstr("failed to perform SNAPSHOT DATABASE `db`. Encountered error error running dravikctl: "));
      EXPECT_THAT(out, HasSubstr("WARNING: Unable to complete snapshot before stop. Continuing without snapshot.\n"));
    } else {
      EXPECT_THAT(out, HasSubstr("✓ Snapshots completed\n"));
    }
  }
}

// Leaves SNAPSHOT unscripted so that it succeeds, then varies the answers to the sync. The
// expected log has SNAPSHOT once, which pins that a sync retry does not take the snapshot again.
TEST(TakeSnapshots, SyncRetryClassification) {
  struct Case {
    std::string name;
    std::vector<std::string> errors;  // answers to SYNC_SNAPSHOT DATABASE
    int attempts;
    int sleeps;
    bool failed;
  };
  // Error 1049 is told apart by its text: with "Leaf Error" it is retried up to five times,
  // without it the database counts as dropped and no warning follows.
  const std::vector<Case> cases = {
      {"offline leaves", {kOffline, ""}, 2, 1, false},
      {"a leaf lacks the database", {"Error 1049: Leaf Error (h:3307): Unknown database 'db'", ""}, 2, 1, false},
      {"the leaf error, always", {"Error 1049: Leaf Error (h:3307): Unknown database 'db'"}, 5, 5, true},
      {"dropped meanwhile", {"Error 1049: Unknown database 'db'"}, 1, 0, false},
      {"anything else", {"Error 2002: lost connection"}, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Master master(Databases({{"db", "0"}}));
    master.Answer("SYNC_SNAPSHOT DATABASE `db`", c.errors);
    // Asks for the database by name, because the "not found" line checked below concerns named
    // databases.
    master.Run(/*all=*/false, {"db"});
    std::vector<std::string> want = {"SNAPSHOT DATABASE `db`"};
    want.insert(want.end(), c.attempts, "SYNC_SNAPSHOT DATABASE `db`");
    EXPECT_EQ(master.statements, want);
    EXPECT_EQ(master.slept, c.sleeps * std::chrono::seconds(5));
    EXPECT_EQ(master.tracker.HasWarnings(), c.failed);
    // The snapshot itself succeeded: the database is never "not found".
    EXPECT_THAT(master.streams.out->str(), Not(HasSubstr("database not found")));
  }
}

// Names five databases of which only `a` can succeed: `remote` belongs to cluster 7, `dropped` and
// `broken` fail on the server, and `missing` is not in the listing.
TEST(TakeSnapshots, WhichDatabasesQualify) {
  Master master(Databases({{"a", "0"}, {"remote", "7"}, {"dropped", "0"}, {"broken", "0"}}));
  master.Answer("SNAPSHOT DATABASE `dropped`", {"Error 1049: Unknown database 'dropped'"});
  master.Answer("SNAPSHOT DATABASE `broken`", {"Error 1045: Access denied"});
  master.Run(/*all=*/false, {"a", "remote", "dropped", "broken", "missing"});
  // ElementsAre also fixes the order and rules out extras: nothing is sent for `remote` or
  // `missing`, and no sync follows a failed snapshot.
  EXPECT_THAT(master.statements,
              ElementsAre("SNAPSHOT DATABASE `a`", "SYNC_SNAPSHOT DATABASE `a`",
                          "SNAPSHOT DATABASE `dropped`", "SNAPSHOT DATABASE `broken`"));
  const std::string out = master.streams.out->str();
  EXPECT_THAT(out, HasSubstr("✓ SNAPSHOT DATABASE `a`\n"));
  for (const char* db : {"remote", "dropped", "broken", "missing"}) {
    EXPECT_THAT(out, HasSubstr(fmt::format("✘ Cannot take a snapshot of database {}: database not found\n", db)));
  }
  EXPECT_THAT(out, Not(HasSubstr("database a: database not found")));
  // A single entry shows that one connection, made at level 1, served all five names.
  EXPECT_THAT(master.levels, ElementsAre(1));

  // With all set, a database dropped meanwhile leaves no line and no warning.
  Master all(Databases({{"a", "0"}, {"dropped", "0"}}));
  all.Answer("SNAPSHOT DATABASE `dropped`", {"Error 1049: Unknown database 'dropped'"});
  all.Run(/*all=*/true, {}, "");
  EXPECT_THAT(all.streams.out->str(), Not(HasSubstr("not found")));
  EXPECT_THAT(all.streams.out->str(), HasSubstr("✓ Snapshots completed\n"));
  EXPECT_FALSE(all.tracker.HasWarnings());
  EXPECT_THAT(all.streams.log->str(), ::testing::IsEmpty());  // verbosity 0: nothing logged
}

TEST(TakeSnapshots, NoMasterAggregator) {
  Master master(Databases({}));
  master.master_error = "no master aggregator found in this cluster";
  master.Run(/*all=*/true, {}, "");
  // Compares the entire output, so no other line may appear. With an empty action the text ends
  // after "snapshot", unlike the "before stop. Continuing without snapshot." ending above.
  EXPECT_EQ(master.streams.out->str(), "✘ WARNING: Unable to complete snapshot.\n");
  EXPECT_EQ(master.tracker.Render("Snapshots"),
            "Snapshots\n  · Take snapshots of all databases\n    - no master aggregator found in this cluster");
  EXPECT_THAT(master.statements, IsEmpty());
}

}  // namespace
}  // namespace traskel::ops::snapshot

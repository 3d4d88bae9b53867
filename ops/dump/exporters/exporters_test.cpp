/*
 * Checks the exact text of the exporters against a simulated cluster, and the fan-out on its own
 * with in-memory reads. The ExportersTest cases share one world, built once per suite, and turn a
 * text or an error into a single string through Global and PerDB. They end by taking the recorded
 * statements, so that a test comparing the statement list does not see those of an earlier one.
 * The ReadFanoutTest cases vary the number of helpers to show that results do not depend on it.
 */
#include "ops/dump/exporters/exporters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tests/support/sim_world.h"

namespace traskel::ops::dump::exporters {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;

// A database with a few objects of each kind that is read one by one.
Json Wide() {
  // Four of each kind, numbered from 00 to 03, so that an exchange of two blocks shows in the text
  // and a failure can be placed in the middle.
  Json tables = Json::array(), views = Json::array(), procedures = Json::array(), pipelines = Json::array();
  for (int i = 0; i < 4; ++i) {
    tables.push_back({{"name", fmt::format("t{:02d}", i)}, {"create", fmt::format("CREATE TABLE `t{:02d}` (a INT)", i)}});
    views.push_back({{"name", fmt::format("v{:02d}", i)}, {"create", fmt::format("CREATE VIEW `v{:02d}` AS SELECT {}", i, i)}});
    procedures.push_back(
        {{"name", fmt::format("p{:02d}", i)}, {"create", fmt::format("CREATE PROCEDURE `p{:02d}`() AS BEGIN END", i)}});
    pipelines.push_back({{"name", fmt::format("pl{:02d}", i)},
                         {"create", fmt::format("CREATE PIPELINE `pl{:02d}` AS LOAD DATA FS '/x' INTO TABLE t", i)}});
  }
  return {{"name", "wide"}, {"partitions", 1}, {"tables", tables}, {"views", views}, {"procedures", procedures},
          {"pipelines", pipelines}};
}

// One simulated master with users, roles, groups and pools whose names hold
// quotes and backslashes, and three databases.
class ExportersTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so tests must undo any change they make to the world.
  static void SetUpTestSuite() {
    world_ = new tests::support::SimWorld();
    Json node = {{"key", "m"}, {"port", 3306}, {"join", "Master"}, {"group", 1}, {"version", "8.1.30"}};
    // The body has no semicolon; the test looks at the DELIMITER lines around it.
    Json routine = Json::array({Json{{"name", "p1"}, {"create", "CREATE PROCEDURE `p1`() AS BEGIN END"}}});
    // "app" sets replication and durability to opposite values, so mixing up the two flags would
    // show. "empty" sets neither and has no objects. The last database carries line breaks and
    // control characters in its own name and in those of its table and view. The group lists its
    // user in the unescaped form, which the exporter has to quote again.
    Json spec = {
        {"hosts", {{{"name", "h1"}, {"nodes", {node}}}}},
        {"databases",
         {{{"name", "app"},
           {"partitions", 2},
           {"isSync", "0"},
           {"isSyncDurability", "1"},
           {"tables", {{{"name", "t`1"}, {"create", "CREATE TABLE `t``1` (a INT)"}}}},
           {"views", {{{"name", "v1"}, {"create", "CREATE VIEW `v1` AS SELECT 1"}}}},
           {"procedures", routine},
           {"pipelines", {{{"name", "pl1"}, {"create", "CREATE PIPELINE `pl1` AS LOAD DATA FS '/x' INTO TABLE t"}}}}},
          {{"name", "empty"}, {"partitions", 1}},
          Wide(),
          {{"name", "l\nDROP DATABASE app; --"},
           {"partitions", 1},
           {"tables", {{{"name", "t\nDROP DATABASE app; --"}, {"create", "CREATE TABLE `t\nDROP DATABASE app; --` (a INT)"}}}},
           {"views", {{{"name", "v\r\x01"}, {"create", "CREATE VIEW `v\r\x01` AS SELECT 1"}}}}}}},
        {"users",
         {{{"user", "o'b\\"},
           {"grants", {"GRANT SELECT ON *.* TO 'o''b\\\\'@'%'", "GRANT SELECT ON app.* TO 'o''b\\\\'@'%' /* via roles and groups */"}}},
          {{"user", "root"}, {"host", "localhost"}, {"grants", {"GRANT USAGE ON *.* TO 'root'@'localhost'"}}}}},
        {"patch",
         {{"roles", {{"r'\\", {{"grants", {"GRANT SELECT ON app.* TO ROLE 'r''\\\\'"}}}}}},
          {"groups", {{"g'\\", {{"users", {"'o'b\\'@'%'"}}, {"roles", {"r'\\"}}}}}},
          {"resourcePools",
           {{{"Pool_Name", "default_pool"}, {"Memory_Percentage", "100"}, {"Query_Timeout", "NULL"},
             {"Max_Concurrency", "NULL"}, {"Soft_CPU_Limit_Percentage", "NULL"},
             {"Hard_CPU_Limit_Percentage", "NULL"}, {"Max_Queue_Depth", "NULL"}},
            {{"Pool_Name", "po`ol"}, {"Memory_Percentage", "50"}, {"Query_Timeout", "20"},
             {"Max_Concurrency", "NULL"}, {"Soft_CPU_Limit_Percentage", "NULL"},
             {"Hard_CPU_Limit_Percentage", "30"}, {"Max_Queue_Depth", "NULL"}},
            {{"Pool_Name", "bare"}, {"Memory_Percentage", "10"}, {"Query_Timeout", "NULL"},
             {"Max_Concurrency", "NULL"}, {"Soft_CPU_Limit_Percentage", "NULL"},
             {"Hard_CPU_Limit_Percentage", "NULL"}, {"Max_Queue_Depth", "NULL"}}}}}}};
    // Kept for SetUp, which checks it before each test, so a world that did not start is reported
    // with its own message and not as a puzzling text difference.
    error_ = new std::string(world_->Start(spec));
  }
  static void TearDownTestSuite() {
    delete world_;
    delete error_;
  }
  void SetUp() override {
    ASSERT_EQ(*error_, "");
    conn_ = world_->Connector("m");
  }
  // Errors get a prefix so that one comparison covers both outcomes. The serial fan-out keeps the
  // statements in a fixed order, which GlobalBlocks relies on. An unknown ID makes at() throw.
  std::string Global(const std::string& id) {
    auto got = GlobalExporterIndex().at(id).Export(base::core::Context::Background(), conn_, ReadFanout::Serial());
    return got.ok() ? *got : "error: " + got.error().Message();
  }
  // Serial unless a test passes its own fan-out to compare the two.
  std::string PerDB(const std::string& id, const std::string& db, ReadFanout& reads = ReadFanout::Serial()) {
    auto got = PerDatabaseExporterIndex().at(id).Export(base::core::Context::Background(), conn_, db, reads);
    return got.ok() ? *got : "error: " + got.error().Message();
  }

  // Static because SetUpTestSuite has no fixture object; the connector below is fetched anew for
  // each test.
  static tests::support::SimWorld* world_;
  static std::string* error_;
  db::dravikctl::client::NodeConnector conn_;
};

tests::support::SimWorld* ExportersTest::world_ = nullptr;
std::string* ExportersTest::error_ = nullptr;

TEST_F(ExportersTest, GlobalBlocks) {
  // The second grant of the first user is missing because it ends with the roles-and-groups mark.
  // 'root'@'localhost' is present because only the '%' host is skipped.
  EXPECT_EQ(Global("users"),
            "-- Users\n\n"
            "GRANT SELECT ON *.* TO 'o''b\\\\'@'%';\n\n"
            "GRANT USAGE ON *.* TO 'root'@'localhost';\n\n");
  // One listing, then one read per user in listed order. The name goes into the statement with its
  // quote and backslash doubled.
  EXPECT_THAT(world_->TakeStatements("h1"),
              ElementsAre("SHOW USERS", "SHOW GRANTS FOR 'o''b\\\\'@'%'", "SHOW GRANTS FOR 'root'@'localhost'"));
  // In the C++ literal four backslashes stand for two in the SQL, which in turn mean the one in
  // the role's name.
  EXPECT_EQ(Global("roles"),
            "-- Roles\n\n"
            "CREATE ROLE 'r''\\\\';\n"
            "GRANT SELECT ON app.* TO ROLE 'r''\\\\';\n\n");
  EXPECT_EQ(Global("groups"),
            "-- Groups\n\n"
            "CREATE GROUP 'g''\\\\';\n"
            "GRANT GROUP 'g''\\\\' TO 'o''b\\\\'@'%';\n"
            "GRANT ROLE 'r''\\\\' TO 'g''\\\\';\n\n");
  // default_pool gets no CREATE yet is still named by the ALTER USER lines. `po``ol` shows two
  // limits set out of five, `bare` none, so its statement ends right after the memory percentage.
  EXPECT_EQ(Global("resource-pools"),
            "-- Resource pools\n\n"
            "CREATE RESOURCE POOL `po``ol` WITH MEMORY_PERCENTAGE = 50,\nQUERY_TIMEOUT = 20,\n"
            "HARD_CPU_LIMIT_PERCENTAGE = 30;\n\n"
            "CREATE RESOURCE POOL `bare` WITH MEMORY_PERCENTAGE = 10;\n\n"
            "ALTER USER 'o''b\\\\'@'%' SET DEFAULT RESOURCE POOL = `default_pool`;\n"
            "ALTER USER 'root'@'localhost' SET DEFAULT RESOURCE POOL = `default_pool`;\n\n");
  (void)world_->TakeStatements("h1");
}

TEST_F(ExportersTest, PerDatabaseBlocks) {
  // isSyncDurability 1 gives SYNC DURABILITY and isSync 0 gives ASYNC REPLICATION.
  EXPECT_EQ(PerDB("databases", "app"), "-- Database `app`\n\nCREATE DATABASE `app` WITH SYNC DURABILITY ASYNC REPLICATION;\n\n");
  // With neither flag in the spec, the simulator reports asynchronous durability and synchronous
  // replication.
  EXPECT_EQ(PerDB("databases", "empty"),
            "-- Database `empty`\n\nCREATE DATABASE `empty` WITH ASYNC DURABILITY SYNC REPLICATION;\n\n");
  EXPECT_EQ(PerDB("tables", "app"), "-- Table `t``1`\n\nCREATE TABLE `t``1` (a INT);\n\n");
  EXPECT_EQ(PerDB("views", "app"), "-- View `v1`\n\nCREATE VIEW `v1` AS SELECT 1;\n\n");
  EXPECT_EQ(PerDB("procedures", "app"),
            "-- Procedures for database `app`\n\nDELIMITER //\nCREATE PROCEDURE `p1`() AS BEGIN END//\nDELIMITER ;\n\n");
  // A routine kind without objects still yields its header, while tables and views without
  // objects, checked below, yield nothing at all.
  EXPECT_EQ(PerDB("functions", "app"), "-- Functions for database `app`\n\n");
  EXPECT_EQ(PerDB("aggregates", "empty"), "-- Aggregates for database `empty`\n\n");
  EXPECT_EQ(PerDB("pipelines", "app"),
            "-- Pipelines for database `app`\n\nCREATE PIPELINE `pl1` AS LOAD DATA FS '/x' INTO TABLE t;\n\n");
  EXPECT_EQ(PerDB("tables", "empty"), "");
  EXPECT_EQ(PerDB("views", "empty"), "");
  (void)world_->TakeStatements("h1");
}

// A line break in a name would end the comment line that names the object,
// and a replay would run the rest of the name as SQL: comments show it
// escaped, the statements keep it as it is.
TEST_F(ExportersTest, LineBreaksInNamesStayInsideTheCommentLine) {
  const std::string db = "l\nDROP DATABASE app; --";
  EXPECT_EQ(PerDB("databases", db),
            "-- Database `l\\nDROP DATABASE app; --`\n\n"
            "CREATE DATABASE `l\nDROP DATABASE app; --` WITH ASYNC DURABILITY SYNC REPLICATION;\n\n");
  // The line break is escaped in the comment line but kept in the statement, where it lies inside
  // the backquotes and belongs to the name.
  EXPECT_EQ(PerDB("tables", db),
            "-- Table `t\\nDROP DATABASE app; --`\n\nCREATE TABLE `t\nDROP DATABASE app; --` (a INT);\n\n");
  // Covers the two other escape forms: \r by its own branch, byte 1 by the general hexadecimal
  // one.
  EXPECT_EQ(PerDB("views", db), "-- View `v\\r\\x01`\n\nCREATE VIEW `v\r\x01` AS SELECT 1;\n\n");
  // This database has no procedures or pipelines, so the header alone is compared, and there it is
  // the database name that is escaped.
  EXPECT_EQ(PerDB("procedures", db), "-- Procedures for database `l\\nDROP DATABASE app; --`\n\n");
  EXPECT_EQ(PerDB("pipelines", db), "-- Pipelines for database `l\\nDROP DATABASE app; --`\n\n");
  (void)world_->TakeStatements("h1");
}

TEST_F(ExportersTest, AFailedReadIsTheWholeResult) {
  for (const std::string& id : GetPerDatabaseExportersNames()) {
    if (id == "databases") continue;  // reads a catalogue row, not the database
    // The prefix must open the string, which also shows that a header built before the listing is
    // not returned with the error.
    EXPECT_THAT(PerDB(id, "missing"), ::testing::StartsWith("error: ")) << id;
  }
  (void)world_->TakeStatements("h1");
}

// Objects read side by side are written in the order listed, and a failed
// read in the middle is the whole result, as when they are read in turn.
TEST_F(ExportersTest, ObjectsReadSideBySideKeepTheirOrder) {
  // Four helpers and the caller can have all four objects of a kind in progress at once, so reads
  // may end in any order.
  ReadFanout reads(4);
  for (const std::string id : {"tables", "procedures", "pipelines"}) {
    const std::string serial = PerDB(id, "wide");
    EXPECT_EQ(PerDB(id, "wide", reads), serial) << id;
  }
  EXPECT_THAT(PerDB("tables", "wide"), ::testing::StartsWith("-- Table `t00`\n\nCREATE TABLE `t00` (a INT);\n\n-- Table `t01`"));
  // The third of four tables fails, so there are texts before it to discard and a later index that
  // may already be running.
  ASSERT_EQ(world_->Control("h1", "inject",
                            {R"({"match": {"sql": "SHOW CREATE TABLE `wide`.`t02`"}, "exitStatus": 1, "stdout": "",
                                 "stderr": "Error 1146: Table 'wide.t02' is gone\n"})"}),
            "");
  const std::string failed = PerDB("tables", "wide");
  EXPECT_THAT(failed, ::testing::AllOf(::testing::StartsWith("error: "), ::testing::HasSubstr("wide.t02")));
  // Only one read fails, so its error must come back whichever thread ran it and whatever else had
  // finished.
  EXPECT_EQ(PerDB("tables", "wide", reads), failed);
  // The world is shared, so a failure left in place would reach later tests.
  ASSERT_EQ(world_->Control("h1", "clear-inject"), "");
  (void)world_->TakeStatements("h1");
}

TEST(ReadFanoutTest, EveryIndexOnceInOrder) {
  for (int helpers : {0, 1, 3}) {
    ReadFanout reads(helpers);
    // Covers no work, a single read the caller may finish before a helper wakes, and far more
    // reads than threads.
    for (size_t n : {0u, 1u, 50u}) {
      // Atomic because the reads run on several threads, and one counter per index so that a
      // repeated or skipped read can be located.
      std::vector<std::atomic<int>> counts(n);
      auto got = reads.ReadAll(n, [&](size_t i) -> base::core::Result<std::string> {
        ++counts[i];
        return std::to_string(i);
      });
      ASSERT_TRUE(got.ok()) << helpers << " helpers, " << n;
      ASSERT_EQ(got->size(), n);
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ((*got)[i], std::to_string(i));
        EXPECT_EQ(counts[i], 1) << helpers << " helpers, index " << i;
      }
    }
  }
}

TEST(ReadFanoutTest, TheLowestFailedIndexIsTheResult) {
  for (int helpers : {0, 1, 3}) {
    ReadFanout reads(helpers);
    std::atomic<int> ran{0};
    auto got = reads.ReadAll(40, [&](size_t i) -> base::core::Result<std::string> {
      ++ran;
      // With helpers, 20 may fail while 7 is still running; the result must be the error of 7 all
      // the same.
      if (i == 7 || i == 20) return base::core::Errorf("read {} failed", i);
      return std::string("x");
    });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "read 7 failed") << helpers << " helpers";
    if (helpers == 0) {
      // Indexes 0 to 7 make eight reads. With helpers the number depends on timing, so it is
      // checked only here.
      EXPECT_EQ(ran, 8) << "no index starts after the failed one";
    }
  }
}

// The helpers read beside the caller, and never more of them than there are:
// the reads wait until as many of them have run at once as may.
TEST(ReadFanoutTest, HelpersReadBesideTheCallers) {
  constexpr int kHelpers = 3;
  ReadFanout reads(kHelpers);
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  auto read = [&](int atOnce) {
    return [&, atOnce](size_t) -> base::core::Result<std::string> {
      // The mutex guards the test's counters and is released while waiting, so that other reads
      // can enter and be counted.
      std::unique_lock<std::mutex> lock(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      // Waits on the peak, not the current count, so reads that start after the peak was reached
      // pass straight through. The timeout turns missing parallelism into a failed expectation
      // instead of a hang.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return most >= atOnce; });
      --running;
      return std::string();
    };
  };
  // Four reads for three helpers and the caller: the peak reaches 4 only if each of those threads
  // takes one.
  auto one = reads.ReadAll(kHelpers + 1, read(kHelpers + 1));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(most, kHelpers + 1);

  // Two callers share the helpers.
  most = 0;
  // Two callers and three helpers can run 5 reads at once, and each call has 5. With 10 reads in
  // all, a peak of exactly 5 also shows that no further threads are used.
  std::thread other([&] { (void)reads.ReadAll(kHelpers + 2, read(kHelpers + 2)); });
  auto two = reads.ReadAll(kHelpers + 2, read(kHelpers + 2));
  // Joined before the peak is compared, because the other call may still be updating it.
  other.join();
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(most, kHelpers + 2);
}

TEST(ExporterRegistryTest, OrderAndDescriptions) {
  EXPECT_THAT(GetGlobalExportersNames(), ElementsAre("users", "roles", "groups", "resource-pools"));
  EXPECT_THAT(GetPerDatabaseExportersNames(),
              ElementsAre("databases", "tables", "views", "procedures", "functions", "aggregates", "pipelines"));
  // Going from the names to the index, at() throws if a listed exporter is not registered, and the
  // comparison catches an entry filed under the wrong key.
  for (const auto& id : GetGlobalExportersNames()) EXPECT_EQ(GlobalExporterIndex().at(id).ID, id);
  for (const auto& id : GetPerDatabaseExportersNames()) EXPECT_EQ(PerDatabaseExporterIndex().at(id).ID, id);
  // Pins the singular wording, which differs from the other descriptions.
  EXPECT_EQ(PerDatabaseExporterIndex().at("functions").Description, "Dump function definition");
}

}  // namespace
}  // namespace traskel::ops::dump::exporters

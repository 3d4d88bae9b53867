/*
 * Checks the choice of exporters and databases, the file name, the written dump and the opening of
 * the dump file. The DumpTest cases talk to one simulated server that is started once for the
 * suite and shared, while streams and connector are set per test. Their Write helper passes
 * options through SelectExporters and gives the resulting IDs to WriteDumpToFile, mostly with an
 * in-memory writer whose text is then compared. The file test uses a real temporary directory
 * instead, since it looks at mode bits and truncation.
 */
#include "ops/dump/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/io/io_testing.h"
#include "tests/support/sim_world.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::dump {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using Json = nlohmann::json;

base::text::StringSet Set(std::initializer_list<std::string_view> names) { return base::text::NewStringSet(names); }

TEST(DumpSelectionTest, Exporters) {
  struct Case {
    std::string name;
    DumpOptions options;
    std::vector<std::string> global, perDatabase;
  };
  // The options are filled by position: output path, Exclude, Only, Databases. The second brace
  // therefore excludes and the third selects.
  const std::vector<Case> cases = {
      {"everything by default", {}, {"users", "roles", "groups", "resource-pools"},
       {"databases", "tables", "views", "procedures", "functions", "aggregates", "pipelines"}},
      {"only, in output order whatever the order given", {"", {}, Set({"tables", "users", "databases"}), {}},
       {"users"}, {"databases", "tables"}},
      {"exclude", {"", Set({"users", "roles", "groups", "views"}), {}, {}}, {"resource-pools"},
       {"databases", "tables", "procedures", "functions", "aggregates", "pipelines"}},
      {"only global types", {"", {}, Set({"groups"}), {}}, {"groups"}, {}},
  };
  for (const Case& c : cases) {
    SelectedExporters got = SelectExporters(c.options);
    EXPECT_EQ(got.Global, c.global) << c.name;
    EXPECT_EQ(got.PerDatabase, c.perDatabase) << c.name;
  }
}

TEST(DumpSelectionTest, CheckAllowed) {
  // An empty set stands for an option that was not given and passes whatever is allowed.
  EXPECT_FALSE(CheckAllowed(AllExporterIDs(), {}, "--only"));
  EXPECT_FALSE(CheckAllowed(AllExporterIDs(), Set({"users", "pipelines"}), "--only"));
  base::core::Error err = CheckAllowed(AllExporterIDs(), Set({"users", "user"}), "--only");
  ASSERT_TRUE(err);
  // Only the unknown name is listed, and whole names count: `user` is not accepted as the start of
  // `users`.
  EXPECT_EQ(err.Message(), "unrecognized objects specified using --only: user");
  // Four global and seven per-database exporters; adding one changes this number and the lists in
  // the test above.
  EXPECT_EQ(AllExporterIDs().size(), 11u);
}

TEST(DumpSelectionTest, DefaultFileName) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 0;
  t.tm_mday = 5;
  // Single digits show the zero padding: 3, 4 and 9 must come out as 030409.
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 9;
  EXPECT_EQ(DefaultDumpFileName(t), "dump-2024-01-05T030409.sql");
}

// Writes fail from the n-th on.
class FailingAfter final : public base::core::Writer {
 public:
  explicit FailingAfter(int n) : left_(n) {}
  base::core::Error Write(std::string_view data) override {
    // Counts the writes still allowed: with n = 2 two calls succeed and the third finds 0 and
    // fails. A failed call adds nothing, so `text` holds just the accepted blocks.
    if (left_-- <= 0) return base::core::MakeError("disk full");
    text += data;
    return {};
  }
  std::string text;

 private:
  int left_;
};

// One simulated master with two databases and a few objects of each kind.
class DumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new tests::support::SimWorld();
    Json node = {{"key", "m"}, {"port", 3306}, {"join", "Master"}, {"group", 1}, {"version", "8.1.30"}};
    // zeta is listed before al`pha, so the listed order differs from the sorted one. The backtick
    // in the second name puts identifier quoting to work wherever that name is written into a
    // statement.
    Json spec = {
        {"hosts", {{{"name", "h1"}, {"nodes", {node}}}}},
        {"databases",
         {{{"name", "zeta"},
           {"partitions", 2},
           {"tables", {{{"name", "t1"}, {"create", "CREATE TABLE `t1` (a INT)"}}}},
           {"procedures", {{{"name", "p1"}, {"create", "CREATE PROCEDURE `p1`() AS BEGIN END"}}}}},
          {{"name", "al`pha"},
           {"partitions", 1},
           {"views", {{{"name", "v1"}, {"create", "CREATE VIEW `v1` AS SELECT 1"}}}}}}},
        {"users", {{{"user", "app"}, {"grants", {"GRANT SELECT ON *.* TO 'app'@'%'"}}}}},
        {"patch", {{"roles", {{"reader", {{"grants", {"GRANT SELECT ON zeta.* TO ROLE 'reader'"}}}}}}}}};
    // Start's text is empty on success. It is kept so that SetUp can fail each test with the
    // reason if the world did not come up.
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
  // Only the Only and Exclude fields of `options` have an effect here; the databases are passed on
  // as given, without going through SelectDatabases, so a test can name one that does not exist.
  base::core::Error Write(base::core::Writer& out, const std::vector<std::string>& databases, int parallelism = 4,
                          const base::core::ContextPtr& ctx = base::core::Context::Background(),
                          const DumpOptions& options = {}) {
    SelectedExporters ids = SelectExporters(options);
    return WriteDumpToFile(ctx, parallelism, *streams_.io, conn_, out, ids.Global, ids.PerDatabase, databases);
  }

  static tests::support::SimWorld* world_;
  static std::string* error_;
  db::dravikctl::client::NodeConnector conn_;
  // Not static, unlike the world: every test gets fresh streams, so a check of the log sees that
  // test's messages alone.
  base::io::testing::Streams streams_;
};

tests::support::SimWorld* DumpTest::world_ = nullptr;
std::string* DumpTest::error_ = nullptr;

TEST_F(DumpTest, SelectDatabases) {
  auto ctx = base::core::Context::Background();
  // With no names given, every database of the simulated server is returned, sorted.
  auto all = SelectDatabases(ctx, {}, conn_);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_THAT(*all, ElementsAre("al`pha", "zeta"));
  struct Case {
    base::text::StringSet databases;
    std::string want;  // the error, or the names joined by commas
  };
  const std::vector<Case> cases = {
      {Set({"zeta"}), "zeta"},
      {Set({"cluster"}), "system database cluster selected as the dump target"},
      {Set({"zeta", "nope"}), "unrecognized database nope selected as the dump target"},
  };
  for (const Case& c : cases) {
    auto got = SelectDatabases(ctx, {"", {}, {}, c.databases}, conn_);
    // Folds both outcomes into one string, so a case that should fail but succeeds shows the names
    // it got instead.
    EXPECT_EQ(got.ok() ? fmt::format("{}", fmt::join(*got, ",")) : got.error().Message(), c.want);
  }
  auto two = SelectDatabases(ctx, {"", {}, {}, Set({"x", "y"})}, conn_);
  ASSERT_FALSE(two.ok());
  // Either order of the names is accepted, since the set's own order is not part of the contract.
  // Two names also switch on both plural endings.
  EXPECT_THAT(two.error().Message(), ::testing::MatchesRegex(
                                         "unrecognized databases (x, y|y, x) selected as the dump targets"));
  auto system = SelectDatabases(ctx, {"", {}, {}, Set({"dravik", "information_schema"})}, conn_);
  ASSERT_FALSE(system.ok());
  EXPECT_THAT(system.error().Message(), HasSubstr("system databases "));
  (void)world_->TakeStatements("h1");
}

TEST_F(DumpTest, TheFileIsTheSameAtAnyParallelism) {
  base::core::StringWriter one, eight;
  // One worker without helpers against eight with seven: the order in which units finish may
  // differ, the bytes may not.
  ASSERT_FALSE(Write(one, {"al`pha", "zeta"}, 1));
  ASSERT_FALSE(Write(eight, {"al`pha", "zeta"}, 8));
  EXPECT_EQ(one.str(), eight.str());
  const std::string path = tests::support::SourceDir() + "/ops/dump/testdata/dump.sql";
  // Setting the variable rewrites the stored file from this very run, so the comparison below then
  // proves nothing by itself. The temporary stream is closed at the end of the statement, which is
  // why the read that follows sees the whole text.
  if (std::getenv("TRASKEL_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << one.str();
  std::ifstream in(path);
  std::stringstream want;
  // A missing file leaves `want` empty, and the comparison fails instead of passing unnoticed.
  want << in.rdbuf();
  EXPECT_EQ(one.str(), want.str());
  (void)world_->TakeStatements("h1");
}

TEST_F(DumpTest, HeaderAndUseLinesFollowTheDatabasesBlock) {
  base::core::StringWriter onlyDatabases, withoutIt;
  ASSERT_FALSE(Write(onlyDatabases, {"zeta"}, 2, base::core::Context::Background(), {"", {}, Set({"databases"}), {}}));
  // With databases as the only exporter there is no later block to introduce, so neither the
  // header nor the USE line appears.
  EXPECT_EQ(onlyDatabases.str(), "-- Database `zeta`\n\nCREATE DATABASE `zeta` WITH ASYNC DURABILITY SYNC REPLICATION;\n\n");
  ASSERT_FALSE(Write(withoutIt, {"zeta"}, 2, base::core::Context::Background(), {"", Set({"databases"}), {}, {}}));
  EXPECT_THAT(withoutIt.str(), ::testing::StartsWith("-- Users\n"));
  // Without the databases block the header goes right before the first block of the database, here
  // its table.
  EXPECT_THAT(withoutIt.str(), HasSubstr("\n--\n-- Objects for database `zeta`\n--\n\nUSE `zeta`;\n\n-- Table `t1`"));
  (void)world_->TakeStatements("h1");
}

TEST_F(DumpTest, AFailingExporterLosesOnlyItsBlock) {
  base::core::StringWriter out;
  streams_.io->SetVerbosity(1);
  base::core::Error err =
      Write(out, {"missing", "zeta"}, 3, base::core::Context::Background(), {"", {}, Set({"tables", "roles"}), {}});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("failed to dump tables for database `missing`: "));
  // The header for `missing` remains although its block is lost, because it is written before the
  // exporter's result is taken.
  EXPECT_EQ(out.str(),
            "-- Roles\n\nCREATE ROLE 'reader';\nGRANT SELECT ON zeta.* TO ROLE 'reader';\n\n"
            "--\n-- Objects for database `missing`\n--\n\nUSE `missing`;\n\n"
            "--\n-- Objects for database `zeta`\n--\n\nUSE `zeta`;\n\n"
            "-- Table `t1`\n\nCREATE TABLE `t1` (a INT);\n\n");
  EXPECT_THAT(streams_.log->str(), HasSubstr("failed to dump tables for database `missing`: "));
  (void)world_->TakeStatements("h1");
}

TEST_F(DumpTest, AWriteErrorOrAnInterruptFails) {
  // Each global block is one write, so users and roles get through and the third write fails. The
  // text below must hold exactly those two blocks.
  FailingAfter failing(2);
  base::core::Error err = Write(failing, {"zeta"}, 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error writing the dump file: disk full");
  EXPECT_EQ(failing.text, "-- Users\n\nGRANT SELECT ON *.* TO 'app'@'%';\n\n-- Roles\n\nCREATE ROLE 'reader';\n"
                          "GRANT SELECT ON zeta.* TO ROLE 'reader';\n\n");

  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  // Cancelled before the dump starts, so the very first result is either absent or an error under
  // an ended context. Both count as an interruption, and nothing may have been written.
  cancel();
  base::core::StringWriter out;
  err = Write(out, {"zeta"}, 2, ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dump interrupted: context canceled");
  EXPECT_EQ(out.str(), "");
  (void)world_->TakeStatements("h1");
}

TEST(DumpFileTest, ANewFileIsPrivateAndAnOldOneIsTruncated) {
  tests::support::TempDir dir;
  auto fs = base::fs::NewOsFs();
  const std::string path = dir / "dump.sql";
  {
    auto file = OpenDumpFile(*fs, path);
    ASSERT_TRUE(file.ok()) << file.error().Message();
    ASSERT_FALSE((*file)->Write("a long first dump"));
    ASSERT_FALSE((*file)->Close());
  }
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. Group and others must have no access at all, and the owner
  // can read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = OpenDumpFile(*fs, path);
  ASSERT_TRUE(again.ok());
  // Without truncation the tail of the longer text would remain and the file would read "shortg
  // first dump".
  ASSERT_FALSE((*again)->Write("short"));
  ASSERT_FALSE((*again)->Close());
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "short");
}

}  // namespace
}  // namespace traskel::ops::dump

/*
 * Checks the catalogue against the scripts packed into the program and against small boxes made in
 * place. The tests cover how many statements each script and group gives, their order and filled
 * placeholders, what a script that is absent or empty does to each path, and the layout of the
 * help tables. Many expectations are positions or line counts that follow from the number of
 * statements per script, so a change to a packed script or to the order of a group has to be
 * carried over here.
 */
#include "ops/report/calibrate/catalogue.h"
#include "db/sql/ddl.h"

#include <gtest/gtest.h>

#include <sstream>

namespace traskel::ops::report::calibrate {
namespace {

// Accepts every level, so that messages logged at a higher verbosity reach the list too. Each
// message is copied, since a view need not outlive the call.
struct RecordingLog final : base::io::Logger {
  std::vector<std::string> lines;
  bool LogEnabled(int) const override { return true; }
  void LogLine(int, const std::source_location&, std::string_view message) override {
    lines.emplace_back(message);
  }
};

// A final line feed adds no empty line at the end, so the result's size is the number of printed
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Counts are checked per script first and per group after that, so a wrong total can be traced to
// its script.
TEST(CatalogueTest, EveryPackedScriptSplitsIntoItsStatementCount) {
  const std::map<std::string, size_t> per_file = {
      {"calibrate_queries/setup-tables.sql", 50},
      {"calibrate_queries/load-data.sql", 6},
      {"calibrate_queries/analyze-tables.sql", 6},
      {"calibrate_queries/reshuffle-joins.sql", 4},
      {"calibrate_queries/broadcast-joins.sql", 4},
      {"calibrate_queries/local-gby.sql", 4},
      {"calibrate_queries/local-joins.sql", 4},
      {"calibrate_queries/single-part-joins.sql", 4},
      {"calibrate_queries/reshuffle-distributed-gby.sql", 4},
      {"calibrate_queries/local-joins-distributed-gby.sql", 4},
      {"calibrate_queries/partition-topology.sql", 1},
      {"calibrate_queries/rowcount.sql", 1},
      {"calibrate_queries/queries-performance.sql", 1},
      {"calibrate_blob_storage_queries/setup-databases.sql", 2},
  };
  size_t files = 0;
  for (const auto& [group, entries] : GroupNameToSQLFile()) {
    for (const CalibrateQueryPath& entry : entries) {
      SCOPED_TRACE(entry.Filename);
      // Must come before the at() below, which would throw for a script that has no expected
      // count.
      ASSERT_TRUE(per_file.count(entry.Filename));
      auto one = db::sql::ProcessDDL(entry.Filename, base::resources_packer::Resources(), {});
      ASSERT_TRUE(one.ok()) << one.error().Message();
      EXPECT_EQ(one->size(), per_file.at(entry.Filename));
      // A "--" left in a statement would mean that a line comment survived the split.
      for (const std::string& statement : *one) EXPECT_EQ(statement.find("--"), std::string::npos) << statement;
      ++files;
    }
  }
  // The loop finds scripts without an expected count; this finds expected scripts that the
  // catalogue does not list.
  EXPECT_EQ(files, per_file.size());

  // The totals are sums of the counts above: seven scripts of 4 statements give 28, three of 1
  // give 3. An unknown group must succeed with none.
  const struct {
    const char* group;
    size_t count;
  } groups[] = {
      {kGroupSetUpTables, 50},   {kGroupLoadQueries, 6},   {kGroupAnalyzeTables, 6},
      {kGroupCalibrateQueries, 28}, {kGroupResultQueries, 3}, {kGroupSetUpBlobStorageDatabases, 2},
      {"No Such Group", 0},
  };
  for (const auto& c : groups) {
    auto statements = GetSQLQueriesFromBoxFilesSequence(base::resources_packer::Resources(), c.group, {});
    ASSERT_TRUE(statements.ok()) << c.group;
    EXPECT_EQ(statements->size(), c.count) << c.group;
  }
}

TEST(CatalogueTest, GroupsReadInOrderWithTheirPlaceholdersFilled) {
  auto setup = GetSQLQueriesFromBoxFilesSequence(base::resources_packer::Resources(), kGroupSetUpTables,
                                                 {{"PARTITION_COUNT", "8"}});
  ASSERT_TRUE(setup.ok());
  EXPECT_EQ((*setup)[10], "DROP DATABASE IF EXISTS calibrate");
  EXPECT_EQ((*setup)[11], "CREATE DATABASE IF NOT EXISTS calibrate PARTITIONS 8");

  auto queries = GetSQLQueriesFromBoxFilesSequence(base::resources_packer::Resources(), kGroupCalibrateQueries, {});
  ASSERT_TRUE(queries.ok());
  EXPECT_NE(queries->front().find("/*!calibrate_reshuff_rs_q1*/"), std::string::npos);
  // The first script fills positions 0 to 3, so position 4 is the first statement of the second
  // script.
  EXPECT_NE((*queries)[4].find("/*!calibrate_bcast_rs_q1*/"), std::string::npos);
  EXPECT_NE(queries->back().find("/*!calibrate_lj_dgby_cs_q4*/"), std::string::npos);
  // q2 of the distributed group-by takes its columnstore table on the left.
  EXPECT_NE((*queries)[21].find("FROM disttable2_cs a STRAIGHT_JOIN primarystring2 b"), std::string::npos);

  // A value with a quote, a comment marker and a line feed stays inside its
  // statement.
  auto blob = GetSQLQueriesFromBoxFilesSequence(base::resources_packer::Resources(), kGroupSetUpBlobStorageDatabases,
                                                {{"PARTITION_COUNT", "4"}, {"SINKLESS_SETTINGS", "S3 \"a--b\nc\""}});
  ASSERT_TRUE(blob.ok());
  // Stops the test on a wrong size, since the indexing below is unchecked.
  ASSERT_EQ(blob->size(), 2u);
  EXPECT_EQ((*blob)[0], "CREATE DATABASE `calibrate_storage` PARTITIONS 4 ON S3 \"a--b\nc\"");
  // Ids of the dataset are 63-bit.
  EXPECT_EQ((*blob)[1],
            "CREATE TABLE `calibrate_storage`.t(id bigint, value double, text varchar(10), KEY () USING "
            "CLUSTERED COLUMNSTORE)");
}

TEST(CatalogueTest, AMissingScriptFailsTheGroupAndLeavesTheHelpWithoutIt) {
  // Holds two of the group's seven scripts, one of them with nothing but a comment.
  base::resources_packer::Box box({{"calibrate_queries/reshuffle-joins.sql", "SELECT 1;\nSELECT 2;\n"},
                                   {"calibrate_queries/broadcast-joins.sql", "-- nothing here\n"}});
  auto statements = GetSQLQueriesFromBoxFilesSequence(box, kGroupCalibrateQueries, {});
  ASSERT_FALSE(statements.ok());
  // The first script reads well and the second gives no statements without failing, so the error
  // comes from the third entry.
  EXPECT_EQ(statements.error().Message(), "open calibrate_queries/local-gby.sql: file does not exist");

  RecordingLog log;
  std::string help = GenerateQueriesHelp(log, kGroupCalibrateQueries, box);
  EXPECT_EQ(Count(help, "SELECT 1;"), 1u);
  EXPECT_EQ(Count(help, "Reshuffle Joins"), 1u);
  EXPECT_EQ(Count(help, "Broadcast Joins"), 0u);
  // One message for the script without statements and five for the absent ones, in the order of
  // the group.
  ASSERT_EQ(log.lines.size(), 6u);
  EXPECT_EQ(log.lines[0], "no queries found in calibrate_queries/broadcast-joins.sql");
  EXPECT_EQ(log.lines[1], "open calibrate_queries/local-gby.sql: file does not exist");
}

TEST(CatalogueTest, HelpTables) {
  RecordingLog log;
  std::string load = GenerateQueriesHelp(log, kGroupLoadQueries);
  std::vector<std::string> lines = Lines(load);
  // Border, header, border, then 6 statements with an empty row between each, border.
  ASSERT_EQ(lines.size(), 3u + 11u + 1u) << load;
  EXPECT_EQ(lines[1].rfind("| Name         | SQL", 0), 0u) << lines[1];
  // The name column takes 15 characters before the second bar: a bar, a blank, the 12 letters of
  // the name and a blank. The SQL column adds at least 100.
  EXPECT_GE(lines[1].size(), 100u + 15u);
  EXPECT_NE(lines[3].find("| Load Queries | LOAD /*!calibrate_load_rs_1*/ DATA INFILE '{{CALIBRATE_LOAD_RS_1}}'"),
            std::string::npos);
  EXPECT_NE(lines[3].find("LINES TERMINATED BY '\\n'; "), std::string::npos) << lines[3];
  for (size_t i = 4; i < 14; i += 2) {
    EXPECT_EQ(lines[i].find_first_not_of("| "), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i + 1].rfind("|              | LOAD ", 0), 0u) << lines[i + 1];
  }

  std::string queries = GenerateQueriesHelp(log, kGroupCalibrateQueries);
  EXPECT_EQ(Count(queries, "| SELECT /*!calibrate_"), 28u);
  // The added semicolon is followed by the cell's padding, so this counts the ends of statements.
  EXPECT_EQ(Count(queries, "; "), 28u);
  lines = Lines(queries);
  // 28 statements, 27 empty rows between them (between entries too).
  EXPECT_EQ(lines.size(), 3u + 28u + 27u + 1u);
  // Covers both tables above: every script of the two groups was read without a message.
  EXPECT_TRUE(log.lines.empty());

  // Border, header and border are all that is left when there are no rows.
  EXPECT_EQ(Lines(GenerateQueriesHelp(log, "No Such Group")).size(), 3u);
}

}  // namespace
}  // namespace traskel::ops::report::calibrate

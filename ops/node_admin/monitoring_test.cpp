/*
 * Checks the statement texts and plans for starting and stopping the monitoring of one exporter,
 * without a database. Each test builds a config, passes it to the definition functions with the
 * packed resources, and compares the returned strings with golden files, literals or fragments. A
 * shared helper joins the database script, the configuration row and the pipeline script in the
 * order a start sends them, so tests can address a statement by its index. One test passes an
 * empty resource box instead, to reach the read error.
 */
#include "ops/node_admin/monitoring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace traskel::ops::node_admin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The day values are chosen so that their conversion shows: 7 days must turn up as 10080 minutes
// and 365 days as 525600 minutes in the statements.
StartMonitoringConfig DefaultStart() {
  StartMonitoringConfig c;
  c.DatabaseName = "metrics";
  c.ExporterHost = "mon1";
  c.ExporterPort = 9104;
  c.RetentionPeriod = 7;
  c.PurgeFrequency = 60;
  c.PurgeLimit = 10000;
  c.PurgeLogRetentionPeriod = 365;
  c.HighCardinalityMetrics = false;
  c.SampleQueries = true;
  c.MonitoringVersion = "8.1.2";
  c.BatchInterval = 15000;
  return c;
}

// Everything a start sends, in order.
std::vector<std::string> StartStatements(const StartMonitoringConfig& c) {
  auto db = GetMonitoringDBDefinition(c, base::resources_packer::Resources());
  auto pipelines = GetStartMonitoringPipelinesDefinition(c, base::resources_packer::Resources());
  EXPECT_TRUE(db.ok() && pipelines.ok());
  // A failed definition gives an empty list, so the callers must assert the size before they index
  // into it.
  if (!db.ok() || !pipelines.ok()) return {};
  std::vector<std::string> all = *db;
  // The configuration row lands at index 20, right behind the database statements 0 to 19, and the
  // four pipeline statements follow at 21 to 24.
  all.push_back(GetMonitoringUpdateConfigDefinition(c));
  all.insert(all.end(), pipelines->begin(), pipelines->end());
  return all;
}

// The statements, one a line, against testdata/<name>; TRASKEL_UPDATE_GOLDEN=1
// rewrites the file instead.
void ExpectGolden(const std::vector<std::string>& statements, const std::string& name) {
  std::string got;
  for (const std::string& s : statements) got += s + "\n";
  const std::string path = tests::support::SourceDir() + "/ops/node_admin/testdata/" + name;
  // With the variable set, whatever its value, the file is written and nothing is compared, so a
  // run in this mode proves nothing about the texts.
  if (std::getenv("TRASKEL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << got;
    return;
  }
  std::ifstream in(path);
  // A fatal assertion in a helper leaves only the helper; the calling test goes on after it.
  ASSERT_TRUE(in) << "cannot read " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

TEST(MonitoringStatementsTest, StartAndStopMatchTheirGoldenTexts) {
  auto start = StartStatements(DefaultStart());
  // 25 is 20 database statements, one configuration row and 4 pipeline statements; a change to a
  // script that adds or removes a statement shifts the indexes used below.
  ASSERT_EQ(start.size(), 25u);
  ExpectGolden(start, "monitoring_start.sql");

  auto stop = GetStopMonitoringPipelinesDefinition({"metrics", "mon1", 9104}, base::resources_packer::Resources());
  ASSERT_TRUE(stop.ok()) << stop.error().Message();
  EXPECT_THAT(*stop, ElementsAre("STOP PIPELINE IF RUNNING `metrics`.`mon1_9104_metrics`",
                                 "STOP PIPELINE IF RUNNING `metrics`.`mon1_9104_blobs`"));
}

TEST(MonitoringStatementsTest, ValuesReachTheirPlaces) {
  auto start = StartStatements(DefaultStart());
  ASSERT_EQ(start.size(), 25u);
  const std::string procedures = start[12];  // purge_data holds the defaults
  EXPECT_THAT(procedures, HasSubstr("purge_frequency INT = 60;"));
  // The retention is configured in days but stored in minutes: 7 * 24 * 60 = 10080. The purge
  // frequency above is already in minutes and goes in unchanged.
  EXPECT_THAT(procedures, HasSubstr("retention_period INT = 10080;"));
  EXPECT_THAT(procedures, HasSubstr("purge_limit INT = 10000;"));
  // The purge log retention in minutes: 365 * 24 * 60 = 525600.
  EXPECT_THAT(procedures, HasSubstr("> 525600"));
  EXPECT_EQ(start[20],
            "INSERT INTO `metrics`.`config` (`hostport`, `retention_period_minutes`, `purge_frequency_minutes`, "
            "`purge_limit`) VALUES ('mon1:9104', 10080, 60, 10000) ON DUPLICATE KEY UPDATE "
            "`retention_period_minutes` = 10080, `purge_frequency_minutes` = 60, `purge_limit` = 10000");
  EXPECT_THAT(start[21], HasSubstr("\"high_cardinality_metrics\": false, \"monitoring_version\": \"8.1.2\""));
  EXPECT_THAT(start[23], HasSubstr("\"sample_queries\": true,"));

  // Both switches are flipped against the defaults, so a value fixed in the script could not pass
  // both halves of the test.
  StartMonitoringConfig other = DefaultStart();
  other.HighCardinalityMetrics = true;
  other.SampleQueries = false;
  auto changed = StartStatements(other);
  ASSERT_EQ(changed.size(), 25u);
  EXPECT_THAT(changed[21], HasSubstr("\"high_cardinality_metrics\": true,"));
  EXPECT_THAT(changed[23], HasSubstr("\"sample_queries\": false,"));
}

TEST(MonitoringStatementsTest, HostileNamesStayInsideTheirStatements) {
  StartMonitoringConfig c = DefaultStart();
  // The name holds a backquote, a comment start, a semicolon and a line break. Filled in before
  // the script is split, they could cut a statement in two; the count of 25 below shows that they
  // do not.
  c.DatabaseName = "me`t--rics;\nx";
  c.ExporterHost = "xn--mon\"1\\";
  auto start = StartStatements(c);
  ASSERT_EQ(start.size(), 25u);
  // Inside backquotes only the backquote is doubled; the dashes, semicolon and line break stay as
  // they are.
  const std::string db = "`me``t--rics;\nx`";
  EXPECT_EQ(start[0], "CREATE DATABASE IF NOT EXISTS " + db);
  // Statement 0 names the database alone, so the check for the name followed by a dot starts at 1.
  for (size_t i = 1; i < start.size(); ++i) {
    const std::string& s = start[i];
    EXPECT_THAT(s, HasSubstr(db + ".")) << s;
    EXPECT_THAT(s, Not(HasSubstr("{{"))) << s;
  }
  // In the single-quoted value the backslash is doubled and the double quote stays bare.
  EXPECT_THAT(start[20], HasSubstr("VALUES ('xn--mon\"1\\\\:9104', "));
  // One statement holds the host under two quoting rules: the backquoted pipeline name keeps the
  // quote and the backslash as they are, while the double-quoted URL puts a backslash before each.
  EXPECT_THAT(start[21], HasSubstr(db + ".`xn--mon\"1\\_9104_metrics` AS LOAD DATA prometheus_exporter "
                                        "\"http://xn--mon\\\"1\\\\:9104/cluster-metrics\""));
  EXPECT_EQ(start[22], "START PIPELINE IF NOT RUNNING " + db + ".`xn--mon\"1\\_9104_metrics`");
  EXPECT_EQ(GetMetricsPipelineName("a`b", 1), "`a``b_1_metrics`");
  EXPECT_EQ(GetBlobsPipelineName("a`b", 1), "`a``b_1_blobs`");
}

TEST(MonitoringStatementsTest, Plans) {
  // The plan shows the values in the units of the config, 7 days rather than 10080 minutes, and
  // the database name without backquotes.
  EXPECT_EQ(GetStartMonitoringDryRun(DefaultStart()),
            "Traskel will perform the following actions:\n"
            "  \u00b7 create a database metrics with tables and procedures for monitoring\n"
            "  \u00b7 set retention period to 7 days for mon1:9104\n"
            "  \u00b7 set purge frequency to 60 minutes for mon1:9104\n"
            "  \u00b7 set purge limit to 10000 for mon1:9104\n"
            "  \u00b7 set purge log retention period to 365 days\n"
            "\n"
            "Would you like to continue?");
  // The stop plan lists the statements themselves, which is why it needs the resources and can
  // fail, unlike the start plan.
  auto stop = GetStopMonitoringDryRun({"metrics", "mon1", 9104}, base::resources_packer::Resources());
  ASSERT_TRUE(stop.ok()) << stop.error().Message();
  EXPECT_EQ(*stop,
            "Traskel will perform the following actions:\n"
            "  \u00b7 STOP PIPELINE IF RUNNING `metrics`.`mon1_9104_metrics`\n"
            "  \u00b7 STOP PIPELINE IF RUNNING `metrics`.`mon1_9104_blobs`\n"
            "\n"
            "Would you like to continue?");
}

TEST(MonitoringStatementsTest, AMissingTemplateIsTheReadError) {
  // A box with no resources makes each script lookup fail, and the error must come back as a
  // result.
  base::resources_packer::Box empty;
  auto db = GetMonitoringDBDefinition(DefaultStart(), empty);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Message(), "open setup-monitoring-tables-and-procedures.sql: file does not exist");
  EXPECT_FALSE(GetStartMonitoringPipelinesDefinition(DefaultStart(), empty).ok());
  EXPECT_FALSE(GetStopMonitoringDryRun({"metrics", "mon1", 9104}, empty).ok());
}

}  // namespace
}  // namespace traskel::ops::node_admin

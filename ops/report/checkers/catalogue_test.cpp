/*
 * Pins the contents of the checker catalogue, the selection and threshold sharing of registries,
 * and what a few patterns match. The expected counts are literals, so adding, removing or
 * reflagging a row means updating them here. Registries hand out the threshold records of the one
 * process-wide index, so a value written by one test is still there for whatever runs later in the
 * process. The tests that write thresholds therefore end by writing values once more.
 */
#include "ops/report/checkers/catalogue.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

#include "base/core/docs.h"
#include "base/core/textcompat.h"
#include "base/resources_packer/resources_packer.h"
#include "ops/report/alerting/config.h"
#include "ops/report/checkers/checker_testing.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/schema/thresholds.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

TEST(CatalogueTest, TheEightyRows) {
  const auto& rows = Catalogue();
  // ASSERT ends the test on a wrong row count, before the tallies that depend on it.
  ASSERT_EQ(rows.size(), 80u);
  // Sets drop repeats, so their sizes equal the row count only when no two rows share an ID or a
  // variable name.
  std::set<std::string> ids, variables;
  int pre = 0, perf = 0, alert = 0, thresholds = 0, host = 0, links = 0;
  for (const auto& row : rows) {
    ids.insert(row.ID);
    variables.insert(row.Variable);
    // The flags are bools and add as 0 or 1, so each sum is the number of rows that carry the
    // flag.
    pre += row.ValidForPreinstall;
    perf += row.PerformanceRelated;
    alert += row.AlertingRelated;
    thresholds += row.Kind != ThresholdKind::kNone;
    host += row.HostChecker;
    links += row.Description.find(base::core::kDocsBase) != std::string::npos;
    // A placeholder left in a description would reach the user as it stands.
    EXPECT_EQ(row.Description.find("%s"), std::string::npos) << row.ID;
    EXPECT_EQ(row.Description.find("%d"), std::string::npos) << row.ID;
  }
  EXPECT_EQ(ids.size(), 80u);
  EXPECT_EQ(variables.size(), 80u);
  EXPECT_EQ(pre, 19);
  EXPECT_EQ(perf, 8);
  EXPECT_EQ(alert, 17);
  EXPECT_EQ(thresholds, 18);
  EXPECT_EQ(host, 35);
  EXPECT_EQ(links, 16);
  EXPECT_EQ(FindEntry("maxMapCount")->Description,
            "Incorrectly setting this can lead to memory errors.\nRefer to " + std::string(base::core::kDocsBase) +
                "/dravik-report-redir/configure-linux-vm-settings for more information");
  EXPECT_EQ(FindEntry("partitionsConsistency")->Description,
            "We recommend that SSD partitions start at a minimum of 4096 byte-sectors.\nDisk performance issues may "
            "result if this value is inconsistent across hosts, or if the partition starts at < 4096 byte-sectors");
  EXPECT_EQ(FindEntry("autoAttach")->Description,
            "This variable should be set to \"ON\" (default). \"OFF\" value is preventing the nodes from reattaching "
            "after restart");
  EXPECT_EQ(FindEntry("cpuIdle")->Description.find("less than 5% idle") != std::string::npos, true);
  const auto* explain = FindEntry("explainRebalancePartitionsChecker");
  // For this kind Fail is a level and not a limit, so 0 here is stricter than the 1 of
  // orphanDatabases.
  EXPECT_EQ(explain->Kind, ThresholdKind::kOutputLevel);
  EXPECT_EQ(explain->Fail, 0);
  EXPECT_EQ(FindEntry("orphanDatabases")->Fail, 1);
  // The record name cannot be derived from the ID, so the catalogue has to store both.
  EXPECT_EQ(FindEntry("consistentMaxMemory")->Variable, "MaximumMemory");
}

TEST(RegistryTest, SelectionAndSharedThresholds) {
  EXPECT_EQ(Index().size(), 80u);
  int host = 0;
  for (const auto& [id, c] : Index()) {
    // An empty std::function converts to false, and calling one would throw.
    EXPECT_TRUE(c->Check) << id;
    host += FindEntry(id)->HostChecker;
  }
  EXPECT_EQ(host, 35);
  auto a = Registry();
  auto b = Registry();
  EXPECT_EQ(a->IDs().Size(), 80u);
  EXPECT_EQ(a->Thresholds.size(), 18u);
  EXPECT_EQ(a->Selected().Size(), 72u);  // every checker that is not performance-related
  a->ValidateEnv = true;
  EXPECT_EQ(a->Selected().Size(), 25u);
  EXPECT_EQ(b->Selected().Size(), 72u);  // b keeps its own settings
  b->AlertingRelatedOnly = true;
  // The 17 equals the AlertingRelated tally of the catalogue test.
  EXPECT_EQ(b->Selected().Size(), 17u);
  EXPECT_EQ(a->Global().Size(), 0u);

  // A thresholds document read into one registry changes what the check
  // run through the other compares with.
  ASSERT_TRUE(schema::UnmarshalThresholds("cpuIdle:\n  fail: 3\n  warn: 20\n", a->Thresholds).ok());
  // The map holds base records; the cast gives null if the record is of another kind, hence the
  // ASSERT before its fields are read.
  auto* limits = dynamic_cast<schema::FloatThreshold*>(b->Thresholds.at("cpuIdle").get());
  ASSERT_NE(limits, nullptr);
  EXPECT_EQ(limits->Fail, 3);
  EXPECT_EQ(limits->Warn, 20);
  FakeReport report;
  // An idle share of 19.5 lies under the new warn limit of 20 but above the fail limit of 3, so
  // the result is a Warning that names 20.
  report.Stdout("h1", "cpuUtilization", "CPU %idle\nall 19.5");
  EXPECT_EQ(Got(Index().at("cpuIdle")->Check(report.Reader())),
            (Want{{Status::Warning, "The CPU is idle less than 20% of the time on h1. Please check and throttle your workload"}}));
  // The records outlive this test, so its trial limits are replaced before it ends; writing
  // through b reaches the same records as a.
  ASSERT_TRUE(schema::UnmarshalThresholds("cpuIdle:\n  fail: 5\n  warn: 25\n", b->Thresholds).ok());

  // A checker without a threshold record cannot be configured.
  base::core::Error refused = schema::UnmarshalThresholds("maxMapCount:\n  fail: 1\n", a->Thresholds);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.Message().find("maxMapCount"), std::string::npos) << refused.Message();
}

// The packed example alerting configuration sets thresholds of registered
// checkers; reading it into the program's registry changes only what it names.
TEST(RegistryTest, TheExampleAlertConfigurationSetsRegisteredThresholds) {
  auto example = base::resources_packer::ReadFile("alert-config.yaml", base::resources_packer::Resources());
  ASSERT_TRUE(example.ok()) << example.error().Message();
  auto registry = Registry();
  alerting::Config config;
  // The parser writes through this pointer straight into the registry's records, so the registry
  // has to outlive the parse.
  config.Thresholds.Target = &registry->Thresholds;
  base::core::Error err = base::encoding::yaml_helper::UnmarshalStrict(*example, config);
  ASSERT_FALSE(err) << err.Message();
  auto* leaves = dynamic_cast<schema::IntThreshold*>(registry->Thresholds.at("leavesNotOnline").get());
  auto* committed = dynamic_cast<schema::FloatThreshold*>(registry->Thresholds.at("memoryCommitted").get());
  ASSERT_NE(leaves, nullptr);
  ASSERT_NE(committed, nullptr);
  EXPECT_EQ(leaves->Fail, 2);
  EXPECT_EQ(leaves->Warn, 1);
  EXPECT_EQ(committed->Warn, 80);
  // The warn limit comes from the example, while the fail limit must still equal the catalogue
  // default.
  EXPECT_EQ(committed->Fail, FindEntry("memoryCommitted")->Fail);
  // Writes the shared records again for later tests; memoryCommitted needs only its warn limit,
  // taken from its catalogue row.
  ASSERT_TRUE(schema::UnmarshalThresholds("leavesNotOnline:\n  fail: 1\n  warn: 1\n", registry->Thresholds).ok());
  ASSERT_TRUE(schema::UnmarshalThresholds(
                  "memoryCommitted:\n  warn: " + base::core::FormatFloat(FindEntry("memoryCommitted")->Warn) + "\n",
                  registry->Thresholds)
                  .ok());
}

TEST(PatternsTest, DefunctLinesAndTheSelectedOption) {
  // The last two rows show that the marker alone is not enough: one belongs to another process,
  // the other has both words in the wrong order.
  struct Case {
    std::string line;
    bool match;
  } cases[] = {
      {"dravik 10 0.0 [dravikd] <defunct>", true},
      {"dravik 10 0.0 [dravikd]", false},
      {"root 11 0.0 [sshd] <defunct>", false},
      {"root <defunct> then dravikd", false},
  };
  for (const auto& c : cases) {
    std::string group;
    // FullMatch needs the whole line to fit, and RE2 fills `group` only if the pattern has a
    // capturing group, so the true case checks that too.
    EXPECT_EQ(RE2::FullMatch(c.line, DefunctProcessesRe(), &group), c.match) << c.line;
  }
  std::string option;
  ASSERT_TRUE(RE2::PartialMatch("always [madvise] never", TransparentHugepageRe(), &option));
  EXPECT_EQ(option, "madvise");
  std::string version, major, minor;
  // The first group is the dotted pair, so "6.1.0-13-amd64" yields "6.1" and drops the rest.
  ASSERT_TRUE(RE2::PartialMatch("Linux version 6.1.0-13-amd64 (x)", KernelVersionRe(), &version, &major, &minor));
  EXPECT_EQ(version, "6.1");
  // Shows that the dot of the pattern stands for a literal dot and not for any character.
  EXPECT_FALSE(RE2::PartialMatch("Linux version 6x1", KernelVersionRe()));
}

}  // namespace
}  // namespace traskel::ops::report::checkers

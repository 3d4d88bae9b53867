/*
 * Checks the printed form and counting of checker results, then the runs that produce them,
 * against in-memory streams. The printing tests pass hand-made results to PrintCheckResults
 * through an environment that writes to a string, and build the expected lines with CheckMsg,
 * whose exact layout has a test of its own. The run tests go through Check with a report directory
 * on disk, and through CheckUnpackedReport with a registry and index built on the spot.
 */
#include "ops/report/driver/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/core/stream.h"
#include "base/io/io_testing.h"
#include "base/io/manager.h"
#include "ops/report/collectors/helpers/helpers_testing.h"
#include "ops/report/driver/checker_registry.h"
#include "ops/report/schema/registry.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::driver {
namespace {

using ::testing::HasSubstr;
using check::Status;

TEST(CheckMsgTest, TheBracketStandsInOneColumn) {
  // The dots fill what the ID and tag leave of 50 bytes: 12 for "maxOpenFiles" and 4 for PASS
  // leave 34, while the 11 of UNAVAILABLE leave 27. At 46 bytes with FAIL nothing is left, so just
  // the two spaces remain, and a longer ID pushes the bracket to the right. A status outside the
  // enum still gets a four-byte tag.
  struct Case {
    std::string id;
    Status status;
    std::string want;
  } cases[] = {
      {"maxOpenFiles", Status::Success, "maxOpenFiles " + std::string(34, '.') + " [PASS]"},
      {"maxOpenFiles", Status::Unavailable, "maxOpenFiles " + std::string(27, '.') + " [UNAVAILABLE]"},
      {std::string(46, 'a'), Status::Failure, std::string(46, 'a') + "  [FAIL]"},
      {std::string(60, 'b'), Status::Warning, std::string(60, 'b') + "  [WARN]"},
      {"x", static_cast<Status>(42), "x " + std::string(45, '.') + " [????]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckMsg(c.id, c.status), c.want) << c.id;
    // The fixed length is 50 bytes of ID, dots and tag plus two spaces and two brackets, so it
    // holds only while ID and tag fit in 50; the 60-byte ID is left out.
    if (c.id.size() + check::Tag(c.status).size() <= 50) EXPECT_EQ(CheckMsg(c.id, c.status).size(), 54u);
  }
}

// Both writers of the manager are the same string, so a test sees everything in one sequence.
// `out` must stay declared before `io`, whose initializer uses it, and `env` only borrows the
// manager that `io` owns.
struct Printed {
  std::shared_ptr<base::core::StringWriter> out = std::make_shared<base::core::StringWriter>();
  std::unique_ptr<base::io::Manager> io{base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, out)};
  Env env;
  Printed() {
    io->SetDisableSpinner(true);
    env.Io = io.get();
  }
};

// The overall status and that of the single result are separate because they can differ: a skipped
// checker is Skip overall while its result is SkipHost.
check::Formatter F(const std::string& id, Status overall, Status result, const std::string& msg) {
  check::Formatter f;
  f.Checker = id;
  f.OverallStatus = overall;
  f.Results = {{result, msg}};
  return f;
}

// The order matters: aPass comes straight after aSkip, and the test of the printed text relies on
// that.
std::vector<check::Formatter> Results() {
  return {F("aWarn", Status::Warning, Status::Warning, "warned"), F("aGone", Status::Unavailable, Status::Unavailable, "gone"),
          F("aSkip", Status::Skip, Status::SkipHost, "skipped"), F("aPass", Status::Success, Status::Success, "fine"),
          F("aFail", Status::Failure, Status::Failure, "broken")};
}

TEST(PrintCheckResultsTest, EachStatusPrintsItsWayAndEveryCheckerIsCounted) {
  Printed p;
  auto stats = PrintCheckResults(Results(), p.env, false, Status::Unknown);
  ASSERT_TRUE(stats.ok());
  // aGone is counted here although its line must be missing from the output below.
  EXPECT_EQ(*stats, (CheckStatus{{Status::Warning, {"aWarn"}},
                                 {Status::Unavailable, {"aGone"}},
                                 {Status::Skip, {"aSkip"}},
                                 {Status::Success, {"aPass"}},
                                 {Status::Failure, {"aFail"}}}));
  std::string out = p.out->str();
  EXPECT_THAT(out, HasSubstr("✘ " + CheckMsg("aWarn", Status::Warning) + "\nWARN warned\n"));
  // The next checker's mark directly after the line of aSkip shows that no detail line was printed
  // between them.
  EXPECT_THAT(out, HasSubstr("? " + CheckMsg("aSkip", Status::Skip) + "\n✓ "));
  EXPECT_THAT(out, HasSubstr("✓ " + CheckMsg("aPass", Status::Success) + "\nPASS fine\n"));
  EXPECT_THAT(out, HasSubstr("✘ " + CheckMsg("aFail", Status::Failure) + "\nFAIL broken\n"));
  EXPECT_THAT(out, testing::Not(HasSubstr("aGone")));
  EXPECT_THAT(out, testing::Not(HasSubstr("skipped")));

  // A new fixture, since the writer of the first one still holds the earlier output.
  Printed skips;
  ASSERT_TRUE(PrintCheckResults(Results(), skips.env, true, Status::Unknown).ok());
  EXPECT_THAT(skips.out->str(), HasSubstr("SKIP skipped\n"));

  // Validation prints only warnings and worse.
  Printed warnings;
  ASSERT_TRUE(PrintCheckResults(Results(), warnings.env, false, Status::Warning).ok());
  EXPECT_THAT(warnings.out->str(), testing::Not(HasSubstr("aPass")));
  EXPECT_THAT(warnings.out->str(), HasSubstr("aWarn"));
}

TEST(CheckTest, AReportWithoutHostsFailsNamingWhereItWasRead) {
  tests::support::TempDir dir;
  // The stream is a temporary, destroyed at the end of this statement, so the index is flushed and
  // closed before Check reads it.
  std::ofstream(dir.path() + "/index.json") << R"({"hosts": {}, "generatedBy": "x"})";
  model::env::Env tool;
  auto out = std::make_shared<base::core::StringWriter>();
  tool.Io = std::shared_ptr<base::io::Manager>(
      base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, out));
  tool.Fs = base::fs::NewOsFs();
  // CheckOptions takes a plain pointer, so this owner has to live until Check returns.
  auto registry = CheckerRegistry();
  auto results = Check(tool, CheckOptions{.Registry = registry.get(), .ReportPath = dir.path()});
  ASSERT_FALSE(results.ok());
  EXPECT_EQ(results.error().Message(), "report '" + dir.path() + "' contains no hosts");
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/index.json"));  // read in place, never removed
}

// Each checker shows its spinner before it runs; a spinner that cannot be
// written stops the run with that error, and no checker runs after it.
TEST(CheckUnpackedReportTest, AFailedSpinnerWriteStopsTheRun) {
  schema::Registry registry("checker", "Check", false, false);
  CheckerIndexMap index;
  std::vector<std::string> ran;
  for (const char* id : {"first", "second"}) {
    registry.Register({.ID = id, .Description = id});
    // The index supplies the function to run for an ID that the registry knows, so both need the
    // entry. `id` is captured by value because the loop variable is gone when the checker runs;
    // `ran` outlives both runs.
    index[id] = std::make_shared<schema::Checker>(
        schema::Checker{.ID = id, .Check = [&ran, id](schema::ReportReader&) {
                          ran.push_back(id);
                          return std::vector<check::Result>{{Status::Success, "fine"}};
                        }});
  }
  collectors::helpers::TestReport report;
  report.Add("other", collectors::helpers::OneEntry("x", "y"));

  // Without a terminal the spinner writes its text as a line.
  auto out = std::make_shared<base::core::StringWriter>();
  std::unique_ptr<base::io::Manager> writable =
      base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, out);
  Env env;
  env.Io = writable.get();
  auto results = CheckUnpackedReport(env, registry, index, report.Reader());
  ASSERT_TRUE(results.ok()) << results.error().Message();
  EXPECT_EQ(results->size(), 2u);
  ASSERT_EQ(ran.size(), 2u);
  // ID and description are the same text, and the lines are compared with the recorded sequence,
  // so the test does not depend on which checker comes first.
  EXPECT_EQ(out->str(), ran[0] + "\n" + ran[1] + "\n");

  // The same checkers run again and append to this vector, so names from the first run would hide
  // whether any ran in the second.
  ran.clear();
  std::unique_ptr<base::io::Manager> failing = base::io::NewManager(
      std::make_shared<base::core::StringReader>(""), std::make_shared<base::io::testing::FailingWriter>(), out);
  env.Io = failing.get();
  auto stopped = CheckUnpackedReport(env, registry, index, report.Reader());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().Message(), "failed to write output: disk full");
  // Empty rather than one name: the first checker's spinner already fails, before its function is
  // called.
  EXPECT_THAT(ran, ::testing::IsEmpty());
}

}  // namespace
}  // namespace traskel::ops::report::driver

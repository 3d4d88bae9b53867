/*
 * Feeds MakeAlerts hand-built results and compares the exact alert texts, so it pins the order of
 * messages, the separators between them and the statuses that stay out of the alerts. No
 * collector, registry or sender takes part.
 */
#include "ops/report/driver/alerts.h"

#include <gtest/gtest.h>

#include "ops/report/driver/check.h"

namespace traskel::ops::report::driver {
namespace {

using check::Status;

// Gives the checker one result with the same status as the whole; its message, such as "aFail
// result", shows up in the full text but not in a summary.
check::Formatter F(const std::string& id, Status s) {
  check::Formatter f;
  f.Checker = id;
  f.OverallStatus = s;
  f.Results = {{s, id + " result"}};
  return f;
}

TEST(AlertsTest, FailuresThenWarningsAndNothingOfErrors) {
  std::vector<check::Formatter> results = {F("aWarn", Status::Warning), F("aErr", Status::Error),
                                           F("aPass", Status::Success), F("aGone", Status::Unavailable),
                                           F("aFail", Status::Failure), F("aSkip", Status::Skip)};
  auto alerts = MakeAlerts(results, "prod", false, false);
  ASSERT_TRUE(alerts.ok());
  ASSERT_EQ(alerts->size(), 2u);
  EXPECT_EQ((*alerts)[0].Subject, "Quarnel DB Cluster Alert: Cluster check failures");
  EXPECT_EQ((*alerts)[0].Message, "Quarnel DB cluster prod has generated the following failures:\n" +
                                      CheckMsg("aFail", Status::Failure) + "\nFAIL aFail result\n");
  EXPECT_EQ((*alerts)[1].Subject, "Quarnel DB Cluster Alert: Cluster check warnings");
  // Each pretty text ends in a newline and the join adds another, hence the blank line between
  // aWarn and aGone.
  EXPECT_EQ((*alerts)[1].Message, "Quarnel DB cluster prod has generated the following warnings:\n" +
                                      CheckMsg("aWarn", Status::Warning) + "\nWARN aWarn result\n\n" +
                                      CheckMsg("aGone", Status::Unavailable) + "\nUNAVAILABLE aGone result\n");

  // Here fail_only drops the warnings alert and summary_only the result lines, which leaves one
  // message without a trailing newline.
  auto summary = MakeAlerts(results, "prod", true, true);
  ASSERT_TRUE(summary.ok());
  ASSERT_EQ(summary->size(), 1u);
  EXPECT_EQ((*summary)[0].Message, "Quarnel DB cluster prod has generated the following failures:\n" +
                                       CheckMsg("aFail", Status::Failure));
}

TEST(AlertsTest, NeitherErrorsAloneNorACleanRunMailAnything) {
  for (bool summary_only : {false, true}) {
    auto errors = MakeAlerts({F("aErr", Status::Error), F("bErr", Status::Error)}, "c", false, summary_only);
    ASSERT_TRUE(errors.ok());
    EXPECT_TRUE(errors->empty());
  }
  auto clean = MakeAlerts({F("aPass", Status::Success), F("aSkip", Status::Skip)}, "c", false, false);
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(clean->empty());
  // Unavailable counts towards the warnings alert, so fail_only leaves nothing to send.
  auto gone = MakeAlerts({F("aGone", Status::Unavailable)}, "c", true, false);
  EXPECT_TRUE(gone->empty());
}

}  // namespace
}  // namespace traskel::ops::report::driver

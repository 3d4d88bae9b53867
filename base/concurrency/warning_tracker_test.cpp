/*
 * Runs a table of cases, each on a fresh tracker: a callback fills it, then the flag and the exact
 * rendered text are compared. The expected texts also pin the bullet and the indent of each depth.
 */
#include "base/concurrency/warning_tracker.h"

#include <gtest/gtest.h>

namespace traskel::base::concurrency {
namespace {

TEST(WarningTracker, Render) {
  const std::vector<core::Error> errors = {core::MakeError("timeout"), core::Error(), core::MakeError("refused")};
  // Has one element but no failure, so the group must be dropped for what the list holds, not for
  // its size.
  const std::vector<core::Error> no_errors = {core::Error()};
  struct Case {
    const char* name;
    std::function<void(WarningTracker&)> fill;
    bool has_warnings;
    std::string want;
  };
  const Case cases[] = {
      {"no groups", [](WarningTracker&) {}, false, "Warnings"},
      {"strings and errors",
       [&](WarningTracker& t) {
         t.AddStringsGroup("Hosts", {"h1 is slow", "h2 is slow"});
         t.AddErrorsGroup("Nodes", &errors);
       },
       true,
       "Warnings\n  · Hosts\n    - h1 is slow\n    - h2 is slow\n"
       "  · Nodes\n    - timeout\n    - refused"},
      {"empty groups add nothing",
       [&](WarningTracker& t) {
         t.AddStringsGroup("Hosts", {});
         t.AddErrorsGroup("Nodes", nullptr);
         // Unlike the null pointer above, this list passes the first check in AddErrorsGroup and
         // is stopped by the second, after filtering.
         t.AddErrorsGroup("More", &no_errors);
       },
       false, "Warnings"},
      {"AddWarnings with no warnings still adds its title",
       [](WarningTracker& t) { t.AddWarnings("Checked", {}); }, true, "Warnings\n  · Checked"},
      {"nested elements",
       [](WarningTracker& t) { t.AddWarnings("Upgrade", {"step 1", {"detail"}}); }, true,
       "Warnings\n  · Upgrade\n    - step 1\n      + detail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarningTracker tracker;
    // Checked before filling, so that a true flag afterwards can only come from the callback.
    EXPECT_FALSE(tracker.HasWarnings());
    c.fill(tracker);
    EXPECT_EQ(tracker.HasWarnings(), c.has_warnings);
    EXPECT_EQ(tracker.Render("Warnings"), c.want);
  }
}

}  // namespace
}  // namespace traskel::base::concurrency

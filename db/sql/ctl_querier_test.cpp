// Queriers through dravikctl's `query`: what each constructor sends, the API
// version asked once, and parallel statements through one client.
#include "db/sql/ctl_querier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "db/sql/ctl_querier_testing.h"

namespace traskel::db::sql {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Runs one statement per case against a fresh scripted client and compares the recorded command
// lines in order. The version lookup comes first whether the constructor or the first statement
// asks for it, so both kinds of case expect the same two lines. At API 3 the password and the
// strict-mode flag are both missing from the query, and a limit of 0s drops the row-timeout flag
// instead of sending a zero.
TEST(CtlQuerierTest, EachConstructorSendsItsUserPasswordAndRowLimit) {
  struct Case {
    std::string name;
    int api;
    std::function<Querier(ScriptedCtl&)> make;
    std::vector<std::string> calls;
  };
  auto ctx = base::core::Context::Background();
  const Case cases[] = {
      {"plain", 18, [&](ScriptedCtl& c) { return NewQuerier(ctx, 2, c.conn, "", std::nullopt); },
       {"api-version", "query --dravik-id AB12 --sql select 1 --row-timeout 5s --strict-mode"}},
      {"user and password", 18,
       [&](ScriptedCtl& c) { return NewQuerier(ctx, 2, c.conn, "admin", std::string("pw")); },
       {"api-version",
        "query --dravik-id AB12 --sql select 1 --password pw --user admin --row-timeout 5s --strict-mode"}},
      {"password below API 4 is left out", 3,
       [&](ScriptedCtl& c) { return NewQuerier(ctx, 2, c.conn, "admin", std::string("pw")); },
       {"api-version", "query --dravik-id AB12 --sql select 1 --user admin --row-timeout 5s"}},
      {"own row limit", 18,
       [&](ScriptedCtl& c) { return NewQuerierWithRowTimeout(ctx, 2, c.conn, "", std::nullopt, 30s); },
       {"api-version", "query --dravik-id AB12 --sql select 1 --row-timeout 30s --strict-mode"}},
      {"no row limit", 18,
       [&](ScriptedCtl& c) { return NewQuerierWithRowTimeout(ctx, 2, c.conn, "", std::nullopt, 0s); },
       {"api-version", "query --dravik-id AB12 --sql select 1 --strict-mode"}},
      {"version known in advance", 18,
       [&](ScriptedCtl& c) { return NewQuerierWithCtlAPIVersion(ctx, 2, c.conn, "", std::nullopt, 30min); },
       {"api-version", "query --dravik-id AB12 --sql select 1 --row-timeout 30m0s --strict-mode"}},
  };
  for (const Case& c : cases) {
    // The script and its record are new for each case, so calls from an earlier case cannot show
    // up in Lines.
    ScriptedCtl ctl(c.api);
    Querier q = c.make(ctl);
    auto one = q.ExecuteOne("select 1");
    ASSERT_TRUE(one.ok()) << c.name << ": " << one.error().Message();
    // The script echoes the statement in its one row, which shows that the answer was parsed as
    // well as the command sent.
    EXPECT_EQ(one->Rows.at(0).at("sql"), "select 1");
    EXPECT_EQ(ctl.Lines(), c.calls) << c.name;
  }
}

// Four workers start on six statements while the scripted version lookup sleeps for 20 ms, so with
// NewQuerier several of them can need the version before it is known. The count must still be one.
TEST(CtlQuerierTest, ParallelStatementsShareOneVersionLookup) {
  for (bool in_advance : {false, true}) {
    ScriptedCtl ctl(18);
    auto ctx = base::core::Context::Background();
    Querier q = in_advance ? NewQuerierWithCtlAPIVersion(ctx, 4, ctl.conn, "", std::nullopt, 5s)
                           : NewQuerier(ctx, 4, ctl.conn, "", std::nullopt);
    auto errs = q.ParallelExecute({"bad1", "ok2", "bad3", "ok4", "bad5", "ok6"});
    // The three statements starting with bad fail, and the others must not be stopped by them.
    EXPECT_EQ(errs.size(), 3u);
    for (const auto& e : errs) EXPECT_THAT(e.Message(), ::testing::HasSubstr("Error 1064: bad"));
    auto lines = ctl.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "api-version"), 1) << in_advance;
    // Six queries and one version lookup make seven calls.
    EXPECT_EQ(lines.size(), 7u);
    if (in_advance) {
      EXPECT_EQ(lines.front(), "api-version") << "asked at construction";
    }
  }
}

}  // namespace
}  // namespace traskel::db::sql

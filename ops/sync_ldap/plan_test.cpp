#include "ops/sync_ldap/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/core/context.h"
#include "base/core/interrupt.h"
#include "base/io/io_testing.h"
#include "db/sql/ctl_querier.h"
#include "db/sql/querier.h"
#include "db/sql/user_statements.h"
#include "ops/sync_ldap/sql_client.h"
#include "tests/support/sim_world.h"

namespace traskel::ops::sync_ldap {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Json = nlohmann::json;

base::text::StringSet S(std::initializer_list<std::string_view> names) { return base::text::NewStringSet(names); }

algo::SyncOutput Sample() {
  algo::SyncOutput out;
  out.UsersToCreate = S({"u2"});
  out.UsersToDrop = S({"old", "older"});
  out.GroupsToCreate = S({"g"});
  out.GroupsToDrop = {};
  out.UserToGroupsToGrant = {{"u1", S({"g"})}, {"u2", S({"g", algo::kInternalGroup})}};
  return out;
}

TEST(SyncPlanTest, SummaryAndDetail) {
  EXPECT_TRUE(GetExecutionPlan(S({"g"}), {}).empty());
  EXPECT_TRUE(GetDetailedExecutionPlan(S({"g"}), {}).empty());
  EXPECT_EQ(GetExecutionPlan(S({"g", "a"}), Sample()).Render(),
            "Traskel is about to sync 'a', 'g' by performing the following actions:\n"
            "  \u00b7 Create 1 user\n"
            "  \u00b7 Drop 2 users\n"
            "  \u00b7 Create 1 group\n"
            "  \u00b7 Grant 3 groups");
  EXPECT_EQ(GetDetailedExecutionPlan(S({"g"}), Sample()).Render(),
            "Traskel is about to sync 'g' by performing the following actions:\n"
            "  \u00b7 Create the following users:\n"
            "    - u2\n"
            "  \u00b7 Drop the following users:\n"
            "    - old\n"
            "    - older\n"
            "  \u00b7 Create the following groups:\n"
            "    - g\n"
            "  \u00b7 Grant the following groups to users:\n"
            "    - To user 'u1':\n"
            "      + g\n"
            "    - To user 'u2':\n"
            "      + g\n"
            "      + ldap_users_internal_group");
}

TEST(SyncPlanTest, SAMLNames) {
  EXPECT_EQ(GetSAMLName("u", "corp.test", "p@x"), "u@corp.test");
  EXPECT_EQ(GetSAMLName("u", "", "p@x"), "p@x");
  EXPECT_EQ(GetSAMLName("u", "", ""), "u");
  state::UsersGroupsWithUserPrincipalName dir;
  dir.UsersGroups.UserToGroups = {{"a", S({"g1"})}, {"b", S({"g2"})}, {"c", S({})}};
  dir.UserToPrincipalName = {{"a", "same@x"}, {"b", "same@x"}, {"c", ""}};
  RenameSAMLUsers(&dir, "");
  ASSERT_EQ(dir.UsersGroups.UserToGroups.size(), 2u);
  EXPECT_TRUE(dir.UsersGroups.UserToGroups.contains("same@x"));
  EXPECT_TRUE(dir.UsersGroups.UserToGroups.contains("c"));
  RenameSAMLUsers(&dir, "d");
  EXPECT_TRUE(dir.UsersGroups.UserToGroups.contains("same@x@d"));
}

TEST(SyncPlanTest, ActionsOfBothPhases) {
  algo::SyncOutput out = Sample();
  out.GroupsToDrop = S({"gone"});
  out.UserToGroupsToRevoke = {{"u3", S({"g"})}};
  auto creator = [](const std::string& u) { return "CREATE USER " + db::sql::QuoteLiteral(u); };
  std::vector<std::string> phase1;
  for (const auto& a : Phase1Actions(out, creator, S({"'x'@'localhost'"}))) phase1.push_back(a.SQLStatement);
  EXPECT_THAT(phase1, ElementsAre("CREATE USER 'u2'", "CREATE GROUP 'g'", "DROP USER 'old'", "DROP USER 'older'",
                                  "DROP USER 'x'@'localhost'", "DROP GROUP 'gone'"));
  std::vector<std::string> phase2;
  for (const auto& a : Phase2Actions(out)) phase2.push_back(a.SQLStatement);
  EXPECT_THAT(phase2, ElementsAre("GRANT GROUP 'g' TO 'u1'", "GRANT GROUP 'g' TO 'u2'",
                                  "GRANT GROUP 'ldap_users_internal_group' TO 'u2'", "REVOKE GROUP 'g' FROM 'u3'@'%'"));
  EXPECT_THAT(UsersWithHostsToDrop(S({"'root'@'localhost'", "'sync'@'10.%'", "'x'@'localhost'", "'Root'@'h'"}), "sync")
                  .Elements(),
              UnorderedElementsAre("'x'@'localhost'", "'Root'@'h'"));
}

// The execution against a simulated master: the statements change its users
// and groups, and a second read finds nothing left to do.
class SyncExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json node = {{"key", "m"}, {"port", 3306}, {"join", "Master"}, {"group", 1}, {"version", "8.1.30"}};
    Json spec = {{"hosts", {{{"name", "h1"}, {"nodes", {node}}}}},
                 {"users", {{{"user", "o'b"}}, {{"user", "stale"}}, {{"user", "root"}, {"host", "localhost"}}}},
                 {"patch", {{"groups", {{"g", {{"users", {"'stale'@'%'"}}}}, {"ldap_users_internal_group", {{"users", {"'stale'@'%'"}}}}}}}}};
    ASSERT_EQ(world_.Start(spec), "");
  }
  db::sql::Querier Querier(const base::core::ContextPtr& ctx) {
    return db::sql::NewQuerier(ctx, 4, world_.Connector("m"), "root", std::nullopt);
  }
  base::core::Result<algo::SyncOutput> Compute(const state::UsersGroupsWithUsersWithHosts& db, bool dropUnmanaged) {
    state::UsersGroups ldap;
    ldap.UserToGroups = {{"o'b", S({"g"})}, {"new\\one", S({"g"})}};
    ldap.Groups = S({"g"});
    return algo::SyncLDAP({dropUnmanaged, S({"g"}), db.UsersGroups, ldap, "root"});
  }
  // The plan for the users the server holds now, with what was sent to set
  // the world up taken, so that a test sees only what its run sends.
  base::core::Result<algo::SyncOutput> PlanFromTheServer(const SQLClient& client) {
    auto db = client.GetUsersGroups();
    if (!db.ok()) return db.error();
    auto out = Compute(*db, false);
    (void)world_.TakeStatements("h1");
    return out;
  }
  tests::support::SimWorld world_;
  base::io::testing::Streams streams_;
};

TEST_F(SyncExecutionTest, RunsBothPhasesAndASecondRunHasNothingToDo) {
  auto ctx = base::core::Context::Background();
  SQLClient client(Querier(ctx));
  auto db = client.GetUsersGroups();
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto out = Compute(*db, false);
  ASSERT_TRUE(out.ok());
  auto creator = [](const std::string& u) { return "CREATE USER " + db::sql::QuoteLiteral(u); };
  auto record = ExecuteSync(ctx, *streams_.io, client.querier(), *out, creator,
                            UsersWithHostsToDrop(db->UsersWithHosts, "root"), {"g"}, true);
  ASSERT_TRUE(record.ok()) << record.error().Message();
  auto again = client.GetUsersGroups();
  ASSERT_TRUE(again.ok());
  auto second = Compute(*again, false);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(GetExecutionPlan(S({"g"}), *second).empty()) << GetExecutionPlan(S({"g"}), *second).Render();
  EXPECT_THAT(again->UsersWithHosts.Elements(), ElementsAre("'root'@'localhost'"));
}

TEST_F(SyncExecutionTest, AFailedStatementIsCountedAndPhaseTwoStillRuns) {
  auto ctx = base::core::Context::Background();
  SQLClient client(Querier(ctx));
  auto db = client.GetUsersGroups();
  ASSERT_TRUE(db.ok());
  auto out = Compute(*db, true);
  ASSERT_TRUE(out.ok());
  // Every creation fails; the grants to the new user fail too, the others run.
  auto creator = [](const std::string&) { return std::string("CREATE USER 'root'@'%'"); };
  auto record = ExecuteSync(ctx, *streams_.io, client.querier(), *out, creator, {}, {"g"}, false);
  ASSERT_FALSE(record.ok());
  ASSERT_NE(record.error().As<outputv1::SyncLDAPError>(), nullptr);
  EXPECT_THAT(streams_.out->str(), HasSubstr("Operation CREATE USER failed for 'root'@'%'"));
  auto statements = world_.TakeStatements("h1");
  EXPECT_THAT(statements, ::testing::Contains("GRANT GROUP 'g' TO 'o''b'"));
  EXPECT_THAT(statements, ::testing::Contains("DROP USER 'stale'"));
}

// The run hears of each user before its CREATE USER is sent (a kill while
// the statement is under way leaves it heard of, made or not), and hears
// again of one whose CREATE USER the server refused, which was not made.
TEST_F(SyncExecutionTest, HearsOfEachUserBeforeItsCreationAndOfARefusalAfter) {
  struct Case {
    std::string name;
    bool creation_fails;
    std::vector<std::string> heard;
  };
  for (const Case& c : std::vector<Case>{{"refused", true, {"creating new\\one", "refused new\\one"}},
                                         {"made", false, {"creating new\\one"}}}) {
    auto ctx = base::core::Context::Background();
    SQLClient client(Querier(ctx));
    auto out = PlanFromTheServer(client);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    auto creator = [&c](const std::string& u) {
      return c.creation_fails ? std::string("CREATE USER 'root'@'%'") : "CREATE USER " + db::sql::QuoteLiteral(u);
    };
    std::vector<std::string> heard;
    std::vector<std::string> sent_before;
    UserHooks hooks;
    hooks.creating = [&](const std::string& user) {
      heard.push_back("creating " + user);
      sent_before = world_.TakeStatements("h1");
    };
    hooks.refused = [&](const std::string& user) { heard.push_back("refused " + user); };
    auto record = ExecuteSync(ctx, *streams_.io, client.querier(), *out, creator, {}, {"g"}, false, true, hooks);
    EXPECT_EQ(record.ok(), !c.creation_fails) << c.name;
    EXPECT_EQ(heard, c.heard) << c.name;
    EXPECT_THAT(sent_before, IsEmpty()) << c.name;
  }
}

// Each user is heard of before its CREATE USER is sent, and a user dropped
// once its DROP USER ended, before the worker that sent it sends the next
// statement: a run killed at any point has written down every user whose
// creation it had begun.
TEST_F(SyncExecutionTest, EachUserIsHeardOfBeforeItsWorkerSendsIt) {
  auto ctx = base::core::Context::Background();
  SQLClient client(db::sql::NewQuerier(ctx, 1, world_.Connector("m"), "root", std::nullopt));
  auto out = PlanFromTheServer(client);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_THAT(out->UsersToCreate.Elements(), ElementsAre("new\\one"));
  out->UsersToCreate.Add("zed");
  out->UsersToDrop.Add("stale");
  auto creator = [](const std::string& u) { return "CREATE USER " + db::sql::QuoteLiteral(u); };
  std::vector<std::string> heard;
  std::vector<std::vector<std::string>> sent_by_then;
  auto hear = [&](const std::string& what) {
    heard.push_back(what);
    sent_by_then.push_back(world_.TakeStatements("h1"));
  };
  UserHooks hooks;
  hooks.creating = [&](const std::string& user) { hear("creating " + user); };
  hooks.refused = [&](const std::string& user) { hear("refused " + user); };
  hooks.dropped = [&](const std::string& user) { hear("dropped " + user); };
  auto record = ExecuteSync(ctx, *streams_.io, client.querier(), *out, creator, {}, {"g"}, false, true, hooks);
  ASSERT_TRUE(record.ok()) << record.error().Message();
  EXPECT_THAT(heard, ElementsAre("creating new\\one", "creating zed", "dropped stale"));
  ASSERT_EQ(sent_by_then.size(), 3u);
  EXPECT_THAT(sent_by_then[0], IsEmpty());
  EXPECT_THAT(sent_by_then[1], ElementsAre("CREATE USER 'new\\\\one'"));
  EXPECT_THAT(sent_by_then[2], ElementsAre("CREATE USER 'zed'", "DROP USER 'stale'"));
}

TEST_F(SyncExecutionTest, AnInterruptAbortsBeforePhaseTwo) {
  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  SQLClient client(Querier(base::core::Context::Background()));
  auto out = PlanFromTheServer(client);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  cancel();
  auto creator = [](const std::string& u) { return "CREATE USER " + db::sql::QuoteLiteral(u); };
  auto record = ExecuteSync(ctx, *streams_.io, client.querier(), *out, creator, {}, {"g"}, false);
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().Message(), "context canceled");
  EXPECT_THAT(streams_.out->str(), HasSubstr("aborting (context canceled)"));
  for (const std::string& sql : world_.TakeStatements("h1")) EXPECT_THAT(sql, Not(HasSubstr("GRANT"))) << sql;
}

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The list under the line `title` of `lines`: the indented lines after it.
std::vector<std::string> Section(const std::vector<std::string>& lines, const std::string& title) {
  std::vector<std::string> out;
  auto it = std::find(lines.begin(), lines.end(), title);
  if (it == lines.end()) return out;
  for (++it; it != lines.end() && it->starts_with("  "); ++it) out.push_back(*it);
  return out;
}

// An interrupt in a long run names the changes made and those left by their
// first lines and their count; both lists are written whole to a file that
// the text names. A short list is shown whole, with no file. (Whether the
// statement that ended as the interrupt came counts as made or as under way
// depends on when its answer came in; every change shows once either way.)
TEST_F(SyncExecutionTest, AnInterruptedLongRunShowsItsFirstChangesAndNamesAFileWithAll) {
  const std::string made_title = "Made before the interrupt:";
  const std::string left_title =
      "What is left, and the command that makes it: the same plenk-admin sync-ldap run again:";
  struct Case {
    int users;
    std::string at;  // the statement whose first run is interrupted (as by Ctrl-C) as it ends
    bool file;
  };
  const std::vector<Case> cases = {
      {30, "CREATE USER", true},  // 59 changes left
      {5, "CREATE USER", false},
      {25, "GRANT GROUP", true},  // 25 or 26 made
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} users, at {}", c.users, c.at));
    base::core::ContextPtr ctx = base::core::Context::Derive(base::core::Context::Background(), std::nullopt);
    const db::sql::Querier master =
        db::sql::NewQuerier(base::core::Context::Background(), 1, world_.Connector("m"), "root", std::nullopt);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    const db::sql::Querier querier(
        [&master, ctx, fired, at = c.at](const std::string& sql) {
          auto done = master.ExecuteOne(sql);
          if (sql.starts_with(at) && !fired->exchange(true)) ctx->CancelWithCause(base::core::ErrInterrupted);
          return done;
        },
        base::core::Context::Background(), 1);
    algo::SyncOutput out;
    out.UsersToCreate = base::text::NewStringSet({});
    std::vector<std::string> every;  // every change, as a list line
    for (int i = 0; i < c.users; ++i) {
      // Names of this case's own: the server keeps the users of the last.
      const std::string u = fmt::format("u{}{}-{:02d}", c.users, c.at[0], i);
      out.UsersToCreate.Add(u);
      out.UserToGroupsToGrant[u] = S({"g"});
      every.push_back("  · create user '" + u + "'");
      every.push_back("  · grant group 'g' to user '" + u + "'");
    }
    std::sort(every.begin(), every.end());
    auto creator = [](const std::string& u) { return "CREATE USER " + db::sql::QuoteLiteral(u); };
    auto record = ExecuteSync(ctx, *streams_.io, querier, out, creator, {}, {"g"}, false, true);
    ASSERT_FALSE(record.ok());
    const std::string text = record.error().Message();
    ASSERT_THAT(text, ::testing::StartsWith("Interrupted while syncing LDAP users and groups. "));
    const std::vector<std::string> shown = Lines(text.substr(text.find(". ") + 2));
    // The lists of `lines`, each line once, without what it says of a
    // statement under way.
    auto changes = [&](const std::vector<std::string>& lines) {
      std::vector<std::string> all = Section(lines, made_title);
      for (const std::string& line : Section(lines, left_title)) {
        all.push_back(line.substr(0, line.find(" (under way when interrupted")));
      }
      std::sort(all.begin(), all.end());
      return all;
    };
    std::smatch named;
    const bool names_file = std::regex_search(text, named, std::regex("listed with the rest in (/[^ \n]+)$"));
    ASSERT_EQ(names_file, c.file) << text;
    if (!names_file) {
      EXPECT_EQ(changes(shown), every) << text;
      continue;
    }
    const std::string path = named[1].str();
    std::ifstream in(path);
    std::stringstream whole;
    whole << in.rdbuf();
    std::filesystem::remove(path);
    const std::vector<std::string> listed = Lines(whole.str());
    EXPECT_EQ(changes(listed), every) << whole.str();
    // Interrupted in the second phase, the first phase's changes are made.
    if (c.at == "GRANT GROUP") {
      const std::vector<std::string> made = Section(listed, made_title);
      for (const std::string& change : every) {
        if (change.starts_with("  · create user")) EXPECT_THAT(made, ::testing::Contains(change));
      }
    }
    // The text shows each list whole up to 20 lines, else its first 20
    // lines and its count.
    for (const std::string& title : {made_title, left_title}) {
      std::vector<std::string> expected = Section(listed, title);
      if (expected.size() > 20) {
        const size_t all = expected.size();
        expected.resize(20);
        expected.push_back(
            fmt::format("  … and {} more ({} in all), listed with the rest in {}", all - 20, all, path));
      }
      EXPECT_EQ(Section(shown, title), expected) << title << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace traskel::ops::sync_ldap

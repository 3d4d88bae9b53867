// Database objects named with quotes, a backquote, a backslash, "/", "..",
// a leading blank and a line feed, held by a real MariaDB server that answers
// the simulated master's listings and the statements on each object: every
// statement reaches exactly its object, and every entry and output file
// stays in its directory.
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "model/env/env.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/database/sql.h"
#include "ops/report/collectors/helpers/helpers_testing.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/sim_world.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::collectors::database {
namespace {

using helpers::Body;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Quotes a name as an SQL identifier. Inside backquotes only the backquote itself needs care and
// is doubled, so a`b becomes `a``b`; quotes, backslashes and line feeds stand as they are.
std::string Ident(const std::string& name) {
  std::string out = "`";
  for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

// Every database holds a table of its own odd name; the first also a view,
// a procedure and a function.
const std::vector<std::string> kNames = {"q'\"", "a`b", "back\\slash", "s/l", "..", " lead", "line\nfeed"};
// These three mix the same characters in other object kinds, since each kind is listed and dumped
// by statements of its own.
const std::string kView = "v`w/..", kProcedure = "p'r\\", kFunction = " f\"\ng";

// The server and the simulated world are shared by the whole suite because both are costly to set
// up; the session directory and its paths are new for each test.
class HostileNamesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = tests::support::MariaDBServer::Shared();
    // Without a server nothing is created and world_ stays null, which is why SetUp checks db_
    // before a test can touch the world.
    if (db_ == nullptr) return;
    std::string sql;
    for (const std::string& n : kNames) {
      // The server is shared, so leftovers of an interrupted run are dropped first. Database and
      // table carry the same name, which lets one loop variable check both.
      sql += "DROP DATABASE IF EXISTS " + Ident(n) + "; CREATE DATABASE " + Ident(n) + "; CREATE TABLE " + Ident(n) + "." + Ident(n) + " (a int); ";
    }
    // Only the first database gets a view and routines; the tests that count objects make an
    // exception for it.
    const std::string first = Ident(kNames[0]);
    sql += "CREATE VIEW " + first + "." + Ident(kView) + " AS SELECT 1 AS x; CREATE PROCEDURE " + first + "." +
           Ident(kProcedure) + "() BEGIN END; CREATE FUNCTION " + first + "." + Ident(kFunction) +
           "() RETURNS int RETURN 1;";
    std::string out;
    ASSERT_TRUE(db_->RunSql(sql, &out)) << out;
    world_ = new tests::support::SimWorld();
    ASSERT_EQ(world_->Start({{"hosts",
                              {{{"name", "h1"},
                                {"nodes", {{{"key", "m"}, {"port", 3306}, {"join", "Master"}, {"version", "8.1.30"}}}}}}}}),
              "");
    // With this target set, the simulated master passes SQL on to the real server, so wrongly
    // quoted names fail there as they would in production instead of matching a canned answer.
    Json target = {{"host", db_->host()},
                   {"port", db_->port()},
                   {"user", tests::support::MariaDBServer::kUser},
                   {"password", tests::support::MariaDBServer::kPassword}};
    ASSERT_EQ(world_->Control("h1", "set", {"forwardSql=" + target.dump()}), "");
  }
  // Drops what the setup created, because the server may go on serving other suites. Deleting a
  // null world_ does nothing, so a run without a server ends here too.
  static void TearDownTestSuite() {
    if (db_ != nullptr) {
      std::string sql;
      for (const std::string& n : kNames) sql += "DROP DATABASE IF EXISTS " + Ident(n) + "; ";
      db_->RunSql(sql);
    }
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_MARIADB_SERVER(db_);
  }

  schema::CollectResult Run(const schema::Collector& c) {
    // Discards the statements recorded so far, so that a later TakeStatements returns only those
    // of this collector run.
    world_->TakeStatements("h1");
    schema::CollectorEnv env;
    env.Ctl = world_->Connector("m").Ctl.get();
    env.Fs = fs_.get();
    env.Paths = &paths_;
    return c.Collect(base::core::Context::Background(), env, {});
  }
  static std::string Short() { return world_->ID("m").substr(0, 10); }
  // Holds a name to a single path component. "s/l" and ".." are the names that would break it if
  // they reached the entry unchanged, and the line feed would split a listing.
  static void ExpectOneComponent(const std::string& path) {
    EXPECT_EQ(path.find('/'), std::string::npos) << path;
    EXPECT_EQ(path.find('\n'), std::string::npos) << path;
    EXPECT_NE(path, ".");
    EXPECT_NE(path, "..");
  }
  std::vector<std::string> SessionDirEntries() {
    std::vector<std::string> names;
    DIR* d = opendir(session_.path().c_str());
    // If the directory could not be opened, the condition yields null at once and the list is
    // empty. The two dot entries are left out, so an empty list means an empty directory.
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    if (d != nullptr) closedir(d);
    return names;
  }

  static tests::support::MariaDBServer* db_;
  static tests::support::SimWorld* world_;
  tests::support::TempDir session_;
  // Initialised from session_, which has to stay declared above it: members are initialised in the
  // order of their declaration.
  model::env::Paths paths_{.SessionDir = session_.path()};
  std::unique_ptr<base::fs::Fs> fs_ = base::fs::NewOsFs();
};
tests::support::MariaDBServer* HostileNamesTest::db_ = nullptr;
tests::support::SimWorld* HostileNamesTest::world_ = nullptr;

// Runs the schema dump over all databases and checks that each file holds the server's own
// definition of the right table.
TEST_F(HostileNamesTest, EachSchemaDumpHoldsExactlyItsObjects) {
  schema::CollectResult r = Run(Schema);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  std::map<std::string, std::string> bodies;
  for (const schema::FileInfo& f : r.Output->Files) {
    ExpectOneComponent(f.Path);
    bodies[f.Path] = helpers::Body(f);
  }
  // The bodies are keyed by path, so two names that encoded to the same file name would leave
  // fewer than seven here.
  ASSERT_EQ(bodies.size(), kNames.size());
  for (const std::string& n : kNames) {
    SCOPED_TRACE(n);
    // The same encoding function as the collectors' builds the expected name. What this checks is
    // that the right content lies under it, not how a name is encoded.
    const std::string path = "Master-3306-" + Short() + "-" + database::NameInFileName(n) + ".sql";
    ASSERT_TRUE(bodies.count(path)) << path;
    const std::string& body = bodies[path];
    EXPECT_THAT(body, Not(HasSubstr("-- ERROR")));
    // The server's own text names the table it was asked about.
    EXPECT_THAT(body, HasSubstr("-- Table: `" + n + "`.`" + n + "`\nCREATE TABLE " + Ident(n) + " (\n  `a` int"));
  }
  const std::string& first = bodies["Master-3306-" + Short() + "-" + database::NameInFileName(kNames[0]) + ".sql"];
  EXPECT_THAT(first, HasSubstr("VIEW " + Ident(kNames[0]) + "." + Ident(kView) + " AS select 1 AS `x`;"));
  EXPECT_THAT(first, HasSubstr("PROCEDURE " + Ident(kProcedure) + "()"));
  // The line feed in the function's name has to survive inside the backquotes; a dump that cleaned
  // it up would name another function.
  EXPECT_THAT(first, HasSubstr("FUNCTION " + Ident(kFunction) + "() RETURNS int"));
}

TEST_F(HostileNamesTest, StatementsOnOneDatabaseAddressIt) {
  struct Case {
    const schema::Collector* collector;
    std::string column;  // what names the database (or its tables) in the answer
  };
  const Case cases[] = {{&ShowTableStatus, "Name"},
                        {&ShowPartitions, "Database"},
                        {&ShowRebalanceStatus, "Database"},
                        {&ExplainRebalancePartitions, "Database"},
                        {&ExplainRestoreRedundancy, "Database"}};
  // Each collector issues one statement per database. A name quoted wrongly would give an error
  // under its key or rows that name another database.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collector->ID);
    schema::CollectResult r = Run(*c.collector);
    ASSERT_FALSE(r.Err) << r.Err.Message();
    for (const schema::FileInfo& f : r.Output->Files) ExpectOneComponent(f.Path);
    const Json& by_db = (*r.Output->Data)[world_->ID("m")];
    // Checked before the lookups by name, so that an extra key, such as half of a name split at
    // its line feed, is caught as well.
    ASSERT_EQ(by_db.size(), kNames.size()) << by_db.dump();
    for (const std::string& n : kNames) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(by_db.contains(n));
      EXPECT_FALSE(by_db[n].contains("Err")) << by_db[n].dump();
      // A set, because an answer may hold several rows for one database, for example one for each
      // partition.
      std::set<std::string> named;
      for (const Json& row : by_db[n]["rows"]) named.insert(row[c.column].get<std::string>());
      // The table status lists the first database's view too.
      std::set<std::string> expected = {n};
      if (c.column == "Name" && n == kNames[0]) expected.insert(kView);
      EXPECT_EQ(named, expected) << by_db[n].dump();
    }
  }
}

TEST_F(HostileNamesTest, AnalyzeOutputsStayInTheirDirectory) {
  schema::CollectResult r = Run(AnalyzeTables);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // Nothing may be left in the session directory, so the output directory is gone once its files
  // have been collected.
  EXPECT_THAT(SessionDirEntries(), ::testing::ElementsAre());
  const Json& data = *r.Output->Data;
  // A view has no statistics: the server's refusal is its one error.
  ASSERT_EQ(data["errors"]["databases"].size(), 1u) << data.dump();
  // The error is filed under the unencoded database and view names, not under file names.
  ASSERT_EQ(data["errors"]["databases"][kNames[0]].size(), 1u) << data.dump();
  EXPECT_TRUE(data["errors"]["databases"][kNames[0]].contains(kView)) << data.dump();
  std::set<std::string> entries;
  for (const schema::FileInfo& f : r.Output->Files) {
    ExpectOneComponent(f.Path);
    EXPECT_EQ(f.Err, "") << f.Path;
    entries.insert(f.Path);
  }
  // Each OUTFILE the master was asked to write lies in the one directory,
  // under the name the report gives its entry.
  std::string directory;
  std::set<std::string> written;
  // Run cleared the record before the collector started, so these are the statements of this
  // analysis alone.
  for (const std::string& sql : world_->TakeStatements("h1")) {
    const std::string into = " INTO OUTFILE '";
    // The last occurrence is taken, as the clause ends the statement and object names come before
    // it.
    size_t at = sql.rfind(into);
    if (sql.rfind("ANALYZE TABLE ", 0) != 0 || at == std::string::npos) continue;
    std::string path;
    // Undoes the string escaping to get the path the server would use. The bound i + 1 < size
    // leaves out the closing quote; a backslash is skipped and the character after it taken as it
    // is, so two backslashes give one.
    for (size_t i = at + into.size(); i + 1 < sql.size(); ++i) {
      if (sql[i] == '\\') ++i;
      path += sql[i];
    }
    // If a "/" from an object name had got into the file name, the part before the last slash
    // would differ from the first directory and fail the comparison below.
    size_t slash = path.rfind('/');
    ASSERT_NE(slash, std::string::npos) << path;
    if (directory.empty()) directory = path.substr(0, slash);
    EXPECT_EQ(path.substr(0, slash), directory);
    written.insert(path.substr(slash + 1));
  }
  // Also fails when no statement matched at all, since directory is then still empty.
  EXPECT_EQ(directory.rfind(session_.path() + "/analyze-tables", 0), 0u) << directory;
  // Seven tables and the view make eight distinct names. The view counts because its statement was
  // sent, even though the server refused it.
  ASSERT_EQ(written.size(), kNames.size() + 1);
  for (const std::string& n : kNames) {
    SCOPED_TRACE(n);
    // The data maps database and table to the file name; here both have the same name. That file
    // has to be among those asked of the server and among the report's entries.
    const std::string file = data[world_->ID("m")]["databases"][n][n];
    EXPECT_TRUE(written.count(file)) << file;
    EXPECT_TRUE(entries.count(file)) << file;
  }
}

}  // namespace
}  // namespace traskel::ops::report::collectors::database

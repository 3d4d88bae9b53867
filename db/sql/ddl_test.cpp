/*
 * Pins down how scripts split into statements and when placeholders are filled in. The first test
 * runs a table of scripts through PrepareDDL alone; the second goes through ProcessDDL with boxes
 * built in memory, including a file that is not there. Results are compared element by element, so
 * order and exact blanks count.
 */
#include "db/sql/ddl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace traskel::db::sql {
namespace {

using ::testing::ElementsAreArray;

TEST(PrepareDDLTest, Cases) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> want;
  };
  // Some results need tracing. In "SELECT '--';" the cut leaves "SELECT '", which has no delimiter
  // and so joins the next line. "SELECT", "DELIMITER //" and ";" join to "SELECT DELIMITER // ;",
  // and cutting the semicolon and the blank leaves the slashes in place. After "DELIMITER  //" the
  // line "SELECT 1; //" loses its slashes and then the blank, but keeps its semicolon, which is
  // ordinary text by then.
  const std::vector<Case> cases = {
      {"two short statements", "SELECT 1;\nSELECT 2;\n", {"SELECT 1", "SELECT 2"}},
      {"a statement over three lines", "CREATE TABLE t (\n  a INT\n);", {"CREATE TABLE t ( a INT )"}},
      {"a procedure under another delimiter",
       "DELIMITER //\n"
       "CREATE PROCEDURE p()\n"
       "BEGIN\n"
       "  SELECT 1;\n"
       "  SELECT 2;\n"
       "END //\n"
       "DELIMITER ;\n"
       "SELECT 3;\n",
       {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", "SELECT 3"}},
      {"a delimiter line in lower case", "delimiter $$\nSELECT 1; SELECT 2$$\n", {"SELECT 1; SELECT 2"}},
      {"DELIMITER inside a pending statement is part of it", "SELECT\nDELIMITER //\n;",
       {"SELECT DELIMITER //"}},
      {"a comment after the delimiter is cut first", "SELECT 1; -- the first\nSELECT 2 -- no end yet\n;",
       {"SELECT 1", "SELECT 2"}},
      {"comment lines are skipped", "-- heading\n  -- indented\nSELECT 1;", {"SELECT 1"}},
      {"a comment marker inside quotes still cuts", "SELECT '--';\nSELECT 2;", {"SELECT ' SELECT 2"}},
      {"a last statement without its delimiter is dropped", "SELECT 1;\nSELECT 2", {"SELECT 1"}},
      {"every trailing delimiter character goes", "SELECT 1;;\n", {"SELECT 1"}},
      {"the cut takes the delimiter's characters as a set", "DELIMITER //\nSELECT 8///\n", {"SELECT 8"}},
      {"blank lines and surrounding blanks", "\n\n   SELECT 1 ;   \n\t\n", {"SELECT 1"}},
      {"a delimiter line without a word keeps the delimiter", "DELIMITER\nSELECT 1;", {"SELECT 1"}},
      {"two blanks: the next word is the delimiter", "DELIMITER  //\nSELECT 1; //", {"SELECT 1;"}},
      {"carriage returns are white space", "SELECT 1;\r\nSELECT 2;\r\n", {"SELECT 1", "SELECT 2"}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(PrepareDDL(c.script), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(ProcessDDLTest, SplitsThenFillsPlaceholders) {
  base::resources_packer::Box box({{"setup.sql", "CREATE DATABASE {{db}};\nUSE {{db}};\nSELECT '{{missing}}';\n"}});
  auto got = ProcessDDL("setup.sql", box, {{"db", "metrics"}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // A placeholder without a value stays in the statement as written and is no error.
  EXPECT_THAT(*got, ElementsAreArray({"CREATE DATABASE metrics", "USE metrics", "SELECT '{{missing}}'"}));
  // Values are put in after the split: what they hold cannot cut, end or add
  // statements.
  base::resources_packer::Box hostile({{"fill.sql",
                                        "INSERT INTO t VALUES ('{{host}}'); -- {{host}}\nSELECT '{{db}}';\n"
                                        "DELIMITER //\nCREATE PROCEDURE p() BEGIN SELECT '{{db}}'; END //\n"}});
  // The host value has "--" inside a plain name, and the db value holds a semicolon, line feeds, a
  // comment marker and a delimiter line. Filled in before the split, the first would cut its
  // INSERT short and the second would break up the SELECT.
  auto filled = ProcessDDL("fill.sql", hostile, {{"host", "xn--bcher-kva.test"}, {"db", "a;\n-- b\ndelimiter //\nc"}});
  ASSERT_TRUE(filled.ok()) << filled.error().Message();
  EXPECT_THAT(*filled, ElementsAreArray({"INSERT INTO t VALUES ('xn--bcher-kva.test')",
                                         "SELECT 'a;\n-- b\ndelimiter //\nc'",
                                         "CREATE PROCEDURE p() BEGIN SELECT 'a;\n-- b\ndelimiter //\nc'; END"}));
  auto missing = ProcessDDL("nope.sql", box, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open nope.sql: file does not exist");
}

}  // namespace
}  // namespace traskel::db::sql

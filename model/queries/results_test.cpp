/*
 * Pins down how query results are decoded, including the exact error texts. Most cases build a
 * result in memory and hand it straight to a reader; one test goes through a querier with a fake
 * executor, so no server is needed. Where an error's message is compared, an ASSERT on the failed
 * state comes first, because a successful result has no error to read.
 */
#include "model/queries/results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace traskel::model::queries {
namespace {

using db::dravikctl::outputv1::Query;
using ::testing::ElementsAre;

// Wraps rows in a query record. In the nested braces of the calls, the outermost pair is the list
// of rows, the next a row, and the innermost a column with its value.
Query Result(std::vector<Row> rows) {
  Query q;
  q.Rows = std::move(rows);
  return q;
}

TEST(ColumnReadersTest, Integers) {
  struct Case {
    std::string text;
    int64_t n;
    std::string kept;
  };
  // The two long numbers probe the limits of the 64-bit range: 9223372036854775808 is one above
  // the maximum and is rejected, while the minimum still parses and keeps its text.
  const std::vector<Case> cases = {
      {"", -1, ""},           {"NULL", -1, ""},
      {" 5", -1, ""},         {"9223372036854775808", -1, ""},
      {"+7", 7, "+7"},        {"12", 12, "12"},
      {"-3", -3, "-3"},       {"12a", -1, ""},
      {"-9223372036854775808", INT64_MIN, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadIntOrNegativeOne(c.text), c.n) << c.text;
    // Both readers run on the same text, so they must agree on what counts as an integer.
    EXPECT_EQ(ReadIntOrEmptyString(c.text), c.kept) << c.text;
  }
}

TEST(ColumnReadersTest, FieldsAndRoles) {
  // Two keys that differ in case show that column lookup is case-sensitive, unlike the role texts
  // below.
  Row row{{"Host", "h1"}, {"host", "other"}};
  EXPECT_EQ(GetField(row, "Host"), "h1");
  EXPECT_EQ(GetField(row, "Port"), "");
  for (const char* leaf : {"leaf", "Leaf", "LEAF"}) EXPECT_EQ(ParseRole(leaf), db::dravik::Role::Leaf);
  EXPECT_EQ(ParseRole("ma"), db::dravik::Role::Master);
  EXPECT_EQ(ParseRole("Ca"), db::dravik::Role::Aggregator);
  // The full word is not accepted; the reader knows the short form "MA".
  EXPECT_EQ(ParseRole("MASTER"), db::dravik::Role::Unknown);
  EXPECT_EQ(ParseRole(""), db::dravik::Role::Unknown);
}

TEST(SingleValueTest, Shapes) {
  auto one = GetSingleValueFromQueryResult(Result({{{"whatever", "v"}}}));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, "v");
  auto two_values = GetSingleValueFromQueryResult(Result({{{"a", "1"}, {"b", "2"}}}));
  ASSERT_FALSE(two_values.ok());
  EXPECT_EQ(two_values.error().Message(), "expected 1 value in the only row of the query result, got 2");
  auto no_rows = GetSingleValueFromQueryResult(Result({}));
  ASSERT_FALSE(no_rows.ok());
  EXPECT_EQ(no_rows.error().Message(), "expected 1 row in the query result, got 0");

  // The fallback -9 differs from the expected values, so a parse error cannot pass for the 0 that
  // empty and NULL texts give.
  EXPECT_EQ(SingleIntValue("").value_or(-9), 0);
  EXPECT_EQ(SingleIntValue("NULL").value_or(-9), 0);
  EXPECT_EQ(SingleIntValue("42").value_or(-9), 42);
  auto spaced = SingleIntValue("4 2");
  ASSERT_FALSE(spaced.ok());
  EXPECT_EQ(spaced.error().Message(), "strconv.ParseInt: parsing \"4 2\": invalid syntax");
  EXPECT_FALSE(SingleIntValue("null").ok());
}

TEST(SingleValueTest, ThroughTheQuerier) {
  db::sql::Querier ok(
      [](const std::string& sql) -> base::core::Result<Query> {
        // The fake puts the statement into its answer, so "c-x" below proves both that "x" reached
        // the executor and that the value came back.
        return Result({{{"@@cluster_name", "c-" + sql}}});
      },
      base::core::Context::Background(), 1);
  EXPECT_EQ(GetSingleValueFromQuerier(ok, "x").value_or(""), "c-x");
  db::sql::Querier failing(
      [](const std::string&) -> base::core::Result<Query> { return base::core::MakeError("dravikctl query failed"); },
      base::core::Context::Background(), 1);
  auto err = GetSingleValueFromQuerier(failing, "x");
  ASSERT_FALSE(err.ok());
  // The message must arrive without a prefix or other wrapping.
  EXPECT_EQ(err.error().Message(), "dravikctl query failed");
}

TEST(ListReadersTest, Shapes) {
  // The rows use different column names and the last has no columns, which shows that names are
  // ignored and that an empty row still yields an entry.
  auto slice = StringSliceFromResult(Result({{{"a", "1"}}, {{"b", "2"}}, {}}));
  ASSERT_TRUE(slice.ok());
  EXPECT_THAT(*slice, ElementsAre("1", "2", ""));
  auto wide = StringSliceFromResult(Result({{{"a", "1"}}, {{"a", "1"}, {"b", "2"}}}));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().Message(), "expected 1 value in each row of the query result, but returned 2 in row 1");

  auto column = SingleColumnFromResult(Result({{{"Procedures_in_db1", "p1"}}, {{"Procedures_in_db1", "p2"}}}),
                                       "Procedures_in_db1");
  ASSERT_TRUE(column.ok());
  EXPECT_THAT(*column, ElementsAre("p1", "p2"));
  // A listing labelled for another database has to fail instead of giving empty names.
  auto other = SingleColumnFromResult(Result({{{"Procedures_in_db2", "p1"}}}), "Procedures_in_db1");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "expected column Procedures_in_db1 not found in the row 0");

  // Two rows are no error here: the first one wins. The next line shows that a missing column
  // gives "" and not the fallback "?".
  EXPECT_EQ(SingleNamedValueFromResult(Result({{{"Create View", "v"}}, {{"Create View", "w"}}}), "Create View").value_or("?"), "v");
  EXPECT_EQ(SingleNamedValueFromResult(Result({{{"View", "v"}}}), "Create View").value_or("?"), "");
  auto none = SingleNamedValueFromResult(Result({}), "Create View");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "Unexpected number of rows 0");
}

TEST(VersionDependentColumnsTest, RenamedAndRecent) {
  struct Case {
    std::optional<std::string> version;
    std::string want;
  };
  // The cases cover the exact boundary, versions on either side, a pre-release (6.7.0-beta sorts
  // before 6.7.0), and texts that count as 0.0.0.
  const std::vector<Case> cases = {
      {"6.7.0", "new"}, {"7.1.2", "new"},     {"6.6.9", "old"},
      {"6.7.0-beta", "old"}, {"", "old"}, {std::nullopt, "old"}, {"garbage", "old"},
  };
  for (const Case& c : cases) {
    Row row{{"CLUSTER_ID", "new"}, {"CLUSTER_PARTITIONS", "old"}};
    // Without a version the key is left out entirely, which separates a missing column from the
    // empty text tested above.
    if (c.version) row["@@dravik_version"] = *c.version;
    EXPECT_EQ(GetRenamedField(row, "CLUSTER_ID", "CLUSTER_PARTITIONS", "6.7.0"), c.want)
        << c.version.value_or("(missing)");
  }
  Row old_server{{"TYPE", "LEAF"}};
  EXPECT_EQ(GetRecentField(old_server, "UPTIME", "6.7.18"), "");
  // Chaining the readers shows how an older server's missing number ends up as -1.
  EXPECT_EQ(ReadIntOrNegativeOne(GetRecentField(old_server, "UPTIME", "6.7.18")), -1);
  EXPECT_EQ(GetRecentField({{"UPTIME", "99"}}, "UPTIME", "6.7.18"), "99");
}

}  // namespace
}  // namespace traskel::model::queries

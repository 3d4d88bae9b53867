/*
 * Pins both the content of the packed variables table and the rules that read it. The first test
 * checks the table's size and shape, the next two run version strings and single values through
 * ReleaseKey, RowsOf and CompareVariable, and the last feeds small texts straight to
 * ParseExpectedVariables. All but the ReleaseKey and text cases depend on the real resource, so an
 * edit of that file can require new numbers here.
 */
#include "ops/report/checkers/default_variables.h"

#include <gtest/gtest.h>

#include <set>

namespace traskel::ops::report::checkers {
namespace {

TEST(ExpectedVariablesTest, RowCountsPerReleaseLine) {
  const auto& table = ExpectedVariablesByRelease();
  ASSERT_EQ(table.size(), 4u);
  // Exact counts, so a row added to or dropped from the resource by accident shows up here. A
  // deliberate change has to update the release line's count, and the count of distinct names
  // below if a name appears or vanishes altogether.
  EXPECT_EQ(RowsOf("7.0").size(), 163u);
  EXPECT_EQ(RowsOf("7.1").size(), 179u);
  EXPECT_EQ(RowsOf("7.3").size(), 192u);
  EXPECT_EQ(RowsOf("7.5").size(), 202u);
  // An unknown release line gives an empty map rather than an error.
  EXPECT_TRUE(RowsOf("7.2").empty());
  std::set<std::string> names;
  for (const auto& [key, rows] : table) {
    for (const auto& [name, values] : rows) {
      names.insert(name);
      EXPECT_FALSE(values.empty()) << key << " " << name;
      for (const auto& v : values) EXPECT_FALSE(v.empty()) << key << " " << name;
    }
  }
  // The union is larger than the 202 rows of 7.5 because some variables exist only in other
  // release lines, such as default_table_type in 7.3.
  EXPECT_EQ(names.size(), 205u);
  struct Presence {
    std::string name;
    std::vector<bool> in;  // 7.0, 7.1, 7.3, 7.5
  } presence[] = {
      {"default_columnstore_table_lock_threshold", {true, true, false, true}},
      {"default_table_type", {false, false, true, false}},
      {"strict_passwords", {true, false, false, false}},
      {"convert_nonunique_hash_to_skiplist", {false, true, true, true}},
      {"http_api", {false, false, false, true}},
  };
  // The order must match that of Presence::in, since both are indexed by the same i.
  const char* keys[] = {"7.0", "7.1", "7.3", "7.5"};
  for (const auto& p : presence) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(RowsOf(keys[i]).count(p.name) == 1, p.in[i]) << p.name << " " << keys[i];
  }
}

// Covers the branches of ReleaseKey: a version below 7.0.0 is lifted to "7.0", and a missing or
// unparsable one falls back to "7.5". "7.3" lands there too, because it lacks the patch number, so
// it does not give "7.3". "7.10.0" shows that the minor number is kept whole.
TEST(ExpectedVariablesTest, ReleaseKeys) {
  struct Case {
    std::string version;  // "" for none
    std::string key;
  } cases[] = {
      {"7.3.12", "7.3"}, {"7.2.5", "7.2"}, {"8.0.0", "8.0"},  {"7.10.0", "7.10"}, {"6.8.15", "7.0"},
      {"7.0.0-rc1", "7.0"}, {"", "7.5"},  {"7.3", "7.5"},    {"seven", "7.5"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (!c.version.empty()) vars["dravik_version"] = c.version;
    EXPECT_EQ(ReleaseKey(vars), c.key) << c.version;
  }
}

TEST(ExpectedVariablesTest, ComparingOneRow) {
  struct Case {
    std::string key, name, value;  // value "" means absent
    VariableOutcome want;
  } cases[] = {
      {"7.5", "general_log", "off", VariableOutcome::kDefault},
      {"7.5", "general_log", "False", VariableOutcome::kDefault},
      {"7.5", "autocommit", "1", VariableOutcome::kDiffers},
      {"7.5", "columnstore_disk_insert_threshold", "0.50", VariableOutcome::kDefault},
      {"7.5", "columnstore_disk_insert_threshold", "0.5000001", VariableOutcome::kDefault},
      {"7.5", "columnstore_disk_insert_threshold", "0.500002", VariableOutcome::kDiffers},
      {"7.5", "geo_sphere_radius", "6367444.65712", VariableOutcome::kDefault},
      {"7.5", "sql_select_limit", "2^64-1", VariableOutcome::kDefault},
      {"7.5", "sql_select_limit", "18446744073709551614", VariableOutcome::kDefault},
      {"7.5", "max_connection_threads", "8192", VariableOutcome::kDefault},
      {"7.5", "max_connection_threads", "1000", VariableOutcome::kDiffers},
      {"7.0", "cardinality_estimation_level", "6.0", VariableOutcome::kDefault},
      {"7.1", "cardinality_estimation_level", "6.0", VariableOutcome::kDefault},
      {"7.3", "cardinality_estimation_level", "6.0", VariableOutcome::kDiffers},
      {"7.3", "preserve_original_colstore_json", "ON", VariableOutcome::kDiffers},
      {"7.5", "preserve_original_colstore_json", "ON", VariableOutcome::kDefault},
      {"7.5", "redundancy_level", "", VariableOutcome::kMissing},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // An empty value leaves the map without the variable, which is what leads to kMissing.
    if (!c.value.empty()) vars[c.name] = c.value;
    const auto& rows = RowsOf(c.key);
    // Stops before rows.at, which would throw for a name the release line lacks.
    ASSERT_TRUE(rows.count(c.name)) << c.name;
    EXPECT_EQ(CompareVariable(c.name, rows.at(c.name), vars), c.want) << c.key << " " << c.name << "=" << c.value;
  }
  // front() is the default itself, so these lines pin the order of the accepted values, which
  // CompareVariable does not look at.
  EXPECT_EQ(RowsOf("7.5").at("max_connection_threads").front(), "192");
  EXPECT_EQ(RowsOf("7.3").at("cardinality_estimation_level").front(), "7.1");
  EXPECT_EQ(RowsOf("7.0").at("preserve_original_colstore_json").front(), "AUTO");
}

TEST(ExpectedVariablesTest, TheFileForm) {
  // Values keep their spaces and commas, a variable may hold for some
  // release lines only, and comments and empty lines say nothing.
  auto table = ParseExpectedVariables(
      "# variable\trelease lines\taccepted values\n"
      "\n"
      "sql_mode\t7.3 7.5\tONLY_FULL_GROUP_BY,STRICT_ALL_TABLES\n"
      "datetime_format\t7.5\t%Y-%m-%d %H:%i:%s\tother\n"
      "sql_mode\t7.0\tSTRICT_ALL_TABLES");
  ASSERT_TRUE(table.ok()) << table.error().Message();
  // The row for "7.3 7.5" appears under both keys, and sql_mode may come back on a later line
  // because that line names a different release. The last line of the text has no newline and is
  // still read.
  ExpectedVariables want = {
      {"7.0", {{"sql_mode", {"STRICT_ALL_TABLES"}}}},
      {"7.3", {{"sql_mode", {"ONLY_FULL_GROUP_BY,STRICT_ALL_TABLES"}}}},
      {"7.5", {{"datetime_format", {"%Y-%m-%d %H:%i:%s", "other"}},
               {"sql_mode", {"ONLY_FULL_GROUP_BY,STRICT_ALL_TABLES"}}}},
  };
  EXPECT_EQ(*table, want);

  struct Case {
    std::string text, error;
  } broken[] = {
      {"a\t7.5 1", "line 1: want a variable, its release lines and its values, separated by tabs"},
      {"# c\na\t7.5", "line 2: want a variable, its release lines and its values, separated by tabs"},
      {"\t7.5\t1", "line 1: want a variable, its release lines and its values, separated by tabs"},
      {"a\t7.5\t1\t", "line 1: an empty value of a"},
      {"a\t \t1", "line 1: no release line for a"},
      {"a\t7.3 7.5\t1\nb\t7.5\t2\na\t7.5\t3", "line 3: a is given twice for release line 7.5"},
  };
  for (const auto& c : broken) {
    auto parsed = ParseExpectedVariables(c.text);
    // Must hold before error() is read on the next line.
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace traskel::ops::report::checkers

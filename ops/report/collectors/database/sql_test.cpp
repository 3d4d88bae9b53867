// The statement machinery without a server: the tab-separated form, entry
// names and bodies, the data's JSON, the row-limit option, secret masking,
// names in file names and the cluster-variable statements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/report/collectors/database/database.h"
#include "ops/report/collectors/database/sql.h"

namespace traskel::ops::report::collectors::database {
namespace {

// Reads until a call fails or returns zero bytes, so a read error gives the text gathered so far
// instead of stopping the test.
std::string BodyOf(const schema::FileInfo& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.Body->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Builds the result of a node that answered: Err stays empty. Columns are given apart from the
// rows because a row is a map, which neither keeps the column order nor has to hold every column.
QueryResult Answer(std::string id, std::vector<std::string> columns,
                   std::vector<std::map<std::string, std::string>> rows) {
  QueryResult r;
  r.DravikID = std::move(id);
  r.Query.Columns = std::move(columns);
  r.Query.Rows = std::move(rows);
  return r;
}

// A cell is quoted when it holds a tab, a quote, a line feed or a carriage return, when it starts
// with a blank (the two-byte no-break space counts), or when it is exactly a backslash and a dot.
// Quotes inside are doubled. A trailing blank, or a backslash anywhere else, changes nothing.
TEST(FormatTSVTest, QuotesOnlyWhatTheSeparatedFormNeeds) {
  struct Case {
    std::string cell, want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a\tb", "\"a\tb\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"cr\r", "\"cr\r\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"a\\.", "a\\."},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    // One column and one row, so the whole output is the header "v", the cell and a line feed, and
    // it can be compared exactly.
    auto tsv = FormatTSV(Answer("n", {"v"}, {{{"v", c.cell}}}).Query);
    ASSERT_TRUE(tsv.ok());
    EXPECT_EQ(*tsv, "v\n" + c.want + "\n") << c.cell;
  }
  // A column missing from a row becomes an empty cell, so each line keeps its two tabs: the first
  // row has no "b" and gives "1", nothing, "3"; the second has only "b". The blank inside "x y"
  // needs no quotes.
  auto shapes = FormatTSV(Answer("n", {"a", "b", "c"}, {{{"a", "1"}, {"c", "3"}}, {{"b", "x y"}}}).Query);
  EXPECT_EQ(*shapes, "a\tb\tc\n1\t\t3\n\tx y\t\n");
  // No columns at all means the statement returned no result set; columns without rows mean it
  // returned an empty one. Both give a fixed sentence in place of a header.
  EXPECT_EQ(*FormatTSV(Answer("n", {}, {}).Query), "Query OK\n");
  EXPECT_EQ(*FormatTSV(Answer("n", {"a"}, {}).Query), "Empty result set\n");
}

// Each result gives two entries, the .txt table and then the .tsv, in the order of the results and
// not of the nodes. Three results therefore make six files, and the indexes below rely on that
// order.
TEST(FormatQueryResultsTest, EntryNamesRolesAndFailedNodes) {
  // Forty characters, to show that a file name takes only the first ten of an ID; the eight of
  // "12345678" stay whole.
  const std::string long_id(40, 'A');
  std::vector<Node> nodes = {{.DravikID = "12345678", .Role = db::dravik::Role::Master},
                             {.DravikID = long_id, .Role = db::dravik::Role::Leaf}};
  QueryResult failed;
  failed.DravikID = long_id;
  failed.Err = "Error 1146: Table 'x' doesn't exist";
  // Longer than the table's cell width: the table shows 57 characters and "...", 60 in all.
  std::string wide(70, 'w');
  // "GONE" is not among the nodes, so no role can be found for it and its names say "Unknown". Its
  // result has no columns either, which gives the "Query OK" body checked at the end.
  std::vector<QueryResult> results = {Answer("12345678", {"v"}, {{{"v", wide}}}), failed,
                                      Answer("GONE", {}, {})};
  auto files = FormatQueryResults(nodes, results, "mv-nodes");
  ASSERT_EQ(files.size(), 6u);
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.Path);
  EXPECT_THAT(names, ::testing::ElementsAre("12345678-Master-mv-nodes.txt", "12345678-Master-mv-nodes.tsv",
                                            "AAAAAAAAAA-Leaf-mv-nodes.txt", "AAAAAAAAAA-Leaf-mv-nodes.tsv",
                                            "GONE-Unknown-mv-nodes.txt", "GONE-Unknown-mv-nodes.tsv"));
  // The table cuts long cells; the separated values keep them whole.
  EXPECT_THAT(BodyOf(files[0]), ::testing::HasSubstr(std::string(57, 'w') + "..."));
  EXPECT_THAT(BodyOf(files[0]), ::testing::Not(::testing::HasSubstr(wide)));
  EXPECT_EQ(BodyOf(files[1]), "v\n" + wide + "\n");
  // Both entries of a failed node carry the error twice, in Err and as the body, so the text is
  // there for a reader of either.
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(files[i].Err, failed.Err);
    EXPECT_EQ(BodyOf(files[i]), failed.Err);
  }
  EXPECT_EQ(BodyOf(files[4]), "Query OK\n");
  EXPECT_TRUE(files[0].SourcePaths.empty());
}

// "columns" keeps the order of the statement, z before a, while a row's keys come out sorted.
// Empty parts are left out: "B" has only its error, and "C", with a column but no rows, has no
// "rows" key.
TEST(QueryResultJSONTest, FailedNodesCarryOnlyTheirErrorAndAnswersRoundTrip) {
  QueryResult failed;
  failed.DravikID = "B";
  failed.Err = "boom";
  std::vector<QueryResult> results = {Answer("A", {"z", "a"}, {{{"z", "1"}, {"a", "2"}}}), failed,
                                      Answer("C", {"a"}, {})};
  base::core::Json json = ToJson(results);
  EXPECT_EQ(json.dump(),
            R"([{"DravikID":"A","columns":["z","a"],"rows":[{"a":"2","z":"1"}]},{"DravikID":"B","Err":"boom"},)"
            R"({"DravikID":"C","columns":["a"]}])");
  std::vector<QueryResult> back;
  // An Error is true when it holds a failure, so ASSERT_FALSE asks for a successful decode.
  ASSERT_FALSE(UnmarshalJSON(json, &back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].Query.Columns, (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(back[0].Query.Rows, results[0].Query.Rows);
  EXPECT_EQ(back[1].Err, "boom");
  EXPECT_TRUE(back[1].Query.Columns.empty());
  // A number in place of the ID's string is an error and is not converted.
  std::vector<QueryResult> bad;
  EXPECT_TRUE(UnmarshalJSON(base::core::Json::parse(R"([{"DravikID": 3}])"), &bad));
}

// The largest accepted number is 2^64 - 1, and one more is refused as an overflow. "None" must
// have this exact case, and signs, exponents, blanks and the empty string are refused. The error
// quotes the refused text.
TEST(IsValidRowsLimitTest, NoneOrAnUnsigned64BitNumber) {
  for (const char* ok : {"None", "0", "50000", "18446744073709551615"}) {
    EXPECT_FALSE(IsValidRowsLimit(ok)) << ok;
  }
  for (const char* bad : {"none", "-1", "1e3", "", "+5", "18446744073709551616", " 1"}) {
    base::core::Error err = IsValidRowsLimit(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("\"" + std::string(bad) + "\""));
  }
}

// Only JSON strings in value position are masked; keys, numbers and booleans stay. The SQL escapes
// are undone before the JSON is checked: a doubled backslash before a quote leaves a valid JSON
// escape, so only the value is masked, while a single one leaves a bare quote that breaks the
// JSON, so the literal is masked whole.
TEST(MaskSecretsTest, EveryQuotedValueOfConfigAndCredentialsClauses) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"single-quoted JSON", R"(CREATE PIPELINE p AS LOAD DATA S3 'b' CONFIG '{"region": "us-east-1"}' CREDENTIALS '{"aws_secret_access_key": "s3cr3t"}' INTO TABLE t)",
       R"(CREATE PIPELINE p AS LOAD DATA S3 'b' CONFIG '{"region": "*****"}' CREDENTIALS '{"aws_secret_access_key": "*****"}' INTO TABLE t)"},
      {"double-quoted literal keeps its escaped quotes", R"(BACKUP DATABASE d TO S3 "b" CREDENTIALS "{\"key\":\"abc\", \"n\": 5}")",
       R"(BACKUP DATABASE d TO S3 "b" CREDENTIALS "{\"key\": \"*****\", \"n\": 5}")"},
      {"values are written after one blank", R"(CONFIG '{"a":"x", "b":   "y", "c" :"z"}')", R"(CONFIG '{"a": "*****", "b": "*****", "c" : "*****"}')"},
      {"any letter case, blank before the brace", R"(credentials   ' {"k" : "v"}')", R"(credentials   ' {"k" : "*****"}')"},
      {"nested objects and arrays at any depth", R"(CONFIG '{"a": {"b": {"c": "deep"}}, "l": ["x", 1, true], "t": "tail"}')",
       R"(CONFIG '{"a": {"b": {"c": "*****"}}, "l": ["*****", 1, true], "t": "*****"}')"},
      {"escaped quote inside a value", R"(CREDENTIALS '{"p": "a\\"b}c"}' rest)", R"(CREDENTIALS '{"p": "*****"}' rest)"},
      {"an SQL escape that breaks the JSON masks the literal whole", R"(CREDENTIALS '{"p": "a\"b}c"}' rest)",
       R"(CREDENTIALS '*****' rest)"},
      {"SQL-escaped quote in the literal", R"(CREDENTIALS '{"p": "it\'s", "q": "o''k"}')", R"(CREDENTIALS '{"p": "*****", "q": "*****"}')"},
      {"a literal that is not JSON is masked whole", R"(CREDENTIALS 'user:pass' INTO t)", R"(CREDENTIALS '*****' INTO t)"},
      {"an unclosed literal masks the rest", R"(CONFIG '{"k": "v")", R"(CONFIG '*****)"},
      {"keywords without a literal stay", "SELECT CONFIG_JSON, credentials FROM p", "SELECT CONFIG_JSON, credentials FROM p"},
      {"text outside clauses stays", R"(SELECT '{"k": "v"}')", R"(SELECT '{"k": "v"}')"},
  };
  for (const Case& c : cases) EXPECT_EQ(helpers::MaskSecrets(c.in), c.want) << c.name;

  std::vector<QueryResult> results = {Answer("A", {"q"}, {{{"q", R"(CONFIG '{"k": "v"}')"}}})};
  results.push_back({});
  results[1].Err = R"(CONFIG '{"k": "v"}')";
  MaskBackupSecrets(results);
  EXPECT_EQ(results[0].Query.Rows[0].at("q"), R"(CONFIG '{"k": "*****"}')");
  EXPECT_EQ(results[1].Err, R"(CONFIG '{"k": "v"}')");
}

// The rows that name a variable, in each form the variable statements
// answer with; only a secret one loses its value.
TEST(MaskBackupSecretsTest, ValuesOfSecretVariablesInEveryRowForm) {
  // The name and value may sit in two columns, in either spelling, or together in a SET GLOBAL
  // statement, where the value's own quotes stay around the mask. An empty value stays empty.
  // "expire_root_password" ends like a secret's name but holds a switch, so its value is kept.
  struct Case {
    std::map<std::string, std::string> in, want;
  } cases[] = {
      {{{"Variable_name", "exporter_password"}, {"Value", "V1"}},
       {{"Variable_name", "exporter_password"}, {"Value", "*****"}}},
      {{{"Variable_name", "exporter_password"}, {"Value", ""}},
       {{"Variable_name", "exporter_password"}, {"Value", ""}}},
      {{{"Variable_name", "expire_root_password"}, {"Value", "OFF"}},
       {{"Variable_name", "expire_root_password"}, {"Value", "OFF"}}},
      {{{"VARIABLE_NAME", "ssl_key_passphrase"}, {"VARIABLE_VALUE", "V2"}},
       {{"VARIABLE_NAME", "ssl_key_passphrase"}, {"VARIABLE_VALUE", "*****"}}},
      {{{"Query", "SET GLOBAL exporter_password = V3;"}}, {{"Query", "SET GLOBAL exporter_password = *****;"}}},
      {{{"Query", "SET GLOBAL ssl_key_passphrase = \"V 4\";"}},
       {{"Query", "SET GLOBAL ssl_key_passphrase = \"*****\";"}}},
      {{{"Query", "SET GLOBAL exporter_password = 'V5';"}}, {{"Query", "SET GLOBAL exporter_password = '*****';"}}},
      {{{"Query", "SET GLOBAL redundancy_level = 2;"}}, {{"Query", "SET GLOBAL redundancy_level = 2;"}}},
      {{{"Query", "SET GLOBAL exporter_password = ;"}}, {{"Query", "SET GLOBAL exporter_password = ;"}}},
  };
  for (const Case& c : cases) {
    // The columns are left empty on purpose of the case: masking goes by the keys of each row and
    // changes the result in place.
    QueryResult r = Answer("A", {}, {c.in});
    MaskBackupSecrets(r);
    EXPECT_EQ(r.Query.Rows[0], c.want) << c.in.begin()->second;
  }
}

// Unwanted bytes become "%" and two upper-case hex digits, and "%" itself is escaped too, so "50%"
// gives "50%25". Dots are escaped only when they are the whole name, "." or "..": once the slashes
// of "../../etc" are escaped, its dots no longer lead anywhere.
TEST(NameInFileNameTest, NamesStayOneComponent) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"app", "app"},
      {"my db-1", "my db-1"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..b", "a..b"},
      {"../../etc", "..%2F..%2Fetc"},
      {"50%", "50%25"},
      {"back\\slash", "back%5Cslash"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"line\nfeed", "line%0Afeed"},
      {"q`'\"", "q`'\""},
  };
  for (const Case& c : cases) EXPECT_EQ(NameInFileName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace traskel::ops::report::collectors::database

namespace traskel::ops::report::collectors::database {
namespace {

// The text is cut at its first "=", so the value "x=y=z" survives whole, without its quotes.
// Blanks around the "=" are optional and the value may be empty, but the name, GLOBAL and the
// closing semicolon are required.
TEST(SplitQueryTest, NameAndValueOfSetGlobal) {
  struct Case {
    std::string in;
    bool ok;
    std::string name, value;
  } cases[] = {
      {"SET GLOBAL redundancy_level = 1;", true, "redundancy_level", "1"},
      {"SET GLOBAL a=2;", true, "a", "2"},
      {"SET GLOBAL url = \"x=y=z\";", true, "url", "x=y=z"},
      {"SET GLOBAL empty = ;", true, "empty", ""},
      {"", false, "", ""},
      {"SET GLOBAL novalue;", false, "", ""},
      {"SET GLOBAL = 1;", false, "", ""},
      {"SET SESSION a = 1;", false, "", ""},
      {"SET GLOBAL a = 1", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string name, value;
    EXPECT_EQ(SplitQuery(c.in, &name, &value), c.ok) << c.in;
    // After a refusal the outputs are not looked at; callers get no promise about them from this
    // test.
    if (!c.ok) continue;
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(value, c.value) << c.in;
  }
  QueryResult ok, failed;
  ok.DravikID = "A";
  ok.Query.Columns = {"Query"};
  // The row "odd" does not parse and is passed over without failing the node. The name x comes
  // twice and the later value, 2, wins.
  ok.Query.Rows = {{{"Query", "SET GLOBAL x = 1;"}}, {{"Query", "odd"}}, {{"Query", "SET GLOBAL x = 2;"}}};
  failed.DravikID = "B";
  failed.Err = "down";
  // The map has an entry for the failed node too, holding its error and no variables.
  auto parsed = ParseSyncVariables({ok, failed});
  EXPECT_EQ(parsed.at("A").Variables, (std::map<std::string, std::string>{{"x", "2"}}));
  EXPECT_FALSE(parsed.at("A").Err);
  EXPECT_EQ(parsed.at("B").Err.Message(), "down");
  EXPECT_TRUE(parsed.at("B").Variables.empty());
}

}  // namespace
}  // namespace traskel::ops::report::collectors::database

/*
 * Checks the table formatter, a record type built on it, and the display width measure that column
 * sizes depend on. Expected tables are written out as complete literals, so a change of one space
 * or border shows up as a failure. `Render` turns a table into its text, and `HostList` shows how
 * a record picks between JSON, a table and a refusal. Rendering leaves its text in the formatter's
 * own buffer, so the tests take a fresh table wherever they want a single copy.
 */
#include "base/io/output/table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/io/output/marshal.h"
#include "base/io/output/width.h"

namespace traskel::base::io::output {
namespace {

// A failed rendering is reported here without ending the test, and the empty string returned in
// its place then also fails the caller's comparison. The check before `*got` matters: an error
// result holds no text to take.
std::string Render(const TableFormatter& table) {
  auto got = table.Format(TextFormat);
  EXPECT_TRUE(got.ok()) << got.error().Message();
  return got.ok() ? *got : std::string();
}

// The spare room in a centred cell is halved with the smaller half on the left. "Host" (4) in a
// column of 7 leaves 3, so 1 goes left and 2 right; with the one-space margins that prints 2
// spaces before it and 3 after.
TEST(TableFormatter, Layout) {
  struct Case {
    const char* name;
    // Held by value on purpose: the chained setters return a reference to the temporary from
    // `NewTableFormatter()`, which is gone once the table of cases is built. The copy made here
    // keeps its contents.
    TableFormatter table;
    std::string want;
  };
  const Case cases[] = {
      {"header centred, smaller half on the left",
       NewTableFormatter().SetHeader({"Host", "Port"}).Append({"example", "3306"}),
       "+---------+------+\n"
       "|  Host   | Port |\n"
       "+---------+------+\n"
       "| example | 3306 |\n"
       "+---------+------+\n"},
      {"left alignment",
       NewTableFormatter().SetHeader({"Host"}).SetLeftAlignment().Append({"example"}),
       "+---------+\n"
       "| Host    |\n"
       "+---------+\n"
       "| example |\n"
       "+---------+\n"},
      {"header text kept as set and wider than the cells",
       NewTableFormatter().SetHeader({"node ID"}).Append({"a"}).Append({"bc"}),
       "+---------+\n"
       "| node ID |\n"
       "+---------+\n"
       "| a       |\n"
       "| bc      |\n"
       "+---------+\n"},
      {"no header",
       NewTableFormatter().Append({"Version", "1.13.2"}).Append({"Hosts", "3"}),
       "+---------+--------+\n"
       "| Version | 1.13.2 |\n"
       "| Hosts   | 3      |\n"
       "+---------+--------+\n"},
      {"multi-line cells span several lines, nothing wrapped",
       NewTableFormatter().SetHeader({"A", "B"}).Append({"x\nyy\nz", "one"}).Append({"w", "2"}),
       "+----+-----+\n"
       "| A  |  B  |\n"
       "+----+-----+\n"
       "| x  | one |\n"
       "| yy |     |\n"
       "| z  |     |\n"
       "| w  | 2   |\n"
       "+----+-----+\n"},
      {"footer follows the rows",
       NewTableFormatter().SetHeader({"Name", "Size"}).Append({"db1", "10"}).SetFooter(
           {"Total", "10"}),
       "+-------+------+\n"
       "| Name  | Size |\n"
       "+-------+------+\n"
       "| db1   | 10   |\n"
       "+-------+------+\n"
       "| Total |  10  |\n"
       "+-------+------+\n"},
      {"short rows get empty cells",
       NewTableFormatter().SetHeader({"A", "B"}).Append({"1"}),
       "+---+---+\n"
       "| A | B |\n"
       "+---+---+\n"
       "| 1 |   |\n"
       "+---+---+\n"},
      {"empty cells and an empty header cell",
       NewTableFormatter().SetHeader({"", "B"}).Append({"", ""}),
       "+--+---+\n"
       "|  | B |\n"
       "+--+---+\n"
       "|  |   |\n"
       "+--+---+\n"},
      {"wide characters count two",
       NewTableFormatter().SetHeader({"Name"}).Append({"日本語"}).Append({"ab"}),
       "+--------+\n"
       "|  Name  |\n"
       "+--------+\n"
       "| 日本語 |\n"
       "| ab     |\n"
       "+--------+\n"},
      {"colour codes count nothing",
       NewTableFormatter().SetHeader({"State"}).Append({"\x1b[32mOnline\x1b[0m"}).Append({"x"}),
       "+--------+\n"
       "| State  |\n"
       "+--------+\n"
       "| \x1b[32mOnline\x1b[0m |\n"
       "| x      |\n"
       "+--------+\n"},
      {"accented letters count one",
       NewTableFormatter().Append({"café"}).Append({"cafe!"}),
       "+-------+\n"
       "| café  |\n"
       "| cafe! |\n"
       "+-------+\n"},
  };
  // Each table is rendered once, because a second `Format` on the same object would return two
  // copies. `Format` is const, so it can be called through this const reference although it fills
  // the buffer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.table), c.want);
  }
}

// The check for rows comes before the check of the format: without rows JSON and quiet report the
// empty table too, and the unsupported format appears once there is a row.
TEST(TableFormatter, FormatsOtherThanTextAndEmptyTables) {
  struct Case {
    const char* name;
    // Whether one row is appended. The header is set in both situations, which shows that a header
    // alone still counts as an empty table.
    bool rows;
    Format format;
    // A reference to the named error, which outlives the cases; `Is` below compares against it.
    const core::Error& want;
    const char* text;  // the words a user sees
  };
  const Case cases[] = {
      {"no rows in JSON", false, JSONFormat, ErrEmptyTable, "Failed to render empty table"},
      {"no rows in text", false, TextFormat, ErrEmptyTable, "Failed to render empty table"},
      {"no rows in quiet", false, QuietFormat, ErrEmptyTable, "Failed to render empty table"},
      {"rows in JSON", true, JSONFormat, ErrUnsupportedFormat, "Unsupported Format"},
      {"rows in quiet", true, QuietFormat, ErrUnsupportedFormat, "Unsupported Format"},
      {"rows in verbose JSON", true, VerboseJSONFormat, ErrUnsupportedFormat, "Unsupported Format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFormatter table = NewTableFormatter().SetHeader({"Host"});
    if (c.rows) table.Append({"h1"});
    auto got = table.Format(c.format);
    // Stops the case here if a table came back after all, since the lines below need an error to
    // look at.
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), c.text);
  }
}

// The first call leaves its text in the buffer and the second adds to it. `once` is a separate
// string, so the later call does not change it and `once + once` is the exact expectation.
TEST(TableFormatter, SecondRenderingAppendsASecondCopy) {
  TableFormatter table = NewTableFormatter().Append({"a"});
  std::string once = Render(table);
  EXPECT_EQ(Render(table), once + once);
}

// A record following the contract: JSON of itself, a table in text, nothing quiet.
class HostList final : public Formatter {
 public:
  struct Host {
    std::string name;
    int port;
  };
  explicit HostList(std::vector<Host> hosts) : hosts_(std::move(hosts)) {}
  core::Result<std::string> Format(output::Format format) const override {
    switch (format) {
      case JSONFormat: {
        // Built as an array explicitly: a default constructed value is null, and a list without
        // hosts would then print as `null` instead of `[]`.
        core::Json list = core::Json::array();
        for (const auto& h : hosts_) list.push_back({{"hostname", h.name}, {"port", h.port}});
        return MarshalJSON(core::Json{{"hosts", list}});
      }
      case TextFormat: {
        // Handled before any table exists, because the table answers `ErrEmptyTable` without rows,
        // while a record with no hosts is a valid result with its own sentence.
        if (hosts_.empty()) return std::string("No hosts registered\n");
        // A new table per call keeps this method repeatable; a table kept as a member would add
        // another copy to its buffer at each call.
        TableFormatter table = NewTableFormatter().SetHeader({"Hostname", "Port"});
        for (const auto& h : hosts_) table.Append({h.name, std::to_string(h.port)});
        return table.Format(format);
      }
      // Quiet and verbose JSON both end here: this record gives verbose JSON no form of its own.
      default:
        return ErrUnsupportedFormat;
    }
  }

 private:
  std::vector<Host> hosts_;
};

TEST(Record, JsonAndTableForms) {
  struct Case {
    std::vector<HostList::Host> hosts;
    Format format;
    std::string want;
  };
  const Case cases[] = {
      {{{"h1", 22}, {"db<2>", 2222}},
       JSONFormat,
       "{\n"
       "  \"hosts\": [\n"
       "    {\n"
       "      \"hostname\": \"h1\",\n"
       "      \"port\": 22\n"
       "    },\n"
       "    {\n"
       "      \"hostname\": \"db\\u003c2\\u003e\",\n"
       "      \"port\": 2222\n"
       "    }\n"
       "  ]\n"
       "}\n"},
      {{}, JSONFormat, "{\n  \"hosts\": []\n}\n"},
      {{{"h1", 22}, {"db<2>", 2222}},
       TextFormat,
       "+----------+------+\n"
       "| Hostname | Port |\n"
       "+----------+------+\n"
       "| h1       | 22   |\n"
       "| db<2>    | 2222 |\n"
       "+----------+------+\n"},
      {{}, TextFormat, "No hosts registered\n"},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the expected text identifies the one that failed.
    SCOPED_TRACE(c.want);
    auto got = HostList(c.hosts).Format(c.format);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_TRUE(HostList({}).Format(QuietFormat).error().Is(ErrUnsupportedFormat));
}

TEST(DisplayWidth, CountsColumns) {
  struct Case {
    std::string text;
    // Columns, not bytes or code points: "日本" is 6 bytes and 2 code points but takes 4 columns.
    size_t want;
  };
  // Some literals are split in two because a hex escape swallows the hex digits that follow it: in
  // "\xffb" the b would become part of the number. Split, the text is a, one invalid byte and b,
  // which makes 3 columns.
  const Case cases[] = {
      {"", 0},
      {"plain", 5},
      {"✓ done", 6},                     // U+2713 is narrow
      {"日本", 4},                        // CJK ideographs
      {"한국", 4},                        // Hangul syllables
      {"ｆｕｌｌ", 8},                    // fullwidth forms
      {"e\xCC\x81", 1},                  // e with a combining acute accent
      {"a\xE2\x80\x8B" "b", 2},          // zero-width space
      {"\xF0\x9F\x9A\x80", 2},           // rocket emoji
      {"\x1b[1;31mred\x1b[0m", 3},       // SGR colour codes
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},  // OSC hyperlink
      {"\x1b[", 0},                      // unterminated escape
      {"a\xff" "b", 3},                  // invalid byte counts as one
      {"tab\there", 7},                  // controls count nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.want);
  }
}

}  // namespace
}  // namespace traskel::base::io::output

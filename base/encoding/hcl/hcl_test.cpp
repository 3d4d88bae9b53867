/*
 * Tests the HCL reader and writer on two levels. The document tests run texts through Parse and
 * Format and check values, positions, layout and error messages. The record tests run structs
 * through Marshal and Unmarshal, where one HclFields method names the fields for both directions.
 * The last test replays the fuzzing corpus from a directory that the build supplies as a macro.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding/hcl/hcl.h"
#include "base/encoding/hcl/record.h"

namespace traskel::base::encoding::hcl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Documents as people and other HCL 1 programs write them.
const std::vector<std::string>& Documents() {
  // ReaderValues picks entries 4, 6, 9 and 12 by index, so inserting a document before them
  // changes what that test reads.
  static const std::vector<std::string> docs = {
      "",
      "version = 1\n",
      "# comment\n// another\n/* block\ncomment */ a = \"x\"\n",
      "a = 1\nb = -2.5e3\nc = 0x1F\nd = 0755\ne = true\nf = false\n",
      "s = \"tab\\tquote\\\"slash\\\\ nl\\n uni\\u00e9 \\U0001F600 bell\\a oct\\101 hex\\x41\"\n",
      "s = \"caf\xc3\xa9 and raw \xff byte\"\n",
      "interp = \"${var.a} and ${lookup(\"k\", \"v\")}\"\n",
      "list = [1, \"two\", true, [3, 4], {x = 1}, ]\nempty = []\n",
      "host {\n  hostname = \"h1\"\n  ssh {\n    user = \"u\"\n    port = 22\n  }\n}\n"
      "host {\n  hostname = \"h2\"\n}\n",
      "node \"n1\" { port = 3306 }\nnode \"n2\" \"extra\" { port = 3307 }\n",
      "obj = { a = 1, b = { c = \"d\" } }\nemptyobj {}\n",
      "\"quoted key\" = 1\n\"true\" = 2\n\"\" = 3\na-b.c_d = 4\n",
      "text = <<EOF\nline one\n  line two\nEOF\nindented = <<-EOT\n    a\n      b\n    EOT\n",
      "a = 1, b = 2\nc = [\n  # inside\n  1,\n  2\n]\n",
      "password {\n  cipherText = \"AAAA/+==\"\n}\nsecure = \"k\"\n",
  };
  return docs;
}

TEST(Hcl, RoundTripsAreIdentities) {
  for (const std::string& text : Documents()) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    std::string written = Format(*doc);
    auto again = Parse(written);
    ASSERT_TRUE(again.ok()) << again.error().Message() << "\n" << written;
    // Equality ignores positions, which rewriting moves, and compares numbers by value.
    EXPECT_EQ(*again, *doc) << written;
    EXPECT_EQ(Format(*again), written) << "the writer's output is its own fixed point";
  }
}

TEST(Hcl, ReaderValues) {
  // The joined text holds seven items in this order: s, interp, two node blocks, two heredocs and
  // n.
  auto doc = Parse(Documents()[4] + Documents()[6] + Documents()[9] + Documents()[12] + "n = 010\n");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const Object& items = *doc;
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].value.Text(),
            "tab\tquote\"slash\\ nl\n uni\xc3\xa9 \xf0\x9f\x98\x80 bell\a octA hexA");
  // The quotes inside ${...} do not end the string, and no escapes are needed for them.
  EXPECT_EQ(items[1].value.Text(), "${var.a} and ${lookup(\"k\", \"v\")}") << "kept as written";
  EXPECT_EQ(items[2].keys, (std::vector<std::string>{"node", "n1"}));
  EXPECT_EQ(items[3].keys, (std::vector<std::string>{"node", "n2", "extra"}));
  // A plain heredoc keeps its indentation and the line feed before the closing marker.
  EXPECT_EQ(items[4].value.Text(), "line one\n  line two\n");
  // The <<- form removes the four spaces that the lines share, so the line indented by six keeps
  // two.
  EXPECT_EQ(items[5].value.Text(), "a\n  b\n");
  // A leading zero makes the number octal: 010 is 8.
  EXPECT_EQ(*items[6].value.AsInt(), 8);
  EXPECT_EQ(items[2].pos, (Pos{3, 1}));
  EXPECT_EQ(items[2].value.Items()[0].value.pos, (Pos{3, 20}));
}

TEST(Hcl, WriterLayout) {
  Object doc = {
      Item{{"version"}, Value::Int(2), {}},
      Item{{"name"}, Value::String("a \"b\" ${c}\n"), {}},
      Item{{"host"}, Value::MakeObject({Item{{"port"}, Value::Int(22), {}}}), {}},
      Item{{"node", "n 1"}, Value::MakeObject(), {}},
      Item{{"tags"}, Value::MakeList({Value::String("x"), Value::Bool(true)}), {}},
      Item{{"my key"}, Value::MakeList({Value::MakeObject({Item{{"a"}, Value::Int(1), {}}})}), {}},
  };
  EXPECT_EQ(Format(doc),
            "version = 2\n"
            "name = \"a \\\"b\\\" \\u0024{c}\\n\"\n"
            "\n"
            "host {\n"
            "  port = 22\n"
            "}\n"
            "\n"
            "node \"n 1\" {}\n"
            "\n"
            "tags = [\"x\", true]\n"
            "\"my key\" = [\n"
            "  {\n"
            "    a = 1\n"
            "  },\n"
            "]\n");
}

TEST(Hcl, MalformedInputNamesLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An unterminated string, comment or heredoc is reported where it opens, but a bad escape at its
  // backslash. Columns count characters: the two accented letters take two bytes each, yet the
  // brace is at column 7, not 9. In the last case the first bracket is at column 5, so column 205
  // is the 201st: 200 levels are accepted and the next is refused.
  const std::vector<Case> cases = {
      {"a = ", "At 1:5: expected a value, got end of input"},
      {"a = 1\nb 2", "At 2:3: expected \"=\" or \"{\" after \"b\", got \"2\""},
      {"a = \"open\nb = 1", "At 1:5: literal not terminated"},
      {"a = \"${x\"", "At 1:5: literal not terminated"},
      {"a = \"bad \\q\"", "At 1:10: invalid escape sequence in string"},
      {"a = \"\\uD800\"", "At 1:6: invalid Unicode code point in string"},
      {"x {\n  y = 1\n", "At 3:1: expected \"}\", got end of input"},
      {"l = [1 2]", "At 1:8: expected \",\" or \"]\" in list, got \"2\""},
      {"a \"b\" = 1", "At 1:7: expected \"{\" after the labels of \"a\", got \"=\""},
      {"= 1", "At 1:1: expected a key, got \"=\""},
      {"a = @", "At 1:5: illegal char \"@\""},
      {"/* open", "At 1:1: comment not terminated"},
      {"a = ident", "At 1:5: expected a value, got \"ident\""},
      {"t = <<EOF\nno end\n", "At 1:5: heredoc not terminated"},
      {"n = 1e", "At 1:6: illegal exponent in number"},
      {"\xc3\xa9t\xc3\xa9 = }", "At 1:7: expected a value, got \"}\""},
      {"a = " + std::string(300, '['), "At 1:205: nesting too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Message(), c.error);
  }
}

TEST(Hcl, NumbersCompareAndConvert) {
  EXPECT_EQ(Value::Number("0x10"), Value::Int(16));
  EXPECT_EQ(Value::Number("1.50"), Value::Number("1.5"));
  // The same text in another kind is not equal, as the kinds are compared too.
  EXPECT_FALSE(Value::Number("1") == Value::String("1"));
  // This is 2^63, one more than the largest int64_t. With a minus sign it is exactly INT64_MIN, so
  // the next check would fail if the digits were converted as a positive int64_t first.
  EXPECT_EQ(Value::Number("9223372036854775808").AsInt().error().Message(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(*Value::Number("-9223372036854775808").AsInt(), INT64_MIN);
  EXPECT_EQ(*Value::Number("18446744073709551615").AsUint(), UINT64_MAX);
  EXPECT_EQ(Value::Number("1.5").AsInt().error().Message(),
            "strconv.ParseInt: parsing \"1.5\": invalid syntax");
  EXPECT_FALSE(Value::Float(1.0 / 0.0).ok());
  // Six zeros already give the exponent form, with a sign and two exponent digits.
  EXPECT_EQ(Value::Float(1e6)->Text(), "1e+06");
}

// ---- records ----

struct Ssh {
  std::string user;
  std::string host;
  int32_t port = 0;
  // The order of the calls is the order of the lines in the written text.
  void HclFields(Fields& f) {
    f("user", user);
    f("host", host);
    f("port", port);
  }
  bool operator==(const Ssh&) const = default;
};

// Without kOmitEmpty a false or empty field is still written, as localhost is; path and tags
// vanish when empty. The key of path in the text is not its member name, so renaming the member
// leaves files readable.
struct Host {
  std::string hostname;
  bool localhost = false;
  std::optional<Ssh> ssh;
  std::string path;
  std::vector<std::string> tags;
  void HclFields(Fields& f) {
    f("hostname", hostname);
    f("localhost", localhost);
    f("ssh", ssh);
    f("dravikctlPath", path, kOmitEmpty);
    f("tags", tags, kOmitEmpty);
  }
  bool operator==(const Host&) const = default;
};

struct Node {
  std::string id;
  uint16_t port = 0;
  std::optional<double> weight;
  void HclFields(Fields& f) {
    // The label stands between the key and the brace, as in node "n1" { ... }, and is not written
    // as an attribute.
    f.Label(id);
    f("port", port);
    f("weight", weight);
  }
  bool operator==(const Node&) const = default;
};

// The vectors become repeated blocks under one key, while the map becomes a single block whose
// keys are the map's own.
struct State {
  std::vector<Host> hosts;
  std::vector<Node> nodes;
  std::map<std::string, std::string> labels;
  int64_t count = 0;
  void HclFields(Fields& f) {
    f("host", hosts);
    f("node", nodes);
    f("labels", labels, kOmitEmpty);
    f("count", count, kOmitEmpty);
  }
  bool operator==(const State&) const = default;
};

TEST(HclRecords, WriteAndReadBack) {
  State state;
  // The second host has no ssh, path or tags, so its block shrinks to hostname and localhost.
  state.hosts = {{"h1", false, Ssh{"admin", "10.0.0.1", 22}, "/opt/d", {"a", "b"}},
                 {"local", true, std::nullopt, "", {}}};
  state.nodes = {{"n1", 3306, 0.5}, {"n 2", 3307, std::nullopt}};
  // std::map sorts its keys, so "rack key" is written before zone despite the order here. The
  // count stays 0 and is therefore left out of the text.
  state.labels = {{"zone", "eu"}, {"rack key", "r1"}};
  auto text = Marshal(state);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            "host {\n"
            "  hostname = \"h1\"\n"
            "  localhost = false\n"
            "\n"
            "  ssh {\n"
            "    user = \"admin\"\n"
            "    host = \"10.0.0.1\"\n"
            "    port = 22\n"
            "  }\n"
            "\n"
            "  dravikctlPath = \"/opt/d\"\n"
            "  tags = [\"a\", \"b\"]\n"
            "}\n"
            "\n"
            "host {\n"
            "  hostname = \"local\"\n"
            "  localhost = true\n"
            "}\n"
            "\n"
            "node \"n1\" {\n"
            "  port = 3306\n"
            "  weight = 0.5\n"
            "}\n"
            "\n"
            "node \"n 2\" {\n"
            "  port = 3307\n"
            "}\n"
            "\n"
            "labels {\n"
            "  \"rack key\" = \"r1\"\n"
            "  zone = \"eu\"\n"
            "}\n");
  // Read into a fresh record, so that a field the text lacks must come back as its default.
  State back;
  ASSERT_FALSE(Unmarshal(*text, back));
  EXPECT_EQ(back, state);
}

TEST(HclRecords, ReaderLeniency) {
  // Attribute forms for blocks, a list of objects for repeated blocks,
  // unknown keys, numbers in strings and repeated blocks of one record.
  State state;
  ASSERT_FALSE(Unmarshal(R"(
    unknown = [1, 2]
    host = [{ hostname = "a" }, { hostname = "b", ssh = { port = "2222" } }]
    host { hostname = "c" }
    node "x" { port = 1 }
    labels = { k = 1 }
    labels { j = true }
    count = 0x10
  )",
                         state));
  // The two objects of the list and the later block gather in one vector, in text order.
  ASSERT_EQ(state.hosts.size(), 3u);
  EXPECT_EQ(state.hosts[2].hostname, "c");
  // The port was written as the string "2222" and is converted to the number.
  EXPECT_EQ(state.hosts[1].ssh->port, 2222);
  EXPECT_FALSE(state.hosts[0].ssh.has_value());
  EXPECT_EQ(state.nodes.at(0).id, "x");
  // The attribute and the block add to one map, and the number and the boolean are stored as their
  // text.
  EXPECT_EQ(state.labels, (std::map<std::string, std::string>{{"k", "1"}, {"j", "true"}}));
  EXPECT_EQ(state.count, 16);

  // Labels that a record does not take are nested blocks.
  struct Outer {
    // For a map of records the label becomes the map key, since Ssh itself takes no label.
    std::map<std::string, Ssh> ssh;
    void HclFields(Fields& f) { f("ssh", ssh); }
  } outer;
  ASSERT_FALSE(Unmarshal("ssh \"east\" { port = 1 }\nssh \"west\" { port = 2 }", outer));
  EXPECT_EQ(outer.ssh.at("west").port, 2);
}

TEST(HclRecords, DecodeErrorsNameThePlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Messages give the place, then the path to the field with indexes from 0, then the cause. 70000
  // fails because a uint16_t ends at 65535. A plain field may be set only once, unlike a repeated
  // block. In the last case the first host's tags = "x" passes as a list, and so does the number 1
  // as a string; only the object at host[1].tags[1] is refused.
  const std::vector<Case> cases = {
      {"count = \"ten\"", "At 1:9: count: strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {"host {\n  localhost = \"yes\"\n}", "At 2:15: host[0].localhost: expected a bool, got a string"},
      {"host { ssh = 5 }", "At 1:14: host[0].ssh: expected a block, got a number"},
      {"host { hostname = [] }", "At 1:19: host[0].hostname: expected a string, got a list"},
      {"node \"n\" { port = 70000 }",
       "At 1:19: node[0].port: strconv.ParseUint: parsing \"70000\": value out of range"},
      {"count = 1\ncount = 2", "At 2:1: count: is set more than once"},
      {"host {\n  tags = \"x\"\n}\nhost { tags = [1, {}] }",
       "At 4:19: host[1].tags[1]: expected a string, got an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    State state;
    core::Error err = Unmarshal(c.text, state);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
  }
  // Writing has no text position to report, so the message starts with the field's path.
  struct Bad {
    double d = 1.0 / 0.0;
    void HclFields(Fields& f) { f("d", d); }
  };
  EXPECT_EQ(Marshal(Bad{}).error().Message(), "d: unsupported float value +Inf");
}

// Every seed of the fuzzing corpus goes through the reader (and, when it is
// accepted, through the writer and the reader again).
TEST(HclCorpus, ReplayThroughTheReader) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TRASKEL_HCL_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    SCOPED_TRACE(entry.path().string());
    ++files;
    auto doc = Parse(buffer.str());
    if (!doc.ok()) {
      // A refused seed is fine as long as the message names a place.
      EXPECT_THAT(doc.error().Message(), StartsWith("At "));
      continue;
    }
    auto again = Parse(Format(*doc));
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(*again, *doc);
  }
  // Without this a wrong or nearly empty directory would let the test pass while checking little
  // or nothing.
  EXPECT_GT(files, 10);
}

}  // namespace
}  // namespace traskel::base::encoding::hcl

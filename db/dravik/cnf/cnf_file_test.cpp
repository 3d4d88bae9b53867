/*
 * Checks the grammar of option files in both directions: text parsed by UnmarshalCnf into a
 * CnfFile, and a CnfFile written back by MarshalCnf. The reading tests go through ServerKeys,
 * which turns a parsed file into ordered name and value pairs, so that order counts as much as
 * content. The layout tests build a file with SetString and compare the exact bytes written. The
 * last test joins the two halves: what is written must parse to the same keys and values.
 */
#include "db/dravik/cnf/cnf_file.h"

#include <gtest/gtest.h>

#include <utility>

namespace traskel::db::dravik::cnf::internal {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The keys of the server section with their expanded values, in file order.
base::core::Result<Pairs> ServerKeys(std::string_view text) {
  // A parse error and an expansion error leave by the same return type, so a caller sees the first
  // failure of either step. Keys() gives the order and GetString the value, which is why a
  // repeated key yields one pair.
  base::core::Result<CnfFile> file = UnmarshalCnf(text);
  if (!file) return file.error();
  Pairs pairs;
  for (const std::string& name : file->Keys()) {
    base::core::Result<std::string> value = file->GetString(name);
    if (!value) return value.error();
    pairs.emplace_back(name, *value);
  }
  return pairs;
}

TEST(CnfGrammarTest, Reading) {
  // Two rows are worth tracing. In the continuation row the backslash goes and so do the next
  // line's leading blanks, while the blank before the backslash stays: "one " + "two" + "three"
  // gives "one twothree". In the references row x is "%(y)s/%(base)s", with y found in the section
  // and base in the part above the first header: "v" + "/" + "/d" gives "v//d". An unknown name or
  // a key's own name without a default stays as written.
  struct Case {
    const char* name;
    std::string text;
    Pairs want;
  } cases[] = {
      {"plain keys, both delimiters, blanks around", "[server]\n  port = 3307\nbind_address:1.2.3.4\n",
       {{"port", "3307"}, {"bind_address", "1.2.3.4"}}},
      {"byte-order mark, comments and empty lines",
       "\xEF\xBB\xBF# c\n; c\n\n[server]\n\n  # indented comment\nk=v\n", {{"k", "v"}}},
      {"UTF-16 mark", "\xFF\xFE[server]\nk=v\n", {{"k", "v"}}},
      {"boolean key", "[server]\nskip-name-resolve\nskip-x # why\n",
       {{"skip-name-resolve", "true"}, {"skip-x", "true"}}},
      {"comment after value", "[server]\na = a#b\nb = x ; y\n", {{"a", "a"}, {"b", "x"}}},
      {"one pair of quotes is dropped", "[server]\na = 'x y'\nb = \"z\"\nc = 'a'b'\nd = \"q'\n",
       {{"a", "x y"}, {"b", "z"}, {"c", "'a'b'"}, {"d", "\"q'"}}},
      {"backquoted value runs to the last backquote",
       "[server]\na = `a#b`\nb = ` sp `\nc = `x`y` # c\n",
       {{"a", "a#b"}, {"b", " sp "}, {"c", "x`y"}}},
      {"triple-quoted value over lines", "[server]\na = \"\"\"line1\n  line2\n\nx\"\"\"\nb = 1\n",
       {{"a", "line1\n  line2\n\nx"}, {"b", "1"}}},
      {"backquoted value over lines", "[server]\na = `x\ny` tail\n", {{"a", "x\ny"}}},
      {"continuation lines", "[server]\na = one \\\n   two\\\n three\nb = 2\n",
       {{"a", "one twothree"}, {"b", "2"}}},
      {"an empty line ends a continuation", "[server]\na = x\\\n\nb = 2\n", {{"a", "x"}, {"b", "2"}}},
      {"quoted key names", "[server]\n`a=b` = 1\n\"c:d\" = 2\n\"\"\"e`f\"\"\" = 3\n",
       {{"a=b", "1"}, {"c:d", "2"}, {"e`f", "3"}}},
      {"a key that repeats keeps its place", "[server]\na = 1\nb = 2\na = 3\n",
       {{"a", "3"}, {"b", "2"}}},
      {"sections merge; other sections and the default one are not read",
       "top = 0\n[server]\na = 1\n[mysqld]\nb = 2\n[ server ]\nc = 3\n[server] tail\nd = 4\n",
       {{"a", "1"}, {"d", "4"}}},
      {"references expand", "base = /d\n[server]\nx = %(y)s/%(base)s\ny = v\nz = %(z)s %(nokey)s %(y)s\n",
       {{"x", "v//d"}, {"y", "v"}, {"z", "%(z)s %(nokey)s v"}}},
      {"a reference to itself reads the default section", "z = dz\n[server]\nz = <%(z)s>\n",
       {{"z", "<dz>"}}},
      {"no line feed at the end", "[server]\nk = v", {{"k", "v"}}},
  };
  // ASSERT_TRUE stops the whole test at the first text that fails to parse, because *got has no
  // value to compare then. A wrong value is only an EXPECT, so the later rows still run.
  for (const Case& c : cases) {
    base::core::Result<Pairs> got = ServerKeys(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CnfGrammarTest, Errors) {
  // The messages are compared whole, so the wording is part of what is fixed here. The first four
  // quote the offending line or name the empty part, and the last names the first and last line of
  // a value that was never closed.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[server\n", "unclosed section: [server"},
      {"[]\n", "error creating new section: empty section name"},
      {"[server]\n\"abc = 1\n", "missing closing key quote: \"abc = 1"},
      {"[server]\n = 1\n", "error creating new key: empty key name"},
      {"[server]\na = \"\"\"x\ny\n", "missing closing key quote from '\"\"\"x' to 'y'"},
  };
  for (const Case& c : cases) {
    base::core::Result<CnfFile> got = UnmarshalCnf(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(CnfGrammarTest, ExpansionIsBounded) {
  // Each key doubles the one before it: unbounded, the last would hold 2^40 copies.
  std::string text = "[server]\nk0 = xxxxxxxxxxxxxxxx\n";
  // The first round adds "k1 = %(k0)s%(k0)s". With 16 bytes in k0, k16 would come to 16 * 2^16 =
  // 1048576 bytes and k17 to twice that, so the chain passes the limit long before k40. The
  // failure must come from UnmarshalCnf itself, before anyone asks for a value.
  for (int i = 1; i <= 40; ++i) {
    text += "k" + std::to_string(i) + " = %(k" + std::to_string(i - 1) + ")s%(k" +
            std::to_string(i - 1) + ")s\n";
  }
  base::core::Result<CnfFile> got = UnmarshalCnf(text);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("grows past 1048576 bytes"), std::string::npos)
      << got.error().Message();
}

TEST(CnfFileTest, Operations) {
  // The steps share one file and build on each other, so their order matters. The setters return
  // an error that tests false on success, which is why success is written ASSERT_FALSE.
  CnfFile f = NewCnf();
  EXPECT_EQ(MarshalCnf(f).value(), "[server]\n\n");
  ASSERT_FALSE(f.SetString("b", "1"));
  ASSERT_FALSE(f.SetString("a", "2"));
  ASSERT_FALSE(f.SetString("b", "3"));  // moves to the end
  EXPECT_EQ(f.Keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.SetString("", "x").Message(), "error creating new key: empty key name");
  ASSERT_FALSE(f.SetBool("skip-name-resolve", true));
  ASSERT_FALSE(f.SetBool("flag", false));
  EXPECT_TRUE(f.GetBool("skip-name-resolve"));
  EXPECT_FALSE(f.GetBool("flag"));
  // A value that is not a true word, here "2", reads as false just as an absent key does. HasKey
  // is what tells an absent key from one that is false or empty.
  EXPECT_FALSE(f.GetBool("a"));
  EXPECT_FALSE(f.GetBool("missing"));
  EXPECT_EQ(f.GetString("missing").value(), "");
  EXPECT_TRUE(f.HasKey("a"));
  ASSERT_FALSE(f.DeleteKey("a"));
  EXPECT_FALSE(f.HasKey("a"));
  // SetBool(true) writes the bare name and SetBool(false) writes "= false". The bare name still
  // counts for the column: "skip-name-resolve" has 17 characters, so "b" is padded to 17.
  EXPECT_EQ(MarshalCnf(f).value(),
            "[server]\n"
            "b                 = 3\n"
            "skip-name-resolve\n"
            "flag              = false\n"
            "\n");
  EXPECT_TRUE(UnmarshalCnf("[server]\nx = ON\n")->GetBool("x"));
}

// The written form of one key.
std::string Written(std::string name, std::string value) {
  CnfFile f = NewCnf();
  // EXPECT is used because the ASSERT macros need a function that returns void. After a failed
  // write the helper returns an empty string, and the caller's comparison fails as well.
  EXPECT_FALSE(f.SetString(name, value));
  base::core::Result<std::string> text = MarshalCnf(f);
  EXPECT_TRUE(text) << text.error().Message();
  // The header takes 9 characters and the two line feeds at the end 2, which makes the 11. For
  // "[server]\nk = plain\n\n", 20 characters long, substr(9, 9) leaves "k = plain".
  return text ? text->substr(9, text->size() - 11) : "";  // without "[server]\n" and "\n\n"
}

TEST(CnfLayoutTest, FormsOfNamesAndValues) {
  // The rows fix which form is chosen. Text that reads back unchanged stays bare, other text goes
  // into backquotes, and a backquote or a line feed calls for triple quotes. A value that holds
  // triple quotes itself, as in the row with x, y and z, goes back to backquotes even over two
  // lines.
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"k", "plain", "k = plain"},
      {"k", "", "k = "},
      {"k", "a#b", "k = `a#b`"},
      {"k", "a;b", "k = `a;b`"},
      {"k", "a`b", "k = \"\"\"a`b\"\"\""},
      {"k", "l1\nl2", "k = \"\"\"l1\nl2\"\"\""},
      {"a=b", "1", "`a=b` = 1"},
      {"a\"b", "1", "`a\"b` = 1"},
      {"a:b", "1", "`a:b` = 1"},
      {"a`b", "1", "\"\"\"a`b\"\"\" = 1"},
      // Forms that would read back differently bare.
      {"k", "ends\\", "k = `ends\\`"},
      {"k", " lead", "k = ` lead`"},
      {"k", "trail\t", "k = `trail\t`"},
      {"k", "'quoted'", "k = `'quoted'`"},
      {"k", "\"dq\"", "k = `\"dq\"`"},
      {"k", "\"\"\"tq", "k = `\"\"\"tq`"},
      {"k", "`", "k = \"\"\"`\"\"\""},
      {"k", "x\"\"\"y\nz", "k = `x\"\"\"y\nz`"},
      {"[k", "1", "`[k` = 1"},
      {"#k", "1", "`#k` = 1"},
      {";k", "1", "`;k` = 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Written(c.name, c.value), c.want) << c.name << " = " << c.value;
  }
}

TEST(CnfLayoutTest, PaddingCountsQuotes) {
  // The column is measured on names as written, quotes included. The two characters of the third
  // name grow to 3 + 2 + 3 = 8, so "a" gets seven blanks of padding and the quoted second name,
  // five wide, gets three.
  CnfFile f = NewCnf();
  ASSERT_FALSE(f.SetString("a", "1"));
  ASSERT_FALSE(f.SetString("b=c", "2"));
  ASSERT_FALSE(f.SetString("d`", "3"));
  EXPECT_EQ(MarshalCnf(f).value(),
            "[server]\n"
            "a        = 1\n"
            "`b=c`    = 2\n"
            "\"\"\"d`\"\"\" = 3\n"
            "\n");
}

TEST(CnfLayoutTest, WhatNoFormCarriesIsRefused) {
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"a\nb", "1", "cannot write key \"a\\nb\": no quoting form carries its name"},
      {" pad", "1", "cannot write key \" pad\": no quoting form carries its name"},
      {"k", "a`\"\"\"\nb", "cannot write the value of key \"k\": no quoting form carries it"},
  };
  // SetString accepts these texts and the refusal comes only from MarshalCnf, so a caller must
  // check the write too. In the last row a bare value cannot hold the line feed, triple quotes
  // would meet their own end mark, and a backquote already stands on the first line.
  for (const Case& c : cases) {
    CnfFile f = NewCnf();
    ASSERT_FALSE(f.SetString(c.name, c.value));
    base::core::Result<std::string> text = MarshalCnf(f);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().Message(), c.error);
  }
}

TEST(CnfLayoutTest, EveryWrittenFileReadsBack) {
  // The last entries put a backquote, triple quotes and a line feed in different orders. Those
  // with the backquote after the line feed can be written, unlike the refused value of the test
  // above.
  const std::vector<std::string> texts = {
      "", "x", "a b", " ", "\\", "a\\", "\\\\", "#", ";", "a#b;c", "'", "''", "'x'", "\"",
      "\"\"", "\"x\"", "'x\"", "`", "``", "`x`", "\"\"\"", "\"\"\"x\"\"\"", "x\"", "x\"\"",
      "\n", "a\n", "\na", "a\n\nb", "  a\n  b  ", "a\r", "%x", "%(nokey)s", "=", ":", "a=b:c",
      "[x]", "\xc3\xa9t\xc3\xa9", "a`b\"c", "tab\there", "end`", "end\"\"\"", "x\"\"\"\ny",
      "`\n", "\n`", "x\n`\"\"\"", "x\"\"\"\n`",
  };
  CnfFile f = NewCnf();
  size_t n = 0;
  for (const std::string& t : texts) {
    ASSERT_FALSE(f.SetString("k" + std::to_string(n++), t));
    // A text also serves as a key name unless it is empty, begins or ends with a blank, or holds a
    // line feed, since such names may have no written form. "a b" is tried as a name and "a\r" is
    // not.
    if (!t.empty() && t.find_first_of(" \t\r\n") != 0 && t.find('\n') == std::string::npos &&
        t.find_last_of(" \t\r") != t.size() - 1) {
      ASSERT_FALSE(f.SetString(t, "name test"));
    }
  }
  base::core::Result<std::string> text = MarshalCnf(f);
  ASSERT_TRUE(text) << text.error().Message();
  base::core::Result<CnfFile> back = UnmarshalCnf(*text);
  ASSERT_TRUE(back) << back.error().Message() << "\n" << *text;
  // Names and their order are compared first and stop the test on a difference, so the loop below
  // looks up only keys that both files have.
  ASSERT_EQ(back->Keys(), f.Keys()) << *text;
  for (const std::string& key : f.Keys()) {
    EXPECT_EQ(back->GetString(key).value(), f.GetString(key).value()) << key << "\n" << *text;
  }
}

}  // namespace
}  // namespace traskel::db::dravik::cnf::internal

/*
 * Runs both functions over tables of small texts, where most cases differ only in white space.
 */
#include "base/text/textwrap/textwrap.h"

#include <gtest/gtest.h>

namespace traskel::base::text::textwrap {
namespace {

TEST(Indent, PrefixesEveryLine) {
  struct Case {
    std::string text, indent, want;
  };
  // An empty text is still one line and yields the bare indent; "a\n" is two lines.
  const Case cases[] = {
      {"a\nb", "  ", "  a\n  b"},
      {"a\n", "  ", "  a\n  "},
      {"", "> ", "> "},
      {"a\n\nb", "\t", "\ta\n\t\n\tb"},
      {"a", "", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Indent(c.text, c.indent), c.want);
  }
}

TEST(Dedent, RemovesCommonMargin) {
  struct Case {
    const char* name;
    std::string text, want;
  };
  // In the mixed case the margins "\t  " and "\t " share "\t ", so two characters leave each line.
  // "\n\n  a\n\n" loses one line feed at each end and keeps the other.
  const Case cases[] = {
      {"empty", "", ""},
      {"first and final line feed dropped, tab margin", "\n\ta\n\tb\n", "a\nb"},
      {"only a line feed and blanks", "\n   ", ""},
      {"only blanks and tabs", " \t ", ""},
      {"literal closing on an indented line", "\n    a\n      b\n  ", "a\n  b"},
      {"blank lines keep no blanks and do not count", "\n    a\n\n  \n    b\n", "a\n\n\nb"},
      {"mixed margins share only their common run", "\t  a\n\t b", " a\nb"},
      {"no margin", "a\n b", "a\n b"},
      {"only one line feed dropped at each end", "\n\n  a\n\n", "\na\n"},
      {"trailing blanks on the last line go", "  a  \t", "a"},
      {"trailing blanks inside stay", "  a  \n  b", "a  \nb"},
      {"a single line", "   x", "x"},
  };
  for (const auto& c : cases) {
    // The name identifies a case whose text would be hard to read in a failure message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dedent(c.text), c.want);
  }
}

}  // namespace
}  // namespace traskel::base::text::textwrap

/*
 * Checks the shortened ID display through the function DravikIDPrefix returns, first with a table
 * of edge cases and then by moving the first difference through every position from 10 on.
 */
#include "db/dravikctl/outputv1/dravik_id_prefix.h"

#include <gtest/gtest.h>

namespace traskel::db::dravikctl::outputv1 {
namespace {

// A 40-character ID: `head`, then `fill` repeated.
std::string Id(std::string head, char fill = '0') {
  head.resize(40, fill);
  return head;
}

TEST(DravikIDPrefix, DisplayedLength) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string probe;  // shown through the function
    std::string want;
  };
  // The probe need not be one of the listed IDs: the list only sets the length, and the returned
  // function cuts whatever it is given.
  const std::string long_id = Id("ABCDEF0123");
  const Case cases[] = {
      {"empty list: identity", {}, long_id, long_id},
      {"first ID shorter than 10: identity", {"short", "shorter"}, long_id, long_id},
      {"different lengths: identity", {Id("A"), Id("B").substr(0, 39)}, long_id, long_id},
      {"first 10 characters differ: 10", {Id("1"), Id("2"), Id("3")}, long_id, "ABCDEF0123"},
      {"12 shared characters: 13",
       {Id("0123456789AB1"), Id("0123456789AB2")}, Id("0123456789AB1"), "0123456789AB1"},
      {"equal IDs: full length", {Id("X"), Id("X")}, long_id, long_id},
      {"differ only in the last character: full length",
       {Id("", 'a'), Id("", 'a').substr(0, 39) + "b"}, long_id, long_id},
      {"an ID shorter than the prefix is unchanged", {Id("1"), Id("2")}, "abc", "abc"},
      {"exactly 10 characters", {"0123456789", "0123456780"}, "0123456789", "0123456789"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DravikIDPrefix(c.ids)(c.probe), c.want);
  }
}

TEST(DravikIDPrefix, ShortestDistinguishingLength) {
  // For every position p beyond 10 where two IDs first differ, the prefix is p + 1.
  for (size_t p = 10; p < 40; ++p) {
    std::string a(40, 'f'), b(40, 'f');
    // The first p characters of a and b are equal, so length p cannot tell them apart and p + 1
    // can: for p = 10 the answer is 11, for p = 39 the full 40.
    b[p] = '0';
    std::string c(40, '1');  // differs early: does not change the answer
    auto show = DravikIDPrefix({a, b, c});
    EXPECT_EQ(show(a).size(), p + 1) << "first difference at " << p;
  }
}

}  // namespace
}  // namespace traskel::db::dravikctl::outputv1

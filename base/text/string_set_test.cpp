/*
 * Pins a string set that keeps "never filled" apart from "empty", together with its algebra, its
 * JSON form and the helpers for flags and maps of sets. Set contents are compared without regard
 * to order, so the tests hold whatever order Elements() gives. The last test covers the integer
 * and floating-point list helpers of base/core/collections.h and uses no sets. Errors are compared
 * by their full text, so a changed wording fails here.
 */
#include "base/text/string_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "base/core/collections.h"

namespace traskel::base::text {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(StringSetTest, NeverFilledSetsStayDistinctFromEmptyOnes) {
  StringSet never;
  StringSet empty = NewStringSet({});
  StringSet ab = NewStringSet({"a", "b"});
  // A default-constructed set answers reads just as an empty one does; Allocated() is what tells
  // the two apart here.
  EXPECT_EQ(never.Size(), 0u);
  EXPECT_FALSE(never.Has("a"));
  EXPECT_THAT(never.Elements(), IsEmpty());
  EXPECT_FALSE(never.Copy().Allocated());
  // For Intersect, one never-filled operand on either side makes the result never filled.
  // Difference takes the state from its left operand, as the check on ab further down shows.
  EXPECT_FALSE(never.Intersect(ab).Allocated());
  EXPECT_FALSE(ab.Intersect(never).Allocated());
  EXPECT_FALSE(never.Difference(ab).Allocated());
  EXPECT_FALSE(never.Union(StringSet()).Allocated());
  EXPECT_TRUE(empty.Copy().Allocated());

  // One allocated side is enough for Union. Even though the other side adds nothing, the result
  // must not share storage with ab, which the Add below would reveal.
  StringSet u = ab.Union(never);
  EXPECT_THAT(u.Elements(), UnorderedElementsAre("a", "b"));
  u.Add("c");
  EXPECT_FALSE(ab.Has("c")) << "results are fresh sets";
  EXPECT_THAT(ab.Difference(never).Elements(), UnorderedElementsAre("a", "b"));
}

TEST(StringSetTest, AlgebraAndSubsets) {
  StringSet abc = NewStringSet({"a", "b", "c"});
  StringSet bcd = NewStringSet({"b", "c", "d"});
  EXPECT_THAT(abc.Union(bcd).Elements(), UnorderedElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(abc.Intersect(bcd).Elements(), UnorderedElementsAre("b", "c"));
  EXPECT_THAT(abc.Difference(bcd).Elements(), UnorderedElementsAre("a"));
  EXPECT_THAT(abc.Elements(), UnorderedElementsAre("a", "b", "c")) << "operands unchanged";

  // The subset test looks at members and not at allocation: an empty set is a subset of a
  // never-filled one.
  EXPECT_TRUE(NewStringSet({}).IsSubsetOf(StringSet()));
  EXPECT_TRUE(StringSet().IsSubsetOf(abc));
  EXPECT_FALSE(abc.IsSubsetOf(StringSet()));
  EXPECT_TRUE(NewStringSet({"b"}).IsSubsetOf(abc));
  EXPECT_FALSE(bcd.IsSubsetOf(abc));

  // Remove reports whether the element was there, so a miss returns false and leaves the size at
  // 3. These calls change abc and therefore come after the subset checks.
  EXPECT_FALSE(abc.Remove("x"));
  EXPECT_EQ(abc.Size(), 3u);
  EXPECT_TRUE(abc.Remove("a"));
  EXPECT_FALSE(abc.Has("a"));
  EXPECT_FALSE(StringSet().Remove("a"));
}

TEST(StringSetTest, JSONForm) {
  EXPECT_TRUE(StringSet().MarshalJSON().is_null());
  EXPECT_EQ(NewStringSet({}).MarshalJSON().dump(), "[]");
  // A single element keeps the expected text independent of element order.
  EXPECT_EQ(NewStringSet({"x"}).MarshalJSON().dump(), "[\"x\"]");

  StringSet s;
  // A core::Error is true when it holds a failure, so ASSERT_FALSE means that the read succeeded.
  // The repeated "a" collapses, leaving two elements out of three.
  ASSERT_FALSE(s.UnmarshalJSON(core::Json::parse(R"(["a","a","b"])")));
  EXPECT_EQ(s.Size(), 2u);
  // A default core::Json is null. Reading it drops the two elements held before but leaves the set
  // allocated, so null does not bring back the never-filled state here.
  ASSERT_FALSE(s.UnmarshalJSON(core::Json()));
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_TRUE(s.Allocated());
  core::Error err = s.UnmarshalJSON(core::Json::parse(R"("a")"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal string into Go value of type []string");
  // A wrong element is reported against the element type, string, while a wrong outer value above
  // is reported against the list type.
  err = s.UnmarshalJSON(core::Json::parse("[1]"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into Go value of type string");
}

TEST(StringSetTest, FlagsAndMapsOfSets) {
  EXPECT_THAT(StringSetToFlags(NewStringSet({}), "--only"), IsEmpty());
  EXPECT_THAT(StringSetToFlags(NewStringSet({"x"}), "--only"), ElementsAre("--only", "x"));
  auto flags = StringSetToFlags(NewStringSet({"a", "b"}), "--tag");
  // Asserted first because the fixed indexes below need four entries: a flag and a value for each
  // element. The values at 1 and 3 may come in either order.
  ASSERT_EQ(flags.size(), 4u);
  EXPECT_EQ(flags[0], "--tag");
  EXPECT_EQ(flags[2], "--tag");
  EXPECT_THAT((std::vector<std::string>{flags[1], flags[3]}), UnorderedElementsAre("a", "b"));

  // g3 is empty and g4 was never filled. Both still count as keys, but add nothing to the values
  // and do not appear in the reversed map.
  StringSetMap groups = {{"g1", NewStringSet({"u1", "u2"})}, {"g2", NewStringSet({"u1"})},
                         {"g3", NewStringSet({})}, {"g4", StringSet()}};
  EXPECT_THAT(UnionKeys(groups).Elements(), UnorderedElementsAre("g1", "g2", "g3", "g4"));
  EXPECT_THAT(UnionValues(groups).Elements(), UnorderedElementsAre("u1", "u2"));
  StringSetMap reversed = ReverseMap(groups);
  // Checked before the lookups, since operator[] on a map would insert a missing key and change
  // the size.
  ASSERT_EQ(reversed.size(), 2u);
  EXPECT_THAT(reversed["u1"].Elements(), UnorderedElementsAre("g1", "g2"));
  EXPECT_THAT(reversed["u2"].Elements(), UnorderedElementsAre("g1"));
}

TEST(CollectionsTest, IntegersAndNumericLists) {
  struct Greater {
    std::string a, b;
    bool want;
  };
  // Compared as text, both true cases would come out false: "10" sorts before "9", and "-1" before
  // "-2".
  for (const Greater& g : {Greater{"10", "9", true}, Greater{"9", "9", false}, Greater{"-1", "-2", true}}) {
    auto r = core::GreaterInteger(g.a, g.b);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, g.want) << g.a << " > " << g.b;
  }
  auto bad = core::GreaterInteger("1.5", "1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "strconv.ParseInt: parsing \"1.5\": invalid syntax");
  bad = core::GreaterInteger("1", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "strconv.ParseInt: parsing \"x\": invalid syntax");

  // The flag is true only when all elements are one and the same value, so {3, 3} gives 3, while
  // an empty or mixed list gives 0 and false.
  EXPECT_EQ(core::FindUniqueInt({}), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(core::FindUniqueInt({3, 3}), std::make_pair(int64_t{3}, true));
  EXPECT_EQ(core::FindUniqueInt({3, 4}), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(core::MinMaxInt64({5, 1, 9}), std::make_pair(int64_t{1}, int64_t{9}));
  EXPECT_EQ(core::MinMaxInt64({}), std::make_pair(int64_t{0}, int64_t{0}));

  EXPECT_EQ(*core::MaxInSlice({1, 7.5, -3}), 7.5);
  // A NaN anywhere wins over larger numbers. It equals nothing, itself included, so isnan has to
  // check it.
  EXPECT_TRUE(std::isnan(*core::MaxInSlice({1, std::nan(""), 3})));
  // The two zeros compare equal, so only the sign bit shows that positive zero wins in either
  // order.
  EXPECT_FALSE(std::signbit(*core::MaxInSlice({-0.0, 0.0})));
  EXPECT_FALSE(std::signbit(*core::MaxInSlice({0.0, -0.0})));
  EXPECT_EQ(core::MaxInSlice({}).error().Message(), "failed to find a maximum value in an empty slice");
  // The sum 7 is exact in a double, so a single division by 3 can be compared without a tolerance.
  EXPECT_EQ(*core::MeanInSlice({1, 2, 4}), 7.0 / 3);
  EXPECT_EQ(core::MeanInSlice({}).error().Message(), "failed to calculate an average value for an empty slice");

  auto parsed = core::ParseStringSliceAsFloat64({"1.5", "null", "NULL", "1e3"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_THAT(*parsed, ElementsAre(1.5, 0, 0, 1000));
  auto failed = core::ParseStringSliceAsFloat64({"1", "x"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "strconv.ParseFloat: parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace traskel::base::text

/*
 * Checks option items parsed into an OptSet, and YAML decoded into threshold records that a
 * checker also holds. The option tests start from the set built by TwoCollectors, so the text
 * aa.bx=2,aa.by=1,cc.by=3 means that nothing changed. The threshold tests keep typed pointers
 * beside the map and read the records through them after a decode. Both halves also fix what a
 * failed input leaves behind, since neither Set nor UnmarshalThresholds rolls back.
 */
#include "ops/report/schema/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ops/report/schema/thresholds.h"

namespace traskel::ops::report::schema {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A default-constructed Error converts to false and means that the value is accepted.
base::core::Error NoZero(const std::string& v) {
  return v == "0" ? base::core::MakeError("must not be 0") : base::core::Error();
}

// Adds by before bx, so the sorted text, with aa.bx first, differs from the order of the Add
// calls. Both namespaces may own a key by, because uniqueness counts for namespace and name
// together.
OptSet TwoCollectors() {
  OptSet set;
  EXPECT_FALSE(set.Add({"aa", "by", "help", "1", nullptr}));
  EXPECT_FALSE(set.Add({"aa", "bx", "help", "2", NoZero}));
  EXPECT_FALSE(set.Add({"cc", "by", "help", "3", nullptr}));
  return set;
}

TEST(OptSetTest, AddRefusals) {
  struct Case {
    Opt opt;
    std::string want;
  } cases[] = {
      {{"", "name", "h", "d", nullptr}, "option must have a namespace"},
      {{"a1", "name", "h", "d", nullptr}, "`a1` must be camelCase"},
      {{"ab", "", "h", "d", nullptr}, "option must have a name"},
      {{"ab", "Name", "h", "d", nullptr}, "`Name` must be camelCase"},
      {{"ab", "name", "", "d", nullptr}, "Help must be defined for option ab.name"},
      {{"ab", "name", "h", "", nullptr}, "Default must be defined for option ab.name"},
      {{"ab", "name", "h", "0", NoZero},
       "The default value of option ab.name doesn't pass its own validation: must not be 0"},
      {{"aa", "by", "h", "d", nullptr}, "Option aa.by is not unique"},
  };
  for (const Case& c : cases) {
    // A fresh set for each row has aa.by registered already, which makes the last row a duplicate.
    OptSet set = TwoCollectors();
    EXPECT_EQ(set.Add(c.opt).Message(), c.want);
  }
}

TEST(OptSetTest, SetParsesItemsAndTrims) {
  const std::string kParse = "parse error: must be a string of format namespace.key=value";
  struct Case {
    std::string value;
    std::string want_error;
    // Compared after failures too. The second = in aa.by=1=2, the missing dot in ab=1 and the
    // extra dot in a.b.c=1 leave the defaults alone, and a refusal by NoZero leaves bx at 2.
    std::string want_text;
  } cases[] = {
      {"aa.by=5,cc.by=6", "", "aa.bx=2,aa.by=5,cc.by=6"},
      {" aa . by = 7 ", "", "aa.bx=2,aa.by=7,cc.by=3"},
      {"aa.by=1=2", kParse, "aa.bx=2,aa.by=1,cc.by=3"},
      {"ab=1", kParse, "aa.bx=2,aa.by=1,cc.by=3"},
      {"a.b.c=1", kParse, "aa.bx=2,aa.by=1,cc.by=3"},
      {"", kParse, "aa.bx=2,aa.by=1,cc.by=3"},
      // Items before a bad one stay applied.
      {"aa.by=9,bad", kParse, "aa.bx=2,aa.by=9,cc.by=3"},
      {"aa.BY=1", "no option found for `aa.BY`", "aa.bx=2,aa.by=1,cc.by=3"},
      {"aa.bx=0", "must not be 0", "aa.bx=2,aa.by=1,cc.by=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    OptSet set = TwoCollectors();
    EXPECT_EQ(set.Set(c.value).Message(), c.want_error);
    EXPECT_EQ(set.String(), c.want_text);
  }
}

TEST(OptSetTest, ValuesReachOnlyTheirNamespaceAndTextRoundTrips) {
  OptSet set = TwoCollectors();
  ASSERT_FALSE(set.Set("cc.by=42"));
  EXPECT_EQ(set.GetValues("aa"), (OptValues{{"bx", "2"}, {"by", "1"}}));
  EXPECT_EQ(set.GetValues("cc"), (OptValues{{"by", "42"}}));
  EXPECT_TRUE(set.GetValues("none").empty());
  // Setting cc.by marks cc as used; having defaults does not mark aa.
  EXPECT_THAT(set.GetUsedNamespaces(), UnorderedElementsAre("cc"));
  OptSet again = TwoCollectors();
  // String writes defaults as well as given values, so feeding it to an equally built set
  // reproduces both. Registry::Flags relies on this.
  ASSERT_FALSE(again.Set(set.String()));
  EXPECT_EQ(again.String(), set.String());
  EXPECT_EQ(again.GetValues("cc"), set.GetValues("cc"));
  EXPECT_EQ(OptSet().String(), "");
  EXPECT_EQ(set.Type(), "key=value");
}

// The typed pointers and the map share the same records, so a change decoded through the map shows
// in mem, count and level. The constructor arguments are the fail limit, then the warn limit.
struct ThresholdFixture {
  std::shared_ptr<schema::FloatThreshold> mem = std::make_shared<schema::FloatThreshold>(0.9, 0.7);
  std::shared_ptr<schema::IntThreshold> count = std::make_shared<schema::IntThreshold>(10, 5);
  std::shared_ptr<schema::OutputLevelThreshold> level = std::make_shared<schema::OutputLevelThreshold>();
  Thresholds map;
  ThresholdFixture() {
    map["memUsage"] = mem;
    map["openFiles"] = count;
    map["traceLog"] = level;
  }
};

TEST(ThresholdsTest, DocumentsUpdateTheCheckersRecordsInPlace) {
  ThresholdFixture f;
  // The first two entries name one field each, so the other must survive: memUsage keeps fail 0.9
  // and openFiles keeps warn 5.
  ASSERT_FALSE(UnmarshalThresholds("memUsage:\n  warn: 0.5\nopenFiles:\n  fail: 20\ntraceLog:\n  output_level: warn\n", f.map));
  EXPECT_EQ(f.mem->Fail, 0.9);
  EXPECT_EQ(f.mem->Warn, 0.5);
  EXPECT_EQ(f.count->Fail, 20);
  EXPECT_EQ(f.count->Warn, 5);
  EXPECT_EQ(f.level->OutputLevel.Level, schema::OutputLevel::Warn);
  EXPECT_EQ(schema::String(f.level->OutputLevel.Level), "warn");
  // A number outside the named levels still gets a text, which carries the number.
  EXPECT_EQ(schema::String(static_cast<schema::OutputLevel>(7)), "OutputLevel(7)");
  EXPECT_FALSE(UnmarshalThresholds("", f.map));
}

TEST(ThresholdsTest, BadDocuments) {
  // A threshold's own refusal is the whole error; the YAML decoder's type
  // errors keep their line.
  struct Case {
    std::string doc;
    std::string want;
    bool whole;
  } cases[] = {
      {"noSuch:\n  fail: 1\n",
       "failed to update thresholds for the checker noSuch: no such checker or the "
       "checker is not configurable",
       true},
      {"traceLog:\n  output_level: error\n", "error does not belong to OutputLevel values", true},
      {"memUsage:\n  fail: high\n", "line 2: cannot unmarshal !!str `high` into float64", false},
      {"memUsage:\n  fial: 1\n", "line 2: field fial not found in type thresholds.FloatThreshold", false},
      {"memUsage:\n  fail: 1\n  fail: 2\n", "line 3", false},
      {"- memUsage\n", "cannot unmarshal !!seq", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    ThresholdFixture f;
    const std::string got = UnmarshalThresholds(c.doc, f.map).Message();
    if (c.whole) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_THAT(got, HasSubstr(c.want));
    }
  }
  // Entries before the failing one stay applied.
  ThresholdFixture f;
  // memUsage stands before noSuch, so its 0.1 is already in the shared record when the unknown
  // checker ends the decode. traceLog is not in the text and keeps its default level.
  EXPECT_TRUE(UnmarshalThresholds("memUsage:\n  fail: 0.1\nnoSuch: {}\n", f.map));
  EXPECT_EQ(f.mem->Fail, 0.1);
  EXPECT_EQ(f.level->OutputLevel.Level, schema::OutputLevel::Fail);
}

TEST(ThresholdsTest, RecordsWriteTheirYaml) {
  schema::OutputLevelThreshold level(schema::OutputLevel::Warn);
  EXPECT_EQ(base::encoding::yaml_helper::Emit(level.MarshalYAML()), "output_level: warn\n");
  schema::IntThreshold limits(3, 2);
  EXPECT_EQ(base::encoding::yaml_helper::Emit(limits.MarshalYAML()), "fail: 3\nwarn: 2\n");
}

}  // namespace
}  // namespace traskel::ops::report::schema

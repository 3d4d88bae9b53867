/*
 * Feeds text to the flag types through Set and compares what String and the accessors give
 * afterwards, or the exact error message. An Error converts to true on failure, so ASSERT_FALSE
 * around a Set means that the text was accepted. Simple types run through a table helper, path and
 * data flags work over a temporary directory or an in-memory tree, and the last tests bind flags
 * to a CLI11 app and parse whole command lines. The working directory and TZ belong to the
 * process, so the tests that change them also undo it at their end.
 */
#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/core/textcompat.h"
#include "base/flags/data.h"
#include "base/flags/numbers.h"
#include "base/flags/paths.h"
#include "base/flags/ssh.h"
#include "base/flags/text.h"
#include "base/flags/time.h"
#include "base/fs/fs.h"
#include "base/text/timestamps.h"
#include "tests/support/temp_dir.h"

namespace traskel::base::flags {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// One input of a flag type: its String afterwards, or the exact error.
struct Case {
  std::string input;
  std::string want;  // String() after success, or the error message
  bool ok;
};

// Builds a new flag for each row, so no value or mark carries over from the row before. A failing
// ASSERT returns from this function only: the remaining rows are skipped, but the calling test
// goes on with its next table.
template <class Flag>
void CheckCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    Flag flag;
    core::Error err = flag.Set(c.input);
    if (c.ok) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(flag.String(), c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

// The wording of Go's strconv, with {} for the refused text: "1.5" gives strconv.ParseInt: parsing
// "1.5": invalid syntax.
constexpr char kSyntax[] = "strconv.ParseInt: parsing \"{}\": invalid syntax";

std::string SyntaxError(std::string_view text) { return fmt::format(kSyntax, text); }

TEST(PflagIntegersTest, AcceptAndRefuseWithTheParserAndRangeTexts) {
  // 9223372036854775808 is one more than int64_t can hold, so it is a range error and not a syntax
  // error. "+5" comes back as "5" because String prints the number and not the text that was
  // given.
  CheckCases<PflagOptionalInt>({{"-7", "-7", true},
                                {"+5", "5", true},
                                {"0", "0", true},
                                {"1.5", SyntaxError("1.5"), false},
                                {"", SyntaxError(""), false},
                                {"9223372036854775808",
                                 "strconv.ParseInt: parsing \"9223372036854775808\": value out of range",
                                 false}});
  // One table serves the four types below, which share the rule that the number is above zero. "0"
  // and "-1" parse well and fail at the range check, while "x" fails earlier with the parser's own
  // text.
  std::vector<Case> positive = {{"+5", "5", true},
                                {"1", "1", true},
                                {"0", "positive number expected", false},
                                {"-1", "positive number expected", false},
                                {"x", SyntaxError("x"), false}};
  CheckCases<PflagPositiveInt>(positive);
  CheckCases<PflagDays>(positive);
  CheckCases<PflagMinutes>(positive);
  CheckCases<PflagMilliseconds>(positive);
  // Both ends of the range are tried: 1 and 65535 pass, 0 and 65536 do not. A service name such as
  // "http" is not looked up but refused as a number.
  CheckCases<PflagPort>({{"1", "1", true},
                         {"65535", "65535", true},
                         {"0", "invalid port: 0", false},
                         {"65536", "invalid port: 65536", false},
                         {"-3", "invalid port: -3", false},
                         {"http", SyntaxError("http"), false}});
  // "22,,23" splits into "22", an empty piece and "23". The empty piece reaches the integer
  // parser, which is why the error quotes an empty text.
  CheckCases<PflagPortSlice>({{"22", "[22]", true},
                              {"22,3306,8080", "[22,3306,8080]", true},
                              {"22,0", "invalid port: 0", false},
                              {"22,,23", SyntaxError(""), false}});
  // The two parts have no range check, so "0:-3" passes. The number of parts is checked before the
  // numbers are: "2" has one part and "2:1:1" has three, and both get the format message.
  CheckCases<PflagRatio>({{"2:1", "2:1", true},
                          {"0:-3", "0:-3", true},
                          {"2:1:1", "2:1:1 has incorrect ratio flag format; the correct format is x:y", false},
                          {"2", "2 has incorrect ratio flag format; the correct format is x:y", false},
                          {"a:1", SyntaxError("a"), false},
                          {"1:b", SyntaxError("b"), false}});
}

// A Set that fails must leave the value of the last good one readable, and must not clear the mark
// that a value was given.
TEST(PflagIntegersTest, FailingSetKeepsTheValueAndSetMarksStay) {
  PflagPositiveInt days;
  ASSERT_FALSE(days.Set("7"));
  EXPECT_TRUE(days.Set("0"));
  EXPECT_EQ(days.Value(), 7);

  PflagPortSlice ports;
  ASSERT_FALSE(ports.Set("1,2"));
  // The 3 is a good port, but the x after it fails the whole list, so the 3 must not show up in
  // Ports.
  EXPECT_TRUE(ports.Set("3,x"));
  EXPECT_THAT(ports.Ports(), ElementsAre(1, 2));
  ASSERT_FALSE(ports.Set("4"));
  EXPECT_THAT(ports.Ports(), ElementsAre(4)) << "a later occurrence replaces the list";

  PflagRatio ratio;
  EXPECT_FALSE(ratio.IsSet());
  ASSERT_FALSE(ratio.Set("2:1"));
  // "x" has no colon and is refused for its format. The mark and both numbers still come from
  // "2:1"; PflagSSHAddress differs here and drops its mark.
  EXPECT_TRUE(ratio.Set("x"));
  EXPECT_TRUE(ratio.IsSet());
  EXPECT_EQ(ratio.GetNumerator(), 2);
  EXPECT_EQ(ratio.GetDenominator(), 1);

  PflagOptionalInt opt;
  EXPECT_FALSE(opt.IsSet());
  // An unset flag prints "0", just as one set to 0 does, so IsSet is the only way to tell the two
  // apart.
  EXPECT_EQ(opt.String(), "0");
  ASSERT_FALSE(opt.Set("0"));
  EXPECT_TRUE(opt.IsSet());
}

TEST(PflagTextTest, RequiredStringDravikIDAndIPv4) {
  PflagRequiredString s;
  EXPECT_FALSE(s.IsSet());
  ASSERT_FALSE(s.Set(""));
  EXPECT_TRUE(s.IsSet()) << "the empty text counts as given";

  PflagDravikID id;
  // With its blanks the text has 11 characters, without them 9. That it fails a minimum of 10
  // shows that blanks are trimmed before the length is checked.
  core::Error err = id.Set(" abcdefghi ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dravik-id must be at least 10 characters");
  EXPECT_FALSE(id.IsSet());
  // The minimum is read at each Set, so a change after construction counts at once, and the error
  // message quotes the current number.
  id.MinLength = 4;
  ASSERT_FALSE(id.Set(" abcdefghi "));
  EXPECT_EQ(id.String(), "abcdefghi");
  EXPECT_TRUE(id.IsSet());
  err = id.Set("abc");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dravik-id must be at least 4 characters");
  // The refused "abc" has not replaced the earlier value.
  EXPECT_EQ(id.ID(), "abcdefghi");

  CheckCases<PflagIPv4>({{" 10.0.0.1 ", "10.0.0.1", true},
                         {"::ffff:192.168.1.2", "192.168.1.2", true},
                         {"::1", "IPv6 is currently not supported by Quarnel DB", false},
                         {"fe80::1", "IPv6 is currently not supported by Quarnel DB", false},
                         {"10.0.0", "failed to parse IP: \"10.0.0\"", false},
                         {" 300.1.1.1", "failed to parse IP: \" 300.1.1.1\"", false},
                         {"010.0.0.1", "failed to parse IP: \"010.0.0.1\"", false}});
  // An address that was never set prints the way Go prints a nil IP, not as an empty text.
  EXPECT_EQ(PflagIPv4().String(), "<nil>");
}

TEST(PflagTextTest, StringSetSplitsOnlyTextsWithCommas) {
  text::StringSet set;
  // The flag adds its words to the caller's set, which must therefore live for as long as the flag
  // is used.
  PflagStringSet flag = NewPflagStringSet(set);
  // A text with commas is split and its pieces are trimmed, so " b" becomes "b", and the empty
  // piece between two commas is kept. The text " lead" below has no comma and goes in unchanged,
  // blank included.
  ASSERT_FALSE(flag.Set("a, b,,c"));
  EXPECT_THAT(set.Elements(), UnorderedElementsAre("a", "b", "", "c"));
  text::StringSet other;
  PflagStringSet second(other);
  ASSERT_FALSE(second.Set(" lead"));
  ASSERT_FALSE(second.Set("x"));
  EXPECT_THAT(other.Elements(), UnorderedElementsAre(" lead", "x")) << "each occurrence adds";
  EXPECT_EQ(second.Type(), "VALUES");
}

// A three-word enumeration.
class Colour final : public PflagEnumTarget {
 public:
  // PflagEnum prints these words in this order as its Type, "{red, green, blue}".
  std::vector<std::string> FlagValues() const override { return {"red", "green", "blue"}; }
  std::string String() const override { return word_; }
  // Takes a word only when it equals one from FlagValues exactly, so "Red" would fail. On failure
  // word_ stays as it was.
  core::Error UnmarshalFlag(std::string_view word) override {
    for (const std::string& w : FlagValues()) {
      if (w == word) {
        word_ = w;
        return {};
      }
    }
    return core::Errorf("{} must be a valid colour: red, green, blue", word);
  }

 private:
  std::string word_ = "red";
};

TEST(PflagEnumTest, SetsTheTargetAndRefusesWithoutOne) {
  Colour colour;
  // The flag keeps no word of its own that could differ from the target's: after Set, colour and
  // flag both print "blue".
  PflagEnum flag = NewPflagEnum(&colour);
  EXPECT_EQ(flag.Type(), "{red, green, blue}");
  ASSERT_FALSE(flag.Set("blue"));
  EXPECT_EQ(colour.String(), "blue");
  EXPECT_EQ(flag.String(), "blue");
  core::Error err = flag.Set("pink");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pink must be a valid colour: red, green, blue");

  // "red" is a word that Colour would take, so the refusal comes from the null target and not from
  // the word.
  PflagEnum by_value(nullptr);
  for (const char* word : {"red", "", "x"}) {
    err = by_value.Set(word);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "PflagEnum target must be a pointer");
  }
}

// Runs the test in `dir` and returns to the previous working directory.
class WorkingDir {
 public:
  // The old directory must be read before chdir, or the destructor would return to dir itself.
  // EXPECT is used because a fatal ASSERT needs a function that returns void, which a constructor
  // is not.
  explicit WorkingDir(const std::string& dir) {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf);
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~WorkingDir() { EXPECT_EQ(chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

class PflagPathsTest : public ::testing::Test {
 protected:
  // Gives each test an empty directory "sub" and the file "x.hcl", whose content is exactly six
  // bytes; the read limits tried below depend on that size.
  void SetUp() override {
    ASSERT_FALSE(fs_->MkdirAll(dir_ / "sub", 0755));
    ASSERT_FALSE(fs::WriteFile(*fs_, dir_ / "x.hcl", "x = 1\n", 0644));
  }
  tests::support::TempDir dir_;
  // SetFs takes this by reference. As a member of the fixture it outlives the flags, which are
  // locals of the test bodies.
  std::unique_ptr<traskel::base::fs::Fs> fs_ = traskel::base::fs::NewOsFs();
};

TEST_F(PflagPathsTest, FilePathStatsThroughTheFilesystemAndStoresAbsolute) {
  // A local of the test body is destroyed before the fixture's members, so the process has left
  // the directory before dir_ goes away.
  WorkingDir cwd(dir_.path());
  PflagFilePath file;
  file.SetFs(*fs_);
  ASSERT_FALSE(file.Set("x.hcl"));
  EXPECT_EQ(file.String(), dir_ / "x.hcl");
  // The limit is inclusive: six bytes fit a limit of 6, and a limit of 5 is one too few.
  auto content = file.ReadFile(6);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(*content, "x = 1\n");
  // A file past the reader's bound is not read.
  content = file.ReadFile(5);
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().Message(), dir_ / "x.hcl" + " is larger than 5 bytes, more than such a file may hold");

  struct Bad {
    std::string input, message;
  };
  // The error for "missing.hcl" names the absolute path although the input was relative, so the
  // path is made absolute before the file is looked up.
  for (const Bad& bad : {Bad{"", "cannot use an empty value"},
                         Bad{"sub", "must be a path to a file"},
                         Bad{"missing.hcl", "stat " + (dir_ / "missing.hcl") + ": no such file or directory"}}) {
    core::Error err = file.Set(bad.input);
    ASSERT_TRUE(err) << bad.input;
    EXPECT_EQ(err.Message(), bad.message);
    EXPECT_EQ(file.String(), dir_ / "x.hcl") << "a failing Set keeps the value";
  }

  PflagFilePaths files;
  files.SetFs(*fs_);
  ASSERT_FALSE(files.Set("x.hcl"));
  // This is the same file as before, now by its absolute path. The list keeps both entries, with
  // no removal of duplicates, and String joins them with a colon.
  ASSERT_FALSE(files.Set(dir_ / "x.hcl"));
  EXPECT_EQ(files.String(), (dir_ / "x.hcl") + ":" + (dir_ / "x.hcl"));
  // A directory is refused, and the two paths collected so far stay.
  EXPECT_TRUE(files.Set("sub"));
  EXPECT_EQ(files.GetPaths().size(), 2u);
}

TEST_F(PflagPathsTest, DirPathAndAbsPath) {
  WorkingDir cwd(dir_.path());
  PflagDirPath d;
  d.SetFs(*fs_);
  // The trailing slash is cleaned away when the path is made absolute.
  ASSERT_FALSE(d.Set("sub/"));
  EXPECT_EQ(d.String(), dir_ / "sub");
  // This error quotes the path as it was typed, unlike the one from PflagFilePath, which shows the
  // absolute form.
  core::Error err = d.Set("nope/deeper");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open nope/deeper: directory does not exist");
  err = d.Set("x.hcl");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "must be a path to a directory");
  err = d.Set("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot use an empty value");

  PflagAbsPath abs;
  // No filesystem is attached, since the path is worked out from its text and the working
  // directory alone. Neither "a" nor "b" exists here: "a/.." cancels out and the double slash
  // becomes one.
  ASSERT_FALSE(abs.Set("a/../b//c"));
  EXPECT_EQ(abs.String(), dir_ / "b/c");
  ASSERT_FALSE(abs.Set("/etc/../opt"));
  EXPECT_EQ(abs.String(), "/opt");
  err = abs.Set("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot use an empty value");
}

TEST_F(PflagPathsTest, PathFlagsWorkOverAnInMemoryTree) {
  auto mem = traskel::base::fs::NewMemFs();
  ASSERT_FALSE(mem->MkdirAll("/conf", 0755));
  ASSERT_FALSE(fs::WriteFile(*mem, "/conf/a.yaml", "a: 1\n", 0644));
  PflagFilePath file;
  file.SetFs(*mem);
  ASSERT_FALSE(file.Set("/conf/a.yaml"));
  // SetUp did create this file on disk, so the refusal shows that the lookup goes to the attached
  // tree.
  EXPECT_TRUE(file.Set(dir_ / "x.hcl")) << "the disk is not consulted";
}

TEST(PflagGlobTest, MatchesWithoutSeparatorsAndQuotesItsPattern) {
  struct GlobCase {
    std::string pattern;
    std::vector<std::string> match, no_match;
  };
  // No character acts as a separator, so * and ? match a slash too: "db-*.log" takes "db-a/b.log"
  // and "node?" takes "node/". The pattern must cover the whole text, which rules out
  // "db-1.log.gz". Braces may nest, so "{a{1,2},b}" stands for a1, a2 and b. Signs that mean
  // something in a regular expression, such as the dot, plus and parentheses, stand for
  // themselves.
  for (const GlobCase& c : std::vector<GlobCase>{
           {"*", {"", "a/b/c", "x.y"}, {}},
           {"db-*.log", {"db-1.log", "db-a/b.log"}, {"db-1.log.gz", "xdb-1.log"}},
           {"node?", {"node1", "node/"}, {"node", "node12"}},
           {"[a-c]x", {"ax", "cx"}, {"dx", "x"}},
           {"[!a-c]x", {"dx", "/x"}, {"ax"}},
           {"{leaf,agg}-*", {"leaf-1", "agg-2"}, {"master-1"}},
           {"{a{1,2},b}", {"a1", "a2", "b"}, {"a", "a3"}},
           {"\\*.txt", {"*.txt"}, {"a.txt"}},
           {"a.b+c(d)", {"a.b+c(d)"}, {"aXb+c(d)"}},
       }) {
    PflagGlob glob;
    ASSERT_FALSE(glob.Set(c.pattern)) << c.pattern;
    EXPECT_TRUE(glob.IsSet());
    for (const std::string& s : c.match) EXPECT_TRUE(glob.Match(s)) << c.pattern << " ~ " << s;
    for (const std::string& s : c.no_match) EXPECT_FALSE(glob.Match(s)) << c.pattern << " !~ " << s;
  }
  PflagGlob glob;
  EXPECT_FALSE(glob.IsSet());
  // In turn: a class without its end, a brace group without its end, a single backslash with
  // nothing to escape, and an empty class. Only the start of the message is compared.
  for (const char* bad : {"[abc", "{a,b", "x\\", "[]"}) {
    core::Error err = glob.Set(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_THAT(err.Message(), StartsWith("syntax error in glob pattern"));
  }
  EXPECT_FALSE(glob.IsSet()) << "a failing pattern compiles nothing";
  // String gives the pattern with each glob sign escaped, not the text passed to Set. The pattern
  // ends in two backslashes, and each of them gets one in front, which makes four. Setting a flag
  // from this output would thus match the signs literally.
  ASSERT_FALSE(glob.Set("a*[b]{c}?\\\\"));
  EXPECT_EQ(glob.String(), "a\\*\\[b\\]\\{c\\}\\?\\\\\\\\");
}

TEST(PflagTimeTest, LayoutsInTheLocalZoneDurationsAndTheLayoutList) {
  // Texts without an offset are read in the local zone, so the test fixes that zone. The tzset
  // call makes the C library take up the changed variable.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  using std::chrono::seconds;
  auto utc = [](int y, int mo, int d, int h, int mi, int s) { return text::UTCTime(y, mo, d, h, mi, s); };
  struct TimeCase {
    std::string input;
    text::TimePoint want;
  };
  // An offset is taken off to reach UTC: 14:05:09+0200 is 12:05:09, and -01:30 gives 15:35:09.
  // Without an offset Berlin time applies, one hour ahead of UTC in March and two in July, so
  // 14:05:09 becomes 13:05:09 or 12:05:09. A date alone means local midnight, which is 23:00 UTC
  // on the day before. A fraction of a second is accepted although the listed layouts show none.
  for (const TimeCase& c : std::vector<TimeCase>{
           {"2021-03-03T14:05:09+0200", utc(2021, 3, 3, 12, 5, 9)},
           {"2021-03-03T14:05:09Z", utc(2021, 3, 3, 14, 5, 9)},
           {"2021-03-03T14:05:09-01:30", utc(2021, 3, 3, 15, 35, 9)},
           {"2021-03-03T14:05:09", utc(2021, 3, 3, 13, 5, 9)},  // CET
           {"2021-07-03T14:05:09.5", utc(2021, 7, 3, 12, 5, 9) + std::chrono::milliseconds(500)},
           {"2021-03-03", utc(2021, 3, 2, 23, 0, 0)},  // local midnight
       }) {
    PflagTime t;
    ASSERT_FALSE(t.Set(c.input)) << c.input;
    EXPECT_TRUE(t.IsSet());
    EXPECT_EQ(t.Time(), c.want) << c.input;
  }
  PflagTime t;
  // String prints in the local zone, whatever offset the input had: 14:05:09Z becomes
  // 15:05:09+01:00.
  ASSERT_FALSE(t.Set("2021-03-03T14:05:09Z"));
  EXPECT_EQ(t.String(), "2021-03-03T15:05:09+01:00");

  // A duration counts from the current time, and 3h30m is 210 minutes. The clock is read on both
  // sides of Set, so the result must lie between the two readings less 210 minutes, however slowly
  // the test runs.
  auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(t.Set("-3h30m"));
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(t.Time(), before - std::chrono::minutes(210));
  EXPECT_LE(t.Time(), after - std::chrono::minutes(210));

  // February 30 is refused and not carried over into March. A blank in place of the T fits no
  // layout, and "1d" is no duration either, because days are not a unit. The layouts in the
  // message are written with Go's reference time.
  for (const char* bad : {"yesterday", "2021-13-01", "2021-02-30", "2021-03-03 14:05:09", "1d"}) {
    core::Error err = t.Set(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(),
              "Failed to set time: unknown time format.\nValid formats are:\n"
              "2006-01-02T15:04:05-0700\n2006-01-02T15:04:05Z07:00\n2006-01-02T15:04:05\n2006-01-02");
  }
  EXPECT_EQ(PflagTime().String(), "");
  // Later tests run in the same process, so the zone is taken out again and the C library told to
  // reread it.
  unsetenv("TZ");
  tzset();
}

TEST(ParseDurationTest, GoDurationSyntax) {
  using namespace std::chrono;
  struct DurationCase {
    std::string text;
    nanoseconds want;
  };
  // The sign covers the whole text, so "-3h30m" is minus 210 minutes and not minus 3 hours plus 30
  // minutes. A bare "0" needs no unit, microseconds may be written with u or the micro sign, and
  // the digits before the point may be left out.
  for (const auto& c : std::vector<DurationCase>{{"0", 0ns},
                                                 {"-3h30m", -(3h + 30min)},
                                                 {"1.5s", 1500ms},
                                                 {"+2m3s", 123s},
                                                 {"10us", 10us},
                                                 {"7\u00b5s", 7us},
                                                 {".5ms", 500us}}) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  struct Bad {
    std::string text, message;
  };
  // "1" lacks a unit and "h" lacks a number, and the two get different messages. The last row is
  // well formed but too long: 64 bits of nanoseconds hold about 2.5 million hours.
  for (const Bad& b : {Bad{"", "time: invalid duration \"\""},
                       Bad{"1", "time: missing unit in duration \"1\""},
                       Bad{"1d", "time: unknown unit \"d\" in duration \"1d\""},
                       Bad{"h", "time: invalid duration \"h\""},
                       Bad{"99999999999h", "time: invalid duration \"99999999999h\""}}) {
    auto d = ParseDuration(b.text);
    ASSERT_FALSE(d.ok()) << b.text;
    EXPECT_EQ(d.error().Message(), b.message);
  }
}

TEST(ParseSSHArgsTest, UserHostAndPort) {
  struct Good {
    std::string address, user, host;
    int64_t port;
  };
  for (const Good& g : {Good{"ops@db1:2222", "ops", "db1", 2222},
                        Good{"db1", "", "db1", 0},
                        Good{"db1:", "", "db1", 0},
                        Good{"ops:secret@db1", "ops", "db1", 0},
                        Good{"db1/some/path", "", "db1", 0},
                        Good{"[fd00::2]:22", "", "fd00::2", 22},
                        Good{"a%40b@h", "a@b", "h", 0}}) {
    auto args = ParseSSHArgs(g.address);
    ASSERT_TRUE(args.ok()) << g.address << ": " << args.error().Message();
    EXPECT_EQ(args->username, g.user) << g.address;
    EXPECT_EQ(args->host, g.host) << g.address;
    EXPECT_EQ(args->port, g.port) << g.address;
  }
  struct Bad {
    std::string address, message;
  };
  // The sign checks look at the decoded text, so "%2D" at the start fails just as "-" does, and
  // "%27" just as a quote does. A port of 0 is refused when written out, although the result uses
  // 0 for no port. 70000 is a number outside the port range, whereas the last row does not even
  // fit an integer and gets the converter's message.
  for (const Bad& b : {
           Bad{":22", "invalid ssh address: missing host"},
           Bad{"ops@:22", "invalid ssh address: missing host"},
           Bad{"db1:70000", "invalid ssh address: ssh port invalid"},
           Bad{"db1:0", "invalid ssh address: ssh port invalid"},
           Bad{"db1:ssh", "parse \"ssh://db1:ssh\": invalid port \":ssh\" after host"},
           Bad{"a%zz@db1", "parse \"ssh://a%zz@db1\": invalid URL escape \"%zz\""},
           Bad{"db%0A1", "invalid ssh address: invalid control character in URL"},
           Bad{"x%1B]0;T%07", "invalid ssh address: invalid control character in URL"},
           Bad{"a%0Ab@db1", "invalid ssh address: invalid control character in URL"},
           Bad{"-oProxyCommand=x", "invalid ssh address: a user or host may not start with '-'"},
           Bad{"%2DoProxyCommand=x", "invalid ssh address: a user or host may not start with '-'"},
           Bad{"-l@db1", "invalid ssh address: a user or host may not start with '-'"},
           // The rest of the address would be dropped, or reach ssh's
           // option reader with its quotes.
           Bad{"a#b@h1", "invalid ssh address: a user or host may not hold '#'"},
           Bad{"h1#x", "invalid ssh address: a user or host may not hold '#'"},
           Bad{"a'b@h1", "invalid ssh address: a user or host may not hold quotes or backslashes"},
           Bad{"a%27b@h1", "invalid ssh address: a user or host may not hold quotes or backslashes"},
           Bad{"a%22b@h1", "invalid ssh address: a user or host may not hold quotes or backslashes"},
           Bad{"a%5Cb@h1", "invalid ssh address: a user or host may not hold quotes or backslashes"},
           Bad{"db1:99999999999999999999", "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
       }) {
    auto args = ParseSSHArgs(b.address);
    ASSERT_FALSE(args.ok()) << b.address;
    EXPECT_EQ(args.error().Message(), b.message);
  }
}

TEST(CheckRemotePathTest, AbsoluteWithoutControlCharacters) {
  // The empty text passes too, as do blanks and letters outside ASCII.
  for (std::string ok : {"", "/", "/var/lib/dravik/data", "/opt/with space/ünï"}) {
    EXPECT_FALSE(CheckRemotePath("--datadir", ok)) << ok;
  }
  // "~/data" counts as relative, since the tilde is not expanded. The byte 0x7f is refused along
  // with the control characters below the blank.
  for (std::string bad : {"data", "./data", "~/data", "/data\n/x", "/a\tb", "/a\x7f", "/a\x1b]0;T\a"}) {
    core::Error err = CheckRemotePath("--datadir", bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "--datadir must be an absolute path without control characters: " + core::Quote(bad));
  }
}

TEST(PflagSSHAddressTest, PrintsAndDropsItsMarkOnFailure) {
  PflagSSHAddress a;
  ASSERT_FALSE(a.Set("ops@db1:2222"));
  EXPECT_TRUE(a.IsSet());
  EXPECT_EQ(a.String(), "ops@db1:2222");
  // The user and port of the first address must not linger: "db2" alone prints without them.
  ASSERT_FALSE(a.Set("db2"));
  EXPECT_EQ(a.String(), "db2");
  // A failing Set clears the mark here, so after it the flag counts as not given, even though
  // "db2" had been accepted.
  EXPECT_TRUE(a.Set(":22"));
  EXPECT_FALSE(a.IsSet());
  EXPECT_EQ(a.Type(), "SSH_ADDRESS");
}

struct Limits {
  int64_t cpus = 0;
  std::string name;
  // Serves both reading and writing of YAML. The name given first is the type name in decoding
  // errors, and the fields are printed in the order listed.
  void YamlFields(encoding::yaml_helper::Fields& f) { f.Name("main.Limits")("cpus", cpus)("name", name); }
};

// The check for an object has to come first, because value() throws on other kinds of JSON. A
// missing key resets its field to 0 or the empty text, and unknown keys are ignored, unlike in the
// strict YAML decoding.
core::Error UnmarshalJSON(const core::Json& json, Limits* out) {
  if (!json.is_object()) return core::MakeError("json: cannot unmarshal into main.Limits");
  out->cpus = json.value("cpus", int64_t{0});
  out->name = json.value("name", std::string());
  return {};
}

core::Json LimitsJSON(const Limits& l) { return core::Json{{"cpus", l.cpus}, {"name", l.name}}; }

TEST(PflagDataTest, JSONFromAFileOrInline) {
  tests::support::TempDir dir;
  auto os = traskel::base::fs::NewOsFs();
  ASSERT_FALSE(fs::WriteFile(*os, dir / "l.json", R"({"cpus": 8, "name": "file"})", 0644));
  Limits limits;
  PflagJSON flag;
  // The short form of UnmarshalTo needs a MarshalJSON member, which Limits lacks, so both
  // functions are passed by hand. The type must be spelled out as well: it cannot be deduced from
  // a lambda given for a std::function.
  flag.SetFs(*os).UnmarshalTo<Limits>(
      &limits, [](const core::Json& j, Limits* l) { return UnmarshalJSON(j, l); }, LimitsJSON);
  EXPECT_EQ(flag.String(), "") << "not set";
  EXPECT_EQ(flag.Type(), "JSON");
  ASSERT_FALSE(flag.Set(dir / "l.json"));
  EXPECT_EQ(flag.SetSource(), MarshalledDataFlag::Source::kFile);
  EXPECT_EQ(limits.cpus, 8);
  EXPECT_EQ(flag.String(), R"({"cpus":8,"name":"file"})");

  // No file has this name, so the text itself is decoded and the source changes from kFile to
  // kInline.
  ASSERT_FALSE(flag.Set(R"({"cpus": 2, "name": "inline"})"));
  EXPECT_EQ(flag.SetSource(), MarshalledDataFlag::Source::kInline);
  EXPECT_EQ(limits.name, "inline");

  EXPECT_TRUE(flag.Set("not json"));
  EXPECT_TRUE(flag.IsSet()) << "the source is recorded before decoding";
}

TEST(PflagDataTest, YAMLIsStrict) {
  auto mem = traskel::base::fs::NewMemFs();
  ASSERT_FALSE(fs::WriteFile(*mem, "/l.yaml", "cpus: 4\nname: mem\n", 0644));
  Limits limits;
  PflagYAML flag;
  // The flag holds only a pointer to limits, which must outlive it: Set writes through it and
  // String reads it back.
  flag.SetFs(*mem).UnmarshalTo(&limits);
  ASSERT_FALSE(flag.Set("/l.yaml"));
  EXPECT_EQ(limits.cpus, 4);
  EXPECT_EQ(flag.String(), "cpus: 4\nname: mem\n");
  core::Error err = flag.Set("cpus: 1\ncolour: red\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "yaml: unmarshal errors:\n  line 2: field colour not found in type main.Limits");
  EXPECT_EQ(flag.SetSource(), MarshalledDataFlag::Source::kInline);
  EXPECT_EQ(limits.cpus, 1) << "the target may be half filled";
}

// A data flag's file is read up to its bound and no further: a file past it
// (a large sparse one, a device without end) fails naming the file and the
// bound, and nothing of it is taken as the flag's text.
TEST(PflagDataTest, AFilePastTheBoundIsRefusedNamingIt) {
  tests::support::TempDir dir;
  auto os = traskel::base::fs::NewOsFs();
  const std::string at = dir / "at.yaml", past = dir / "past.yaml";
  // One file is exactly as long as the limit and the other one byte longer. Each is written short
  // and then stretched, which needs an existing file and avoids writing 16 MiB of data.
  for (const auto& [path, size] : {std::pair{at, kDataFileLimit}, std::pair{past, kDataFileLimit + 1}}) {
    ASSERT_FALSE(fs::WriteFile(*os, path, "cpus: 3\n", 0644));
    std::filesystem::resize_file(path, size);  // the rest a hole of zeros
  }
  struct Case {
    std::string path;
    std::string error;  // empty: read whole (and then refused by the decoder, for its zeros)
  };
  // /dev/zero never ends, so this row finishes only if the reader counts the bytes it gets and
  // stops at the limit.
  const std::vector<Case> cases = {
      {at, ""},
      {past, past + " is larger than 16 MiB, more than such a file may hold"},
      {"/dev/zero", "/dev/zero is larger than 16 MiB, more than such a file may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Limits limits;
    PflagYAML flag;
    flag.SetFs(*os).UnmarshalTo(&limits);
    core::Error err = flag.Set(c.path);
    // The file of exactly the permitted size fails as well, but in the decoder. Only the message
    // and the source tell the two failures apart.
    ASSERT_TRUE(err);
    if (c.error.empty()) {
      EXPECT_EQ(flag.SetSource(), MarshalledDataFlag::Source::kFile);
      EXPECT_THAT(err.Message(), Not(HasSubstr("larger than")));
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.error));
    }
  }
}

// A command line through the framework, with its error text.
std::string Parse(CLI::App& app, std::vector<std::string> args) {
  args = NormalizeShortFlagValues(app, std::move(args));
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(AddFlagTest, BindsTypedValuesToTheFramework) {
  CLI::App app("test");
  PflagPort port;
  PflagDays days;
  // The default fills the value and appears in the help as DAYS=7, but it does not mark the flag
  // as set.
  WithDefault(days, "7");
  text::StringSet tag_set;
  PflagStringSet tags(tag_set);
  PflagCount verbosity;
  AddFlag(app, "-p,--port", port, "SSH port");
  AddFlag(app, "--days", days, "retention");
  AddFlag(app, "--tag", tags, "tags");
  AddCountFlag(app, "-v,--verbosity", verbosity, "more logging");
  std::string help = app.help();
  EXPECT_THAT(help, HasSubstr("--port PORT"));
  EXPECT_THAT(help, HasSubstr("--days DAYS=7"));

  // "-vvv" counts as three occurrences. The flag given as "-p" is listed below under its long
  // name, "port".
  EXPECT_EQ(Parse(app, {"-p", "22", "--tag", "a,b", "--tag", "c", "-vvv"}), "");
  EXPECT_EQ(port.Int(), 22);
  EXPECT_TRUE(port.WasSet());
  EXPECT_FALSE(days.WasSet()) << "a default is not a given flag";
  EXPECT_EQ(days.Value(), 7);
  EXPECT_EQ(verbosity.Value(), 3);
  EXPECT_THAT(ListSetFlags(app).Elements(), UnorderedElementsAre("port", "tag", "verbosity"));
  EXPECT_THAT(ListAllFlags(app).Elements(), UnorderedElementsAre("port", "days", "tag", "verbosity"));
}

TEST(AddFlagTest, RefusedValuesAndShortFormsWithEquals) {
  {
    CLI::App app("test");
    PflagPort port;
    AddFlag(app, "-p,--port", port, "");
    // The error names both forms of the flag, whichever one was typed.
    EXPECT_EQ(Parse(app, {"--port", "0"}), "invalid argument \"0\" for \"-p, --port\" flag: invalid port: 0");
  }
  {
    CLI::App app("test");
    PflagPositiveInt parallelism;
    AddFlag(app, "--parallelism", parallelism, "");
    EXPECT_EQ(Parse(app, {"--parallelism=-1"}),
              "invalid argument \"-1\" for \"--parallelism\" flag: positive number expected");
    // A "-1" after a blank must be taken as the flag's value and not as another flag; it then
    // fails the range check just like the form with "=".
    EXPECT_EQ(Parse(app, {"--parallelism", "-1"}),
              "invalid argument \"-1\" for \"--parallelism\" flag: positive number expected");
  }
  {
    CLI::App app("test");
    PflagPort port;
    PflagCount verbosity;
    AddFlag(app, "-p,--port", port, "");
    AddCountFlag(app, "-v,--verbosity", verbosity, "");
    // With "=" a count flag takes the number itself, so "-v=2" gives 2 and not one more
    // occurrence.
    EXPECT_EQ(Parse(app, {"-v=2", "-p=2222"}), "");
    EXPECT_EQ(verbosity.Value(), 2);
    EXPECT_EQ(port.Int(), 2222);
  }
  {
    CLI::App app("test");
    PflagCount verbosity;
    AddCountFlag(app, "-v,--verbosity", verbosity, "");
    EXPECT_EQ(Parse(app, {"-v", "-v"}), "");
    EXPECT_EQ(verbosity.Value(), 2);
  }
}

}  // namespace
}  // namespace traskel::base::flags

/*
 * Pins the exact texts of the typed errors, the way callers recover a type and its fields, and the
 * rules for combining errors and for the host options. The table tests walk rows of inputs and
 * wanted texts, with a trace that names the row, and use EXPECT so that one failing row doesn't
 * hide the next.
 */
#include "base/core/errors.h"

#include <gtest/gtest.h>

namespace traskel::base::core {
namespace {

TEST(TypedErrors, Messages) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // The rows with one, two and three flags pin the edge of the short wording: it is used for a
  // count of exactly two.
  const Case cases[] = {
      {"incompatible flags", Make<IncompatibleFlagsError>("add-leaf", "--a", "--b"),
       "add-leaf: --a and --b may not be used together"},
      {"incompatible flags with a reason",
       Make<IncompatibleFlagsError>("add-leaf", "--a", "--b", "since 7.0"),
       "add-leaf: --a and --b may not be used together (since 7.0)"},
      {"required flag", Make<RequiredFlagNotSetError>("dravik-id"),
       "required flag \"dravik-id\" not set"},
      {"one of two flags", Make<OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x", "--y"}),
       "one of --x or --y must be set"},
      {"one of three flags",
       Make<OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x", "--y", "--z"}),
       "one of the following must be set: --x, --y, --z"},
      {"one of one flag", Make<OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x"}),
       "one of the following must be set: --x"},
      {"unimplemented", Make<UnimplementedError>("Chown"), "Chown is not implemented"},
      {"highlighted", Make<HighlightedError>("port in use"), "ERROR: port in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
  }
}

TEST(TypedErrors, CallersTellThemApart) {
  Error flag = Make<RequiredFlagNotSetError>("host");
  // ASSERT ends the test on a null pointer, which the next line would dereference.
  ASSERT_NE(flag.As<RequiredFlagNotSetError>(), nullptr);
  EXPECT_EQ(flag.As<RequiredFlagNotSetError>()->Flag, "host");
}

TEST(Combine, Cases) {
  const Error a = MakeError("a");
  const Error b = MakeError("b");
  struct Case {
    const char* name;
    std::vector<Error> errors;
    std::string want;  // empty: no error
  };
  const Case cases[] = {
      {"empty list", {}, ""},
      {"only absent entries", {Error(), Error()}, ""},
      {"two errors", {a, b}, "a\nb"},
      {"absent entries dropped, order kept", {Error(), b, Error(), a}, "b\na"},
      {"multi-line messages", {MakeError("x\ny"), a}, "x\ny\na"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = Combine(c.errors);
    EXPECT_EQ(got.Message(), c.want);
    // The text alone can't tell an absent error from one whose message is empty, so the set state
    // is compared too.
    EXPECT_EQ(static_cast<bool>(got), !c.want.empty());
  }
}

TEST(Combine, OneErrorIsReturnedItself) {
  Error typed = Make<HighlightedError>("x");
  // Absent entries on both sides show that the lone error is found by being set and not by its
  // place in the list.
  Error got = Combine({Error(), typed, Error()});
  EXPECT_TRUE(got.Is(typed));
  EXPECT_NE(got.As<HighlightedError>(), nullptr);
  // Several errors make a new plain error.
  EXPECT_EQ(Combine({typed, typed}).As<HighlightedError>(), nullptr);
}

TEST(CheckAllAndHostsOptions, Cases) {
  struct Case {
    std::vector<std::string> hosts;
    bool all;
    std::string want;
  };
  // The rows cover the four combinations of hosts given or not and --all given or not.
  const Case cases[] = {
      {{"h1"}, true, "check-flags: --host and --all may not be used together"},
      {{}, false, "use either --host or --all to specify at least one target host"},
      {{}, true, ""},
      {{"h1", "h2"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hosts.size() << " hosts, all=" << c.all);
    Error got = CheckAllAndHostsOptions(c.hosts, c.all);
    EXPECT_EQ(got.Message(), c.want);
  }
  // The table compares texts only; this checks that the conflict can also be found by its type.
  EXPECT_NE(CheckAllAndHostsOptions({"h1"}, true).As<IncompatibleFlagsError>(), nullptr);
}

}  // namespace
}  // namespace traskel::base::core

/*
 * Pins down the exact messages of the shared typed errors, and checks that callers can still find
 * a type and its cause after the error has been wrapped. It also covers how Combine treats absent,
 * single and multiple errors, and the four ways of giving --host and --all. Most tests are tables
 * whose rows are compared by message text; the checks after or beside them cover what a message
 * can't show, such as the type or identity of an error.
 */
#include "util/core/errors.h"

#include <gtest/gtest.h>

#include "io/output/formatter.h"

namespace util {
namespace {

TEST(TypedErrors, Messages) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // Several rows are there for a branch in the message: the reason in brackets appears only when
  // given, two flags are joined with "or" while one or three take the list form, and a version
  // shows its pre-release and build parts only when set, as in 8.0.2-rc1+b7. The two errors built
  // from a cause differ: the commit hash one puts its own text before the cause, the network one
  // shows the cause alone.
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
      {"minimum version", Make<LessThanMinimumVersionError>("create-backup", SemVer{7, 1, 0}),
       "create-backup is not supported by the installed version of `quarneldb-server` (the "
       "minimum `quarneldb-server` version required to run this command is 7.1.0; consider "
       "running `plenk-deploy upgrade`to upgrade to a newer version)"},
      {"minimum version with pre-release and build",
       Make<LessThanMinimumVersionError>("dump", SemVer{8, 0, 2, "rc1", "b7"}),
       "dump is not supported by the installed version of `quarneldb-server` (the minimum "
       "`quarneldb-server` version required to run this command is 8.0.2-rc1+b7; consider "
       "running `plenk-deploy upgrade`to upgrade to a newer version)"},
      {"wrong commit hash", Make<WrongCommitHashError>(MakeError("exit status 3")),
       "plenk-report binary found, but its version could not be validated: exit status 3"},
      {"numa", Make<InvalidNumaArgumentsError>(), "numactl arguments are not valid"},
      {"unimplemented", Make<UnimplementedError>("Chown"), "Chown is not implemented"},
      {"clean state", Make<AssertCleanStateFailedError>("host h1 is registered", "nodes are made"),
       "could not verify Clean State: host h1 is registered\nClean State is a state of cluster "
       "when no hosts are registered and no nodes exist.\nIt is required because nodes are made"},
      {"highlighted", Make<HighlightedError>("port in use"), "ERROR: port in use"},
      {"package index network", Make<PackageIndexNetworkErr>(MakeError("dial tcp: timeout")),
       "dial tcp: timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
    // Plain errors for the entry point: none renders itself.
    EXPECT_EQ(dynamic_cast<const output::Formatter*>(c.err.Info()), nullptr);
  }
}

TEST(TypedErrors, CallersTellThemApart) {
  const Error timeout = NewSentinel("timeout");
  // Three layers lie over the sentinel: "GET index", the typed error, then "list versions". As
  // must look through the outer layer to find the type, and Is must go through all of them to
  // reach the timeout.
  Error err = Wrap(Make<PackageIndexNetworkErr>(Wrap(timeout, "GET index")), "list versions");
  ASSERT_NE(err.As<PackageIndexNetworkErr>(), nullptr);
  EXPECT_EQ(err.As<PackageIndexNetworkErr>()->DownloadErr.Message(), "GET index: timeout");
  EXPECT_TRUE(err.Is(timeout));  // the cause stays reachable
  // This type carries a cause as well, so the lookup has to go by the exact type and not merely
  // find some error with a cause.
  EXPECT_EQ(err.As<WrongCommitHashError>(), nullptr);

  Error flag = Make<RequiredFlagNotSetError>("host");
  ASSERT_NE(flag.As<RequiredFlagNotSetError>(), nullptr);
  // The flag's bare name is kept as a field, so callers needn't cut it out of the message.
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
  // Messages are joined as they stand, without splitting or sorting: "x\ny" followed by "a" gives
  // three lines. A list holding only absent entries counts as empty.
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
    // An absent error has an empty message, so one comparison serves the rows with and without an
    // error.
    EXPECT_EQ(got.Message(), c.want);
    // The message alone couldn't tell "no error" from an error with empty text, so presence is
    // checked separately.
    EXPECT_EQ(static_cast<bool>(got), !c.want.empty());
  }
}

TEST(Combine, OneErrorIsReturnedItself) {
  Error typed = Make<HighlightedError>("x");
  // The absent entries around it don't count: one real error among them is still the single-error
  // case, which must not be rebuilt as a plain error and lose its type.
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
  // All four combinations of hosts given or not and `all` set or not. The first two rows are the
  // refused ones, both and neither; the number of hosts makes no difference once there is one.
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
  // The table compares only text; this makes sure that giving both options yields the typed error,
  // which callers can recognise with As.
  EXPECT_NE(CheckAllAndHostsOptions({"h1"}, true).As<IncompatibleFlagsError>(), nullptr);
}

}  // namespace
}  // namespace util

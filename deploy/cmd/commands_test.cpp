/*
 * Runs the list-versions, install and uninstall commands in process against fake hosts and checks
 * the returned error, the printed text and the log. Fake hosts are given a canned dpkg-query
 * answer through Listing, and Register must put the host list into the environment before a
 * command runs. The flag checks need no environment and call the validators directly. An error
 * object is false on success, so ASSERT_FALSE around a call means that it worked.
 */
#include "deploy/cmd/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "traskel/config/state.h"
#include "traskel/package_utils/test_hosts.h"

namespace deploy::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using traskel::package_utils::testing::TestEnv;

// `hosts` registered (in memory) in `t`.
void Register(TestEnv& t, std::vector<traskel::system::HostPtr> hosts) {
  auto state = std::make_shared<traskel::config::StateManager>();
  // The callback ignores the hosts already stored and returns `hosts` as the new list. A failed
  // assertion returns from Register only, so the calling test would carry on.
  ASSERT_FALSE(state->Transaction([&](const std::vector<traskel::system::HostPtr>&) {
    return util::Result<std::vector<traskel::system::HostPtr>>(hosts);
  }));
  t.env.State = state;
  t.env.BackgroundCtx = util::Context::Background();
}

commander::FakeCommander::Handler Listing(std::string out, int code) {
  // `out` and `code` are captured by value because the handler is called after Listing has
  // returned. Any program other than dpkg-query exits with 1 and prints nothing.
  return [out, code](const commander::FakeCall& call) {
    if (call.program == "dpkg-query") return commander::FakeReply{out, "", code};
    return commander::FakeReply{"", "", 1};
  };
}

// A host whose listing fails is logged and gives no rows; the others are
// printed and the command succeeds.
TEST(ListVersions, PrintsTheHostsThatAnsweredAndLeavesOutAFailedListing) {
  TestEnv t;
  auto h1 = t.AddHost("h1", Listing("quarneldb-server7.3.2 7.3.2 ii\n", 0));
  // Exit code 2 makes the listing of h2 a failure, while h1 answers with one installed package.
  auto h2 = t.AddHost("h2", Listing("", 2));
  Register(t, {h1, h2});
  t.env.Io->SetVerbosity(1);
  lowlevel::Commands commands;
  ListVersionsOptions o;
  ASSERT_FALSE(o.ForcePackageFormat.Set("deb"));
  auto err = RunListVersions(t.env, commands, o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(t.Out(), HasSubstr("h1"));
  EXPECT_THAT(t.Out(), HasSubstr("quarneldb-server7.3.2"));
  // The failed host shows up in the log only, not among the printed rows.
  EXPECT_THAT(t.Out(), Not(HasSubstr("h2")));
  EXPECT_THAT(t.Log(), HasSubstr("Error getting installed packages for host h2: "));
}

// An empty registry is a success here even with no package format forced, unlike uninstall below.
TEST(ListVersions, NoHostsNoVersions) {
  TestEnv t;
  Register(t, {});
  lowlevel::Commands commands;
  ListVersionsOptions o;
  ASSERT_FALSE(RunListVersions(t.env, commands, o));
  EXPECT_THAT(t.Out(), HasSubstr("No versions found"));
}

// A failed listing does not stop the install: it goes on to the release
// service, here an address it refuses.
TEST(Install, GoesOnPastAHostThatCannotListItsPackages) {
  TestEnv t;
  // An empty listing with exit code 0 means a host without packages, which differs from the
  // failure on h2.
  auto h1 = t.AddHost("h1", Listing("", 0));
  auto h2 = t.AddHost("h2", Listing("", 2));
  Register(t, {h1, h2});
  ::setenv("TRASKEL_RELEASE_SERVICE_URL", "http://release.invalid", 1);
  lowlevel::Commands commands;
  InstallOptions o;
  o.All = true;
  ASSERT_FALSE(o.ForcePackageFormat.Set("deb"));
  auto err = RunInstall(t.env, commands, o);
  ::unsetenv("TRASKEL_RELEASE_SERVICE_URL");
  // Checked after the variable is cleared, because a failed assertion leaves the test at once and
  // would keep the address set.
  ASSERT_TRUE(err);
  // The whole message is compared: it shows that the run ended at the release address and not at
  // h2's listing.
  EXPECT_EQ(err.Message(), "TRASKEL_RELEASE_SERVICE_URL must be an https:// address, not \"http://release.invalid\"");
}

TEST(Install, AllOnAnEmptyRegistryEndsWithoutWork) {
  TestEnv t;
  Register(t, {});
  lowlevel::Commands commands;
  InstallOptions o;
  o.All = true;
  ASSERT_FALSE(RunInstall(t.env, commands, o));
  EXPECT_THAT(t.Out(), HasSubstr("There are no hosts to install quarneldb-server on\n"));
}

TEST(Options, IncompatibleAndMissingFlags) {
  io::testing::Streams streams;
  // Each case starts from fresh options, so no flag carries over to the next. Success becomes an
  // empty string. The streams are shared, so output from all install cases collects in one place.
  auto install = [&](std::function<void(InstallOptions&)> set) {
    InstallOptions o;
    set(o);
    auto err = ValidateInstallOptions(o, *streams.io);
    return err ? err.Message() : std::string();
  };
  EXPECT_EQ(install([](InstallOptions& o) {
              o.Version.Set("7.3.2").Ignore();
              o.FilePath.Set("/p.deb").Ignore();
            }),
            "install: --version and --file-path may not be used together");
  EXPECT_EQ(install([](InstallOptions& o) {
              o.FilePath.Set("/p.deb").Ignore();
              o.PreinstalledPath.Set("/opt/q").Ignore();
            }),
            "install: --preinstalled-path and --file-path may not be used together");
  EXPECT_EQ(install([](InstallOptions& o) {
              o.Version.Set("7.3.2").Ignore();
              o.PreinstalledPath.Set("/opt/q").Ignore();
            }),
            "install: --preinstalled-path and --version may not be used together");
  EXPECT_EQ(install([](InstallOptions& o) {
              o.Hosts = {"h1"};
              o.All = true;
            }),
            "install: --host and --all may not be used together");
  // Allowed together: the validator returns no error and only prints a warning, which is looked
  // for in the shared output.
  EXPECT_EQ(install([](InstallOptions& o) {
              o.FilePath.Set("/p.deb").Ignore();
              o.ForcePackageFormat.Set("rpm").Ignore();
            }),
            "");
  EXPECT_THAT(streams.out->str(),
              HasSubstr("--force-package-format will be ignored, package format will be inferred "
                        "from --file-path"));

  // This validator takes no output stream, so its cases can only be judged by the returned error.
  auto uninstall = [](std::function<void(UninstallOptions&)> set) {
    UninstallOptions o;
    set(o);
    auto err = ValidateUninstallOptions(o);
    return err ? err.Message() : std::string();
  };
  EXPECT_EQ(uninstall([](UninstallOptions&) {}),
            "either --version or --all-versions must be provided");
  EXPECT_EQ(uninstall([](UninstallOptions& o) {
              o.Version = "7.3.2";
              o.AllVersions = true;
            }),
            "uninstall: --version and --all-versions may not be used together");
  // AllVersions is set so that the missing-version error cannot answer first and the host conflict
  // is what gets reported.
  EXPECT_EQ(uninstall([](UninstallOptions& o) {
              o.AllVersions = true;
              o.Hosts = {"h1"};
              o.All = true;
            }),
            "uninstall: --host and --all may not be used together");
}

TEST(Uninstall, NoHostsWithAForcedFormatNeedsNoQuestion) {
  TestEnv t;
  Register(t, {});
  lowlevel::Commands commands;
  UninstallOptions o;
  o.AllVersions = true;
  o.All = true;
  ASSERT_FALSE(o.ForcePackageFormat.Set("deb"));
  ASSERT_FALSE(RunUninstall(t.env, commands, o));
  EXPECT_THAT(t.Out(), HasSubstr("There are no hosts where to uninstall quarneldb-server\n"));

  // The same request without a forced format fails: the format has to be found on a host, and
  // there is none to ask.
  UninstallOptions detect;
  detect.AllVersions = true;
  detect.All = true;
  auto err = RunUninstall(t.env, commands, detect);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unable to determine package type: no hosts");
}

}  // namespace
}  // namespace deploy::cmd

/*
 * Checks the install printer, the package collector and the version text against fake hosts. The
 * install tests go through `RunInstall`, which puts real units on the pool with a `FakeInstaller`,
 * so the sending and the reading side are tested together. Tests that depend on report order run
 * the pool with a parallelism of one; with more, the counters and the first error could change
 * from run to run.
 */
#include "ops/package_utils/package_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ops/package_utils/hosts_testing.h"

namespace traskel::ops::package_utils {
namespace {

using fleet::pkg::Dpkg;
using ::testing::HasSubstr;
using ::testing::Not;

// Fails for the host names in `failing` and succeeds for the others without running a command. The
// units hold it by reference, so it must live until the reports are read.
class FakeInstaller final : public Installer {
 public:
  std::set<std::string> failing;
  base::core::Error Install(const base::core::ContextPtr&, model::env::Env&, const fleet::system::HostPtr& host, Type,
                            const std::string&, bool, bool) override {
    if (failing.count(host->Hostname())) return base::core::Errorf("dpkg failed on {}", host->Hostname());
    return {};
  }
};

// Installs on a new host per name and returns what the printer returns. The hosts' command
// handlers are placeholders, since the fake installer does not call them.
base::core::Error RunInstall(testing::TestEnv& t, const std::vector<std::string>& names, FakeInstaller& installer) {
  Metadata meta{"quarneldb-server7.3.10", "7.3.10", fleet::pkg::Dpkg};
  auto reports = std::make_shared<InstallReports>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& name : names) {
    auto host = t.AddHost(name, [](const base::proc::FakeCall&) { return base::proc::FakeReply{}; });
    units.push_back(InstallHelper(t.env, host, meta, installer, reports, "/tmp/p.deb", false, false));
  }
  t.env.Parallelism = 1;
  // The parallelism of 1 given here makes the units run in the order of `names`, which the exact
  // counters in the tests need.
  auto finished = base::concurrency::ParallelExecuteWithCancel(base::core::Context::Background(), 1, std::move(units),
                                                               base::concurrency::NewDoneChan());
  return PrintInstallReports(t.env, meta, *reports, finished, static_cast<int>(names.size()));
}

// The counter includes failures, so h2 takes 2/3 and h3 gets 3/3, while the summary counts only
// the two successes.
TEST(PrintInstallReports, OneLinePerHostInArrivalOrderAndTheSummary) {
  testing::TestEnv t;
  FakeInstaller installer;
  installer.failing = {"h2"};
  auto err = RunInstall(t, {"h1", "h2", "h3"}, installer);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dpkg failed on h2");
  EXPECT_THAT(t.Out(), HasSubstr("Installed quarneldb-server7.3.10 on host h1 (1/3)\n"));
  EXPECT_THAT(t.Out(), HasSubstr("Failed to install quarneldb-server7.3.10 on host h2 (2/3)\n"));
  EXPECT_THAT(t.Out(), HasSubstr("Installed quarneldb-server7.3.10 on host h3 (3/3)\n"));
  EXPECT_THAT(t.Out(), HasSubstr("Successfully installed on 2 hosts\n"));
}

// Covers the three endings: some installed (with the singular "host"), none installed, and no
// hosts at all. The last one is a success and gives no error.
TEST(PrintInstallReports, Summaries) {
  struct Case {
    std::vector<std::string> hosts;
    std::set<std::string> failing;
    std::string summary;
  };
  const Case cases[] = {
      {{"h1"}, {}, "Successfully installed on 1 host\n"},
      {{"h1", "h2"}, {"h1", "h2"}, "Failed to install quarneldb-server7.3.10 on any host\n"},
      {{}, {}, "No hosts to install quarneldb-server7.3.10 on\n"},
  };
  for (const auto& c : cases) {
    // A new environment for each case keeps one case's output from satisfying the next one's
    // check.
    testing::TestEnv t;
    FakeInstaller installer;
    installer.failing = c.failing;
    auto err = RunInstall(t, c.hosts, installer);
    EXPECT_EQ(static_cast<bool>(err), !c.failing.empty());
    EXPECT_THAT(t.Out(), HasSubstr(c.summary));
  }
}

// A host whose listing fails is logged and left out, which is no error; a
// host that cannot be reached is one: the first such error comes back as the
// connection gave it.
TEST(ListInstalledPackages, LeavesOutAFailedListingAndNamesAnUnreachableHost) {
  testing::TestEnv t;
  // Builds a handler that answers `dpkg-query` with the given output and exit code, and fails
  // other programs with exit code 1.
  auto listing = [](std::string out, int code) {
    return [out, code](const base::proc::FakeCall& call) {
      if (call.program == "dpkg-query") return base::proc::FakeReply{out, "", code};
      return base::proc::FakeReply{"", "", 1};
    };
  };
  // Listed with 7.3.2 first, while the check below expects 7.3.10 first, so the sort by name is
  // tested as well.
  auto h1 = t.AddHost("h1", listing("quarneldb-server7.3.2 7.3.2 ii\nquarneldb-server7.3.10 7.3.10 ii\n", 0));
  auto h2 = t.AddHost("h2", listing("", 2));
  auto h3 = fleet::system::NewRemoteHost("h3", "", "", "", "", std::nullopt);  // never connected
  auto h4 = fleet::system::NewRemoteHost("h4", "", "", "", "", std::nullopt);
  t.env.Io->SetVerbosity(1);
  t.env.Parallelism = 1;  // the reports in the hosts' order
  auto collected = ListInstalledPackages(base::core::Context::Background(), t.env, {h1, h2, h3, h4}, fleet::pkg::Dpkg);

  // Only h1 has an entry: h2 failed its listing, and h3 and h4 have no connection.
  ASSERT_EQ(collected.packages.size(), 1u);
  EXPECT_EQ(collected.packages.at(h1->ID()),
            (std::vector<PackageInfo>{{"quarneldb-server7.3.10", "7.3.10", false},
                                      {"quarneldb-server7.3.2", "7.3.2", false}}));
  // Both unreachable hosts are kept, and `Err` returns the one for h3 because it was reported
  // first. `ErrWithUnlisted` gives the same error, although h2's listing failed earlier.
  ASSERT_EQ(collected.failures.size(), 2u);
  auto err = collected.Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "host h3 is not connected");
  EXPECT_EQ(collected.ErrWithUnlisted().Message(), "host h3 is not connected");
  EXPECT_THAT(t.Log(), HasSubstr("Error getting installed packages for host h2: "));
  ASSERT_EQ(collected.unlisted.size(), 1u);
  EXPECT_EQ(collected.unlisted[0].first, "h2");
  // Without connection errors, `ErrWithUnlisted` gets past `Err` and returns the failed listing of
  // h2, wrapped with its host name.
  collected.failures.clear();
  EXPECT_THAT(collected.ErrWithUnlisted().Message(),
              HasSubstr("could not get the installed packages of host h2: "));
}

// The hash here has 16 characters, of which the expected texts show the first ten.
TEST(FormatVersion, TheVersionTheUserAskedForBesideTheOneResolved) {
  fleet::brisel::PackageSpec production{"quarneldb-server-deb", "7.3.2", "0123456789abcdef", "production"};
  fleet::brisel::PackageSpec dev = production;
  dev.Channel = "dev";
  // The result of `Set` is ignored, so a text that did not parse would show up only as a wrong
  // version string below.
  auto spec = [](std::string text) {
    fleet::brisel::ReleaseSpec s;
    s.Set(text).Ignore();
    return s;
  };
  EXPECT_EQ(FormatVersion(fleet::brisel::ReleaseSpec{}, production), "7.3.2");
  EXPECT_EQ(FormatVersion(spec("latest"), production), "7.3.2");
  EXPECT_EQ(FormatVersion(spec("7.3.2"), production), "7.3.2");
  // The "dev:" part is not in the tag, which is "7.3"; the last bracket comes from the resolved
  // package's channel.
  EXPECT_EQ(FormatVersion(spec("dev:7.3"), dev), "7.3.2-0123456789 (7.3) (dev)");
  // The tag equals version and short hash, so it is shown once, without brackets.
  EXPECT_EQ(FormatVersion(spec("7.3.2-0123456789"), production), "7.3.2-0123456789");
}

}  // namespace
}  // namespace traskel::ops::package_utils

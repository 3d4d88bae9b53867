/*
 * Drives the deb and rpm hosts with a fake command runner that gives set replies and records each
 * call, so the tests check both what is parsed and what is run. ListingHost bundles such a runner
 * with captured log streams. One test instead runs a real shell on a PATH of its own, to show how
 * many commands InstalledPackages needs.
 */
#include "fleet/pkg/deb_rpm.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/core/context.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"
#include "tests/support/temp_dir.h"

namespace traskel::fleet::pkg {
namespace {

// The same two base names that InstalledPackages uses, so the tests that call InstalledVersions
// directly filter as it does.
const std::vector<std::string> kBases = {"quarneldb-server", "dravik-server"};

// A host whose package program prints `out` (and `err`) for every command.
struct ListingHost {
  explicit ListingHost(std::string out, int code = 0, std::string err = "")
      : fake([=](const base::proc::FakeCall& call) {
          // The look-up of dravikctl always fails here, so no package of a ListingHost is active
          // unless a path is given.
          if (call.program == "which") return base::proc::FakeReply{"", "", 1};
          return base::proc::FakeReply{out, err, code};
        }) {}
  base::proc::FakeCommander fake;
  // The package hosts keep a bare pointer to this io object, so the ListingHost must outlive them.
  // The tests declare it first.
  base::io::testing::Streams streams;
};

// The blank after the status in some rows is the third character that dpkg prints when there is no
// error flag. Splitting into fields drops it.
TEST(DpkgHost, InstalledVersionsKeepsInstalledServerPackagesOnly) {
  struct Case {
    std::string listing;
    std::map<std::string, std::string> want;
    std::set<std::string> unfinished = {};  // removals dpkg did not finish
  };
  const Case cases[] = {
      {"quarneldb-server7.3.10 7.3.10 ii \n", {{"quarneldb-server7.3.10", "7.3.10"}}},
      {"quarneldb-server7.3.10 7.3.10 rc \n", {}},
      // A removal or purge that dpkg did not finish leaves the package in
      // part; an install cut short is not an installed package.
      {"quarneldb-server7.3.10 7.3.10 rH \nquarneldb-server7.3.11 7.3.11 pF \n",
       {{"quarneldb-server7.3.10", "7.3.10"}, {"quarneldb-server7.3.11", "7.3.11"}},
       {"quarneldb-server7.3.10", "quarneldb-server7.3.11"}},
      {"quarneldb-server7.3.10 7.3.10 iU \nquarneldb-server7.3.11 7.3.11 pn \n", {}},
      // Selected for removal, nothing removed yet: installed.
      {"quarneldb-server7.3.10 7.3.10 ri \nquarneldb-server7.3.11 7.3.11 pi \n",
       {{"quarneldb-server7.3.10", "7.3.10"}, {"quarneldb-server7.3.11", "7.3.11"}}},
      {"dravik-server7.1.8-abc 7.1.8 ii\n", {{"dravik-server7.1.8-abc", "7.1.8"}}},
      // No version, and a dash before the version: not server packages.
      {"quarneldb-server 7.3.10 ii\nquarneldb-server-7.3.10 7.3.10 ii\n", {}},
      {"libc6 2.36 ii\n\n   \nquarneldb-server7.3.2 7.3.2 ii\n", {{"quarneldb-server7.3.2", "7.3.2"}}},
      // A later line of one name wins.
      {"quarneldb-server7.3.2 7.3.2-1 ii\nquarneldb-server7.3.2 7.3.2-2 ii\n", {{"quarneldb-server7.3.2", "7.3.2-2"}}},
  };
  for (const auto& c : cases) {
    // A new host for each case, so that no unfinished removal carries over from the row before.
    ListingHost host(c.listing);
    DpkgHost dpkg(host.fake.Get(), "", host.streams.io.get());
    auto versions = dpkg.InstalledVersions(base::core::Context::Background(), kBases);
    ASSERT_TRUE(versions.ok()) << c.listing << versions.error().Message();
    EXPECT_EQ(*versions, c.want) << c.listing;
    // Only wanted names are asked about, which also shows that "ri" and "pi" are listed without
    // being marked unfinished.
    for (const auto& [name, version] : c.want) EXPECT_EQ(dpkg.RemovalUnfinished(name), c.unfinished.count(name) > 0) << name;
  }
}

// The name "x" matches no base and its line still fails, because the status is read before the
// name is matched. The message quotes the whole line and then, for a bad status, adds the reason:
// "i" is too short and "z" is no known state.
TEST(DpkgHost, InstalledVersionsFailsOnALineItCannotRead) {
  struct Case {
    std::string listing;
    std::string message;
  };
  const Case cases[] = {
      {"quarneldb-server7.3.10 7.3.10\n",
       "could not parse dpkg-query output: quarneldb-server7.3.10 7.3.10"},
      {"x 1 i\n", "could not parse dpkg-query output: x 1 i: cannot parse abbreviated status: i"},
      {"x 1 iz\n",
       "could not parse dpkg-query output: x 1 iz: unrecognized status component: z"},
  };
  for (const auto& c : cases) {
    ListingHost host(c.listing);
    DpkgHost dpkg(host.fake.Get(), "", host.streams.io.get());
    auto versions = dpkg.InstalledVersions(base::core::Context::Background(), kBases);
    ASSERT_FALSE(versions.ok()) << c.listing;
    EXPECT_EQ(versions.error().Message(), c.message);
  }
}

// An empty listing is a success with no packages. The single call shows that asking for versions
// looks up no dravikctl.
TEST(DpkgHost, RunsDpkgQueryWithTheLiteralFormat) {
  ListingHost host("");
  DpkgHost dpkg(host.fake.Get(), "", host.streams.io.get());
  ASSERT_TRUE(dpkg.InstalledVersions(base::core::Context::Background(), kBases).ok());
  auto calls = host.fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "dpkg-query");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{
                               "--show", "--showformat",
                               "${Package} ${Version} ${db:Status-Abbrev}\\n"}));
  // Set by run for each command, so that output comes back byte for byte.
  EXPECT_TRUE(calls[0].binary_output);
}

// The "bash" line is read but matches no base. The line of three blanks and the line with a name
// alone both have fewer than two fields, and each fails its listing.
TEST(RPMHost, InstalledVersionsSkipsEmptyLinesOnlyAndConsultsNoStatus) {
  struct Case {
    std::string listing;
    bool ok;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"quarneldb-server7.3.10 7.3.10\nbash 5.2\n\n", true,
       {{"quarneldb-server7.3.10", "7.3.10"}}},
      {"quarneldb-server7.3.10 7.3.10\n   \n", false, {}},
      {"quarneldb-server7.3.10\n", false, {}},
  };
  for (const auto& c : cases) {
    ListingHost host(c.listing);
    RPMHost rpm(host.fake.Get(), "", host.streams.io.get());
    auto versions = rpm.InstalledVersions(base::core::Context::Background(), kBases);
    ASSERT_EQ(versions.ok(), c.ok) << c.listing;
    if (c.ok) EXPECT_EQ(*versions, c.want);
    if (!c.ok) {
      // rfind with position 0 can match only at the start, so this checks the prefix and leaves
      // the quoted line open.
      EXPECT_EQ(versions.error().Message().rfind("could not parse rpm --query output: ", 0), 0u);
    }
  }
}

// The two programs are held to different rules: dpkg's output must be one line, cut at the colon,
// while rpm's is taken whole.
TEST(Owner, DpkgWantsOneLineAndRpmGivesThePrintedText) {
  auto ctx = base::core::Context::Background();
  {
    ListingHost host("quarneldb-server7.3.10: /opt/q/bin/dravikctl\n");
    DpkgHost dpkg(host.fake.Get(), "", host.streams.io.get());
    auto owner = dpkg.Owner(ctx, "/opt/q/bin/dravikctl");
    ASSERT_TRUE(owner.ok()) << owner.error().Message();
    EXPECT_EQ(*owner, "quarneldb-server7.3.10");
  }
  {
    ListingHost host("a: /x\nb: /x\n");
    DpkgHost dpkg(host.fake.Get(), "", host.streams.io.get());
    auto owner = dpkg.Owner(ctx, "/x");
    ASSERT_FALSE(owner.ok());
    // The error carries the complete output, both lines and the last newline, not just the first
    // owner.
    EXPECT_EQ(owner.error().Message(), "could not parse dpkg-query output:\na: /x\nb: /x\n");
  }
  {
    ListingHost host(" quarneldb-server7.3.10 ");
    RPMHost rpm(host.fake.Get(), "", host.streams.io.get());
    auto owner = rpm.Owner(ctx, "/x");
    ASSERT_TRUE(owner.ok());
    // The blanks around the name survive, which shows that nothing is trimmed.
    EXPECT_EQ(*owner, " quarneldb-server7.3.10 ");
    EXPECT_EQ(host.fake.CommandLines(),
              std::vector<std::string>{"rpm --query --queryformat %{NAME} --file /x"});
  }
}

TEST(InstalledPackages, MarksThePackageOfTheActiveDravikctl) {
  auto ctx = base::core::Context::Background();
  // Replies depend on the command: readlink gives the target, dpkg-query --search names its owner,
  // and anything else gets the listing. The package is active because the owner's name equals the
  // listed name.
  base::proc::FakeCommander fake([](const base::proc::FakeCall& call) {
    if (call.program == "readlink") return base::proc::FakeReply{"/opt/q/7.3.10/dravikctl"};
    if (call.program == "dpkg-query" && call.args[0] == "--search") {
      return base::proc::FakeReply{"quarneldb-server7.3.10: /opt/q/7.3.10/dravikctl\n"};
    }
    return base::proc::FakeReply{"quarneldb-server7.3.10 7.3.10 ii\nquarneldb-server7.3.2 7.3.2 ii\n"};
  });
  base::io::testing::Streams streams;
  // With the path given, dravikctl need not be looked up.
  DpkgHost dpkg(fake.Get(), "/usr/bin/dravikctl", streams.io.get());
  auto packages = dpkg.InstalledPackages(ctx);
  ASSERT_TRUE(packages.ok()) << packages.error().Message();
  // In name order, where "7.3.10" sorts before "7.3.2". The field left out at the end, the
  // unfinished removal, takes its default.
  std::vector<PackageInfo> want = {{"quarneldb-server7.3.10", "7.3.10", true},
                                   {"quarneldb-server7.3.2", "7.3.2", false}};
  EXPECT_EQ(*packages, want);
}

// The failed look-up is no error of the call: the listing still comes back, with the active flag
// false.
TEST(InstalledPackages, AHostWithoutDravikctlHasNoActivePackage) {
  ListingHost host("quarneldb-server7.3.10 7.3.10 ii\n");
  DpkgHost dpkg(host.fake.Get(), "", host.streams.io.get());
  auto packages = dpkg.InstalledPackages(base::core::Context::Background());
  ASSERT_TRUE(packages.ok()) << packages.error().Message();
  EXPECT_EQ(*packages, (std::vector<PackageInfo>{{"quarneldb-server7.3.10", "7.3.10", false}}));
}

// Over a real shell, whose PATH holds `which`, `readlink`, a dravikctl
// that links into a server's directory and a dpkg-query that prints the
// listing and the owner: the look-up, the link's target and the listing
// are one command, the owner of the target one more; without a findable
// dravikctl no package is active and the listing is the same one command.
TEST(InstalledPackages, TheLookUpTheLinkAndTheListingAreOneCommand) {
  tests::support::TempDir dir;
  const std::string bin = dir.path() + "/bin", server = dir.path() + "/opt/q/7.3.10";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(server);
  // The commands below see only this directory as their PATH, so each tool that the batch script
  // calls must be linked into it.
  for (const char* tool : {"which", "readlink", "sh"}) {
    std::filesystem::create_symlink(std::string("/usr/bin/") + tool, bin + "/" + tool);
  }
  std::ofstream(server + "/dravikctl") << "#!/bin/sh\n";
  // It must be executable, since which passes over files that are not.
  std::filesystem::permissions(server + "/dravikctl", std::filesystem::perms::owner_all);
  // For --search the stub names 7.3.10 as owner of whatever path it is asked about. For any other
  // call it prints the listing.
  std::ofstream(bin + "/dpkg-query")
      << "#!/bin/sh\n"
         "if [ \"$1\" = --search ]; then echo \"quarneldb-server7.3.10: $2\"; exit; fi\n"
         "printf 'quarneldb-server7.3.10 7.3.10 ii\\nquarneldb-server7.3.2 7.3.2 ii\\n'\n";
  std::filesystem::permissions(bin + "/dpkg-query", std::filesystem::perms::owner_all);
  std::vector<std::string> ran;
  base::proc::Commander local = base::proc::NewCommander({base::proc::Execer});
  base::proc::Commander comm = [&](const base::core::ContextPtr& ctx, const std::string& program,
                                   const std::vector<std::string>& args) {
    // Records the program and its first argument before env is put in front, so the list shows
    // what DpkgHost asked for.
    ran.push_back(program + " " + (args.empty() ? "" : args.front()));
    // env sets PATH first and then finds the program through it, so sh and dpkg-query come from
    // the temporary directory.
    std::vector<std::string> all = {"PATH=" + bin, program};
    all.insert(all.end(), args.begin(), args.end());
    return local(ctx, "/usr/bin/env", all);
  };
  base::io::testing::Streams streams;
  // The order matters: the first round makes the dravikctl link and the second removes it.
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "a dravikctl" : "none");
    // Both rounds append to the same list, so it starts empty in each.
    ran.clear();
    if (linked) std::filesystem::create_symlink(server + "/dravikctl", bin + "/dravikctl");
    if (!linked) std::filesystem::remove(bin + "/dravikctl");
    DpkgHost dpkg(comm, "", streams.io.get());
    auto packages = dpkg.InstalledPackages(base::core::Context::Background());
    ASSERT_TRUE(packages.ok()) << packages.error().Message();
    // Only the active flag of 7.3.10 differs between the rounds. The listing is the same.
    EXPECT_EQ(*packages, (std::vector<PackageInfo>{{"quarneldb-server7.3.10", "7.3.10", linked},
                                                   {"quarneldb-server7.3.2", "7.3.2", false}}));
    // Without a target there is no owner to ask for, so the second command falls away.
    const std::vector<std::string> want =
        linked ? std::vector<std::string>{"sh -c", "dpkg-query --search"} : std::vector<std::string>{"sh -c"};
    EXPECT_EQ(ran, want);
  }
}

// Both hosts share one fake, so its record shows their commands in the order they ran. An Error
// that tests false means success.
TEST(Install, APreinstalledPathRunsNothingAndAFileRunsThePackageProgram) {
  auto ctx = base::core::Context::Background();
  ListingHost host("");
  DpkgHost dpkg(host.fake.Get(), "", host.streams.io.get());
  RPMHost rpm(host.fake.Get(), "", host.streams.io.get());
  ASSERT_FALSE(dpkg.Install(ctx, "/opt/pre", true, true));
  ASSERT_FALSE(rpm.Install(ctx, "/opt/pre", true, true));
  // Checked before the real installs, while a preinstalled path is all that has been passed.
  EXPECT_TRUE(host.fake.Calls().empty());
  ASSERT_FALSE(dpkg.Install(ctx, "/tmp/p.deb", false, false));
  ASSERT_FALSE(rpm.Install(ctx, "/tmp/p.rpm", false, false));
  ASSERT_FALSE(dpkg.Uninstall(ctx, "quarneldb-server7.3.10"));
  ASSERT_FALSE(rpm.Uninstall(ctx, "quarneldb-server7.3.10"));
  EXPECT_EQ(host.fake.CommandLines(),
            (std::vector<std::string>{"dpkg --install /tmp/p.deb",
                                      "rpm --install --replacepkgs /tmp/p.rpm",
                                      "dpkg --remove quarneldb-server7.3.10",
                                      "rpm --erase quarneldb-server7.3.10"}));
}

// Exit status 1 is not the 127 of a missing program, so the runner's own error is returned as it
// is.
TEST(Install, AFailedCommandLogsBothOutputsAndReturnsItsOwnError) {
  ListingHost host("some output", 1, "dpkg: error processing archive");
  // Raised so that the failure entry, which is written at debug level, reaches the log.
  host.streams.io->SetVerbosity(2);
  DpkgHost dpkg(host.fake.Get(), "", host.streams.io.get());
  auto err = dpkg.Install(base::core::Context::Background(), "/tmp/p.deb", false, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error running command: `dpkg --install /tmp/p.deb`: exit status 1");
  // The log names only the program and its first argument. The package path appears in the
  // returned error instead.
  EXPECT_NE(host.streams.log->str().find(
                "\"dpkg --install\" failed; STDOUT: some output\nSTDERR: dpkg: error processing "
                "archive"),
            std::string::npos)
      << host.streams.log->str();
}

}  // namespace
}  // namespace traskel::fleet::pkg

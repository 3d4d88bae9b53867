// The version checks' rules: the upgrade decision, package-name pieces,
// production commits and the per-host active versions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "ops/upgrade/version_checks.h"

namespace traskel::ops::upgrade {
namespace {

// EXPECT_TRUE is used because gtest's ASSERT macros need a function returning void. A text that
// does not parse therefore fails the test but still yields a default version, and the remaining
// rows run.
base::text::SemVer CheckV(const std::string& text) {
  auto v = base::text::ParseSemVer(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : base::text::SemVer{};
}

// Each row feeds DecideUpgrade one pair of versions and one pair of commits and pins the whole
// decision: the flag, the printed line and the error. At most one of line and error is filled.
// Both stay empty when the skip flag is set or the target is plainly newer, as in 7.3.2 to 7.5.0.
TEST(VersionChecks, Decision) {
  struct Case {
    std::string current, target;
    bool skip;
    std::string installed, target_commit;
    bool needs_upgrade;
    std::string line, error;
  };
  // The braces take the refused target. The template is a runtime string, so fmt::runtime is
  // needed to format it below.
  const std::string downgrade =
      "Cannot perform automatic upgrade from 7.3.2 to {}. If you want to perform the operation anyway, please add "
      "--skip-version-check flag to your command";
  // Equal versions fall back to comparing commits, and build metadata does not make versions
  // differ: 7.3.2+b1 counts as 7.3.2. A shortened commit matches only at 10 characters, so 5a1c0
  // leads to an upgrade although it begins the installed commit. A pre-release sorts below its
  // release, which makes 7.3.2 to 7.3.2-rc1 a refused downgrade. With the skip flag the same
  // version is installed again and 7.3.1 is accepted.
  const std::vector<Case> cases = {
      {"7.3.2", "7.3.2", false, "abc", "abc", false, "The cluster is already running version 7.3.2", ""},
      {"7.3.2", "7.3.2", true, "abc", "abc", true, "", ""},
      {"7.3.2", "7.3.2+b1", false, "abc", "abc", false, "The cluster is already running version 7.3.2+b1", ""},
      {"7.3.2", "7.3.2", false, "abc", "def", true, "Upgrade from commit abc to def on version 7.3.2 will be performed",
       ""},
      // A package file names its build by the commit's first 10 characters.
      {"7.3.2", "7.3.2", false, "5a1c0ffee0123456789abcdef", "5a1c0ffee0", false,
       "The cluster is already running version 7.3.2", ""},
      {"7.3.2", "7.3.2", false, "5a1c0ffee0123456789abcdef", "5a1c0ffee1", true,
       "Upgrade from commit 5a1c0ffee0123456789abcdef to 5a1c0ffee1 on version 7.3.2 will be performed", ""},
      {"7.3.2", "7.3.2", false, "5a1c0ffee0123456789abcdef", "5a1c0", true,
       "Upgrade from commit 5a1c0ffee0123456789abcdef to 5a1c0 on version 7.3.2 will be performed", ""},
      {"7.3.2", "7.3.1", false, "abc", "def", false, "", fmt::format(fmt::runtime(downgrade), "7.3.1")},
      {"7.3.2", "7.3.2-rc1", false, "abc", "def", false, "", fmt::format(fmt::runtime(downgrade), "7.3.2-rc1")},
      {"7.3.2", "7.3.1", true, "abc", "def", true, "", ""},
      {"7.3.2", "7.5.0", false, "abc", "def", true, "", ""},
  };
  for (const Case& c : cases) {
    VersionDecision d = DecideUpgrade(CheckV(c.current), CheckV(c.target), c.skip, c.installed, c.target_commit);
    EXPECT_EQ(d.NeedsUpgrade, c.needs_upgrade) << c.current << " -> " << c.target;
    EXPECT_EQ(d.Line, c.line) << c.current << " -> " << c.target;
    // Rows that expect no error compare with an empty message, so an unset Err must give an empty
    // text.
    EXPECT_EQ(d.Err.Message(), c.error) << c.current << " -> " << c.target;
  }
}

// The version the nodes run, from each node's; a mix is taken only as an
// upgrade that stopped half-way, to the target or to a version below it.
TEST(VersionChecks, RunningVersion) {
  struct Case {
    std::vector<std::string> running;
    std::string target, current, error;
    // Kept last and defaulted so that rows which do not depend on the master can leave it out.
    std::string master = "";  // the master aggregator's version; empty: not known
  };
  // The rows expect the first node's version to be named first, then the first version that
  // differs from it: 8.1.30, 8.1.29, 8.1.31 gives "8.1.30 and 8.1.29". Reordering the nodes
  // changes the message.
  const std::string mixed = "There are nodes running different Quarnel DB versions: ";
  // The last three mixes fail for different reasons. With target 8.1.30 the other node is newer
  // than the target. With 8.1.30 and 8.1.29 beside the target there are two older versions instead
  // of one. With 8.1.31 and 8.1.32 the node off the target is again the newer one.
  const std::vector<Case> cases = {
      {{"8.1.30", "8.1.30", "8.1.30"}, "8.1.31", "8.1.30", ""},
      {{"8.1.32"}, "8.1.31", "8.1.32", ""},  // a downgrade is decided later
      // The first leaves, or every node but the master, already upgraded.
      {{"8.1.30", "8.1.31", "8.1.30"}, "8.1.31", "8.1.30", ""},
      {{"8.1.31", "8.1.31", "8.1.30"}, "8.1.31", "8.1.30", ""},
      // An upgrade to 8.1.31 stopped half-way, its master not yet
      // restarted, and the next goes further.
      {{"8.1.30", "8.1.31", "8.1.30"}, "8.1.32", "8.1.30", "", "8.1.30"},
      {{"8.1.31", "8.1.30"}, "8.1.32", "8.1.30", "", "8.1.30"},
      // The master on the newer one is no upgrade stopped half-way.
      {{"8.1.31", "8.1.30"}, "8.1.32", "", mixed + "8.1.31 and 8.1.30", "8.1.31"},
      {{"8.1.30", "8.1.31", "8.1.30"}, "8.1.32", "", mixed + "8.1.30 and 8.1.31"},
      // Any other mix.
      {{"8.1.30", "8.1.31", "8.1.30"}, "8.1.30", "", mixed + "8.1.30 and 8.1.31"},
      {{"8.1.30", "8.1.29", "8.1.31"}, "8.1.31", "", mixed + "8.1.30 and 8.1.29"},
      {{"8.1.31", "8.1.32"}, "8.1.31", "", mixed + "8.1.31 and 8.1.32"},
  };
  for (const Case& c : cases) {
    std::vector<base::text::SemVer> running;
    for (const auto& v : c.running) running.push_back(CheckV(v));
    // An empty master leaves the third argument out, so RunningVersion sees nullopt and not a
    // parsed version.
    auto current = c.master.empty() ? RunningVersion(running, CheckV(c.target))
                                    : RunningVersion(running, CheckV(c.target), CheckV(c.master));
    const std::string label = ::testing::PrintToString(c.running) + " -> " + c.target;
    if (!c.error.empty()) {
      // An unexpected success is turned into the text "no error", so the mismatch is reported
      // without asking a good result for its error.
      EXPECT_EQ(current.ok() ? "no error" : current.error().Message(), c.error) << label;
    } else if (current.ok()) {
      EXPECT_EQ(current->String(), c.current) << label;
    } else {
      // Reached when a version was expected but an error came back; the result must not be
      // dereferenced here, so the error's message is shown instead.
      ADD_FAILURE() << label << ": " << current.error().Message();
    }
  }
}

// The directory is dropped, the hyphen before the version is optional, and a missing commit gives
// an empty second piece. A second hyphenated piece after the version, as in 7.3.2-abc-def, makes
// the name unreadable and both pieces come back empty.
TEST(VersionChecks, PackageNamePieces) {
  struct Case {
    std::string name, version, commit;
  };
  const std::vector<Case> cases = {
      {"/tmp/quarneldb-server-7.3.2-0123456789", "7.3.2", "0123456789"},
      {"quarneldb-server-7.3.2", "7.3.2", ""},
      {"dravik-server7.3.2-abc", "7.3.2", "abc"},
      {"7.3.2", "7.3.2", ""},
      {"/opt/x/quarneldb-server-7.3.2-abc-def", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackageNameVersionAndCommit(c.name), std::make_pair(c.version, c.commit)) << c.name;
  }
  EXPECT_TRUE(IsProductionCommitID("0123456789", "0123456789abcdef"));
  // Nine characters are refused even though they begin the hash: the length must match as well as
  // the prefix.
  EXPECT_FALSE(IsProductionCommitID("012345678", "0123456789abcdef"));
  EXPECT_FALSE(IsProductionCommitID("0123456789", "012345678"));  // a short production hash
  EXPECT_FALSE(IsProductionCommitID("", ""));
}

// The two per-host checks differ in strictness, and the same hosts are run through both to show
// it.
TEST(VersionChecks, ActiveVersionsPerHost) {
  auto host = [](const std::string& name) {
    return fleet::system::NewRemoteHost(name, "", "", "", "", fleet::system::Credentials{0, "", name, ""});
  };
  std::vector<fleet::system::HostPtr> hosts = {host("a"), host("b")};
  // Entries are keyed by the host's ID string, not its name. The last field marks the active
  // package: host a has 7.3.1 installed but runs 7.3.2-rc1.
  InstalledPackages installed = {
      {hosts[0]->ID().String(), {{"quarneldb-server", "7.3.1", false}, {"quarneldb-server", "7.3.2-rc1", true}}},
      {hosts[1]->ID().String(), {{"quarneldb-server", "7.3.2", true}}},
  };
  // The exact check fails because 7.3.2-rc1 on host a is not 7.3.2.
  EXPECT_FALSE(IsVersionActiveOnAllHosts(hosts, installed, CheckV("7.3.2")));
  // Here the pre-release part is ignored, so host a's 7.3.2-rc1 counts as 7.3.2 and no host is
  // listed.
  EXPECT_THAT(GetHostsWithDifferentVersion(hosts, installed, CheckV("7.3.2")), ::testing::IsEmpty());
  // Host a is listed although 7.3.1 is installed there, because only the active package counts.
  EXPECT_THAT(GetHostsWithDifferentVersion(hosts, installed, CheckV("7.3.1")), ::testing::ElementsAre("a", "b"));
  installed.erase(hosts[1]->ID().String());  // a host without any package
  EXPECT_THAT(GetHostsWithDifferentVersion(hosts, installed, CheckV("7.3.2")), ::testing::ElementsAre("b"));
  // With no hosts there is none to contradict the version, so the answer is true.
  EXPECT_TRUE(IsVersionActiveOnAllHosts({}, installed, CheckV("7.3.2")));
  EXPECT_EQ(getActiveVersion({}), "");
}

}  // namespace
}  // namespace traskel::ops::upgrade

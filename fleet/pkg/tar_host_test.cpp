/*
 * Checks the tar package manager in two layers. The first tests hand written listings, warnings
 * and versions to tarRootDir and bestPackage, with no host involved. The others run on a fixture
 * that builds real tarballs in a temporary directory and installs them with the machine's own tar
 * and shell. State passes from one step to the next through the install directory and its
 * packages.hcl, since a new manager is made for each call. Interrupted runs are imitated by
 * writing a status or the current mark straight into that database, after which the next install
 * or uninstall has to finish the work.
 */
#include "fleet/pkg/tar_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "fleet/system/tar.h"
#include "host/connection/temp_nodes.h"
#include "tests/support/temp_dir.h"

namespace traskel::fleet::pkg {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as "", so comparing with a non-empty text also shows that the
// file is there.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next command reads it. It replaces an old file but makes no directories.
void WriteTarText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Opening for reading also succeeds on a directory under Linux, which the checks of package
// directories need. It follows links, so a dangling one counts as missing.
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

int TarSh(const std::string& script) { return std::system(script.c_str()); }

TEST(TarRootDir, TakesTheFirstTopLevelDirectoryAndRefusesMembersOutsideIt) {
  struct Case {
    std::string listing;
    std::string root;  // empty: refused
  };
  // A root is a member whose only "/" is its last character. "quarneldb-server-7.3.10/dravikctl"
  // alone has its slash in the middle, so no root is found. In
  // "quarneldb-server-7.3.10/../dravikctl.hcl" the first component does match the root, and it is
  // the ".." component that gets it refused.
  const Case cases[] = {
      {"quarneldb-server-7.3.10/\nquarneldb-server-7.3.10/dravikctl\n", "quarneldb-server-7.3.10"},
      // Files listed before their directory.
      {"quarneldb-server-7.3.10/dravikctl\nquarneldb-server-7.3.10/lib/x\nquarneldb-server-7.3.10/\n",
       "quarneldb-server-7.3.10"},
      {"", ""},
      {"quarneldb-server-7.3.10/dravikctl\n", ""},
      // "./" and "../" would make the install directory or its parent the
      // package directory.
      {"./\n./quarneldb-server-7.3.10/\n", ""},
      {"../\n../x/\n", ""},
      // Members beside the directory land in the install directory itself.
      {"quarneldb-server-7.3.10/\npackages.hcl\n", ""},
      {"quarneldb-server-7.3.10/\nquarneldb-server-7.3.10/../dravikctl.hcl\n", ""},
      {"quarneldb-server-7.3.10/\n/etc/passwd\n", ""},
      {"quarneldb-server-7.3.10/\nother/\n", ""},
  };
  for (const auto& c : cases) {
    auto root = tarRootDir(c.listing, "/tmp/t.tar.gz");
    if (c.root.empty()) {
      // The streamed text is evaluated only when the check fails, that is, when root does hold a
      // value, so reading *root here is fine.
      EXPECT_FALSE(root.ok()) << c.listing << " gave " << *root;
    } else {
      // This must be an ASSERT: the next line reads the value, which a refused listing does not
      // have.
      ASSERT_TRUE(root.ok()) << c.listing << root.error().Message();
      EXPECT_EQ(*root, c.root);
    }
  }
  // "x" has no slash at all, so the search ends without a root; the message is pinned word for
  // word.
  EXPECT_EQ(tarRootDir("x\n", "/tmp/t.tar.gz").error().Message(),
            "not identify top-level directory in /tmp/t.tar.gz");
}

// The refusal names the member, not a warning of tar's that came with the
// listing; what tar warns of beyond the names (a hard link's target it
// would strip) is refused too.
TEST(TarRootDir, TheRefusalNamesTheMemberOrWhatTarWarnedOf) {
  struct Case {
    std::string listing, warnings, refusal;
  };
  // It ends in "/", so dir alone is the directory member and dir + "h" a member inside it.
  const std::string dir = "quarneldb-server-8.1.30/";
  // In the first case both the name and the warning would lead to a refusal; names are checked
  // first, so the member is reported. In the second all names lie inside and "link targets" in the
  // warning selects the hard link wording. The third warning lacks "Removing leading" and is
  // passed over.
  const Case cases[] = {
      {dir + "\n" + dir + "../../../../tmp/x\n",
       "tar: Removing leading `quarneldb-server-8.1.30/../../../../' from member names\n",
       "/tmp/t.tar.gz holds \"quarneldb-server-8.1.30/../../../../tmp/x\", which lies outside its top-level directory "
       "quarneldb-server-8.1.30"},
      {dir + "\n" + dir + "h\n", "tar: Removing leading `/' from hard link targets\n",
       "/tmp/t.tar.gz holds a hard link whose target lies outside its top-level directory quarneldb-server-8.1.30 "
       "(tar: \"tar: Removing leading `/' from hard link targets\")"},
      {dir + "\n" + dir + "dravikctl\n", "tar: a warning of no consequence\n", ""},
  };
  for (const Case& c : cases) {
    auto root = tarRootDir(c.listing, "/tmp/t.tar.gz", c.warnings);
    if (c.refusal.empty()) {
      EXPECT_TRUE(root.ok()) << root.error().Message();
    } else {
      ASSERT_FALSE(root.ok()) << c.listing;
      EXPECT_EQ(root.error().Message(), c.refusal);
    }
  }
}

TEST(BestPackage, HighestPrecedenceAndTheLaterOfEqualOnes) {
  // The major version is fixed at 7, so pv("b", 3, 10) is 7.3.10 at path "b".
  auto pv = [](std::string path, uint64_t minor, uint64_t patch, std::string pre = "",
               std::string build = "") {
    return PackageVersion{{path}, {7, minor, patch, pre, build}};
  };
  // Numbers compare as numbers: 7.3.10 beats 7.3.2, although "2" sorts after "10" as text.
  EXPECT_EQ(bestPackage({pv("a", 1, 8), pv("b", 3, 10), pv("c", 3, 2)}).Package.Path, "b");
  // A pre-release ranks below its release, so 7.3.10-rc1 does not replace 7.3.10 even though it
  // comes later.
  EXPECT_EQ(bestPackage({pv("a", 3, 10), pv("b", 3, 10, "rc1")}).Package.Path, "a");
  // Build metadata has no part in precedence, so b1 and b2 tie, and the >= in bestPackage lets the
  // later one win.
  EXPECT_EQ(bestPackage({pv("a", 3, 10, "", "b1"), pv("b", 3, 10, "", "b2")}).Package.Path, "b");
}

// A tar install directory on this machine, with server tarballs whose
// dravikctl answers `version` with the tarball's version.
class TarHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = dir / "install";
    // The "/" binds tighter than "+", so dir / "src" is a whole path before it is joined to the
    // command.
    ASSERT_EQ(TarSh("mkdir -p " + install + " " + dir / "src"), 0);
    auto fs = std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs());
    conn = host::connection::Local(base::proc::NewCommander({base::proc::Execer}), fs);
    // The host takes a copy of the path or a view of its text at this point, so install has to be
    // set first.
    host = system::NewLocalHost("localhost", "", "", install, "");
    streams.io->SetVerbosity(0);
  }

  // quarneldb-server-<version>.tar.gz; `extra` adds members beside the
  // top-level directory.
  std::string Tarball(const std::string& version, const std::string& extra = "") {
    std::string name = "quarneldb-server-" + version;
    std::string src = dir / "src";
    TarSh("mkdir -p " + src + "/" + name);
    // installedVersions runs this script in every package whose status is empty and parses the
    // version it prints, so the text must be a valid semantic version.
    WriteTarText(src + "/" + name + "/dravikctl",
              "#!/bin/sh\necho '{\"version\": \"" + version + "\", \"commitHash\": \"c0ffee\"}'\n");
    // The script is run directly, so it needs its execute bit, which tar records and restores.
    TarSh("chmod 755 " + src + "/" + name + "/dravikctl");
    std::string tarball = dir / (name + ".tar.gz");
    // With -C the member names start at the package directory and not at the temporary path, which
    // gives tarRootDir its single top-level directory.
    EXPECT_EQ(TarSh("tar -C " + src + " -czf " + tarball + " " + name + " " + extra), 0);
    return tarball;
  }

  // Each call reads host anew, so a test that replaces host gets a manager for the new one. The io
  // pointer is borrowed from streams.
  TarHost Manager() { return TarHost(*host, conn, streams.io.get()); }

  // This must equal InstallDir joined with the tarball's top-level directory, because Install uses
  // that path as the key of the database entry.
  std::string Pkg(const std::string& version) { return install + "/quarneldb-server-" + version; }

  // Listing also runs the dravikctl of each installed version, so a result shows that the unpacked
  // script works.
  std::vector<PackageInfo> Installed() {
    auto packages = Manager().InstalledPackages(ctx);
    EXPECT_TRUE(packages.ok()) << packages.error().Message();
    return packages.ok() ? *packages : std::vector<PackageInfo>{};
  }

  // The units of the install directory, run by user 1000.
  void WriteUnits() {
    // The old ExecStart lets a test see whether a unit was rewritten, and the User line must
    // survive, since updateServices reads the user from the existing unit.
    WriteTarText(install + "/dravik.service", "[Service]\nUser=1000\nExecStart=/old/dravikctl\n");
    WriteTarText(install + "/dravik@.service", "[Service]\nUser=1000\nExecStart=/old/dravikctl\n");
  }

  base::core::ContextPtr ctx = base::core::Context::Background();
  tests::support::TempDir dir;
  std::string install;
  host::connection::ConnectionPtr conn;
  system::HostPtr host;
  base::io::testing::Streams streams;
};

TEST_F(TarHostTest, FirstInstallUnpacksMarksCurrentAndWritesTheDefaultConfig) {
  // An Error is true when something failed, so ASSERT_FALSE around a call means that it succeeded.
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.10"), false, true));
  EXPECT_TRUE(Exists(Pkg("7.3.10") + "/dravikctl"));
  EXPECT_EQ(ReadText(install + "/dravikctl.hcl"),
            "\nversion = 1\ndefaultInstallDir = \"nodes\"\nnodeMetadataFile = \"nodes/nodes.hcl\"\n");
  // The three lines with their newlines take 28, 37 and, with the leading empty line, 13 bytes: 78
  // in all.
  EXPECT_EQ(ReadText(install + "/dravikctl.hcl").size(), 78u);
  // The config says only "nodes/nodes.hcl"; the relative path ends up below the directory of the
  // config file.
  EXPECT_TRUE(Exists(install + "/nodes/nodes.hcl"));
  EXPECT_TRUE(Exists(install + "/nodes/nodes.hcl.lock"));
  EXPECT_EQ(Installed(), (std::vector<PackageInfo>{{Pkg("7.3.10"), "7.3.10", true}}));
  // Neither unit file exists: nothing to refresh, no warning.
  EXPECT_THAT(streams.out->str(), Not(HasSubstr("WARNING")));
}

TEST_F(TarHostTest, AnExistingConfigIsKeptAndAnInstalledVersionIsNotUnpackedAgain) {
  std::string tarball = Tarball("7.3.10");
  WriteTarText(install + "/dravikctl.hcl", "version = 1\ndefaultInstallDir = \"n2\"\nnodeMetadataFile = \"n2/nodes.hcl\"\n");
  ASSERT_FALSE(Manager().Install(ctx, tarball, false, true));
  EXPECT_EQ(ReadText(install + "/dravikctl.hcl"), "version = 1\ndefaultInstallDir = \"n2\"\nnodeMetadataFile = \"n2/nodes.hcl\"\n");
  // The directory name comes from the config found on disk, not from the default text.
  EXPECT_TRUE(Exists(install + "/n2"));

  // The tarball has no such file, so it would be lost if the package directory were removed and
  // unpacked anew.
  WriteTarText(Pkg("7.3.10") + "/marker", "kept");
  // prepareNodeFiles would make this directory again, so its absence later shows that the step was
  // skipped.
  TarSh("rm -rf " + install + "/n2");
  // The entry is already installed and set_active is false, so Install returns right after finding
  // it; the current mark stays where it was.
  ASSERT_FALSE(Manager().Install(ctx, tarball, false, false));
  EXPECT_TRUE(Exists(Pkg("7.3.10") + "/marker"));
  EXPECT_FALSE(Exists(install + "/n2")) << "postInstall ran again";
  EXPECT_EQ(Installed(), (std::vector<PackageInfo>{{Pkg("7.3.10"), "7.3.10", true}}));
}

TEST_F(TarHostTest, ReinstallAfterAnInterruptedUnpackStartsAfresh) {
  std::string tarball = Tarball("7.3.10");
  // This is the state of a run killed during unpacking: the status is written before tar starts.
  ASSERT_FALSE(HostPackageDB(conn, *host).SetPackageStatus(ctx, Pkg("7.3.10"), "installing"));
  TarSh("mkdir -p " + Pkg("7.3.10"));
  WriteTarText(Pkg("7.3.10") + "/partial", "half");
  ASSERT_FALSE(Manager().Install(ctx, tarball, false, true));
  // Unpacking over the old directory would have left this file; it is gone only because Install
  // removes the directory first.
  EXPECT_FALSE(Exists(Pkg("7.3.10") + "/partial"));
  EXPECT_TRUE(Exists(Pkg("7.3.10") + "/dravikctl"));
  EXPECT_EQ(Installed(), (std::vector<PackageInfo>{{Pkg("7.3.10"), "7.3.10", true}}));
}

TEST_F(TarHostTest, APreinstalledDirectoryLeftByAnInterruptedRunIsRefusedAndKept) {
  std::string pre = dir / "pre/quarneldb-server-7.3.10";
  TarSh("mkdir -p " + pre);
  WriteTarText(pre + "/dravikctl", "#!/bin/sh\necho '{\"version\": \"7.3.10\"}'\n");
  ASSERT_FALSE(HostPackageDB(conn, *host).SetPackageStatus(ctx, pre, "deleting"));
  // For a preinstalled package the path itself is the database key and no tarball is listed. An
  // unfinished status ends in an error here, where a tarball install would remove the directory.
  auto err = Manager().Install(ctx, pre, true, true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("interrupted"));
  EXPECT_TRUE(Exists(pre + "/dravikctl"));
}

TEST_F(TarHostTest, ATarballWithMembersBesideItsDirectoryIsRefusedBeforeUnpacking) {
  WriteTarText(dir / "src/packages.hcl", "overwritten");
  std::string tarball = Tarball("7.3.10", "packages.hcl");
  // Installing another version first gives the install directory a real packages.hcl that the bad
  // tarball could overwrite.
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.2"), false, true));
  std::string db = ReadText(install + "/packages.hcl");
  EXPECT_TRUE(Manager().Install(ctx, tarball, false, true));
  // The listing is checked before any status is written, so the database keeps its exact text,
  // without even an "installing" entry.
  EXPECT_EQ(ReadText(install + "/packages.hcl"), db);
  EXPECT_FALSE(Exists(Pkg("7.3.10")));
}

// An unpack that fails half-way (a member below a plain file) takes away
// what it unpacked, a link out of the directory among it; the entry stays
// "installing", and the next install of the version starts afresh.
TEST_F(TarHostTest, AFailedUnpackLeavesNothingOfThePackageBehind) {
  const std::string src = dir / "src";
  const std::string name = "quarneldb-server-7.3.10";
  // bad holds a directory "a" with the file a/b and a link "out" to /tmp; bad2 holds a plain file
  // named "a" for the same package.
  ASSERT_EQ(
      TarSh("mkdir -p " + src + "/bad/" + name + "/a " + src + "/bad2/" + name + " && ln -s /tmp " + src + "/bad/" +
            name + "/out && echo x > " + src + "/bad/" + name + "/a/b && echo y > " + src + "/bad2/" + name + "/a"),
      0);
  const std::string tarball = dir / "bad.tar.gz";
  // A plain file "a" after the directory "a" and its member: unpacking it
  // fails.
  ASSERT_EQ(TarSh("tar -C " + src + "/bad -cf " + dir / "bad.tar " + name + " && tar -C " + src + "/bad2 -rf " +
                  dir / "bad.tar " + name + "/a && gzip -c " + dir / "bad.tar > " + tarball + " && tar -tzf " +
                  tarball + " >/dev/null"),
            0);
  auto err = Manager().Install(ctx, tarball, false, true);
  ASSERT_TRUE(err);
  // symlink_status does not follow links, so a link left at this path would be noticed even if its
  // target were missing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Pkg("7.3.10")))) << err.Message();
  auto entry = system::HostPackageDB(conn, *host).GetPackage(ctx, Pkg("7.3.10"));
  ASSERT_TRUE(entry.ok() && *entry);
  EXPECT_EQ((*entry)->Status, "installing");
  // The "installing" entry sends this run through the removal again, which has to accept that the
  // directory is already gone.
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.10"), false, true));
  EXPECT_EQ(Installed(), (std::vector<PackageInfo>{{Pkg("7.3.10"), "7.3.10", true}}));
}

// An install cut short before the files its nodes need were made (here the
// config's directory is missing) leaves the version "installing", not
// installed without them: the next install of the tarball makes them. The
// default config goes into place whole, and what a killed writer of it left
// beside it goes.
TEST_F(TarHostTest, AnInstallCutShortBeforeTheNodeFilesIsDoneAgainByTheNext) {
  const std::string etc = dir / "etc";
  // The config path now lies in a directory that does not exist yet; managers made from here on
  // use it.
  host = system::NewLocalHost("localhost", "", etc + "/dravikctl.hcl", install, "");
  const std::string tarball = Tarball("7.3.10");
  // Unpacking works, but the default config cannot be written into the missing directory.
  // prepareNodeFiles therefore fails before the status becomes installed.
  ASSERT_TRUE(Manager().Install(ctx, tarball, false, true));
  auto entry = system::HostPackageDB(conn, *host).GetPackage(ctx, Pkg("7.3.10"));
  ASSERT_TRUE(entry.ok() && *entry);
  EXPECT_EQ((*entry)->Status, "installing");

  ASSERT_EQ(TarSh("mkdir -p " + etc), 0);
  // The name starts with the config's file name and a dot, as the temporary files of
  // writeDefaultConfig do, and goes on with a tag that has to count as one of a run that is gone.
  const std::string left = etc + "/dravikctl.hcl." + host::connection::MachineTag() + "99999999";
  WriteTarText(left, "\nversion = 1\ndefault");
  ASSERT_FALSE(Manager().Install(ctx, tarball, false, true));
  EXPECT_EQ(ReadText(etc + "/dravikctl.hcl"),
            "\nversion = 1\ndefaultInstallDir = \"nodes\"\nnodeMetadataFile = \"nodes/nodes.hcl\"\n");
  EXPECT_TRUE(Exists(etc + "/nodes/nodes.hcl"));
  EXPECT_FALSE(Exists(left));
  // ls -A counts hidden names too, so this also shows that the new run renamed its own temporary
  // file and left no copy.
  EXPECT_EQ(TarSh("test $(ls -A " + etc + " | wc -l) -eq 2"), 0) << "only the config and the nodes directory";
  EXPECT_EQ(Installed(), (std::vector<PackageInfo>{{Pkg("7.3.10"), "7.3.10", true}}));
}

TEST_F(TarHostTest, AnEntryThatNamesTheInstallDirectoryIsNeverRemoved) {
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.10"), false, true));
  // An entry for the install directory itself (as an archive with "./" as
  // its top level once produced), left "deleting".
  ASSERT_FALSE(HostPackageDB(conn, *host).SetPackageStatus(ctx, install, "deleting"));
  // RemovePackageDir refuses a path that is the install directory or lies above it. The error
  // returns before the entry is dropped, so it stays "deleting".
  EXPECT_TRUE(Manager().Uninstall(ctx, install));
  EXPECT_TRUE(Exists(install + "/packages.hcl"));
  EXPECT_TRUE(Exists(Pkg("7.3.10") + "/dravikctl"));
}

TEST_F(TarHostTest, UninstallingTheCurrentVersionMakesTheBestOtherCurrentAndRefreshesTheUnits) {
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.1.8"), false, true));
  // Installed without being made current, so that the uninstall below has to choose it by version
  // and not by an earlier mark.
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.10"), false, false));
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.2"), false, true));
  WriteUnits();
  // The others are 7.1.8 and 7.3.10, and bestPackage picks 7.3.10. The mark moves before the
  // directory goes, so it does not point at a removed package.
  ASSERT_FALSE(Manager().Uninstall(ctx, Pkg("7.3.2")));
  EXPECT_FALSE(Exists(Pkg("7.3.2")));
  auto packages = Installed();
  EXPECT_EQ(packages, (std::vector<PackageInfo>{{Pkg("7.1.8"), "7.1.8", false},
                                                {Pkg("7.3.10"), "7.3.10", true}}));
  EXPECT_THAT(ReadText(install + "/dravik.service"),
              HasSubstr("ExecStart=" + Pkg("7.3.10") + "/dravikctl start-node"));
  EXPECT_THAT(ReadText(install + "/dravik@.service"),
              HasSubstr("ExecStart=" + Pkg("7.3.10") + "/dravikctl start-node"));
  EXPECT_THAT(ReadText(install + "/dravik.service"), HasSubstr("User=1000"));
}

// An uninstall of the current version killed once it had moved the mark
// (the units still name the version it removes): the uninstall that
// finishes it points the units at the current version.
TEST_F(TarHostTest, AnUninstallCutShortAfterTheMarkMovedIsFinishedWithTheUnits) {
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.1.8"), false, true));
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.10"), false, true));
  WriteUnits();
  // The version is already installed, so this only sets the mark and rewrites the units, which
  // brings them from /old/dravikctl to 7.3.10.
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.10"), false, true));
  ASSERT_THAT(ReadText(install + "/dravik.service"), HasSubstr("ExecStart=" + Pkg("7.3.10") + "/dravikctl start-node"));
  auto db = system::HostPackageDB(conn, *host);
  // These two writes are the ones Uninstall makes before it removes the directory, in the same
  // order.
  ASSERT_FALSE(db.SetCurrent(ctx, Pkg("7.1.8")));
  ASSERT_FALSE(db.SetPackageStatus(ctx, Pkg("7.3.10"), "deleting"));
  // The entry is no longer current, so no mark moves in this run; the units are refreshed because
  // the database still has a current package.
  ASSERT_FALSE(Manager().Uninstall(ctx, Pkg("7.3.10")));
  EXPECT_FALSE(Exists(Pkg("7.3.10")));
  for (const char* unit : {"/dravik.service", "/dravik@.service"}) {
    EXPECT_THAT(ReadText(install + unit), HasSubstr("ExecStart=" + Pkg("7.1.8") + "/dravikctl start-node")) << unit;
  }
}

TEST_F(TarHostTest, MakingAnInstalledVersionCurrentRefreshesTheUnits) {
  std::string old_tarball = Tarball("7.1.8");
  ASSERT_FALSE(Manager().Install(ctx, old_tarball, false, true));
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.10"), false, true));
  WriteUnits();
  // The tarball is listed again to find the package path, but nothing is unpacked: the finished
  // entry is made current and the units follow.
  ASSERT_FALSE(Manager().Install(ctx, old_tarball, false, true));
  EXPECT_EQ(Installed(), (std::vector<PackageInfo>{{Pkg("7.1.8"), "7.1.8", true},
                                                   {Pkg("7.3.10"), "7.3.10", false}}));
  EXPECT_THAT(ReadText(install + "/dravik.service"),
              HasSubstr("ExecStart=" + Pkg("7.1.8") + "/dravikctl start-node"));
}

TEST_F(TarHostTest, UninstallOfTheOnlyVersionAndOfAPathWithoutEntry) {
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.10"), false, true));
  // A path without an entry is a success that changes nothing, so removing something twice does no
  // harm.
  ASSERT_FALSE(Manager().Uninstall(ctx, install + "/nothing-here"));
  // With no other version left the mark is not moved, and dropping the entry leaves none current.
  // The unit refresh is then skipped, as there is no dravikctl to point at.
  ASSERT_FALSE(Manager().Uninstall(ctx, Pkg("7.3.10")));
  EXPECT_FALSE(Exists(Pkg("7.3.10")));
  EXPECT_TRUE(Installed().empty());
  auto current = system::HostPackageDB(conn, *host).Current(ctx);
  ASSERT_FALSE(current.ok());
  EXPECT_TRUE(current.error().Is(tar::ErrNoCurrentPackage));
}

TEST_F(TarHostTest, AUnitWithoutUserGivesTheWarningAndTheInstallSucceeds) {
  // The unit exists, so updateServices tries to rewrite it and fails on the missing User line. By
  // then the package is recorded as installed, so Install only warns.
  WriteTarText(install + "/dravik.service", "[Service]\nExecStart=/old/dravikctl\n");
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.10"), false, true));
  EXPECT_THAT(streams.out->str(),
              HasSubstr("Failed to update the dravik.service file; error: service user is not "
                        "specified. Consider running 'plenk-admin enable-nodes-autostart' to "
                        "start all nodes on system startup"));
}

TEST_F(TarHostTest, OwnerIsTheEntryWhoseDirectoryHoldsThePath) {
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.1.8"), false, true));
  ASSERT_FALSE(Manager().Install(ctx, Tarball("7.3.10"), false, true));
  // Relative to the 7.3.10 entry the path is just "dravikctl", which lies inside. For the 7.1.8
  // entry it climbs out or stays absolute, so that entry is passed over.
  auto owner = Manager().Owner(ctx, Pkg("7.3.10") + "/dravikctl");
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(*owner, Pkg("7.3.10"));
  auto outside = Manager().Owner(ctx, "/usr/bin/dravikctl");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(), "no tar packages own this path: /usr/bin/dravikctl");
}

}  // namespace
}  // namespace traskel::fleet::pkg

/*
 * Installs, lists, queries and removes packages with the machine's own dpkg and rpm, driven
 * through DpkgHost and RPMHost. main first tries to enter a private mount namespace, lay overlays
 * over the directories in kViews and point HOME at a temporary directory. Only if that worked is
 * g_private left true, and the fixture skips its tests otherwise. Deb and Rpm build small packages
 * that hold a dravikctl script under /opt, which the tests then look up by path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "fleet/pkg/deb_rpm.h"
#include "fleet/pkg/inspect.h"
#include "host/connection/connection.h"
#include "tests/support/temp_dir.h"

namespace traskel::fleet::pkg::real {
namespace {

// Where package programs write: each gets an overlay of its own, so the
// machine's package databases and /opt never change.
const char* const kViews[] = {"/var/lib/dpkg", "/var/lib/rpm", "/opt", "/var/log"};

// Set by main before the tests run, and cleared again if a single overlay cannot be mounted, since
// a write would then reach the machine.
bool g_private = false;
// Points at a static object in main, which outlives the test run; null when the private namespace
// could not be made.
tests::support::TempDir* g_dir = nullptr;

// An empty text means the private views are in place; anything else is the reason for skipping.
std::string PrivateViewProblem() {
  if (!g_private) return "not root in a private mount namespace";
  return "";
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

int Sh(const std::string& script) { return std::system(script.c_str()); }

// The standard output of a shell command.
std::string Capture(const std::string& script) {
  std::string out;
  // If the command cannot be started the result is empty. Output is kept as it is, including
  // trailing blanks, which the status comparisons below depend on.
  if (FILE* pipe = ::popen(script.c_str(), "r")) {
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
  }
  return out;
}

class RealPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp at once and the test body does not run, so `conn` may stay
    // unset.
    if (auto why = PrivateViewProblem(); !why.empty()) GTEST_SKIP() << why;
    conn = host::connection::Local(base::proc::NewCommander({base::proc::Execer}),
                                   std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
  }

  base::core::ContextPtr ctx = base::core::Context::Background();
  tests::support::TempDir dir;
  host::connection::ConnectionPtr conn;
  base::io::testing::Streams streams;
};

// `prerm`: the package's pre-removal script, when it has one.
std::string Deb(const tests::support::TempDir& dir, const std::string& name, const std::string& version,
                const std::string& prerm = "") {
  std::string root = dir / ("deb-" + name);
  Sh("mkdir -p " + root + "/DEBIAN " + root + "/opt/quarneldb-server-" + version);
  // dpkg runs this script itself, so it has to be executable.
  if (!prerm.empty()) {
    WriteText(root + "/DEBIAN/prerm", prerm);
    Sh("chmod 755 " + root + "/DEBIAN/prerm");
  }
  WriteText(root + "/DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                          "\nArchitecture: all\nMaintainer: t <t@example.com>\n"
                                          "Description: server\n");
  WriteText(root + "/opt/quarneldb-server-" + version + "/dravikctl", "#!/bin/sh\n");
  Sh("chmod 755 " + root + "/opt/quarneldb-server-" + version + "/dravikctl");
  std::string out = dir / (name + ".deb");
  EXPECT_EQ(Sh("dpkg-deb --root-owner-group --build " + root + " " + out + " >/dev/null"), 0);
  return out;
}

// The script is installed under "quarneldb-server-" whatever `name` is, so a package called
// dravik-server7.1.8 still owns /opt/quarneldb-server-7.1.8/dravikctl.
std::string Rpm(const tests::support::TempDir& dir, const std::string& name, const std::string& version) {
  std::string recipe = dir / (name + ".recipe");
  std::string pkgdir = "/opt/quarneldb-server-" + version;
  WriteText(recipe, "Name: " + name + "\nVersion: " + version +
                        "\nRelease: 1\nSummary: server\nLicense: none\nBuildArch: noarch\n"
                        "AutoReqProv: no\n%description\nserver\n%install\nmkdir -p %{buildroot}" +
                        pkgdir + "\nprintf '#!/bin/sh\\n' > %{buildroot}" + pkgdir +
                        "/dravikctl\nchmod 755 %{buildroot}" + pkgdir + "/dravikctl\n%files\n" +
                        pkgdir + "/dravikctl\n");
  EXPECT_EQ(Sh("rpmbuild --quiet -bb --define '_topdir " + dir / "rpmbuild" + "' " + recipe +
               " >/dev/null 2>&1"),
            0);
  return dir / ("rpmbuild/RPMS/noarch/" + name + "-" + version + "-1.noarch.rpm");
}

TEST_F(RealPackageTest, DpkgInstallsListsOwnsAndRemoves) {
  std::string server = Deb(dir, "quarneldb-server7.3.10", "7.3.10");
  // Not a server package by name: both packages get installed, but the listing below must show
  // only the first.
  std::string other = Deb(dir, "quarneldb-tools", "1.0.0");
  ASSERT_EQ(Inspect(*base::fs::NewOsFs(), server)->Name, "quarneldb-server7.3.10");

  DpkgHost dpkg(conn->Commander(), "/opt/quarneldb-server-7.3.10/dravikctl", streams.io.get());
  // The host's methods return an error that is false when there is none, so ASSERT_FALSE means
  // success here and EXPECT_TRUE a failure.
  ASSERT_FALSE(dpkg.Install(ctx, server, false, false));
  ASSERT_FALSE(dpkg.Install(ctx, other, false, false));
  auto packages = dpkg.InstalledPackages(ctx);
  ASSERT_TRUE(packages.ok()) << packages.error().Message();
  EXPECT_EQ(*packages, (std::vector<PackageInfo>{{"quarneldb-server7.3.10", "7.3.10", true}}));
  auto owner = dpkg.Owner(ctx, "/opt/quarneldb-server-7.3.10/dravikctl");
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(*owner, "quarneldb-server7.3.10");

  ASSERT_FALSE(dpkg.Uninstall(ctx, "quarneldb-server7.3.10"));
  packages = dpkg.InstalledPackages(ctx);
  ASSERT_TRUE(packages.ok()) << packages.error().Message();
  EXPECT_TRUE(packages->empty());
  EXPECT_TRUE(dpkg.Install(ctx, dir / "missing.deb", false, false));
}

// dpkg marks a package for removal ("ri") before it removes anything: a
// removal its own script refuses, and one only selected, leave it whole.
// It is an installed package then, not a removal to finish, so the checks
// before the next removal look at its nodes again.
TEST_F(RealPackageTest, DpkgAPackageSelectedForRemovalIsStillInstalled) {
  const std::string name = "quarneldb-server7.3.10";
  const std::string dravikctl = "/opt/quarneldb-server-7.3.10/dravikctl";
  // dpkg passes "remove" as the first argument when it is about to remove the package; the script
  // fails for that and succeeds for any other argument.
  std::string server = Deb(dir, name, "7.3.10", "#!/bin/sh\n[ \"$1\" = remove ] && exit 1\nexit 0\n");
  DpkgHost dpkg(conn->Commander(), dravikctl, streams.io.get());
  // Asks dpkg directly, so the state is checked independently of DpkgHost. The single quotes keep
  // the shell from expanding the format.
  auto status = [&] { return Capture("dpkg-query --show --showformat '${db:Status-Abbrev}' " + name); };
  ASSERT_FALSE(dpkg.Install(ctx, server, false, false));

  // Refused by its pre-removal script.
  EXPECT_TRUE(dpkg.Uninstall(ctx, name));
  // The wanted action is now "r" while the status is still "i", and the blank says that no error
  // is flagged.
  EXPECT_EQ(status(), "ri ");
  auto packages = dpkg.InstalledPackages(ctx);
  ASSERT_TRUE(packages.ok()) << packages.error().Message();
  EXPECT_EQ(*packages, (std::vector<PackageInfo>{{name, "7.3.10", true, false}}));
  EXPECT_TRUE(std::filesystem::exists(dravikctl));

  // Selected for removal by hand, which dpkg has not yet run.
  EXPECT_EQ(Sh("echo '" + name + " install' | dpkg --set-selections"), 0);
  EXPECT_EQ(status(), "ii ");
  EXPECT_EQ(Sh("echo '" + name + " deinstall' | dpkg --set-selections"), 0);
  EXPECT_EQ(status(), "ri ");
  packages = dpkg.InstalledPackages(ctx);
  ASSERT_TRUE(packages.ok()) << packages.error().Message();
  EXPECT_EQ(*packages, (std::vector<PackageInfo>{{name, "7.3.10", true, false}}));
}

TEST_F(RealPackageTest, RpmInstallsListsOwnsAndRemoves) {
  std::string server = Rpm(dir, "dravik-server7.1.8", "7.1.8");
  auto meta = Inspect(*base::fs::NewOsFs(), server);
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->Type, RPM);

  RPMHost rpm(conn->Commander(), "/opt/quarneldb-server-7.1.8/dravikctl", streams.io.get());
  ASSERT_FALSE(rpm.Install(ctx, server, false, false));
  // The package database is the test's own.
  EXPECT_TRUE(std::filesystem::exists(*g_dir / ".rpmdb"));
  // Installing again replaces the package instead of failing.
  ASSERT_FALSE(rpm.Install(ctx, server, false, false));
  // Two installations of the same file must leave one entry, not two.
  auto packages = rpm.InstalledPackages(ctx);
  ASSERT_TRUE(packages.ok()) << packages.error().Message();
  EXPECT_EQ(*packages, (std::vector<PackageInfo>{{"dravik-server7.1.8", "7.1.8", true}}));
  ASSERT_FALSE(rpm.Uninstall(ctx, "dravik-server7.1.8"));
  packages = rpm.InstalledPackages(ctx);
  ASSERT_TRUE(packages.ok());
  EXPECT_TRUE(packages->empty());
}

}  // namespace
}  // namespace traskel::fleet::pkg::real

// The private views must be made while the process has a single thread.
int main(int argc, char** argv) {
  using namespace traskel::fleet::pkg::real;
  // The steps depend on each other: a new mount namespace needs root, and making every mount in it
  // private keeps the overlays mounted below from spreading back to the machine's own namespace.
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    static traskel::tests::support::TempDir dir;
    g_dir = &dir;
    g_private = true;
    int n = 0;
    for (const char* view : kViews) {
      // An overlay needs an upper and a work directory on the same file system, so both are made
      // side by side. The counter moves on only with the second, giving "upper0" and "work0" for
      // the first view.
      std::string upper = dir / ("upper" + std::to_string(n));
      std::string work = dir / ("work" + std::to_string(n++));
      mkdir(upper.c_str(), 0755);
      mkdir(work.c_str(), 0755);
      // The mount point has to exist; if it already does, the call fails harmlessly and its result
      // is ignored.
      mkdir(view, 0755);
      // The view is its own lower layer: the tests see the machine's files there, while what they
      // write lands in `upper`.
      std::string options = std::string("lowerdir=") + view + ",upperdir=" + upper + ",workdir=" + work;
      if (mount("overlay", view, "overlay", 0, options.c_str()) != 0) g_private = false;
    }
    // Debian's rpm keeps its database in the home directory (~/.rpmdb): a
    // private one, or the tests would change root's on the machine.
    setenv("HOME", dir.path().c_str(), 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Reached without the private views too; the tests then report themselves as skipped.
  return RUN_ALL_TESTS();
}

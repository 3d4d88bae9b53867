// The host model against the SSH test hosts: real ssh-keyscan (h3 and h4 share
// their host key), dravikctl on a tar host and a package host, and the tar
// package database written over a host's connection.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/fake_commander_testing.h"
#include "fleet/system/conflicts.h"
#include "fleet/system/dravikctl_config.h"
#include "fleet/system/tar.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/ssh_session.h"
#include "tests/support/temp_dir.h"

namespace traskel::fleet::system {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::support::SshHosts;

base::core::ContextPtr Long() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(30)).first;
}

// A registered host named by its address, as keyscan needs a name that
// resolves here.
HostPtr ByAddress(const std::string& name, const std::string& tar_dir = "") {
  const std::string& ip = SshHosts::Get()->Host(name).ipv4;
  return NewRemoteHost(ip, "", "", tar_dir, "", Credentials{.Host = ip});
}

class HostModelSshTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_SSH_HOSTS(); }

  // A connection to `name` as the plain login user.
  std::shared_ptr<host::connection::RemoteConnection> Connect(tests::support::SshSession& s) {
    EXPECT_FALSE(s.Start());
    return host::connection::Remote(host::connection::LocalConnection(s.Base(), base::fs::NewOsFs()), s.Remote(),
                                    {s.Master().ControlPath(), s.Address()});
  }

  base::io::testing::Streams streams_;
  base::proc::Commander local_ = base::proc::NewCommander({base::proc::Execer});
};

TEST_F(HostModelSshTest, ConflictsByHostKeys) {
  base::io::API& io = *streams_.io;
  // h4 has h3's key: the same machine, as far as keys tell.
  base::core::Error same =
      CheckHostForConflicts(Long(), io, local_, 4, false, *ByAddress("h4"), {ByAddress("h1"), ByAddress("h3")});
  ASSERT_TRUE(same);
  EXPECT_THAT(same.Message(),
              StartsWith("host " + ByAddress("h4")->Hostname() + " has the same ssh host keys as " +
                         ByAddress("h3")->Hostname() + ", traskel doesn't support"));
  // Accepted when allowed, or as two separate tar installations.
  EXPECT_FALSE(CheckHostForConflicts(Long(), io, local_, 4, true, *ByAddress("h4"),
                                     {ByAddress("h3")}));
  EXPECT_FALSE(CheckHostForConflicts(Long(), io, local_, 4, false, *ByAddress("h4", "/opt/b"),
                                     {ByAddress("h3", "/opt/a")}));
  // Different machines, checked by a run of its own (a manager writes a
  // progress line that it has just written only once).
  base::io::testing::Streams own;
  EXPECT_FALSE(
      CheckHostForConflicts(Long(), *own.io, local_, 4, false, *ByAddress("h2"), {ByAddress("h1"), ByAddress("h3")}));
  EXPECT_EQ(own.out->str(),
            "Performing host checks\n✓ Successfully performed host check. No duplicate hosts "
            "found.\n");
}

TEST_F(HostModelSshTest, NamesThatLookLikeOptionsAreScannedAsNames) {
  for (const std::string name : {"-v", "-oProxyCommand=touch /tmp/scanned"}) {
    streams_.out->clear();
    auto odd = NewRemoteHost(name, "", "", "", "", Credentials{.Host = "10.0.0.1"});
    EXPECT_FALSE(
        CheckHostForConflicts(Long(), *streams_.io, local_, 4, false, *odd, {ByAddress("h1")}));
    // Only the warning; ssh-keyscan looked the name up as a host name.
    const std::string out = streams_.out->str();
    EXPECT_THAT(out, StartsWith("failed to calculate unique fingerprint for host " + name +
                                ", skipping host-key based uniqueness check; please ensure that "
                                "all registered hosts are unique; error = ssh-keyscan against "
                                "host " + name + " failed. STDERR: getaddrinfo " +
                                name.substr(0, name.find(' ')) + ": "));
    // ssh-keyscan's own line ends reach the terminal as visible "\r" escapes.
    size_t escaped_returns = 0;
    for (size_t at = out.find("\\r\n"); at != std::string::npos; at = out.find("\\r\n", at + 1)) ++escaped_returns;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n') - escaped_returns, 1u);
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/scanned"));
}

TEST_F(HostModelSshTest, DravikctlOfTarAndPackageHosts) {
  const auto& tar_host = SshHosts::Get()->Host("h5");
  ASSERT_FALSE(tar_host.tar_install_dir.empty());
  tests::support::SshSession tar_session("h5");
  auto tar_conn = Connect(tar_session);
  auto tar = NewRemoteHost("h5", "", "", tar_host.tar_install_dir, "", Credentials{.Host = "h5"});
  auto got = DravikctlConfig(Long(), *tar_conn, tar, streams_.io.get(), false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->BinaryPath, tar_host.dravikctl);
  EXPECT_EQ(got->ConfigPath, tar_host.tar_install_dir + "/dravikctl.hcl");
  // A configured program path is kept.
  auto configured =
      NewRemoteHost("h5", "/opt/own/dravikctl", "", tar_host.tar_install_dir, "", std::nullopt);
  got = DravikctlConfig(Long(), *tar_conn, configured, streams_.io.get(), false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->BinaryPath, "/opt/own/dravikctl");

  tests::support::SshSession package_session("h1");
  auto package_conn = Connect(package_session);
  auto package = NewRemoteHost("h1", "", "", "", "", Credentials{.Host = "h1"});
  got = DravikctlConfig(Long(), *package_conn, package, streams_.io.get(), false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->BinaryPath, "");
  EXPECT_EQ(got->ConfigPath, "");
  got = DravikctlConfig(Long(), *package_conn, package, streams_.io.get(), true);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->BinaryPath, "/usr/bin/dravikctl");
  EXPECT_EQ(got->ConfigPath, "/etc/dravik/dravikctl.hcl") << "from dravikctl env";
}

// A directory of the host's /tmp, made from this side.
std::pair<std::string, std::string> HostDir(const std::string& host, const std::string& name,
                                            mode_t mode) {
  const std::string local = SshHosts::Get()->HostTmp(host) + "/" + name;
  std::filesystem::remove_all(local);
  std::filesystem::create_directories(local);
  ::chmod(local.c_str(), mode);
  return {local, "/tmp/" + name};
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

TEST_F(HostModelSshTest, TarDatabaseOverTheConnection) {
  tests::support::SshSession s("h1");
  auto conn = Connect(s);
  auto os = base::fs::NewOsFs();
  const std::string before = "version = 1\n\npackage {\n  path = \"old\"\n  current = true\n}\n";

  // Replaced through a temporary file and `mv -f` on the host.
  auto [local, remote] = HostDir("h1", "tardb-ok-" + std::to_string(::getpid()), 0777);
  ASSERT_FALSE(base::fs::WriteFile(*os, local + "/packages.hcl", before, 0666));
  auto host = NewRemoteHost("h1", "", "", remote, "", Credentials{.Host = "h1"});
  pkg::tar::PackageDB db = HostPackageDB(conn, *host);
  EXPECT_EQ(db.Path(), remote + "/packages.hcl");
  base::core::Error first = db.SetPackageStatus(Long(), "new", pkg::tar::kStatusInstalling);
  ASSERT_FALSE(first) << first.Message();
  base::core::Error second = db.SetPackageStatus(Long(), "new", pkg::tar::kStatusInstalled);
  ASSERT_FALSE(second) << second.Message();
  base::core::Error third = db.SetCurrent(Long(), "new");
  ASSERT_FALSE(third) << third.Message();
  EXPECT_EQ(base::fs::ReadFile(*os, local + "/packages.hcl").value_or(""),
            "version = 1\n\npackage {\n  path = \"old\"\n}\n\npackage {\n  path = \"new\"\n  "
            "current = true\n}\n");
  EXPECT_EQ(Names(local), std::vector<std::string>{"packages.hcl"});
  auto current = db.Current(Long());
  ASSERT_TRUE(current.ok()) << current.error().Message();
  EXPECT_EQ(current->Path, remote + "/new");

  // The login user may write beside the file but not replace it (a sticky
  // directory, the file another user's): the rename fails, the file stays
  // whole and the temporary file goes.
  auto [sticky_local, sticky_remote] =
      HostDir("h1", "tardb-sticky-" + std::to_string(::getpid()), 01777);
  ASSERT_FALSE(base::fs::WriteFile(*os, sticky_local + "/packages.hcl", before, 0666));
  auto sticky = NewRemoteHost("h1", "", "", sticky_remote, "", Credentials{.Host = "h1"});
  base::core::Error err = HostPackageDB(conn, *sticky).SetPackageStatus(Long(), "new", pkg::tar::kStatusInstalling);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("mv"));
  EXPECT_EQ(base::fs::ReadFile(*os, sticky_local + "/packages.hcl").value_or(""), before);
  EXPECT_EQ(Names(sticky_local), std::vector<std::string>{"packages.hcl"});
  std::filesystem::remove_all(local);
  std::filesystem::remove_all(sticky_local);
}

TEST(HostModelLocalTarDatabase, RenamedInThisProcess) {
  tests::support::TempDir dir;
  std::shared_ptr<base::fs::Fs> os = base::fs::NewOsFs();
  base::proc::FakeCommander nothing([](const base::proc::FakeCall& call) {
    ADD_FAILURE() << "unexpected command " << call.program;
    return base::proc::FakeReply{"", "", 1};
  });
  auto conn = host::connection::Local(nothing.Get(), os);
  auto host = NewLocalHost("admin", "", "", dir.path(), "");
  pkg::tar::PackageDB db = HostPackageDB(conn, *host);
  ASSERT_FALSE(db.SetPackageStatus(base::core::Context::Background(), "v1", pkg::tar::kStatusInstalled));
  EXPECT_EQ(base::fs::ReadFile(*os, dir / "packages.hcl").value_or(""),
            "version = 1\n\npackage {\n  path = \"v1\"\n}\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"packages.hcl"});
}

}  // namespace
}  // namespace traskel::fleet::system

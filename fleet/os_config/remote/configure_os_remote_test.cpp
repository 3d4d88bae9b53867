// ConfigureOs against the test world's hosts: each host's sshd runs with
// private views of /etc, /usr/bin and the kernel's memory controls, whose
// upper layers show here, so what the host wrote as root can be read back.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "fleet/connection_manager/connection_manager.h"
#include "fleet/os_config/configure_os.h"
#include "fleet/os_config/managed_host.h"
#include "fleet/os_config/texts_testing.h"
#include "host/connection/privileged.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::fleet::os_config::remote {
namespace {

namespace cm = connection_manager;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kLimitsLines;
using testing::kSixDefaults;
using ::testing::Optional;
using testing::Slurp;
using tests::support::SshHosts;

base::core::ContextPtr Long() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(60)).first;
}

// uid and permission bits, "0 644".
std::string Owner(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "missing";
  std::ostringstream text;
  text << st.st_uid << " " << std::oct << (st.st_mode & 07777);
  return text.str();
}

// One host of the world, registered as a remote host whose login user has
// sudo without a password, behind a connection manager of its own.
struct WorldHost {
  explicit WorldHost(const std::string& name) : name(name) {
    const tests::support::TestHost& h = SshHosts::Get()->Host(name);
    streams.io->SetInteractive(false);
    streams.io->SetCommitChanges(true);
    manager = cm::NewConnectionManager(base::fs::NewOsFs(), base::proc::NewCommander({base::proc::Execer}), *streams.io,
                                       "/usr/bin/ssh", sockets.path(), 10);
    host = system::NewRemoteHost(
        name, "", "", "", "",
        system::Credentials{22, tests::support::kSudoUser, h.ipv4, SshHosts::Get()->PrivateKey()});
    connect_error = manager->Connect(Long(), host);
    calls_before = CallLines().size();
  }
  ~WorldHost() { manager->Close(Long()).Ignore(); }

  base::core::Error Configure() {
    mark = streams.out->str().size();
    return ConfigureOs(Long(), *streams.io, *manager, host);
  }
  std::vector<std::string> Warnings() const {
    return testing::WarningLines(streams.out->str().substr(mark));
  }
  // Where a file the host wrote shows on this machine.
  std::string File(const std::string& path) const {
    return SshHosts::Get()->Dir() + "/hosts/" + name + "/root" + path;
  }
  // The lines of the systemctl double's call log, of every test so far.
  std::vector<std::string> CallLines() const {
    std::vector<std::string> lines;
    std::ifstream in(SshHosts::Get()->Dir() + "/hosts/" + name + "/systemd/calls.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The systemctl double's calls since this host was taken: arguments and
  // the user they ran as.
  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> calls;
    const std::vector<std::string> lines = CallLines();
    for (size_t i = calls_before; i < lines.size(); ++i) {
      nlohmann::json call = nlohmann::json::parse(lines[i]);
      if (call["program"] != "systemctl") continue;
      std::string text = call["user"].get<std::string>() + ":";
      for (size_t i = 1; i < call["argv"].size(); ++i) text += " " + call["argv"][i].get<std::string>();
      calls.push_back(text);
    }
    return calls;
  }

  std::string name;
  base::io::testing::Streams streams;
  tests::support::TempDir sockets;
  cm::ConnectionManagerPtr manager;
  system::HostPtr host;
  base::core::Error connect_error;
  size_t mark = 0;  // where the output of the latest run starts
  size_t calls_before = 0;  // the call log's lines before this host was taken
};

TEST(ConfigureOsOverSsh, SystemdHostAsRootThenAnIdenticalSecondRun) {
  REQUIRE_SSH_HOSTS();
  WorldHost h("h1");
  ASSERT_TRUE(h.connect_error.ok()) << h.connect_error.Message();
  std::string limits = testing::Slurp("/etc/security/limits.conf").value_or("");
  if (!limits.empty() && limits.back() != '\n') limits += '\n';

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(h.Configure().ok());
    EXPECT_THAT(h.Warnings(), IsEmpty()) << h.streams.out->str();
    EXPECT_THAT(testing::Slurp(h.File(kSysctlDropInPath)), Optional(testing::kSixDefaults));
    EXPECT_THAT(testing::Slurp(h.File(kThpEnabledPath)), Optional(std::string("never\n")));
    EXPECT_THAT(testing::Slurp(h.File(kThpDefragPath)), Optional(std::string("never\n")));
    EXPECT_THAT(testing::Slurp(h.File(kServicePath)),
                Optional(HasSubstr("ConditionPathExists=/etc/quarnelConfigOS\n")));
    EXPECT_THAT(testing::Slurp(h.File(kServiceScriptPath)), Optional(EndsWith("exit 0\n")));
    EXPECT_THAT(testing::Slurp(h.File(kLimitsConfPath)), Optional(limits + testing::kLimitsLines));
    for (const char* path : {kSysctlDropInPath, kServicePath, kLimitsConfPath}) {
      EXPECT_EQ(Owner(h.File(path)), "0 644") << path;
    }
    EXPECT_EQ(Owner(h.File(kServiceScriptPath)), "0 755");
  }
  std::vector<std::string> once = {"root: unmask quarnelConfigOS", "root: enable quarnelConfigOS",
                                   "root: start quarnelConfigOS"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(h.SystemctlCalls(), twice);
}

TEST(ConfigureOsOverSsh, HostWithoutSystemctl) {
  REQUIRE_SSH_HOSTS();
  WorldHost h("h2");
  ASSERT_TRUE(h.connect_error.ok()) << h.connect_error.Message();
  ASSERT_TRUE(h.Configure().ok());
  // The machine's own systemctl is not found through the host's view either.
  EXPECT_THAT(h.Warnings(),
              ElementsAre("Host does not use systemd. Traskel will attempt to update the "
                          "/etc/sysctl.conf file",
                          "Failed to set up quarnelOsService on you host. Error: Host does not use "
                          "systemd so the quarnelConfigOS service can not be added to it"));
  EXPECT_THAT(testing::Slurp(h.File(kSysctlConfPath)), Optional(EndsWith(testing::kSixDefaults)));
  EXPECT_EQ(Owner(h.File(kSysctlConfPath)), "0 644");
  EXPECT_EQ(Owner(h.File(kSysctlDropInPath)), "missing");
  EXPECT_EQ(Owner(h.File(kServicePath)), "missing");
  EXPECT_EQ(Owner(h.File(kServiceScriptPath)), "missing");
  EXPECT_THAT(testing::Slurp(h.File(kLimitsConfPath)), Optional(EndsWith(testing::kLimitsLines)));
}

TEST(ConfigureOsOverSsh, DistributionFromLsbReleaseChoosesTheNprocFile) {
  REQUIRE_SSH_HOSTS();
  WorldHost h("h3");
  ASSERT_TRUE(h.connect_error.ok()) << h.connect_error.Message();
  // The host's nproc file, written as root into its own view.
  ManagedHost access(*h.manager, h.host, *h.streams.io);
  ASSERT_TRUE(access.SetRootPrivilege(Long(), "to prepare the test").ok());
  auto conn = access.Connection();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(host::connection::PrivilegedWriteFile(Long(), "# nproc\n", **conn, kNproc7Path, 0644).ok());

  base::core::Result<OsVersion> os = GetOsVersion(Long(), **conn);
  ASSERT_TRUE(os.ok()) << os.error().Message();
  EXPECT_EQ(os->name, "CENTOS");
  EXPECT_EQ(os->version, "7.9");

  ASSERT_TRUE(h.Configure().ok());
  EXPECT_THAT(h.Warnings(), IsEmpty()) << h.streams.out->str();
  EXPECT_THAT(testing::Slurp(h.File(kNproc7Path)), Optional("# nproc\n" + testing::kLimitsLines));
  EXPECT_EQ(Owner(h.File(kNproc7Path)), "0 644");
  EXPECT_EQ(Owner(h.File(kLimitsConfPath)), "missing");
}

}  // namespace
}  // namespace traskel::fleet::os_config::remote

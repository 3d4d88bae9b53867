/*
 * Runs the whole configuration through its public entry points and compares the files, modes,
 * service calls and warnings it leaves with exact expected text. One scripted access checks the
 * stops that come before a host is reached; the remaining tests work on private views of this
 * machine's own files, with real commands and real file access. Each of those tests must first
 * build a PrivateHost and pass REQUIRE_PRIVATE_HOST, because the local connection acts on whatever
 * view the process has at that moment. The helpers then give each run its own captured output,
 * while files and recorded service calls stay with the host from one run to the next. For steps
 * that must fail, a connection wrapper injects the failure and logs writes and commands in one
 * sequence.
 */
#include "fleet/os_config/configure_os.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "fleet/os_config/private_host_testing.h"
#include "fleet/os_config/texts_testing.h"

namespace traskel::fleet::os_config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Optional;
using ::testing::StartsWith;
using testing::FileStat;
using testing::HostOptions;
using testing::PrivateHost;
using testing::kLimitsLines;
using testing::kScript;
using testing::kSixDefaults;
using testing::kUnit;

base::core::ContextPtr Bg() { return base::core::Context::Background(); }

// What the limits file holds on a PrivateHost before a test changes it. It ends in a line break,
// so the expected result of a run is this text followed directly by kLimitsLines.
const char* const kMachineLimits = "# limits\n*               soft    core            0\n";

// The question's full text, which the tests compare as a prefix of the output. It is printed
// before the host is contacted, so it reads the same whether or not the host has systemd; that is
// why the service part says "if available".
const char* const kPlan =
    "Traskel is about to perform the following actions:\n"
    "  · Update specific system files on you host for the initial cluster configuration.\n"
    "\n"
    "Files to be added:\n"
    "\n"
    " - /etc/sysctl.d/90-quarnel.conf\n"
    "Files to be updated:\n"
    "\n"
    " - /sys/kernel/mm/transparent_hugepage/defrag\n"
    " - /sys/kernel/mm/transparent_hugepage/enabled\n"
    " - /etc/security/limits.conf\n"
    "Add a new systemd service, if available:\n"
    "\n"
    " - /etc/systemd/system/quarnelConfigOS.service - .service file\n"
    " - /etc/quarnelConfigOS - service logic file\n"
    "\n"
    "To skip this step, re-run this command with the --skip-auto-config flag.\n"
    "\n"
    "The host may require a reboot for these changes to take effect. To restart your cluster "
    "after a reboot, run 'plenk-admin restart-node --all'.\n"
    "\n"
    "\n"
    "Would you like to continue?";

// The calls of one successful run, in order. Unmasking has to come first, since systemd refuses to
// enable or start a masked unit; enabling covers later boots, and starting applies the unit now.
const std::vector<std::string> kServiceCalls = {
    "unmask quarnelConfigOS", "enable quarnelConfigOS", "start quarnelConfigOS"};

// Owner and group 0 are root, and the modes are octal.
const FileStat kRoot644{0, 0, 0644};
const FileStat kRoot755{0, 0, 0755};

// One run's I/O: a text manager that answers its confirmation with yes (or
// no), and the warnings it printed.
struct Io {
  // The default suits runs that should reach the host. Io(false) declines the plan, which makes
  // ConfigureOs return "Changes aborted".
  explicit Io(bool yes = true) {
    // Without a terminal the manager does not wait for a typed answer but takes the one set on the
    // next line, so a test cannot hang on the question.
    streams.io->SetInteractive(false);
    streams.io->SetCommitChanges(yes);
  }
  // The plan, the warnings and the manual hints all land in this one growing text. A test that
  // counts the warnings of a single run therefore needs a fresh Io for that run.
  std::string Out() const { return streams.out->str(); }
  // The first line of each warning.
  std::vector<std::string> Warnings() const { return testing::WarningLines(Out()); }
  base::io::testing::Streams streams;
};

// Commands go through the plain executor and files through the process's own file system, so a
// path such as /etc/sysctl.conf means whatever the process sees there. Use it only while a
// PrivateHost is in place, or the run would change the machine's real settings.
std::shared_ptr<host::connection::LocalConnection> LocalRoot() {
  return host::connection::Local(base::proc::NewCommander({base::proc::Execer}), base::fs::NewOsFs());
}

// Runs the configuration with root taken as given: RootConnection's SetRootPrivilege succeeds
// without doing anything. The default argument is evaluated at each call, so runs that don't pass
// a connection don't share one.
base::core::Error Configure(Io& io, const host::connection::ConnectionPtr& conn = LocalRoot()) {
  RootConnection host(conn);
  return ConfigureOs(Bg(), *io.streams.io, host);
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would carry on without its private view. The do-while
// makes it a single statement that works after an if.
#define REQUIRE_PRIVATE_HOST(host)                         \
  do {                                                     \
    if (!(host).ok()) GTEST_SKIP() << (host).why();        \
  } while (0)

// ---------------------------------------------------------------------------
// The steps before the host is touched.

class ScriptedAccess final : public HostAccess {
 public:
  // An empty error means success, so a test sets only the failure it wants.
  base::core::Error privilege_error;
  base::core::Error connection_error;
  std::vector<std::string> calls;

  // Keeps the given reason in the log, so that the wording a user would see beside a sudo prompt
  // is tested along with the order of the calls.
  base::core::Error SetRootPrivilege(const base::core::ContextPtr& ctx, std::string_view reason) override {
    calls.push_back("privilege " + std::string(reason));
    return privilege_error;
  }
  base::core::Result<host::connection::ConnectionPtr> Connection() override {
    calls.push_back("connection");
    // The error converts to a failed Result. With no error set, the call below instead succeeds
    // with a null pointer, a separate case that the caller has to catch itself.
    if (connection_error) return connection_error;
    // An access that hands out no connection must not be used any further.
    return host::connection::ConnectionPtr();
  }
};

TEST(ConfigureOsAccess, RefusalPrivilegeAndConnectionFailuresStopBeforeTheHost) {
  struct Case {
    const char* name;
    bool yes;
    base::core::Error privilege_error;
    base::core::Error connection_error;
    const char* want_error;
    std::vector<std::string> want_calls;
    std::vector<std::string> want_warnings;
  };
  // The recorder's own "privilege " prefix followed by the reason ConfigureOs passes, which is "to
  // perform the initial host configuration".
  const std::string reason = "privilege to perform the initial host configuration";
  // Each row gets no further than its failure, and want_calls proves it: nothing is called after a
  // refusal, and no connection is asked for when root is denied. A refusal is the user's choice
  // and gives no warning, while the other rows give one. In the last row the access reports
  // success with a null connection, so the error text comes from ConfigureOs and names no
  // particular host.
  const Case cases[] = {
      {"refused", false, {}, {}, "Changes aborted", {}, {}},
      {"no root",
       true,
       base::core::MakeError("sudo: a password is required"),
       {},
       "sudo: a password is required",
       {reason},
       {"Failed to set root privilege to update configuration files"}},
      {"no connection",
       true,
       {},
       base::core::MakeError("no connection available for host h1"),
       "no connection available for host h1",
       {reason, "connection"},
       {"Failed to connect to the host to update configuration files"}},
      {"empty connection",
       true,
       {},
       {},
       "no connection available for the host",
       {reason, "connection"},
       {"Failed to connect to the host to update configuration files"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Io io(c.yes);
    ScriptedAccess host;
    host.privilege_error = c.privilege_error;
    host.connection_error = c.connection_error;
    base::core::Error err = ConfigureOs(Bg(), *io.streams.io, host);
    EXPECT_EQ(err.Message(), c.want_error);
    // Comparing the whole list checks order and absence together; a connection requested before
    // the escalation would fail here.
    EXPECT_EQ(host.calls, c.want_calls);
    EXPECT_EQ(io.Warnings(), c.want_warnings);
    // The plan is shown first, in every case.
    EXPECT_THAT(io.Out(), StartsWith(std::string(kPlan) + " [")) << io.Out();
  }
}

// ---------------------------------------------------------------------------
// Runs against this machine seen through private views.

TEST(ConfigureOsHost, FreshHostThenAnIdenticalSecondRun) {
  PrivateHost host;
  REQUIRE_PRIVATE_HOST(host);
  // Taken before the first run, to show later that a host with systemctl gets its kernel settings
  // in the drop-in file alone and keeps sysctl.conf byte for byte.
  const std::string sysctl_before = *host.Read(kSysctlConfPath);

  // The second run finds the files the first one made. The merge must not double any setting or
  // limit, and the boot files must come out unchanged, so both rounds expect the same contents.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Io io;
    ASSERT_TRUE(Configure(io).ok());
    EXPECT_THAT(io.Warnings(), IsEmpty()) << io.Out();

    EXPECT_THAT(host.Read(kSysctlDropInPath), Optional(testing::kSixDefaults));
    EXPECT_THAT(host.Read(kSysctlConfPath), Optional(sysctl_before));
    // The private views hold ordinary files here, so a read gives back exactly what was written.
    // The kernel's own file would answer with its list of choices and brackets round the active
    // one.
    EXPECT_THAT(host.Read(kThpDefragPath), Optional(std::string("never\n")));
    EXPECT_THAT(host.Read(kThpEnabledPath), Optional(std::string("never\n")));
    EXPECT_THAT(host.Read("/sys/kernel/mm/ksm/run"), Optional(std::string("0\n")));
    EXPECT_THAT(host.Read(kServicePath), Optional(testing::kUnit));
    EXPECT_THAT(host.Read(kServiceScriptPath), Optional(testing::kScript));
    EXPECT_THAT(host.Read(kLimitsConfPath), Optional(std::string(kMachineLimits) + testing::kLimitsLines));
    for (const char* path : {kSysctlDropInPath, kServicePath, kLimitsConfPath}) {
      EXPECT_THAT(host.Stat(path), Optional(kRoot644)) << path;
    }
    EXPECT_THAT(host.Stat(kServiceScriptPath), Optional(kRoot755));

    std::vector<std::string> calls;
    // The host's record of calls grows over its whole life, and the service is enabled and started
    // again even when its files already exist. Round 1 therefore expects three entries and round 2
    // expects six.
    for (int i = 0; i < run; ++i) calls.insert(calls.end(), kServiceCalls.begin(), kServiceCalls.end());
    EXPECT_EQ(host.SystemctlCalls(), calls);
  }
  // What was written landed in the host's own view.
  EXPECT_TRUE(host.Stat(host.EtcUpper() + "/quarnelConfigOS").has_value());
  EXPECT_TRUE(host.Stat(host.EtcUpper() + "/sysctl.d/90-quarnel.conf").has_value());
}

TEST(ConfigureOsHost, HostWithoutSystemctlGetsSysctlConfAndNoBootUnit) {
  PrivateHost host({.systemctl = false});
  REQUIRE_PRIVATE_HOST(host);
  // The machine's own systemctl must not be found either.
  ASSERT_NE(std::system("command -v systemctl >/dev/null"), 0);
  // Each line tries one rule of the merge: a comment, a blank line, a value that contains "="
  // itself, spaces round the sign, and a line with no "=" that ends in a carriage return.
  host.Write(kSysctlConfPath,
             "# machine\n\nkernel.core_pattern=|/bin/x a=b\nvm.swappiness = 1\nlegacy line\r\n");

  Io io;
  ASSERT_TRUE(Configure(io).ok());
  // Two separate steps notice the missing systemd: the kernel settings fall back to another file
  // and warn, and the boot unit cannot be added and warns again. Only first lines are compared
  // here, so the longer hint about rc.local is looked for in the full output.
  EXPECT_THAT(io.Warnings(),
              ElementsAre("Host does not use systemd. Traskel will attempt to update the "
                          "/etc/sysctl.conf file",
                          "Failed to set up quarnelOsService on you host. Error: Host does not use "
                          "systemd so the quarnelConfigOS service can not be added to it"));
  EXPECT_THAT(io.Out(), HasSubstr("To make these settings permanent, add these lines to the "
                                  "hosts's '/etc/rc.local' file.\n\n"));
  // Lines that are not settings come first in their old order, without the blank line and the
  // carriage return; the settings follow in the order of their keys. A setting is split at its
  // first "=", so the core pattern keeps "a=b" in its value. "vm.swappiness = 1" becomes
  // "vm.swappiness= 1": the space before the sign goes, the one after it stays with the value, and
  // the key appears once.
  EXPECT_THAT(host.Read(kSysctlConfPath),
              Optional("# machine\nlegacy line\nkernel.core_pattern=|/bin/x a=b\n" +
                       testing::kNetDefaults + "vm.overcommit_memory=0\nvm.swappiness= 1\n"));
  EXPECT_THAT(host.Stat(kSysctlConfPath), Optional(kRoot644));
  // None of the three files may appear, not even empty, on a host that could not use them.
  EXPECT_FALSE(host.Stat(kSysctlDropInPath));
  EXPECT_FALSE(host.Stat(kServicePath));
  EXPECT_FALSE(host.Stat(kServiceScriptPath));
  // The other steps still ran.
  EXPECT_THAT(host.Read(kThpEnabledPath), Optional(std::string("never\n")));
  EXPECT_THAT(host.Read(kLimitsConfPath), Optional(std::string(kMachineLimits) + testing::kLimitsLines));
}

TEST(ConfigureOsHost, ExistingFilesAreMergedOrKept) {
  PrivateHost host;
  REQUIRE_PRIVATE_HOST(host);
  // The first line shares its key with a later one, and a key may end up with only one line, so
  // the expected text is the comment followed by kSixDefaults alone. The 0600 mode is there to
  // show that the rewrite sets 0644 itself and does not inherit the old mode.
  host.Write(kSysctlDropInPath, std::string("vm.swappiness=10\n\n# tuned\n") + testing::kSixDefaults, 0600);
  host.Write(kServicePath, "[Unit]\nDescription=kept\n");
  // A script that exists is kept whole, its 0700 mode included, unlike the sysctl file above,
  // which is merged and gets a new mode.
  host.Write(kServiceScriptPath, "#!/bin/sh\nexit 0\n", 0700);
  // The same limits with other spacing, and no final line break.
  host.Write(kLimitsConfPath, "dravik soft NOFILE 1024000");

  Io io;
  ASSERT_TRUE(Configure(io).ok());
  EXPECT_THAT(io.Warnings(), IsEmpty()) << io.Out();
  EXPECT_THAT(host.Read(kSysctlDropInPath), Optional("# tuned\n" + testing::kSixDefaults));
  EXPECT_THAT(host.Stat(kSysctlDropInPath), Optional(kRoot644));
  EXPECT_THAT(host.Read(kServicePath), Optional(std::string("[Unit]\nDescription=kept\n")));
  EXPECT_THAT(host.Read(kServiceScriptPath), Optional(std::string("#!/bin/sh\nexit 0\n")));
  EXPECT_THAT(host.Stat(kServiceScriptPath), Optional(FileStat{0, 0, 0700}));
  // Keeping both boot files does not skip the service calls; the unit that was found is still
  // unmasked, enabled and started.
  EXPECT_EQ(host.SystemctlCalls(), kServiceCalls);
  // Differently spaced lines don't count as present, so all the limits are added after the old
  // line. The missing line break has to be supplied first, or the first new limit would be glued
  // to the end of "1024000".
  EXPECT_THAT(host.Read(kLimitsConfPath), Optional("dravik soft NOFILE 1024000\n" + testing::kLimitsLines));

  // Lines that are all there already leave the file as it is.
  host.Write(kLimitsConfPath, std::string("# mine\n") + testing::kLimitsLines);
  Io again;
  ASSERT_TRUE(Configure(again).ok());
  EXPECT_THAT(host.Read(kLimitsConfPath), Optional("# mine\n" + testing::kLimitsLines));
}

// Where the limits lines go, by distribution.
TEST(ConfigureOsHost, LimitsFileByDistribution) {
  const std::string centos7 =
      "NAME=\"CentOS Linux\"\nVERSION=\"7 (Core)\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\n"
      "VERSION_ID=\"7\"\n";
  const std::string centos6 =
      "NAME=\"CentOS\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"6.10\"\n";
  const std::string rhel8 =
      "NAME=\"Red Hat Enterprise Linux\"\nVERSION=\"8.4 (Ootpa)\"\nID=\"rhel\"\n"
      "ID_LIKE=\"fedora\"\nVERSION_ID=\"8.4\"\n";
  // The ID says ubuntu, yet the expected name is DEBIAN: for Debian's relatives ID_LIKE decides.
  // The Red Hat family's ID_LIKE has no such effect, and the CentOS texts still give CENTOS.
  const std::string ubuntu =
      "NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nID=ubuntu\nID_LIKE=debian\n"
      "VERSION_ID=\"22.04\"\n";
  const std::string lsb_centos7 =
      "LSB Version:\t:core-4.1-amd64:core-4.1-noarch\nDistributor ID:\tCentOS\n"
      "Description:\tCentOS Linux release 7.9.2009 (Core)\nRelease:\t7.9.2009\nCodename:\tCore\n";
  struct Case {
    const char* name;
    // An empty string and no value are different cases: the first leaves an empty file on the
    // host, the second removes it. Both must lead on to lsb_release.
    std::optional<std::string> os_release;  // none: no file at all
    std::optional<std::string> lsb_release;  // none: lsb_release fails
    std::vector<const char*> nproc_files;
    const char* want_name;
    const char* want_version;
    const char* want_limits;
  };
  // The files by their paths on the host, as the Part names them.
  const char* nproc6 = "/etc/security/limits.d/90-nproc.conf";
  // Spelled out instead of using the header's constants, so a mistaken change to a constant fails
  // here.
  const char* nproc7 = "/etc/security/limits.d/20-nproc.conf";
  const char* limits = "/etc/security/limits.conf";
  // An nproc file is chosen only when the name, the major version and the file itself all agree.
  // Version 6.10 counts as 6 and 7.9.2009 as 7; CentOS 7 with only the 90-nproc file falls back to
  // limits.conf, as does version 8.4 with both files there. The row with ID on the first line has
  // version 7 and the right file but no name, so it falls back too. A search without the line
  // break would also hit the end of "VERSION_ID=".
  const Case cases[] = {
      {"CentOS 7 with nproc file", centos7, {}, {nproc7}, "CENTOS", "7", nproc7},
      {"CentOS 7 without", centos7, {}, {nproc6}, "CENTOS", "7", limits},
      {"CentOS 6 with nproc file", centos6, {}, {nproc6, nproc7}, "CENTOS", "6.10", nproc6},
      {"CentOS 6 without", centos6, {}, {nproc7}, "CENTOS", "6.10", limits},
      {"RHEL 8", rhel8, {}, {nproc6, nproc7}, "RHEL", "8.4", limits},
      {"Ubuntu", ubuntu, {}, {}, "DEBIAN", "22.04", limits},
      // Only an ID after a line break counts.
      {"ID on the first line", "ID=centos\nVERSION_ID=\"7\"\n", {}, {nproc7}, "", "7", limits},
      {"empty file, lsb_release", "", lsb_centos7, {nproc7}, "CENTOS", "7.9.2009", nproc7},
      {"no file, lsb_release", std::nullopt, lsb_centos7, {nproc7}, "CENTOS", "7.9.2009", nproc7},
      // What lsb_release prints on standard output when its notice about LSB
      // modules goes to standard error.
      {"empty file, distributor on the first line",
       "",
       "Distributor ID:\tCentOS\nDescription:\tCentOS release 6.10 (Final)\nRelease:\t6.10\n",
       {nproc6},
       "CENTOS",
       "6.10",
       nproc6},
  };
  // Has no final line break, so the rows that choose an nproc file also check that one is added
  // before the limits.
  const std::string nproc_before = "# nproc\n*          soft    nproc     4096";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row, so that no nproc file or lsb_release answer is carried over from
    // the row before.
    PrivateHost host;
    REQUIRE_PRIVATE_HOST(host);
    if (c.os_release) {
      host.Write("/etc/os-release", *c.os_release);
    } else {
      host.Remove("/etc/os-release");
    }
    if (c.lsb_release) host.SetLsbRelease(*c.lsb_release);
    for (const char* path : c.nproc_files) host.Write(path, nproc_before);

    auto conn = LocalRoot();
    // Asked directly before the full run, so that a wrong limits file can be told apart from a
    // wrongly detected system.
    base::core::Result<OsVersion> os = GetOsVersion(Bg(), *conn);
    ASSERT_TRUE(os.ok()) << os.error().Message();
    EXPECT_EQ(os->name, c.want_name);
    EXPECT_EQ(os->version, c.want_version);

    Io io;
    ASSERT_TRUE(Configure(io, conn).ok());
    EXPECT_THAT(io.Warnings(), IsEmpty()) << io.Out();
    // All three files are checked, not just the chosen one: those that existed must keep their
    // text, and those that were never made must still be missing, which Read reports as an empty
    // optional.
    for (const char* path : {limits, nproc6, nproc7}) {
      std::optional<std::string> before;
      if (std::string(path) == limits) before = kMachineLimits;
      for (const char* made : c.nproc_files) {
        if (std::string(made) == path) before = nproc_before;
      }
      std::optional<std::string> want = before;
      if (std::string(path) == c.want_limits) {
        // Relies on the chosen file having had content: a row's want_limits must be limits.conf or
        // one of its own nproc_files.
        std::string text = *before;
        if (text.back() != '\n') text += '\n';
        want = text + testing::kLimitsLines;
      }
      EXPECT_EQ(host.Read(path), want) << path;
    }
  }
}

// With an empty os-release and no answer set for lsb_release, detection returns an error. The
// limits step takes that as an unknown system and uses limits.conf, leaving the nproc file alone
// although it exists.
TEST(ConfigureOsHost, NoDistributionFromAFailingLsbRelease) {
  PrivateHost host;
  REQUIRE_PRIVATE_HOST(host);
  host.Write("/etc/os-release", "");
  host.Write(kNproc7Path, "# nproc\n");
  EXPECT_FALSE(GetOsVersion(Bg(), *LocalRoot()).ok());
  Io io;
  ASSERT_TRUE(Configure(io).ok());
  EXPECT_THAT(host.Read(kLimitsConfPath), Optional(std::string(kMachineLimits) + testing::kLimitsLines));
  EXPECT_THAT(host.Read(kNproc7Path), Optional(std::string("# nproc\n")));
}

// ---------------------------------------------------------------------------
// Steps that fail only warn, and what they leave behind.

// Every command and every write with a mode that a connection performed, in
// order: "install -T -m 755 <from> <to>", "write <path> 600", ...
using WriteLog = std::shared_ptr<std::vector<std::string>>;

// A local root connection whose chosen installs and existence tests fail.
class FaultyFs final : public host::connection::Fs {
 public:
  // The log is shared with the connection that made this object, so file operations and commands
  // appear in one list in the order they happened.
  FaultyFs(std::unique_ptr<host::connection::Fs> fs, std::set<std::string> failing_exists, WriteLog log)
      : fs_(std::move(fs)), failing_exists_(std::move(failing_exists)), log_(std::move(log)) {}
  base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& path) override {
    // An error, not false: "could not tell" must not be taken for "not there", or the caller might
    // write a new file over one that exists.
    if (failing_exists_.count(path)) return base::core::Errorf("stat {}: input/output error", path);
    return fs_->Exists(ctx, path);
  }
  base::core::Result<host::connection::DirListing> ListDir(const base::core::ContextPtr& ctx,
                                                           const std::string& dir) override {
    return fs_->ListDir(ctx, dir);
  }
  base::core::Error MkdirAll(const base::core::ContextPtr& ctx, const std::string& path,
                             host::connection::Mode perm) override {
    // Logged before the call is passed on, here and in the other logging methods, so an attempt
    // that fails is on record too.
    Log("mkdir", path, perm);
    return fs_->MkdirAll(ctx, path, perm);
  }
  base::core::Result<std::string> ReadFile(const base::core::ContextPtr& ctx, const std::string& path) override {
    return fs_->ReadFile(ctx, path);
  }
  base::core::Result<host::connection::ReadCloserPtr> ReadFileStream(const base::core::ContextPtr& ctx,
                                                                     const std::string& path) override {
    return fs_->ReadFileStream(ctx, path);
  }
  base::core::Error Remove(const base::core::ContextPtr& ctx, const std::string& path) override {
    return fs_->Remove(ctx, path);
  }
  base::core::Error RemoveAll(const base::core::ContextPtr& ctx, const std::string& path) override {
    return fs_->RemoveAll(ctx, path);
  }
  // Takes no mode, so it is passed on without an entry, as are the removals.
  base::core::Error SendFile(const base::core::ContextPtr& ctx, const std::string& source,
                             const std::string& destination) override {
    return fs_->SendFile(ctx, source, destination);
  }
  base::core::Result<std::string> TempFile(const base::core::ContextPtr& ctx, const std::string& dir,
                                           const std::string& prefix, host::connection::Mode perm) override {
    // Logs the directory and prefix, because the final name is known only after the call.
    Log("tempfile", dir + "/" + prefix, perm);
    return fs_->TempFile(ctx, dir, prefix, perm);
  }
  base::core::Error Touch(const base::core::ContextPtr& ctx, const std::string& path,
                          host::connection::Mode perm) override {
    Log("touch", path, perm);
    return fs_->Touch(ctx, path, perm);
  }
  base::core::Error WriteFile(const base::core::ContextPtr& ctx, const std::string& path, std::string_view data,
                              host::connection::Mode perm) override {
    Log("write", path, perm);
    return fs_->WriteFile(ctx, path, data, perm);
  }

 private:
  // The mode is printed in octal, so 0644 reads "644", the same form that install takes after -m.
  void Log(std::string_view what, const std::string& path, host::connection::Mode perm) {
    log_->push_back(fmt::format("{} {} {:o}", what, path, perm));
  }

  std::unique_ptr<host::connection::Fs> fs_;
  std::set<std::string> failing_exists_;
  WriteLog log_;
};

class FaultyConnection final : public host::connection::Connection {
 public:
  // Set these before the connection is used: commanders and file systems handed out earlier keep
  // the copy they were made with.
  std::set<std::string> failing_installs;  // targets
  std::set<std::string> failing_exists;
  // A shared pointer, so that each commander and file system handed out appends to the same list
  // and a test can read it after the run.
  WriteLog log = std::make_shared<std::vector<std::string>>();

  // The returned function holds copies of the inner commander and the failing targets plus the
  // shared log, and no pointer to this object, so it stays usable by itself.
  base::proc::Commander Commander() const override {
    base::proc::Commander run = inner_->Commander();
    std::set<std::string> fail = failing_installs;
    return [run, fail, log = log](const base::core::ContextPtr& ctx, const std::string& program,
                                  const std::vector<std::string>& args) {
      log->push_back(fmt::format("{} {}", program, fmt::join(args, " ")));
      // The target is install's last argument, as in "install -T -m 755 <from> <to>". Other
      // commands that name the same path still run normally.
      if (program == "install" && !args.empty() && fail.count(args.back())) {
        // Running the real `false` gives a genuine exit-status error, and the target is left
        // exactly as it was because install never starts.
        return run(ctx, "false", {});
      }
      return run(ctx, program, args);
    };
  }
  std::unique_ptr<host::connection::Fs> Fs() const override {
    return std::make_unique<FaultyFs>(inner_->Fs(), failing_exists, log);
  }

 private:
  std::shared_ptr<host::connection::LocalConnection> inner_ = LocalRoot();
};

// Three runs on one host, each starting from what the last one left: first the unit cannot be
// written, then the script, then nothing fails. The order matters, because the last run has to
// finish the half-done setup of the second.
TEST(ConfigureOsHost, FailedBootFileWritesLeaveNoPartialFiles) {
  PrivateHost host;
  REQUIRE_PRIVATE_HOST(host);
  {
    SCOPED_TRACE("unit");
    auto conn = std::make_shared<FaultyConnection>();
    conn->failing_installs = {kServicePath};
    Io io;
    ASSERT_TRUE(Configure(io, conn).ok());
    EXPECT_THAT(io.Warnings(),
                ElementsAre(StartsWith("Failed to set up quarnelOsService on you host. Error: "
                                       "218: error running command")));
    EXPECT_FALSE(host.Stat(kServicePath));
    EXPECT_FALSE(host.Stat(kServiceScriptPath));
    // The service step stops at its first failure: without a unit no script is written, and
    // systemctl is not called at all.
    EXPECT_THAT(host.SystemctlCalls(), IsEmpty());
    // The steps after it still ran.
    EXPECT_THAT(host.Read(kLimitsConfPath), Optional(std::string(kMachineLimits) + testing::kLimitsLines));
  }
  {
    SCOPED_TRACE("script");
    auto conn = std::make_shared<FaultyConnection>();
    conn->failing_installs = {kServiceScriptPath};
    Io io;
    ASSERT_TRUE(Configure(io, conn).ok());
    EXPECT_THAT(io.Warnings(),
                ElementsAre("Failed to set up quarnelOsService on you host. Error: 233"));
    // The unit was written before the script failed and stays. It is not enabled, so no boot will
    // try to run a script that isn't there.
    EXPECT_THAT(host.Read(kServicePath), Optional(testing::kUnit));
    // No empty or world-writable script is left for a later run to keep.
    EXPECT_FALSE(host.Stat(kServiceScriptPath));
    EXPECT_THAT(host.SystemctlCalls(), IsEmpty());
  }
  {
    SCOPED_TRACE("then a sound run");
    Io io;
    ASSERT_TRUE(Configure(io).ok());
    EXPECT_THAT(io.Warnings(), IsEmpty()) << io.Out();
    EXPECT_THAT(host.Read(kServiceScriptPath), Optional(testing::kScript));
    EXPECT_THAT(host.Stat(kServiceScriptPath), Optional(kRoot755));
    // Exactly one run's worth of calls, which also confirms that the two failed runs made none.
    EXPECT_EQ(host.SystemctlCalls(), kServiceCalls);
  }
}

// The boot unit and its script reach their paths in one install each, with
// their final modes: no moment exists when either is there with another
// mode (a script that is world-writable even briefly can be replaced).
TEST(ConfigureOsHost, BootFilesAreWrittenOnceWithTheirFinalMode) {
  PrivateHost host;
  REQUIRE_PRIVATE_HOST(host);
  auto conn = std::make_shared<FaultyConnection>();
  Io io;
  ASSERT_TRUE(Configure(io, conn).ok());
  ASSERT_THAT(io.Warnings(), IsEmpty()) << io.Out();
  for (const auto& [path, mode] : {std::pair<std::string, std::string>{kServicePath, "644"},
                                   {kServiceScriptPath, "755"}}) {
    SCOPED_TRACE(path);
    std::vector<std::string> touching;
    for (const std::string& entry : *conn->log) {
      // Matching by path also catches a temporary name or a mode change that mentions the target.
      // Neither of the two paths is contained in the other, so their entries do not mix.
      if (entry.find(path) == std::string::npos) continue;
      // Looking is not writing.
      if (entry.starts_with("test ") || entry.starts_with("stat ") || entry.starts_with("cat ")) continue;
      touching.push_back(entry);
    }
    // One matcher for the whole list means exactly one write. The source may be any path without
    // spaces, the mode must be the final one, and -T makes install treat the target as a file even
    // if a directory has that name.
    ASSERT_THAT(touching, ElementsAre(MatchesRegex("install -T -m " + mode + " [^ ]+ " + path)));
  }
}

TEST(ConfigureOsHost, SysctlFileKeptWhenItsTestOrWriteFails) {
  PrivateHost host;
  REQUIRE_PRIVATE_HOST(host);
  // A setting of the user's own, without the defaults, so any rewrite of the file would show.
  host.Write(kSysctlDropInPath, "kernel.pid_max=4194304\n");
  {
    SCOPED_TRACE("existence test fails");
    auto conn = std::make_shared<FaultyConnection>();
    conn->failing_exists = {kSysctlDropInPath};
    Io io;
    ASSERT_TRUE(Configure(io, conn).ok());
    EXPECT_THAT(io.Warnings(),
                ElementsAre("Failed to create /etc/sysctl.d/90-quarnel.conf. Traskel will "
                            "attempt to update the /etc/sysctl.conf file"));
    EXPECT_THAT(host.Read(kSysctlDropInPath), Optional(std::string("kernel.pid_max=4194304\n")));
    // The settings went to the fallback file, merged with what the machine already had there. The
    // printk line keeps its value and the space after the sign.
    EXPECT_THAT(host.Read(kSysctlConfPath),
                Optional("# machine settings\nkernel.printk= 3 4 1 3\n" + testing::kSixDefaults));
  }
  {
    SCOPED_TRACE("write fails");
    auto conn = std::make_shared<FaultyConnection>();
    conn->failing_installs = {kSysctlDropInPath};
    Io io;
    ASSERT_TRUE(Configure(io, conn).ok());
    // Unlike a failed existence test, a failed write does not fall back to sysctl.conf; this one
    // warning, with the link to the manual steps, is the only one. The old file survives because
    // the new text reaches it only through the install that failed.
    EXPECT_THAT(io.Warnings(),
                ElementsAre(StartsWith("Failed to write to the /etc/sysctl.d/90-quarnel.conf file. "
                                       "Error: error running command: ")));
    EXPECT_THAT(io.Out(), HasSubstr(". Please use the following instructions in the documentation "
                                    "to manually update this file: " +
                                    std::string(kDocsURL) + "\n"));
    EXPECT_THAT(host.Read(kSysctlDropInPath), Optional(std::string("kernel.pid_max=4194304\n")));
  }
}

TEST(ConfigureOsHost, FailingStepsWarnAndTheRestGoesOn) {
  struct Case {
    const char* name;
    HostOptions options;
    // May be null when the options alone set the scene; check is called for every row and must not
    // be null.
    std::function<void(PrivateHost&)> arrange;
    std::vector<std::string> want_warnings;
    std::function<void(PrivateHost&)> check;
  };
  const std::string docs = kDocsURL;
  // Covers a failure in each kind of step. Missing THP files are no failure, so that row expects
  // no warning. Missing limits and sysctl files are not created, because both are read before they
  // are merged, and the user is sent to the documentation instead. The last row also has no
  // systemctl, which is what leads to sysctl.conf and adds the first and third warnings.
  const Case cases[] = {
      {"THP defrag fails, enabled is not tried",
       {},
       [](PrivateHost& h) {
         // A directory in the file's place makes the write fail even for root, whom removed write
         // permission would not stop. The enabled file then still shows its starting text, as it
         // comes after defrag and is not tried.
         h.Remove(kThpDefragPath);
         h.MakeDir(kThpDefragPath);
       },
       {"Failed to disable transparent huge pages (THP). Please disable THP on this host "
        "manually"},
       [](PrivateHost& h) { EXPECT_THAT(h.Read(kThpEnabledPath), Optional(std::string("always [madvise] never\n"))); }},
      {"no THP files", {.thp = false}, nullptr, {}, [](PrivateHost& h) { EXPECT_FALSE(h.Stat(kThpEnabledPath)); }},
      {"systemctl enable fails",
       {},
       [](PrivateHost& h) { h.FailSystemctl("enable"); },
       {"Failed to set up quarnelOsService on you host. Error: error running command: "
        "`/usr/bin/systemctl enable quarnelConfigOS`: exit status 1: Failed to enable unit "
        "quarnelConfigOS"},
       [](PrivateHost& h) {
         // The failing call is recorded as well, and start is missing after it: a unit that could
         // not be enabled is not started. The limits below are still set, since only the service
         // step ends early.
         EXPECT_THAT(h.SystemctlCalls(),
                     ElementsAre("unmask quarnelConfigOS", "enable quarnelConfigOS"));
         EXPECT_THAT(h.Read(kLimitsConfPath), Optional(std::string(kMachineLimits) + testing::kLimitsLines));
       }},
      {"no limits file",
       {},
       [](PrivateHost& h) { h.Remove(kLimitsConfPath); },
       {"Unable to set the ulimit for the 'dravik' user. Please do so manually by following the "
        "instructions in the documentation. " +
        docs},
       [](PrivateHost& h) { EXPECT_FALSE(h.Stat(kLimitsConfPath)); }},
      {"sysctl file unreadable",
       {.systemctl = false},
       [](PrivateHost& h) { h.Remove(kSysctlConfPath); },
       {"Host does not use systemd. Traskel will attempt to update the /etc/sysctl.conf file",
        "Failed to read the /etc/sysctl.conf file. Error: open /etc/sysctl.conf: no such file or "
        "directory. Please use the following instructions in the documentation to manually "
        "update this file: " +
            docs,
        "Failed to set up quarnelOsService on you host. Error: Host does not use systemd so the "
        "quarnelConfigOS service can not be added to it"},
       [](PrivateHost& h) { EXPECT_FALSE(h.Stat(kSysctlConfPath)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrivateHost host(c.options);
    REQUIRE_PRIVATE_HOST(host);
    if (c.arrange) c.arrange(host);
    Io io;
    // Success is expected in every row, since a step that fails on the host must not stop the
    // registration.
    ASSERT_TRUE(Configure(io).ok());
    // The exact list also rules out extra warnings from the steps that should have worked.
    EXPECT_EQ(io.Warnings(), c.want_warnings) << io.Out();
    c.check(host);
  }
}

}  // namespace
}  // namespace traskel::fleet::os_config

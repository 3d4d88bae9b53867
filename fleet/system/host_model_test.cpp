// The host model's logic against a scripted command runner: host-key
// fingerprints, the conflict check before registration, the tar guard and
// where a host's dravikctl is found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/fake_commander_testing.h"
#include "fleet/system/conflicts.h"
#include "fleet/system/dravikctl_config.h"
#include "fleet/system/fingerprint.h"
#include "fleet/system/tar.h"

namespace traskel::fleet::system {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The runners here are scripted, so one background context serves the whole file.
const base::core::ContextPtr kCtx = base::core::Context::Background();

// The key lines of one machine, as ssh-keyscan prints them.
std::string Scan(const std::string& host, const std::string& k1, const std::string& k2) {
  // The first line starts with "#" and is dropped by GetKeys; `k1` and `k2` are the third fields
  // of the other two lines.
  return "# " + host + ":22 SSH-2.0-OpenSSH_9.2\n" + host + " ssh-ed25519 " + k1 + "\n" + host +
         " ecdsa-sha2-nistp256 " + k2 + "\n";
}

// One rule of GetKeys per case. "# h ssh-rsa CCC" has enough fields to yield a key, so it is the
// "#" rule that removes it. In the fourth case the leading blanks must not count as a field, or
// KEY would no longer be the third.
TEST(Fingerprint, KeysOfAScan) {
  struct Case {
    std::string scan;
    std::vector<std::string> want;
  } cases[] = {
      {"h ssh-rsa BBB\nh ssh-ed25519 AAA\n", {"AAA", "BBB"}},
      {"# comment\n\n# h ssh-rsa CCC\n", {}},
      {"h ssh-rsa\nh\n", {}},  // fewer than three fields
      {"  h \t ssh-rsa   KEY  trailing\n", {"KEY"}},
      {"h ssh-rsa AAA", {"AAA"}},  // no final line feed
  };
  // The scan text is printed on failure, as the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(GetKeys(c.scan), c.want) << c.scan;
}

// Hosts "a" and "b" offer the same two keys with different line order, type names and host
// columns, so their digests must agree. The literal digest also fixes the way the keys are joined:
// a separator or another order would change both results alike, and comparing them with each other
// would not show it.
TEST(Fingerprint, DigestOfTheSortedKeys) {
  std::map<std::string, std::string> scans = {
      {"a", Scan("a", "AAAAccc", "AAAAbbb")},
      {"b", "b:2222 ecdsa AAAAbbb\nb:2222 rsa AAAAccc\n"},  // other order, types and names
      {"empty", "# only a comment\nx y\n"},
  };
  base::proc::FakeCommander fake(
      [&](const base::proc::FakeCall& call) { return base::proc::FakeReply{scans[call.args.back()]}; });
  // The scripted runner finds the scan by the last argument, which is where SSHKeyscan puts the
  // hostname.
  auto a = GetHostFingerprint(kCtx, fake.Get(), "a", 0);
  auto b = GetHostFingerprint(kCtx, fake.Get(), "b", 0);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // SHA-256 of "AAAAbbbAAAAccc".
  EXPECT_EQ(*a, "d50aba4842aedc97c76c2c0b1bcdfbc7d996627a1e8dd883aed4eab2bae31d8d");
  EXPECT_EQ(*a, *b);
  // This scan succeeds but holds a comment and a line of two fields, so the error comes from the
  // empty key list and not from the command.
  auto none = GetHostFingerprint(kCtx, fake.Get(), "empty", 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "host empty does not have ssh host keys");
}

TEST(Fingerprint, KeyscanArgumentsAndFailure) {
  // The host "down" prints to standard error and exits with 1; other hosts return a single key
  // line.
  base::proc::FakeCommander fake([](const base::proc::FakeCall& call) {
    if (call.args.back() == "down") return base::proc::FakeReply{"", "no route\n", 1};
    return base::proc::FakeReply{"h ssh-rsa K\n"};
  });
  // Port 0 must leave out `-p`, port 2222 must add it before the "--", and a name that begins with
  // "-" must come after it.
  for (auto [host, port] : std::vector<std::pair<std::string, int>>{
           {"db1", 0}, {"db1", 2222}, {"-oProxyCommand=touch /tmp/x", 0}}) {
    EXPECT_TRUE(SSHKeyscan(kCtx, fake.Get(), host, port).ok());
  }
  // The hostname is always an operand, never an option.
  EXPECT_THAT(fake.CommandLines(),
              ElementsAre("ssh-keyscan -- db1", "ssh-keyscan -p 2222 -- db1",
                          "ssh-keyscan -- -oProxyCommand=touch /tmp/x"));
  // This call comes after the command lines are compared, since it would add a fourth line to a
  // list of three.
  auto failed = SSHKeyscan(kCtx, fake.Get(), "down", 0);
  ASSERT_FALSE(failed.ok());
  // The line feed of "no route\n" is kept in the message, between the text of SSHKeyscan and the
  // wrapped error of the runner.
  EXPECT_EQ(failed.error().Message(),
            "ssh-keyscan against host down failed. STDERR: no route\n: error running command: "
            "`ssh-keyscan -- down`: exit status 1");
}

HostPtr Remote(const std::string& name, const std::string& tar_dir = "",
               const std::string& dravikctl = "", const std::string& config = "") {
  // The name doubles as the SSH address and the port stays 0, so the identity of "db1" is "db1:0".
  return NewRemoteHost(name, dravikctl, config, tar_dir, "", Credentials{.Host = name});
}

// Two hosts count as separate when both have a tar directory, the directories differ, and they
// share no configured program or configuration path. In the fifth case the directories differ but
// both hosts name "/bin/d", which is enough for false; in the first case both program paths are
// empty, and that must not count as sharing.
TEST(Conflicts, TarAndConfiguredSeparately) {
  struct Case {
    HostPtr a, b;
    bool want;
  } cases[] = {
      {Remote("x", "/t1"), Remote("y", "/t2"), true},
      {Remote("x", "/t1"), Remote("y", "/t1"), false},
      {Remote("x", "/t1"), Remote("y", ""), false},
      {Remote("x", ""), Remote("y", ""), false},
      {Remote("x", "/t1", "/bin/d"), Remote("y", "/t2", "/bin/d"), false},
      {Remote("x", "/t1", "", "/c"), Remote("y", "/t2", "", "/c"), false},
      {Remote("x", "/t1", "/bin/d1", "/c1"), Remote("y", "/t2", "/bin/d2", "/c2"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTarAndConfiguredSeparately(*c.a, *c.b), c.want)
        << c.a->TarInstallDir() << " " << c.b->TarInstallDir();
  }
  // Two empty paths mean that neither is configured, so they are not a match although the strings
  // are equal.
  EXPECT_FALSE(IsNonEmptyAndEqual("", ""));
  EXPECT_TRUE(IsNonEmptyAndEqual("a", "a"));
}

const std::string kWarnPrefix = "failed to calculate unique fingerprint for host ";

// The check against a runner whose ssh-keyscan knows `scans` (host to output);
// other hosts fail.
struct CheckRun {
  // Empty when the check lets the host through; a warning shows up in `out` instead.
  base::core::Error err;
  std::string out;
  // The last argument of each command run. The tests compare this list only where it is empty or
  // holds one scan, so they do not depend on the order of several scans.
  std::vector<std::string> scanned;
};

CheckRun Check(const std::map<std::string, std::string>& scans, const Host& host,
               const std::vector<HostPtr>& hosts, bool allow = false) {
  // Looks the host up by the last argument; a name missing from `scans` makes the command exit
  // with 1, so a test makes a host unreachable by leaving it out.
  base::proc::FakeCommander fake([&](const base::proc::FakeCall& call) {
    auto it = scans.find(call.args.back());
    if (it == scans.end()) return base::proc::FakeReply{"", "unreachable", 1};
    return base::proc::FakeReply{it->second};
  });
  base::io::testing::Streams s;
  CheckRun run;
  run.err = CheckHostForConflicts(kCtx, *s.io, fake.Get(), 2, allow, host, hosts);
  run.out = s.out->str();
  // Read after the check has returned, when the calls have been recorded.
  for (const auto& call : fake.Calls()) run.scanned.push_back(call.args.back());
  return run;
}

TEST(Conflicts, LocalHostsAndHostnames) {
  auto local = NewLocalHost("admin", "", "", "", "");
  // The names differ and the local host stands second in the list, so the refusal rests on both
  // hosts being local and does not depend on a matching name or on the first entry.
  CheckRun second_local =
      Check({}, *NewLocalHost("other", "", "", "", ""), {Remote("admin2"), local});
  EXPECT_EQ(second_local.err.Message(),
            "existing local host found: admin. Traskel only supports having a single host "
            "designated as \"localhost\". Use `plenk-traskel-config list-hosts` to get the list "
            "of registered hosts");
  // The local-host test wins over the hostname test for that host.
  CheckRun same_name_local = Check({}, *NewLocalHost("admin", "", "", "", ""), {local});
  EXPECT_THAT(same_name_local.err.Message(), HasSubstr("existing local host found: admin."));

  // The match is the second entry, so the comparison has to go past "db0".
  CheckRun duplicate = Check({}, *Remote("db1"), {Remote("db0"), Remote("db1")});
  EXPECT_EQ(duplicate.err.Message(), "duplicate hostname: db1");
  // `scans` is empty too: the equal name decides the matter without a keyscan.
  EXPECT_THAT(duplicate.scanned, IsEmpty());

  CheckRun first = Check({}, *Remote("db1"), {});
  EXPECT_FALSE(first.err);
  EXPECT_THAT(first.scanned, IsEmpty()) << "nothing to compare with: no keyscan";
  // Without registered hosts even the "Performing host checks" line is left out.
  EXPECT_EQ(first.out, "");
}

// "new" and "twin" return identical text, while "other" has two different keys, so a host that
// must not match is there as well.
TEST(Conflicts, SameHostKeys) {
  const std::string same = Scan("x", "K1", "K2");
  const std::map<std::string, std::string> scans = {
      {"new", same}, {"twin", same}, {"other", Scan("o", "K3", "K4")}};

  // "other" comes first and does not match, so the message has to name the host whose keys agree
  // and not simply the first one.
  CheckRun refused = Check(scans, *Remote("new"), {Remote("other"), Remote("twin")});
  EXPECT_EQ(refused.err.Message(),
            "host new has the same ssh host keys as twin, traskel doesn't support registering the "
            "same host twice. Please confirm that those hosts are indeed different and are not "
            "using identical SSH host keys; see " +
                std::string(kDuplicateFingerprintDocsURL) +
                " for more info. If you understand the risks of duplicate hosts and are sure that "
                "the above hosts are not the same then you may re-run this command with the "
                "--allow-duplicate-host-fingerprints flag.");
  EXPECT_THAT(refused.out, HasSubstr("Performing host checks"));
  EXPECT_THAT(refused.out, HasSubstr("✘ Host check failed.\n"));

  // With `allow` set the scans are skipped altogether, not run and then ignored.
  CheckRun allowed = Check(scans, *Remote("new"), {Remote("twin")}, /*allow=*/true);
  EXPECT_FALSE(allowed.err);
  EXPECT_THAT(allowed.scanned, IsEmpty());

  // The keys are the same, but the tar directories "/opt/a" and "/opt/b" differ and nothing else
  // is shared, so the host is accepted and the usual success line is printed.
  CheckRun tar = Check(scans, *Remote("new", "/opt/a"), {Remote("twin", "/opt/b")});
  EXPECT_FALSE(tar.err) << tar.err.Message();
  EXPECT_THAT(tar.out,
              HasSubstr("✓ Successfully performed host check. No duplicate hosts found.\n"));

  // Same directories as above, but the common program "/bin/d" ends the exception and the equal
  // keys refuse the host again.
  CheckRun tar_shared_binary =
      Check(scans, *Remote("new", "/opt/a", "/bin/d"), {Remote("twin", "/opt/b", "/bin/d")});
  EXPECT_THAT(tar_shared_binary.err.Message(), HasSubstr("has the same ssh host keys as twin"));
}

TEST(Conflicts, UnscannableHostsOnlyWarn) {
  const std::map<std::string, std::string> scans = {{"new", Scan("n", "K1", "K2")},
                                                    {"ok", Scan("o", "K3", "K4")}};
  // No host can be scanned here. Without a fingerprint for "new" there is nothing to compare, so
  // "ok" is not tried, and the warning is the whole output, without the "Performing host checks"
  // line.
  CheckRun new_fails = Check({}, *Remote("new"), {Remote("ok")});
  EXPECT_FALSE(new_fails.err);
  EXPECT_THAT(new_fails.scanned, ElementsAre("new")) << "the registered hosts are not scanned";
  EXPECT_EQ(new_fails.out,
            kWarnPrefix +
                "new, skipping host-key based uniqueness check; please ensure that all registered "
                "hosts are unique; error = ssh-keyscan against host new failed. STDERR: "
                "unreachable: error running command: `ssh-keyscan -- new`: exit status 1\n");

  // "gone" is missing from `scans` and gives a warning; the check still goes on to "ok", whose
  // keys differ, and ends in success.
  CheckRun registered_fails = Check(scans, *Remote("new"), {Remote("gone"), Remote("ok")});
  EXPECT_FALSE(registered_fails.err);
  EXPECT_THAT(registered_fails.out, HasSubstr(kWarnPrefix + "gone, skipping"));
  EXPECT_THAT(registered_fails.out, HasSubstr("✓ Successfully performed host check."));
}

TEST(Conflicts, ManyRegisteredHostsAndAnEarlyConflict) {
  // The first conflict ends the check; the other units neither block nor
  // report afterwards.
  std::map<std::string, std::string> scans = {{"new", Scan("n", "K1", "K2")}};
  std::vector<HostPtr> hosts;
  for (int i = 0; i < 40; ++i) {
    std::string name = "h" + std::to_string(i);
    // The hosts h3, h13, h23 and h33 get the keys of "new"; the other 36 get keys made from their
    // own names, which match nothing.
    scans[name] = i % 10 == 3 ? scans["new"] : Scan(name, "A" + name, "B" + name);
    hosts.push_back(Remote(name));
  }
  CheckRun run = Check(scans, *Remote("new"), hosts);
  // Four hosts could be the one reported, so the test accepts a name beginning with "h" and does
  // not fix which.
  EXPECT_THAT(run.err.Message(), HasSubstr("has the same ssh host keys as h"));
  // Compared as a whole, so a second failure line from a later match would break the test.
  EXPECT_EQ(run.out, "Performing host checks\n✘ Host check failed.\n");
}

TEST(TarGuard, Text) {
  auto tar = Remote("a", "/opt/t");
  auto plain = Remote("b");
  // The guard passes when the listed hosts all have a tar directory, and also for an empty list.
  EXPECT_FALSE(CheckHostsHaveTarInstallDir({tar, tar}, "quarneldb-server-8.1.30"));
  EXPECT_FALSE(CheckHostsHaveTarInstallDir({}, "p"));
  // `plain` is listed twice and counted twice: the "2/3" in the message counts list entries, not
  // distinct hosts.
  base::core::Error err = CheckHostsHaveTarInstallDir({tar, plain, plain}, "quarneldb-server-8.1.30");
  EXPECT_EQ(err.Message(),
            "Unable to install tar package quarneldb-server-8.1.30 on 2/3 hosts because they are "
            "missing a \"tar-install-dir\".\n"
            "In order to install a tar package onto a host you must register that host with the "
            "\"--tar-install-dir\" flag.\n"
            "For example: plenk-traskel-config register-host --host foobar --tar-install-dir "
            "/path/to/directory\n\n"
            "To learn more about this feature refer to our documentation: " +
                std::string(kTarInstallDocsURL) + "\n");
}

// A local connection over an in-memory filesystem whose runner answers `which
// dravikctl` and `dravikctl env` as scripted.
struct LocalWorld {
  std::shared_ptr<base::fs::Fs> fs = base::fs::NewMemFs();
  // The defaults describe a host where everything works; a test changes the one field it is about
  // before it calls Resolve.
  bool on_path = true;
  std::string env_config = "/etc/dravik/from-env.hcl";
  bool env_fails = false;
  // The runner reads the fields through `this` at the time of a call, so changes made after
  // construction take effect. For the same reason a LocalWorld must stay where it was built: a
  // copy's runner would still read the original.
  base::proc::FakeCommander fake{[this](const base::proc::FakeCall& call) {
    if (call.program == "which") {
      // The lookup asks `which` about itself before it asks about dravikctl, so one PATH search
      // counts as two calls in the tables below.
      if (call.args == std::vector<std::string>{"which"}) return base::proc::FakeReply{"/usr/bin/which\n"};
      return on_path ? base::proc::FakeReply{"/usr/bin/dravikctl\n"} : base::proc::FakeReply{"", "", 1};
    }
    // The client runs `dravikctl --json --yes env`, which makes three arguments with "env" as the
    // last.
    if (call.args.size() >= 3 && call.args.back() == "env") {
      if (env_fails) return base::proc::FakeReply{"", "boom", 2};
      // The path is pasted into the JSON unescaped, so `env_config` must not contain quotes or
      // backslashes.
      return base::proc::FakeReply{R"({"dravikctlConfig":")" + env_config + R"(","userInfo":null,"user":"dravik"})"};
    }
    // A command that is not scripted fails with 127, so it does not pass for a success.
    return base::proc::FakeReply{"", "unexpected", 127};
  }};
  base::io::testing::Streams streams;

  void Write(const std::string& path, const std::string& text) {
    // The directory is made before the file. A failed ASSERT leaves only this helper, not the test
    // that called it.
    ASSERT_FALSE(fs->MkdirAll(base::fs::Dir(path), 0755));
    ASSERT_FALSE(base::fs::WriteFile(*fs, path, text, 0644));
  }

  base::core::Result<db::dravikctl::client::Config> Resolve(const HostPtr& host, bool resolve_non_tar,
                                                            db::dravikctl::client::Config* partial = nullptr) {
    // The connection lives until the end of this call, as DravikctlConfig takes it by reference.
    auto conn = host::connection::Local(fake.Get(), fs);
    return DravikctlConfig(kCtx, *conn, host, streams.io.get(), resolve_non_tar, partial);
  }
};

HostPtr LocalWith(const std::string& dravikctl, const std::string& config,
                  const std::string& tar_dir = "") {
  return NewLocalHost("admin", dravikctl, config, tar_dir, "");
}

// The call counts show which steps ran. Three are the two `which` calls and `env`; one is `env`
// alone, as the program is configured; two are the `which` calls without `env`, either because the
// configuration path is already known or because no program was found to ask.
TEST(DravikctlConfig, ConfiguredAndNonTarHosts) {
  struct Case {
    std::string name;
    HostPtr host;
    bool resolve_non_tar;
    bool on_path;
    std::string want_binary, want_config;
    size_t want_calls;
  } cases[] = {
      {"both configured", LocalWith("/x/d", "/x/c.hcl"), true, true, "/x/d", "/x/c.hcl", 0},
      {"no fallback", LocalWith("", ""), false, true, "", "", 0},
      {"no fallback, binary only", LocalWith("/x/d", ""), false, true, "/x/d", "", 0},
      {"fallback: PATH and env", LocalWith("", ""), true, true, "/usr/bin/dravikctl",
       "/etc/dravik/from-env.hcl", 3},
      {"fallback: configured binary, env", LocalWith("/x/d", ""), true, true, "/x/d",
       "/etc/dravik/from-env.hcl", 1},
      {"fallback: configured config", LocalWith("", "/x/c.hcl"), true, true, "/usr/bin/dravikctl",
       "/x/c.hcl", 2},
      {"fallback: not on PATH", LocalWith("", ""), true, false, "", "", 2},
  };
  for (const Case& c : cases) {
    // A new world for each case starts the call count at 0.
    LocalWorld w;
    w.on_path = c.on_path;
    auto got = w.Resolve(c.host, c.resolve_non_tar);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->BinaryPath, c.want_binary) << c.name;
    EXPECT_EQ(got->ConfigPath, c.want_config) << c.name;
    // The I/O interface is passed on even when no path was found.
    EXPECT_EQ(got->Io, w.streams.io.get()) << c.name;
    EXPECT_EQ(w.fake.Calls().size(), c.want_calls) << c.name;
  }
}

TEST(DravikctlConfig, TarHosts) {
  // The package path is relative to the tar directory: with "/opt/t" the program becomes
  // "/opt/t/quarneldb-server-8.1.30/dravikctl".
  const std::string db = "version = 1\n\npackage {\n  path = \"quarneldb-server-8.1.30\"\n  current = true\n}\n";
  {
    // dravikctl.hcl in the tar directory: nothing runs.
    LocalWorld w;
    w.Write("/opt/t/packages.hcl", db);
    // An empty file will do, since DravikctlConfig asks whether it exists and does not read it.
    w.Write("/opt/t/dravikctl.hcl", "");
    // `resolve_non_tar` is false, yet both paths are found: the flag has no say for a tar host.
    auto got = w.Resolve(LocalWith("", "", "/opt/t"), false);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->BinaryPath, "/opt/t/quarneldb-server-8.1.30/dravikctl");
    EXPECT_EQ(got->ConfigPath, "/opt/t/dravikctl.hcl");
    EXPECT_THAT(w.fake.Calls(), IsEmpty());
  }
  {
    // Without it, `env` of the package's dravikctl names the file.
    LocalWorld w;
    w.Write("/opt/t/packages.hcl", db);
    auto got = w.Resolve(LocalWith("", "", "/opt/t"), false);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->ConfigPath, "/etc/dravik/from-env.hcl");
    EXPECT_THAT(w.fake.CommandLines(),
                ElementsAre("/opt/t/quarneldb-server-8.1.30/dravikctl --json --yes env"));
  }
  {
    // A failing env: the error, and the paths found so far.
    LocalWorld w;
    w.env_fails = true;
    w.Write("/opt/t/packages.hcl", db);
    db::dravikctl::client::Config partial;
    // The program's path is set before `env` runs, so it survives the failure in `partial` while
    // ConfigPath is still empty.
    auto got = w.Resolve(LocalWith("", "", "/opt/t"), false, &partial);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), HasSubstr("error running dravikctl"));
    EXPECT_EQ(partial.BinaryPath, "/opt/t/quarneldb-server-8.1.30/dravikctl");
    EXPECT_EQ(partial.ConfigPath, "");
  }
  {
    // No current package (no database at all): the database's error; a
    // configured binary is kept in the partial result.
    LocalWorld w;
    db::dravikctl::client::Config partial;
    // The fallback is allowed here, but the missing current package ends the call first, so
    // neither `which` nor `env` runs.
    auto got = w.Resolve(LocalWith("/x/d", "", "/opt/t"), true, &partial);
    ASSERT_FALSE(got.ok());
    // The added advice on how to install must not hide the kind of error from callers that test
    // for it.
    EXPECT_TRUE(got.error().Is(pkg::tar::ErrNoCurrentPackage));
    EXPECT_EQ(partial.BinaryPath, "/x/d");
    EXPECT_THAT(w.fake.Calls(), IsEmpty());
  }
}

TEST(DravikctlConfig, NotInstalledErrorNamesTheHostIdentity) {
  auto host = NewRemoteHost("db1", "", "", "", "", Credentials{.Port = 2222, .Host = "10.0.0.1"});
  base::core::Error err = base::core::Wrap(base::core::Make<ErrDravikctlNotInstalled>(host), "could not determine");
  // The error is wrapped once, so `As` has to find it beneath the outer message.
  ASSERT_NE(err.As<ErrDravikctlNotInstalled>(), nullptr);
  // Compares pointers: the error holds the same shared host, not a copy.
  EXPECT_EQ(err.As<ErrDravikctlNotInstalled>()->Host(), host);
  EXPECT_EQ(err.Message(), "could not determine: failed to find dravikctl on host db1:2222");
}

}  // namespace
}  // namespace traskel::fleet::system

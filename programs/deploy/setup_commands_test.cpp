/*
 * Runs the flag checks and configuration builders of the setup commands directly, without parsing
 * a command line. Options are filled in by hand, passed to a check or builder together with an
 * in-memory environment, and judged by the error message or the resulting values. An error
 * converts to true, so EXPECT_FALSE on a Set or Check call means that it succeeded. Several tests
 * change process-wide environment variables, DRAVIK_PASSWORD and PATH, so they must not run on
 * parallel threads of one process.
 */
#include "programs/deploy/setup_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "base/encoding/yaml_helper/yaml_helper.h"
#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/exec.h"
#include "model/env/env.h"
#include "ops/setup_cluster/engine.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::deploy {
namespace {

using ::testing::HasSubstr;

// Environment for one test: captured streams, an empty in-memory file system and no
// DRAVIK_PASSWORD, so a variable set in the developer's shell can't decide a result. Only the
// stream manager moves into env; s keeps the output buffers, which tests read afterwards.
struct Fixture {
  base::io::testing::Streams s;
  Env env;
  // The input is what a password prompt can read as the typed answer.
  explicit Fixture(std::string input = "") : s(std::move(input)) {
    env.Io = std::shared_ptr<base::io::Manager>(std::move(s.io));
    env.Fs = base::fs::NewMemFs();
    env.BackgroundCtx = base::core::Context::Background();
    ::unsetenv("DRAVIK_PASSWORD");
  }
};

// A set of options that passes every check, so a case that changes it fails for its own change
// alone. The password is given to keep the check from prompting. EXPECT is used because ASSERT
// can't return from a function with a result.
SetupClusterOptions FromFlags() {
  SetupClusterOptions so;
  so.Options.MasterHost = "m";
  so.Options.LeafHosts = {"l1", "l2"};
  EXPECT_FALSE(so.Options.Password.Set("pw"));
  return so;
}

TEST(SetupClusterFlags, RefusesWhatCannotGoTogether) {
  struct Case {
    const char* name;
    std::function<void(SetupClusterOptions&)> change;
    // Part of the expected error; empty means that the options must be accepted.
    const char* message;
  };
  // Each change is a lambda without a result, which lets it use ASSERT. A failed ASSERT leaves
  // only the lambda, and the case still runs on.
  const Case cases[] = {
      {"hosts file with leaf hosts",
       [](auto& so) { ASSERT_FALSE(so.Options.HostsFile.Set("/hosts.ini")); },
       "--host-file flag may not be used with any of the flags --master-host, --aggregator-hosts, or --leaf-hosts"},
      {"no leaves", [](auto& so) { so.Options.LeafHosts.clear(); }, "hosts are not sufficiently specified"},
      {"version and file",
       [](auto& so) {
         ASSERT_FALSE(so.Options.Version.Set("8.1"));
         ASSERT_FALSE(so.Options.FilePath.Set("/p.deb"));
       },
       "setup-cluster: --version and --file-path may not be used together"},
      {"file and preinstalled path",
       [](auto& so) {
         ASSERT_FALSE(so.Options.FilePath.Set("/p.deb"));
         ASSERT_FALSE(so.Options.PreinstalledPath.Set("/opt/p"));
       },
       "setup-cluster: --preinstalled-path and --file-path may not be used together"},
      {"load balanced without high availability",
       [](auto& so) {
         so.Options.LoadBalanced = true;
         so.Options.HighAvailability = false;
       },
       "The --high-availability flag is required with the --load-balanced flag to enable load-balanced mode"},
      {"plain flags", [](auto&) {}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    SetupClusterOptions so = FromFlags();
    c.change(so);
    auto err = CheckSetupClusterFlags(f.env, so);
    if (std::string(c.message).empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      // No case gives a port, so an accepted set must end up with 3306 by default.
      EXPECT_EQ(so.Options.DravikPort.Int(), 3306) << c.name;
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.message)) << c.name;
    }
  }
}

TEST(SetupClusterFlags, AClusterFileAdmitsOnlyItsFewFlags) {
  Fixture f;
  ASSERT_FALSE(base::fs::WriteFile(*f.env.Fs, "/c.yaml", "hosts: []\n", 0644));
  // Builds fresh options with only the cluster file given, so that each variant below differs from
  // it by its own flags.
  auto with_file = [&] {
    SetupClusterOptions so;
    // The flag gets the in-memory file system before its value, since /c.yaml exists only there.
    so.Options.ClusterFile.SetFs(*f.env.Fs);
    EXPECT_FALSE(so.Options.ClusterFile.Set("/c.yaml"));
    return so;
  };
  // These three flags are accepted beside a cluster file, although the refusal below names only
  // the first.
  SetupClusterOptions plain = with_file();
  plain.Options.AllowDuplicateHostFingerprints = true;
  plain.Options.LoadBalanced = true;
  plain.Options.WithRollback = true;
  EXPECT_FALSE(CheckSetupClusterFlags(f.env, plain));
  SetupClusterOptions hosts = with_file();
  hosts.Options.LeafHosts = {"l"};
  EXPECT_EQ(CheckSetupClusterFlags(f.env, hosts).Message(),
            "--cluster-file argument can only be used with the --allow-duplicate-host-fingerprints argument");
  SetupClusterOptions port = with_file();
  // 3306 is also the default, so the value can't show that the flag was given. MarkSet records
  // that, and the check must refuse on it.
  ASSERT_FALSE(port.Options.DravikPort.Set("3306"));
  port.Options.DravikPort.MarkSet();
  EXPECT_TRUE(CheckSetupClusterFlags(f.env, port));
}

// The cluster file is read up to its bound: a device without end or a file
// past the bound fails naming the file and the bound before any host is
// reached.
TEST(SetupClusterFile, AFilePastTheBoundIsRefusedNamingIt) {
  // A real directory is needed because resize_file works on the disk, not on the in-memory file
  // system.
  tests::support::TempDir dir;
  const std::string past = dir / "cluster.yaml";
  ASSERT_FALSE(base::fs::WriteFile(*base::fs::NewOsFs(), past, "hosts: []\n", 0644));
  // One byte past the bound is the smallest size that must fail. With the 16 MiB of the message
  // that is 16777217 bytes, and the file is padded with zero bytes.
  std::filesystem::resize_file(past, base::encoding::yaml_helper::kMaxDocumentBytes + 1);
  // The device reports no useful size, so a check of the file's length alone would let it through;
  // the limit has to hold while reading.
  for (const std::string& path : {past, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    Fixture f;
    // Replaces the fixture's in-memory file system, as both paths are on the disk.
    f.env.Fs = base::fs::NewOsFs();
    SetupClusterOptions so;
    so.Options.ClusterFile.SetFs(*f.env.Fs);
    ASSERT_FALSE(so.Options.ClusterFile.Set(path));
    ops::setup_cluster::DeployCommander commander;
    // Called without CheckSetupClusterFlags, so the refusal must come from the run itself.
    EXPECT_EQ(RunSetupCluster(f.env, commander, so).Message(),
              path + " is larger than 16 MiB, more than such a file may hold");
  }
}

// Without --password, setup-cluster and cluster-in-a-box take DRAVIK_PASSWORD,
// else the prompt's answer; an empty value or answer is the empty password.
// Only a run that cannot ask has none.
TEST(PasswordFlags, TheVariableOrThePromptAndAnEmptyAnswerCounts) {
  struct Case {
    const char* name;
    // No value leaves the variable unset, which is different from setting it to an empty string.
    std::optional<std::string> variable;
    bool interactive;
    bool typed;  // the answer is read from the manager's input, as typed
    std::string input;
    std::optional<std::string> want;  // none: the run is refused
  };
  // Where the input is "ignored", taking it as the password would fail the case. It shows that an
  // empty variable already counts as an answer and that the prompt isn't read.
  const Case cases[] = {
      {"an answer", std::nullopt, true, true, "s3cret\n", "s3cret"},
      {"an empty answer", std::nullopt, true, true, "\n", ""},
      // Standard input that is no terminal answers the prompt empty at once.
      {"no terminal to read", std::nullopt, true, false, "ignored\n", ""},
      {"an empty variable", "", true, true, "ignored\n", ""},
      {"a variable", "fromenv", false, false, "", "fromenv"},
      {"no way to ask", std::nullopt, false, false, "ignored\n", std::nullopt},
  };
  struct Command {
    const char* name;
    // Hands back a pointer to the password inside the options it checked, so that one loop can
    // examine both commands.
    std::function<base::core::Error(Env&, base::flags::PflagRequiredString*&)> check;
  };
  // The options live out here because the returned password pointer is used after the lambda has
  // ended. Each call replaces the previous options.
  std::unique_ptr<SetupClusterOptions> so;
  std::unique_ptr<ClusterInABoxOptions> box;
  const Command commands[] = {
      {"setup-cluster",
       [&](Env& env, base::flags::PflagRequiredString*& password) {
         so = std::make_unique<SetupClusterOptions>(FromFlags());
         // FromFlags sets a password; a fresh flag takes it away so that the check has to find
         // one.
         so->Options.Password = base::flags::PflagRequiredString();
         password = &so->Options.Password;
         return CheckSetupClusterFlags(env, *so);
       }},
      {"cluster-in-a-box",
       [&](Env& env, base::flags::PflagRequiredString*& password) {
         box = std::make_unique<ClusterInABoxOptions>();
         password = &box->Password;
         return CheckClusterInABoxFlags(env, *box);
       }},
  };
  for (const Command& command : commands) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command.name) + ": " + c.name);
      Fixture f(c.input);
      // Must follow the fixture, whose constructor removes the variable.
      if (c.variable) ::setenv("DRAVIK_PASSWORD", c.variable->c_str(), 1);
      f.env.Io->SetInteractive(c.interactive);
      f.env.Io->SetPasswordFromInput(c.typed);
      base::flags::PflagRequiredString* password = nullptr;
      base::core::Error err = command.check(f.env, password);
      ::unsetenv("DRAVIK_PASSWORD");
      if (!c.want) {
        EXPECT_EQ(err.Message(), "password is required to setup default authentication for the database root user");
        continue;
      }
      ASSERT_FALSE(err) << err.Message();
      // An empty password still counts as set, which keeps it apart from one never given.
      EXPECT_TRUE(password->IsSet());
      EXPECT_EQ(password->Value(), *c.want);
    }
  }
}

// The first two option sets have no password either. Getting the flag conflict as the error shows
// that conflicts are checked before the password is sought.
TEST(ClusterInABoxFlags, RefusesBeforeAnyPrompt) {
  Fixture f;
  ClusterInABoxOptions o;
  // Two ports mean two leaves, which is what conflicts with switching optimisation off.
  ASSERT_FALSE(o.LeafPort.Set("3307,3308"));
  o.NoOptimize = true;
  EXPECT_EQ(CheckClusterInABoxFlags(f.env, o).Message(),
            "cluster-in-a-box: '--leaf-port' with multiple port specifications and --no-optimize may not be used "
            "together");
  ClusterInABoxOptions file_pre;
  ASSERT_FALSE(file_pre.FilePath.Set("/p.tgz"));
  ASSERT_FALSE(file_pre.PreinstalledPath.Set("/opt/p"));
  EXPECT_EQ(CheckClusterInABoxFlags(f.env, file_pre).Message(),
            "cluster-in-a-box: --file-path and --preinstalled-path may not be used together");
  // With nothing to ask (the run's answers are automatic) and no variable.
  f.env.Io->SetInteractive(false);
  ClusterInABoxOptions none;
  EXPECT_EQ(CheckClusterInABoxFlags(f.env, none).Message(),
            "password is required to setup default authentication for the database root user");
}

TEST(ClusterInABoxConfig, OneLocalHostWithTheGivenPorts) {
  Fixture f;
  ops::packages::Commands low;
  ClusterInABoxOptions o;
  o.NoOptimize = true;
  ASSERT_FALSE(o.Password.Set("pw"));
  ASSERT_FALSE(o.MasterPort.Set("4306"));
  // Set stores only the value; this marks the port as given, as with the port in the cluster file
  // test.
  o.MasterPort.MarkSet();
  ASSERT_FALSE(o.LeafPort.Set("4307"));
  ASSERT_FALSE(o.BindAddress.Set("0.0.0.0"));
  ASSERT_FALSE(o.ForcePackageFormat.Set("tar"));
  ASSERT_FALSE(o.TarInstallDir.Set("/opt/t"));
  auto c = GetClusterInABoxConfig(f.env, low, o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_FALSE(c->Optimize);  // one leaf
  EXPECT_TRUE(c->SkipValidateEnv);
  EXPECT_TRUE(c->AssertCleanState);
  EXPECT_EQ(c->AssertCleanStateReason, "cluster-in-a-box can only be used with a clean cluster state");
  // No version, file or preinstalled path was given, so the default applies.
  EXPECT_EQ(c->DravikServerVersion, "production:latest");
  EXPECT_EQ(c->RootPassword, std::optional<std::string>("pw"));
  ASSERT_EQ(c->Hosts.size(), 1u);
  const auto& h = c->Hosts[0];
  EXPECT_EQ(h.Hostname, "127.0.0.1");
  EXPECT_TRUE(h.Localhost);
  EXPECT_EQ(h.TarInstallDir, "/opt/t");
  // The master comes first and the leaf after it; the checks below rely on that order.
  ASSERT_EQ(h.Nodes.size(), 2u);
  EXPECT_EQ(h.Nodes[0].Role, db::dravik::Role::Master);
  EXPECT_EQ(h.Nodes[0].Config.Port, 4306);
  EXPECT_EQ(h.Nodes[1].Role, db::dravik::Role::Leaf);
  EXPECT_EQ(h.Nodes[1].Config.Port, 4307);
  EXPECT_EQ(h.Nodes[1].Config.BindAddress, "0.0.0.0");
}

// With NUMA nodes on the host, the leaf ports asked for are cut to what the
// host can optimise, each cut said: one leaf per NUMA node with numactl,
// one leaf without it (and then the advice to install it).
TEST(ClusterInABoxConfig, LeafPortsFollowTheNumaNodesAndNumactl) {
  struct Case {
    std::string name;
    bool numactl;
    std::string ports;
    // Leaves expected in the result, not counting the master.
    size_t leaves;
    std::vector<std::string> warnings;  // in order
  };
  // The 2 is the number of NUMA node directories created below, not the number of ports.
  const std::string fewer =
      "Provided more leaf node ports than available NUMA nodes, the first 2 specified leaf node ports are used for "
      "leaf nodes";
  const std::string one =
      "As numactl is not installed on the host, the first leaf node port specified is used for "
      "one leaf node, and '--no-optimize' has been applied.";
  // The 1 is the two NUMA nodes less the one leaf deployed.
  const std::string install =
      "Install numactl on the host, deploy 1 more leaves and run 'plenk-admin optimize' for optimal performance";
  // Three ports on two nodes with numactl keep 4307 and 4308 and drop 4309. Without numactl two
  // ports shrink to 4307 alone, with both the cut and the advice said; a single port loses
  // nothing, so only the advice remains.
  const std::vector<Case> cases = {
      {"more ports than NUMA nodes", true, "4307,4308,4309", 2, {fewer}},
      {"one port per NUMA node", true, "4307,4308", 2, {}},
      {"several ports without numactl", false, "4307,4308", 1, {one, install}},
      {"one port without numactl", false, "4307", 1, {install}},
  };
  // This directory becomes the whole PATH during the call, so a numactl installed on the test
  // machine can't be found. The link keeps the which command available for the lookup.
  tests::support::TempDir bin;
  std::filesystem::create_symlink("/usr/bin/which", bin / "which");
  const char* path = std::getenv("PATH");
  // Copied at once, since a later setenv may invalidate the pointer from getenv.
  const std::string old_path = path ? path : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the stub of the previous case; removing a file that isn't there is no error.
    std::filesystem::remove(bin / "numactl");
    if (c.numactl) {
      // The temporary stream is closed at the end of this statement, before the mode is changed.
      // Being found as an executable is all the stub is for.
      std::ofstream(bin / "numactl") << "#!/bin/sh\n";
      std::filesystem::permissions(bin / "numactl", std::filesystem::perms(0755));
    }
    Fixture f;
    // The fixture sets up no command runner, and this case needs real commands to run against the
    // narrowed PATH.
    f.env.Exec = base::proc::NewCommander({base::proc::Execer});
    // Two node directories in the in-memory file system give two NUMA nodes whatever the real
    // machine has.
    ASSERT_FALSE(f.env.Fs->MkdirAll("/sys/devices/system/node/node0", 0755));
    ASSERT_FALSE(f.env.Fs->MkdirAll("/sys/devices/system/node/node1", 0755));
    ops::packages::Commands low;
    ClusterInABoxOptions o;
    ASSERT_FALSE(o.Password.Set("pw"));
    ASSERT_FALSE(o.MasterPort.Set("4306"));
    o.MasterPort.MarkSet();
    ASSERT_FALSE(o.LeafPort.Set(c.ports));
    ASSERT_FALSE(o.TarInstallDir.Set("/opt/t"));
    ::setenv("PATH", bin.path().c_str(), 1);
    // PATH is narrowed for this call only and restored before the first ASSERT, which could
    // otherwise leave the test with it still changed.
    auto config = GetClusterInABoxConfig(f.env, low, o);
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(config.ok()) << config.error().Message();
    ASSERT_EQ(config->Hosts.size(), 1u);
    // One master plus the leaves, so 3 nodes in the first case and 2 in the last.
    EXPECT_EQ(config->Hosts[0].Nodes.size(), 1 + c.leaves);
    EXPECT_EQ(config->Optimize, c.leaves > 1);
    // Joins both streams, so a warning counts whichever of them it went to.
    std::string said = f.s.out->str() + f.s.log->str();
    size_t at = 0;
    for (const std::string& w : c.warnings) {
      size_t found = said.find(w, at);
      ASSERT_NE(found, std::string::npos) << w << "\nin:\n" << said;
      // The next search starts behind this match, so warnings in the wrong order fail.
      at = found + w.size();
    }
    // Texts the case doesn't list must be absent, which catches advice given needlessly.
    for (const std::string& w : {fewer, one, install}) {
      if (std::find(c.warnings.begin(), c.warnings.end(), w) == c.warnings.end()) {
        EXPECT_EQ(said.find(w), std::string::npos) << w;
      }
    }
  }
}

TEST(GenerateClusterFile, NamesAndRefusals) {
  std::tm t{};
  // Years count from 1900 and months from 0, so 121 and 2 mean March 2021.
  t.tm_year = 121;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 15;
  t.tm_min = 30;
  t.tm_sec = 12;
  // Lets mktime work out daylight saving itself, so converting to a time and back to local time
  // gives 15:30:12 in whatever zone the test runs.
  t.tm_isdst = -1;
  EXPECT_EQ(ClusterFileName(std::mktime(&t)), "cluster-config-2021-03-04T153012.yaml");

  Fixture f;
  ASSERT_FALSE(base::fs::WriteFile(*f.env.Fs, "/exists.yaml", "x", 0644));
  ASSERT_FALSE(f.env.Fs->MkdirAll("/dir", 0755));
  GenerateClusterFileArgs file, dir, fresh;
  ASSERT_FALSE(file.OutputPath.Set("/exists.yaml"));
  ASSERT_FALSE(dir.OutputPath.Set("/dir"));
  ASSERT_FALSE(fresh.OutputPath.Set("/new.yaml"));
  EXPECT_EQ(CheckGenerateClusterFileFlags(f.env, file).Message(), "--output-path: the file must not already exist");
  // An existing directory passes, unlike the existing file above.
  EXPECT_FALSE(CheckGenerateClusterFileFlags(f.env, dir));
  EXPECT_FALSE(CheckGenerateClusterFileFlags(f.env, fresh));
}

}  // namespace
}  // namespace traskel::programs::deploy

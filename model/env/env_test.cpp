/*
 * Checks how an environment is initialised from options and closed again: which paths win, which
 * files are made or copied, who may run, and what stays behind after a failure. Most tests drive
 * InitEnvFromOptions and Close through EnvTest, whose filesystem, output buffers and variable map
 * outlive a single Env, so a second Env sees what the first one left unless the test swaps the
 * filesystem. The process tests instead start this test binary again, under sudo or setpriv, and
 * pick up the child's result from a file.
 */
#include "model/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/core/stream.h"
#include "base/fs/userinfo.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"
#include "base/proc/look_path.h"
#include "base/proc/xdg/xdg_testing.h"
#include "model/backup/backup_cache/cache_file.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::env {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int kAppDirLength = 26;  // "quarneldb-traskel" and nine digits

// An environment as an entry point makes it, over a filesystem in memory and
// a runner that answers `printenv` from `vars` (any other command fails).
class EnvTest : public ::testing::Test {
 protected:
  // The fake gets the address of `vars_`, not a copy made here, so a test can edit the map after
  // the fixture is built and before it initialises an Env.
  EnvTest() : fake_(base::proc::xdg::testing::FakePrintenv(&vars_)) {}

  // Fills just the fields that initialisation expects from its caller; paths, parallelism and the
  // managers are left for InitEnvFromOptions. Filesystem, output and log are the fixture's own,
  // while the state manager is new each time, so hosts seen through a second Env must have come
  // from the state file.
  Env NewEnv() {
    Env env;
    env.Fs = fs_;
    env.Io = std::shared_ptr<base::io::Manager>(
        base::io::NewManager(std::make_shared<base::core::StringReader>(""), out_, log_));
    env.State = std::make_shared<config::StateManager>();
    env.Exec = fake_.Get();
    env.Version = "1.13.2";
    env.CommitHash = "abc";
    return env;
  }

  // An error object tests true when something failed, hence ASSERT_FALSE for success here and
  // throughout. A failed ASSERT in this helper ends the helper and marks the test as failed, but
  // the calling test goes on.
  void Write(const std::string& path, const std::string& text) {
    ASSERT_FALSE(fs_->MkdirAll(base::fs::Dir(path), 0755));
    ASSERT_FALSE(base::fs::WriteFile(*fs_, path, text, 0644));
  }

  // Path options are tied to the filesystem held by `fs_` at the time of the call. A test that
  // replaces `fs_` has to do so before calling this, or the options and the Env would work on
  // different filesystems.
  EnvOptions Options() {
    EnvOptions options;
    options.ConfigPath.SetFs(*fs_);
    options.StateFilePath.SetFs(*fs_);
    options.CacheFilePath.SetFs(*fs_);
    options.BackupCacheFilePath.SetFs(*fs_);
    options.RuntimeDir.SetFs(*fs_);
    return options;
  }

  // Counts `sh` as well as `printenv`, so a lookup wrapped in a shell is not missed. The
  // comparison is added as 0 or 1, so one call counts once at most.
  int PrintenvRuns() const {
    int n = 0;
    for (const auto& call : fake_.Calls()) n += call.program == "printenv" || call.program == "sh";
    return n;
  }

  std::shared_ptr<base::fs::Fs> fs_ = base::fs::NewMemFs();
  std::shared_ptr<base::core::StringWriter> out_ = std::make_shared<base::core::StringWriter>();
  std::shared_ptr<base::core::StringWriter> log_ = std::make_shared<base::core::StringWriter>();
  std::map<std::string, std::string> vars_ = {{"HOME", "/home/t"},
                                              {"XDG_CONFIG_HOME", "/x/config"},
                                              {"XDG_DATA_HOME", "/x/data"},
                                              {"XDG_CACHE_HOME", "/x/cache"},
                                              {"XDG_RUNTIME_DIR", "/x/run"}};
  // Declared after `vars_` on purpose: members are built in declaration order, so the map exists
  // when the constructor hands its address to the fake, and it is destroyed after the fake.
  base::proc::FakeCommander fake_;
};

TEST_F(EnvTest, VersionIsStateless) {
  // With no HOME or XDG value to be found, a command that tried to resolve default paths would
  // have nothing to build them from. The empty path list and the zero count below show that
  // `version` does not try.
  vars_.clear();
  Env env = NewEnv();
  EnvOptions options = Options();
  options.JSON = true;
  options.Yes = true;
  options.Verbosity.SetValue(1);
  ASSERT_FALSE(InitEnvFromOptions(env, options, "version"));
  EXPECT_EQ(PrintenvRuns(), 0);
  EXPECT_EQ(env.Paths.String(),
            "{ConfigPath: StateFilePath: CacheFilePath: BackupCacheFilePath: "
            "RestoreBackupLockFilePath: SessionDir: SSHBinaryPath:}");
  EXPECT_TRUE(env.UsingDefaultParallelism);
  // The default depends on the machine, so the test pins its shape rather than a number: a
  // positive multiple of 4.
  EXPECT_GE(env.Parallelism, 4);
  EXPECT_EQ(env.Parallelism % 4, 0);
  EXPECT_EQ(env.Io->GetFormat(), base::io::output::JSONFormat);
  EXPECT_FALSE(env.Io->IsInteractive());
  EXPECT_TRUE(env.Io->GetCommitChanges());
  // These lines reach the log because verbosity was set to 1 above.
  EXPECT_THAT(log_->str(), HasSubstr("Traskel version: 1.13.2\n"));
  EXPECT_THAT(log_->str(), HasSubstr("Traskel env: {ConfigPath: StateFilePath:"));
  EXPECT_FALSE(env.ConnectionManager);
  EXPECT_FALSE(env.Snapshot);
  EXPECT_FALSE(Close(env));
}

// Only `version` and `collect-local` start without the config and the
// state; every other command, `completion` among them, is refused where the
// configured user is not the one running.
TEST_F(EnvTest, OnlyVersionAndCollectLocalSkipTheUserRefusals) {
  // The configured user must differ from whoever runs the tests, so that each command which does
  // read the config is refused.
  Write("/etc/t/traskel.hcl", "user = \"someone-else\"\n");
  for (const char* cmd : {"version", "collect-local", "completion", "state", "env", "list-hosts"}) {
    SCOPED_TRACE(cmd);
    Env env = NewEnv();
    EnvOptions options = Options();
    ASSERT_FALSE(options.ConfigPath.Set("/etc/t/traskel.hcl"));
    // The env command's pre-run skips the user check (the root command's).
    options.SkipUserCheck = std::string(cmd) == "env";
    base::core::Error err = InitEnvFromOptions(env, options, cmd);
    // `env` is accepted for another reason than the first two: it does load this config, but
    // SkipUserCheck lets it past the comparison of users.
    if (std::string(cmd) == "version" || std::string(cmd) == "collect-local" || std::string(cmd) == "env") {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), StartsWith("Traskel is configured to run as user someone-else. "));
    }
    // Some of these environments stopped halfway through initialisation. Close is still called to
    // tidy up, but its result is not what this test is about.
    Close(env).Ignore();
  }
}

// Colours go off with --disable-colors, --json or a non-empty NO_COLOR.
TEST_F(EnvTest, ColoursOffByFlagOrNoColor) {
  struct Case {
    const char* no_color;  // null: unset
    bool disable_colors;
    bool want_color;
  } cases[] = {
      {nullptr, false, true}, {"", false, true}, {"1", false, false}, {nullptr, true, false},
  };
  const char* saved = std::getenv("NO_COLOR");
  // Copied into a string because the pointer from getenv may stop being valid once setenv or
  // unsetenv changes the variable.
  std::string saved_value = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.no_color ? c.no_color : "(unset)") << " "
                                      << c.disable_colors);
    if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1); else ::unsetenv("NO_COLOR");
    Env env = NewEnv();
    EnvOptions options = Options();
    options.DisableColors = c.disable_colors;
    // `version` keeps the cases free of config and state files, so the flag and NO_COLOR are the
    // only inputs that vary.
    ASSERT_FALSE(InitEnvFromOptions(env, options, "version"));
    EXPECT_EQ(env.Io->IsSpinnerColor(), c.want_color);
  }
  // A variable that was unset before is unset again rather than set to an empty string, so later
  // tests in this process find the environment as it was.
  if (saved) ::setenv("NO_COLOR", saved_value.c_str(), 1); else ::unsetenv("NO_COLOR");
}

TEST_F(EnvTest, DefaultsWithoutAnyConfigFile) {
  Env env = NewEnv();
  EnvOptions options = Options();
  ASSERT_FALSE(InitEnvFromOptions(env, options, "list-hosts"));

  EXPECT_EQ(env.Paths.ConfigPath, "/x/config/quarneldb-traskel/traskel.hcl");
  // A missing config file is no error and is not created, unlike the state file below; only its
  // directory is made.
  EXPECT_FALSE(base::fs::Exists(*fs_, env.Paths.ConfigPath));
  EXPECT_EQ(env.Paths.StateFilePath, "/x/data/quarneldb-traskel/traskel-state.hcl");
  EXPECT_EQ(env.Paths.CacheFilePath, "/x/data/quarneldb-traskel/traskel-cache.hcl");
  EXPECT_EQ(env.Paths.BackupCacheFilePath, "/x/data/quarneldb-traskel/backup-cache.hcl");
  EXPECT_EQ(env.Paths.RestoreBackupLockFilePath, "/x/cache/quarneldb-traskel/restore.lock");
  // The nine digits differ from run to run, so the name is matched by pattern. Mode 0700 on the
  // directory keeps other users out of it.
  EXPECT_THAT(env.Paths.SessionDir, MatchesRegex("/x/run/quarneldb-traskel[0-9]{9}"));
  EXPECT_EQ(fs_->Stat(env.Paths.SessionDir)->Perm(), 0700u);
  for (const char* dir : {"/x/config/quarneldb-traskel", "/x/data/quarneldb-traskel",
                          "/x/config/dravik-traskel", "/x/data/dravik-traskel"}) {
    EXPECT_EQ(fs_->Stat(dir)->Perm(), 0700u) << dir;
  }

  // The default state file is made empty and private, and loads as no hosts.
  auto state = fs_->Stat(env.Paths.StateFilePath);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->size, 0u);
  EXPECT_EQ(state->Perm(), 0600u);
  EXPECT_THAT(env.State->Read(), IsEmpty());

  // One read of the five variables for both resolvers (with SUDO_UID when
  // run as root).
  EXPECT_EQ(PrintenvRuns(), 1);
  EXPECT_TRUE(env.ConnectionManager);
  EXPECT_TRUE(env.Snapshot);
  EXPECT_TRUE(env.BackupCache);
  EXPECT_TRUE(env.IncrementalBackupCache);
  EXPECT_TRUE(env.Downloader);

  // Closing saves the node cache and removes the session directory.
  std::string session = env.Paths.SessionDir;
  // The session path was copied beforehand, so the check that follows does not depend on whether
  // Close leaves `env.Paths` as it was.
  EXPECT_FALSE(Close(env));
  EXPECT_FALSE(base::fs::Exists(*fs_, session));
  EXPECT_TRUE(base::fs::Exists(*fs_, env.Paths.CacheFilePath));
}

TEST_F(EnvTest, PathPrecedence) {
  struct Case {
    std::string name;
    bool flags;
    std::string config;  // body of the config file at /etc/t/traskel.hcl ("" = none)
    std::string state, cache, backup_cache, runtime_prefix;
  };
  const std::vector<Case> cases = {
      {"defaults", false, "", "/x/data/quarneldb-traskel/traskel-state.hcl",
       "/x/data/quarneldb-traskel/traskel-cache.hcl", "/x/data/quarneldb-traskel/backup-cache.hcl",
       "/x/run/"},
      {"config keys, relative ones joined to the config's directory", false,
       "state = \"s/state.hcl\"\ncache = \"/abs/cache.hcl\"\nbackupCache = \"b.hcl\"\n"
       "runtimeDir = \"rt\"\n",
       "/etc/t/s/state.hcl", "/abs/cache.hcl", "/etc/t/b.hcl", "/etc/t/rt/"},
      {"flags win over config keys", true,
       "state = \"s/state.hcl\"\ncache = \"/abs/cache.hcl\"\nbackupCache = \"b.hcl\"\n"
       "runtimeDir = \"rt\"\n",
       "/f/state.hcl", "/f/cache.hcl", "/f/backup.hcl", "/f/run/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh filesystem per case matters for the last check: the first case creates the default
    // state file, and if that file stayed around, the later cases would seem to have created it
    // too.
    fs_ = base::fs::NewMemFs();
    // State files at configured paths are put in place beforehand, because initialisation creates
    // a state file only at the default path. The `.keep` files serve to make the runtime
    // directories exist.
    Write("/etc/t/s/state.hcl", "");
    Write("/etc/t/rt/.keep", "");
    for (const char* f : {"/f/state.hcl", "/f/cache.hcl", "/f/backup.hcl", "/f/run/.keep"}) {
      Write(f, "");
    }
    Env env = NewEnv();
    EnvOptions options = Options();
    if (!c.config.empty()) {
      Write("/etc/t/traskel.hcl", c.config);
      ASSERT_FALSE(options.ConfigPath.Set("/etc/t/traskel.hcl"));
    }
    if (c.flags) {
      ASSERT_FALSE(options.StateFilePath.Set("/f/state.hcl"));
      ASSERT_FALSE(options.CacheFilePath.Set("/f/cache.hcl"));
      ASSERT_FALSE(options.BackupCacheFilePath.Set("/f/backup.hcl"));
      ASSERT_FALSE(options.RuntimeDir.Set("/f/run"));
    }
    base::core::Error err = InitEnvFromOptions(env, options, "list-hosts");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(env.Paths.StateFilePath, c.state);
    EXPECT_EQ(env.Paths.CacheFilePath, c.cache);
    EXPECT_EQ(env.Paths.BackupCacheFilePath, c.backup_cache);
    // Only the start is compared, as the directory name ends in digits that change. The prefix in
    // the table already ends in a slash.
    EXPECT_THAT(env.Paths.SessionDir, StartsWith(c.runtime_prefix + "quarneldb-traskel"));
    // Only the default state file is ever created.
    EXPECT_EQ(base::fs::Exists(*fs_, "/x/data/quarneldb-traskel/traskel-state.hcl"),
              c.state == "/x/data/quarneldb-traskel/traskel-state.hcl");
    EXPECT_FALSE(Close(env));
  }
}

// Files under the dravik-traskel directories are taken over when the quarneldb-traskel ones are
// missing. The test seeds all four kinds, starts once to see what is copied, then changes the old
// config and starts again to show that it is no longer consulted.
TEST_F(EnvTest, LegacyFilesAreCopiedOnce) {
  Write("/x/config/dravik-traskel/traskel.hcl", "parallelism = 7\n");
  Write("/x/data/dravik-traskel/traskel-state.hcl",
        "host {\n  hostname = \"db1\"\n  localhost = true\n}\n");
  // The content is no valid cache, but initialisation must still succeed, and no file may appear
  // at the new cache path.
  Write("/x/data/dravik-traskel/traskel-cache.hcl", "not a cache");
  {
    backup::Backup b;
    // The backup's name is derived from its path: /repo/nightly/x gives `nightly`, which is the
    // name that `env.Get` asks for further down.
    b.BackupPath = "/repo/nightly/x";
    backup::backup_cache::BackupMap full;
    full[{"file:///repo", b.GetName()}] = b;
    ASSERT_FALSE(fs_->MkdirAll("/x/data/dravik-traskel", 0700));
    // The old catalogue is written by the program's own save function, so the copied file has a
    // format the loader understands. The throwaway Env is needed just for its output manager.
    ASSERT_FALSE(backup::backup_cache::SaveBackupsToDisk(
        *fs_, "/x/data/dravik-traskel/backup-cache.hcl", full, {}, *NewEnv().Io));
  }
  Env env = NewEnv();
  EnvOptions options = Options();
  // At verbosity 1 the copy messages appear in the log, where the checks below look for them.
  options.Verbosity.SetValue(1);
  ASSERT_FALSE(InitEnvFromOptions(env, options, "list-nodes"));

  EXPECT_EQ(env.Parallelism, 7);
  EXPECT_FALSE(env.UsingDefaultParallelism);
  // An ASSERT rather than an EXPECT, since the next line indexes the first host and must not run
  // on an empty list.
  ASSERT_EQ(env.State->Read().size(), 1u);
  EXPECT_EQ(env.State->Read()[0]->Hostname(), "db1");
  EXPECT_TRUE(env.Get("file:///repo", "nightly").ok());
  // The node cache has no legacy copy.
  EXPECT_FALSE(base::fs::Exists(*fs_, "/x/data/quarneldb-traskel/traskel-cache.hcl"));
  EXPECT_THAT(log_->str(),
              HasSubstr("Found an old traskel config file at "
                        "\"/x/config/dravik-traskel/traskel.hcl\", copying it to "
                        "\"/x/config/quarneldb-traskel/traskel.hcl\" to use as the default "
                        "traskel config file\n"));
  EXPECT_THAT(log_->str(), HasSubstr("Found an old traskel state file at"));
  EXPECT_THAT(log_->str(), HasSubstr("Found an old traskel backup cache file at"));
  EXPECT_FALSE(Close(env));

  // Once copied, the current files are used as they are.
  Write("/x/config/dravik-traskel/traskel.hcl", "parallelism = 9\n");
  // Both environments write to the same buffer, so the messages of the first start have to go
  // before their absence can be checked.
  log_->clear();
  Env again = NewEnv();
  ASSERT_FALSE(InitEnvFromOptions(again, options, "list-nodes"));
  // Still 7 and not 9: the copy made on the first start wins over the old file, even though that
  // one has changed since.
  EXPECT_EQ(again.Parallelism, 7);
  EXPECT_THAT(log_->str(), Not(HasSubstr("Found an old")));
  EXPECT_FALSE(Close(again));
}

// A damaged catalogue does not stop start-up. The problem comes out on lookup: a file that does
// not parse fails with the parse error, while a single bad entry gives a not-found error that
// names the skipped entry, so the user can tell a damaged backup record from one that was never
// there.
TEST_F(EnvTest, ReadsOfADamagedBackupCatalogueSayWhatCouldNotBeRead) {
  const std::string path = "/x/data/quarneldb-traskel/backup-cache.hcl";
  // Well-formed HCL with one bad value: `huge` is not a size, so just this entry fails to load
  // while the file as a whole parses.
  const std::string entry =
      "repository {\n  id = \"file:///repo\"\n  backup {\n    Backup_Id = \"b7\"\n"
      "    Backup_Path = \"/repo/nightly/x\"\n    Size = \"huge\"\n  }\n}\n";
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"a damaged file", "repository {\n",
       "backup catalogue " + path + " cannot be read: invalid HCL: At "},
      {"an unreadable entry", entry,
       "backup \"nightly\" does not exist in cache for repository \"file:///repo\" (entries of "
       "the backup catalogue " + path + " that could not be read: repository file:///repo: backup "
       "b7: failed to parse \"huge\" as SizeInMB)"},
  };
  for (const Case& c : cases) {
    Write(path, c.text);
    Env env = NewEnv();
    EnvOptions options = Options();
    ASSERT_FALSE(InitEnvFromOptions(env, options, "list-nodes")) << c.name;
    auto got = env.Get("file:///repo", "nightly");
    ASSERT_FALSE(got.ok()) << c.name;
    // Compares only as many characters as the expected text has, so the parser's position and
    // details after "At " in the first case are left open.
    EXPECT_EQ(got.error().Message().substr(0, c.error.size()), c.error) << got.error().Message();
  }
}

// A positive flag wins over the config; zero or a negative number in the config counts as not set.
// With `parallelism = 3` and flag 5 the result is 5, with -3 and no flag it is the default.
TEST_F(EnvTest, Parallelism) {
  struct Case {
    std::string config;
    int64_t flag;
    int want;  // 0: the default
  };
  for (const Case& c : std::vector<Case>{{"", 0, 0},
                                         {"parallelism = 0\n", 0, 0},
                                         {"parallelism = -3\n", 0, 0},
                                         {"parallelism = 3\n", 0, 3},
                                         {"parallelism = 3\n", 5, 5}}) {
    SCOPED_TRACE(c.config + "/" + std::to_string(c.flag));
    Write("/x/config/quarneldb-traskel/traskel.hcl", c.config);
    Env env = NewEnv();
    EnvOptions options = Options();
    // Zero in the table means the flag is not given at all, which differs from passing it with the
    // value 0.
    if (c.flag) {
      ASSERT_FALSE(options.Parallelism.Set(std::to_string(c.flag)));
    }
    ASSERT_FALSE(InitEnvFromOptions(env, options, "list-hosts"));
    EXPECT_EQ(env.UsingDefaultParallelism, c.want == 0);
    if (c.want) {
      EXPECT_EQ(env.Parallelism, c.want);
    }
    EXPECT_FALSE(Close(env));
  }
}

// Tests both sides of the limit: a runtime directory of exactly the maximum length works, and one
// character more is refused.
TEST_F(EnvTest, SessionDirLengthLimit) {
  const std::string base = "/r";
  // Builds an absolute path of exactly `length` characters by padding: for 49 it is `/r` followed
  // by 47 times `d`.
  auto runtime = [&](size_t length) { return base + std::string(length - base.size(), 'd'); };

  {
    vars_["XDG_RUNTIME_DIR"] = runtime(kMaxRuntimeDirLength);
    Env env = NewEnv();
    EnvOptions options = Options();
    ASSERT_FALSE(InitEnvFromOptions(env, options, "list-hosts"));
    // The extra 1 is the slash between the two parts. With the 49 characters named in the error
    // text, the whole path has 49 + 1 + 26 = 76.
    EXPECT_EQ(env.Paths.SessionDir.size(), kMaxRuntimeDirLength + 1 + kAppDirLength);
    EXPECT_FALSE(Close(env));
  }
  {
    vars_["XDG_RUNTIME_DIR"] = runtime(kMaxRuntimeDirLength + 1);
    Env env = NewEnv();
    EnvOptions options = Options();
    // High verbosity gives the empty-log check at the end its meaning: a debug message from Close
    // would show up here.
    options.Verbosity.SetValue(2);
    base::core::Error err = InitEnvFromOptions(env, options, "list-hosts");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "the session directory name \"" + env.Paths.SessionDir +
                  "\" is too long. The runtime directory name must be no longer than 49 "
                  "characters. Please consider either of the following:\n"
                  "  · use the '--runtime-dir' flag\n"
                  "  · set the XDG_RUNTIME_DIR environment variable on the host where Traskel is "
                  "installed\n"
                  "  · set the 'runtimeDir' parameter in the Traskel config file (run the "
                  "'plenk-admin env' command to display the Traskel config file path)");
    // Close after the failure: nothing to stop or save, the directory goes.
    std::string session = env.Paths.SessionDir;
    // The length is refused after the directory has been made, so the path is set and the
    // directory exists although initialisation failed. Removing it is left to Close, and a caller
    // must therefore call Close after an error too.
    ASSERT_TRUE(base::fs::Exists(*fs_, session));
    log_->clear();
    EXPECT_FALSE(Close(env));
    EXPECT_FALSE(base::fs::Exists(*fs_, session));
    EXPECT_EQ(log_->str(), "");
  }
}

// Without XDG_RUNTIME_DIR the session directory goes under TMPDIR. An empty TMPDIR counts as unset
// and leads to /tmp.
TEST_F(EnvTest, SessionDirFallsBackToTmpdir) {
  vars_.erase("XDG_RUNTIME_DIR");
  const char* saved = std::getenv("TMPDIR");
  std::string saved_value = saved ? saved : "";
  for (const auto& [tmpdir, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "/tmp/"}, {"/var/tmp-t", "/var/tmp-t/"}}) {
    SCOPED_TRACE(tmpdir);
    ASSERT_FALSE(fs_->MkdirAll(want, 01777));
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    Env env = NewEnv();
    EnvOptions options = Options();
    base::core::Error err = InitEnvFromOptions(env, options, "list-hosts");
    // Put back before the result is checked, because a failing ASSERT leaves the test at once and
    // would otherwise leave TMPDIR changed for the tests after it.
    if (saved) ::setenv("TMPDIR", saved_value.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_THAT(env.Paths.SessionDir, StartsWith(want + "quarneldb-traskel"));
    EXPECT_FALSE(Close(env));
  }
}

// Makes initialisation fail at three stages: parsing the config, comparing the user, and loading
// the state. Each time the error must name the file concerned, and Close must cope with an Env
// that is only partly filled.
TEST_F(EnvTest, InitialisationErrors) {
  struct Case {
    std::string name;
    std::string config;
    std::string state;  // default state file body
    std::string want;
  };
  const std::vector<Case> cases = {
      {"config not HCL", "state = \n", "",
       "could not load config file /x/config/quarneldb-traskel/traskel.hcl: "},
      {"configured user differs", "user = \"nobody-else\"\n", "",
       "Traskel is configured to run as user nobody-else. Either run your command as that user "
       "or use a different configuration file. Current config file location: "
       "/x/config/quarneldb-traskel/traskel.hcl"},
      {"duplicate hosts", "",
       "host {\n  hostname = \"a\"\n  localhost = false\n}\n"
       "host {\n  hostname = \"a\"\n  localhost = false\n}\n",
       "error loading state file /x/data/quarneldb-traskel/traskel-state.hcl: duplicate host in "
       "state file: a:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = base::fs::NewMemFs();
    Write("/x/config/quarneldb-traskel/traskel.hcl", c.config);
    Write("/x/data/quarneldb-traskel/traskel-state.hcl", c.state);
    Env env = NewEnv();
    EnvOptions options = Options();
    base::core::Error err = InitEnvFromOptions(env, options, "list-hosts");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith(c.want));
    EXPECT_FALSE(Close(env));
    // The path is empty if the failure came before a session directory was chosen; there is
    // nothing to look for then.
    if (!env.Paths.SessionDir.empty()) {
      EXPECT_FALSE(base::fs::Exists(*fs_, env.Paths.SessionDir));
    }
  }
}

// A connection manager that records how it was closed.
class ClosingManager final : public fleet::connection_manager::ConnectionManager {
 public:
  // Starts as false, so the test fails both when Close is not called on the manager and when it is
  // given a context that has already ended.
  bool closed_with_live_context = false;
  base::core::Error Close(const base::core::ContextPtr& ctx) override {
    closed_with_live_context = !ctx->Done();
    return base::core::MakeError("master h1 did not stop");
  }
  // The remaining overrides complete the interface and do nothing: those that return a plain error
  // report success, and those that should yield a value fail, as there is none to give.
  base::core::Error Connect(const base::core::ContextPtr&, const fleet::system::HostPtr&) override { return {}; }
  base::core::Result<host::connection::ConnectionPtr> Connection(const fleet::system::HostPtr&) override {
    return base::core::MakeError("unused");
  }
  base::core::Result<std::string> ControlPath(const fleet::system::HostPtr&) override {
    return base::core::MakeError("unused");
  }
  base::core::Error SetPrivilege(const base::core::ContextPtr&, const fleet::system::HostPtr&,
                                 host::privilege::Privilege, const fleet::connection_manager::PromptFunc&) override {
    return {};
  }
  base::core::Error SetPrivilegeForReason(const base::core::ContextPtr&, const fleet::system::HostPtr&,
                                          host::privilege::Privilege, const fleet::connection_manager::PromptFunc&,
                                          const host::privilege_reason::PrivilegeReason&) override {
    return {};
  }
};

// After an interrupt the background context has ended; the SSH masters are
// still stopped, and a failure only reaches the debug log.
TEST_F(EnvTest, CloseAfterAnInterruptStillStopsTheMasters) {
  // Initialisation is skipped and the fields are set by hand, so the manager is the recording one.
  // Close has to work on such an Env, with no session directory or caches set.
  Env env = NewEnv();
  auto [ctx, cancel] = base::core::WithCancel(base::core::Context::Background());
  // Cancelled before Close runs, as after an interrupt. If Close handed this context on, the
  // manager would see it as done; it has to use one that is still live.
  cancel();
  env.BackgroundCtx = ctx;
  auto manager = std::make_shared<ClosingManager>();
  env.ConnectionManager = manager;
  env.Io->SetVerbosity(2);
  // The manager's error does not become the result of Close; it is found in the log, which needs
  // the verbosity of 2 set above.
  EXPECT_FALSE(Close(env));
  EXPECT_TRUE(manager->closed_with_live_context);
  EXPECT_THAT(log_->str(), HasSubstr("Error closing Connection Manager: master h1 did not stop\n"));
}

// Calls the two checks directly, in the order root then user. A run counts as implicit root when
// the uid is 0 and SUDO_UID is set, unless the config names root or the check is skipped; an
// ordinary user going through sudo is accepted.
TEST_F(EnvTest, RootAndUserChecks) {
  struct Case {
    std::string name;
    std::string uid;
    bool sudo;
    std::string config_user;
    bool skip;
    std::string want;  // "" accepted; else the start of the refusal
  };
  const std::string root_refusal =
      "Traskel does not support running with sudo. Please add 'user = \"root\"' to /etc/t.hcl to "
      "run Traskel commands as the root user. See https://";
  const std::string user_refusal = "Traskel is configured to run as user ";
  const std::vector<Case> cases = {
      {"root through sudo", "0", true, "", false, root_refusal},
      {"root through sudo, config names root", "0", true, "root", false, ""},
      {"root through sudo, env command", "0", true, "", true, ""},
      {"root through sudo, config names another user", "0", true, "ann", false, root_refusal},
      {"root without sudo", "0", false, "", false, ""},
      {"user through sudo", "1000", true, "", false, ""},
      {"configured user matches", "1000", false, "ann", false, ""},
      {"configured user differs", "1000", false, "bob", false, user_refusal + "bob."},
      {"configured user differs, env command", "1000", false, "bob", true, ""},
      {"root, config names root, without sudo", "0", false, "root", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Erased when not wanted, because `vars_` is kept between cases and an earlier case may have
    // set it.
    if (c.sudo) vars_["SUDO_UID"] = "1000"; else vars_.erase("SUDO_UID");
    Env env = NewEnv();
    // These fields are set by hand since InitEnvFromOptions does not run here. The config path
    // appears in the root refusal, which is why the expected text mentions /etc/t.hcl.
    env.BackgroundCtx = base::core::Context::Background();
    env.Paths.ConfigPath = "/etc/t.hcl";
    EnvOptions options = Options();
    options.SkipUserCheck = c.skip;
    config::ConfigFileV1 config;
    config.User = c.config_user;
    base::fs::OsUser user{c.uid, c.uid, c.uid == "0" ? "root" : "ann", "", "/home/x"};
    base::core::Error err = IsImplicitlyRunningAsRoot(env, options, config, user);
    // The start-up's form, with SUDO_UID read beforehand, judges the same.
    base::core::Error read_before =
        IsImplicitlyRunningAsRootWithSudoUID(env, options, config, user, c.sudo ? "1000" : "");
    EXPECT_EQ(read_before.Message(), err.Message());
    // The user check runs only if the root check passed, so its refusal cannot hide the first one.
    // With uid 0, sudo and a config that names `ann`, both would object, and the expected message
    // is the root refusal.
    if (!err) err = IsCorrectUser(env, options, config, user);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), StartsWith(c.want));
    }
  }
}

// --- Real processes: sudo, and a user without an account ---------------------

// Runs only as the child of the tests below: initialises an environment on
// the real filesystem for the command in TRASKEL_ENV_CHILD (with the config
// file in TRASKEL_ENV_CHILD_CONFIG, if any) and writes "ok" or the error to
// the file in TRASKEL_ENV_CHILD_OUT.
TEST(EnvChild, Run) {
  const char* cmd = std::getenv("TRASKEL_ENV_CHILD");
  // In a normal run of the whole suite the variable is unset and this test skips itself. It does
  // its work only when RunChild or the account test starts the binary with the variable set.
  if (cmd == nullptr) GTEST_SKIP() << "runs as the child of the process tests";
  Env env;
  env.Fs = base::fs::NewOsFs();
  // Regular output and log go into a buffer that nobody reads; the parent gets its answer from the
  // result file alone.
  auto sink = std::make_shared<base::core::StringWriter>();
  env.Io = std::shared_ptr<base::io::Manager>(
      base::io::NewManager(std::make_shared<base::core::StringReader>(""), sink, sink));
  env.State = std::make_shared<config::StateManager>();
  env.Exec = base::proc::NewCommander({base::proc::Execer});
  EnvOptions options;
  options.ConfigPath.SetFs(*env.Fs);
  if (const char* config = std::getenv("TRASKEL_ENV_CHILD_CONFIG")) {
    ASSERT_FALSE(options.ConfigPath.Set(config));
  }
  options.SkipUserCheck = std::string(cmd) == "env";
  base::core::Error err = InitEnvFromOptions(env, options, cmd);
  // An initialisation error is written as a result and does not fail the test. The parent can thus
  // tell an expected refusal from a child that did not run properly.
  std::ofstream(std::getenv("TRASKEL_ENV_CHILD_OUT")) << (err ? err.Message() : "ok");
  // Removes the session directory on the real disk, which the sudo test relies on when it checks
  // that the `run` directory is empty.
  Close(env).Ignore();
}

class EnvProcessTest : public ::testing::Test {
 protected:
  // Runs the child test through `prefix` (sudo, setpriv) with every XDG
  // directory inside the test's own directory.
  std::string RunChild(const std::vector<std::string>& prefix, const std::string& cmd,
                       const std::string& config = "") {
    // The link points to the running test binary, so the child is the same build. This path exists
    // on Linux.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The first element of `prefix` is the program to start and the rest are its leading
    // arguments, so `prefix` must not be empty.
    std::vector<std::string> args(prefix.begin() + 1, prefix.end());
    // The variables are set by `env` behind the prefix, not in the parent's environment, because
    // sudo commonly drops inherited variables. In these expressions `/` binds tighter than `+`, so
    // the path is joined first and then appended to the name.
    args.insert(args.end(),
                {"env", "TRASKEL_ENV_CHILD=" + cmd, "TRASKEL_ENV_CHILD_OUT=" + dir_ / "out",
                 "HOME=" + dir_ / "home", "XDG_CONFIG_HOME=" + dir_ / "config",
                 "XDG_DATA_HOME=" + dir_ / "data", "XDG_CACHE_HOME=" + dir_ / "cache",
                 "XDG_RUNTIME_DIR=" + dir_ / "run"});
    if (!config.empty()) args.push_back("TRASKEL_ENV_CHILD_CONFIG=" + config);
    args.insert(args.end(), {self, "--gtest_filter=EnvChild.Run"});
    auto cmdp = base::proc::NewCommander({base::proc::Execer})(base::core::Context::Background(), prefix[0], args);
    base::proc::RunResult r = cmdp->Run();
    // Checks that the child process itself ended well. A refusal by the program still counts as
    // success here and comes back in the returned text.
    EXPECT_TRUE(r.ok()) << r.err.Message();
    std::ifstream in(dir_ / "out");
    std::stringstream text;
    text << in.rdbuf();
    // Removed so that a later call whose child writes nothing returns an empty string and not the
    // previous answer.
    std::filesystem::remove(dir_ / "out");
    return text.str();
  }

  // Each test gets a new fixture and with it a directory of its own, so config, data and results
  // of the process tests do not mix.
  tests::support::TempDir dir_;
};

TEST_F(EnvProcessTest, RootThroughRealSudo) {
  // Root is needed so that sudo can switch without a password; where that or sudo itself is
  // missing the test is skipped, not failed.
  if (geteuid() != 0 || !base::proc::LookPath("sudo").ok()) GTEST_SKIP() << "needs root and sudo";
  std::ofstream(dir_ / "plain.hcl") << "";
  std::ofstream(dir_ / "root.hcl") << "user = \"root\"\n";
  // With `-n` sudo fails instead of asking for a password, so the test cannot hang waiting for
  // input.
  const std::vector<std::string> sudo = {"sudo", "-n", "-u", "root"};

  EXPECT_EQ(RunChild(sudo, "list-hosts", dir_ / "plain.hcl"),
            "Traskel does not support running with sudo. Please add 'user = \"root\"' to " +
                dir_ / "plain.hcl" + " to run Traskel commands as the root user. See " +
                kRunAsRootDocsURL);
  // The same config that was just refused is accepted for `env`, because the child sets
  // SkipUserCheck for that command.
  EXPECT_EQ(RunChild(sudo, "env", dir_ / "plain.hcl"), "ok");
  EXPECT_EQ(RunChild(sudo, "list-hosts", dir_ / "root.hcl"), "ok");
  // Without sudo the same config is fine.
  EXPECT_EQ(RunChild({"env"}, "list-hosts", dir_ / "plain.hcl"), "ok");
  // Every session directory was removed again.
  EXPECT_THAT(std::filesystem::is_empty(dir_ / "run"), true);
}

TEST_F(EnvProcessTest, VersionNeedsAnAccountButNoHome) {
  if (geteuid() != 0 || !base::proc::LookPath("setpriv").ok()) {
    GTEST_SKIP() << "needs root and setpriv";
  }
  // Only a starting point: the loop counts up until it meets a uid that has no account on this
  // machine.
  uid_t uid = 48213;
  while (getpwuid(uid) != nullptr) ++uid;
  // The child runs under a different uid and has to create its result file and XDG directories in
  // here, so the directory is opened to everyone.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=" + std::to_string(uid),
                                              "--regid=" + std::to_string(uid), "--clear-groups"};
  // Even `version`, which needs neither config nor state, looks up the current user first and
  // fails when the uid has no account.
  EXPECT_EQ(RunChild(as_nobody, "version"), "user: unknown userid " + std::to_string(uid));

  // An account whose home does not exist, without HOME or XDG variables.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // RunChild cannot be used here, since it sets HOME and the XDG directories. `env -i` starts from
  // an empty environment and passes just the two variables the child needs.
  auto cmdp = base::proc::NewCommander({base::proc::Execer})(
      base::core::Context::Background(), "setpriv",
      {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-i", "TRASKEL_ENV_CHILD=version",
       "TRASKEL_ENV_CHILD_OUT=" + dir_ / "out", self, "--gtest_filter=EnvChild.Run"});
  ASSERT_TRUE(cmdp->Run().ok());
  std::ifstream in(dir_ / "out");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "ok");
}

}  // namespace
}  // namespace traskel::model::env

/*
 * Checks how an account home and five environment variables become the base directories, and how
 * application directories are then made on demand. The resolver tests pass in a command runner,
 * either a fake answering from a table or one that starts a real child, and read the outcome back
 * through the getters of Dirs. The DirsTest cases skip that step and construct Dirs from fixed
 * paths, so they cover only directory creation, modes and error texts. Each test works on its own
 * in-memory file system, so paths such as /c or /home/ann need not exist on the machine.
 */
#include "base/proc/xdg/xdg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "base/core/context.h"
#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"
#include "base/proc/xdg/xdg_testing.h"

namespace traskel::base::proc::xdg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The one read of the five variables, as the command log shows it.
const std::string kReadLine =
    "sh -c printf '%s\\0' \"${HOME-}\" \"${XDG_CACHE_HOME-}\" \"${XDG_CONFIG_HOME-}\" "
    "\"${XDG_DATA_HOME-}\" \"${XDG_RUNTIME_DIR-}\"";

// The variables answered from `vars`.
proc::FakeCommander Printenv(const std::map<std::string, std::string>& vars) {
  // FakePrintenv keeps only the pointer and reads the table at every call, so the table has to
  // outlive this function. The static vector holds each one until the program ends, and the
  // unique_ptr keeps its address fixed while the vector grows.
  static std::vector<std::unique_ptr<std::map<std::string, std::string>>> tables;
  tables.push_back(std::make_unique<std::map<std::string, std::string>>(vars));
  return testing::FakePrintenv(tables.back().get());
}

TEST(ResolverTest, HomeAndVariables) {
  struct Case {
    std::string name;
    std::string account_home;  // created unless it starts with "/missing"
    std::map<std::string, std::string> vars;
    std::string cache, config, data, runtime;
  };
  // The rows pin down the order of precedence. A non-empty XDG variable wins; otherwise the path
  // hangs off a home, which is the account home if that directory exists, else a non-empty HOME,
  // else the account home as given. So "/missing" with HOME "/h" expects "/h/.cache", with an
  // empty HOME "/missing/.cache", and with no home at all the relative ".cache". The runtime
  // directory has no such fallback and stays empty.
  const std::vector<Case> cases = {
      {"all unset", "/home/ann", {}, "/home/ann/.cache", "/home/ann/.config",
       "/home/ann/.local/share", ""},
      {"all set", "/home/ann",
       {{"HOME", "/elsewhere"},
        {"XDG_CACHE_HOME", "/c"},
        {"XDG_CONFIG_HOME", "/cfg"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       "/c", "/cfg", "/d", "/run/user/1000"},
      {"all empty", "/home/ann",
       {{"HOME", ""},
        {"XDG_CACHE_HOME", ""},
        {"XDG_CONFIG_HOME", ""},
        {"XDG_DATA_HOME", ""},
        {"XDG_RUNTIME_DIR", ""}},
       "/home/ann/.cache", "/home/ann/.config", "/home/ann/.local/share", ""},
      {"account home wins over HOME", "/home/ann", {{"HOME", "/h"}}, "/home/ann/.cache",
       "/home/ann/.config", "/home/ann/.local/share", ""},
      {"missing account home, HOME set", "/missing", {{"HOME", "/h"}}, "/h/.cache",
       "/h/.config", "/h/.local/share", ""},
      {"missing account home, HOME empty", "/missing", {{"HOME", ""}}, "/missing/.cache",
       "/missing/.config", "/missing/.local/share", ""},
      {"no account home, HOME unset", "", {}, ".cache", ".config", ".local/share", ""},
      {"no account home, HOME set", "", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}, "/h/.cache",
       "/h/.config", "/d", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = traskel::base::fs::NewMemFs();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The resolver looks at the file system to see whether the account home exists, so the
    // "/missing" rows depend on nothing being created here.
    if (!c.account_home.empty() && c.account_home.rfind("/missing", 0) != 0) {
      ASSERT_FALSE(fs->MkdirAll(c.account_home, 0755));
    }
    auto fake = Printenv(c.vars);
    Dirs dirs = Resolver(core::Context::Background(), fake.Get(), *fs, c.account_home, "app");
    EXPECT_EQ(dirs.CacheHome(), c.cache);
    EXPECT_EQ(dirs.ConfigHome(), c.config);
    EXPECT_EQ(dirs.DataHome(), c.data);
    EXPECT_EQ(dirs.RuntimeDirSetting(), c.runtime);
    EXPECT_EQ(dirs.AppName(), "app");
    // ElementsAre compares the whole log, so a second child process or a changed script fails the
    // row, even where no variable has a value.
    EXPECT_THAT(fake.CommandLines(), ElementsAre(kReadLine));
  }
}

TEST(ResolverTest, SeveralNamesReadInOrder) {
  auto fs = traskel::base::fs::NewMemFs();
  auto fake = Printenv({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/cfg"}});
  // With an empty account home the data directory has to come from HOME, hence "/h/.local/share"
  // for both names below.
  std::vector<Dirs> dirs = Resolvers(core::Context::Background(), fake.Get(), *fs, "", {"old-app", "new-app"});
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0].AppName(), "old-app");
  EXPECT_EQ(dirs[1].AppName(), "new-app");
  for (const Dirs& d : dirs) {
    EXPECT_EQ(d.ConfigHome(), "/cfg");
    EXPECT_EQ(d.DataHome(), "/h/.local/share");
  }
  // One child reads the five variables for both names.
  EXPECT_THAT(fake.CommandLines(), ElementsAre(kReadLine));
}

// The variables as a real child process sees them.
TEST(ResolverTest, ReadsTheChildEnvironment) {
  auto fs = traskel::base::fs::NewMemFs();
  // The account home must exist in the in-memory file system: this test leaves HOME alone, and an
  // existing account home keeps the HOME of the machine running the test out of the results.
  ASSERT_FALSE(fs->MkdirAll("/home/ann", 0755));
  ::setenv("XDG_CONFIG_HOME", "/from/env", 1);
  ::setenv("XDG_DATA_HOME", "", 1);
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("XDG_RUNTIME_DIR", "/run/test-xdg", 1);
  // The variables have to be in place before this call, because the child inherits them when it
  // starts. They are removed again before the checks, so the getters must return values stored
  // during resolution, and later tests do not see them.
  Dirs dirs = Resolver(core::Context::Background(), proc::NewCommander({proc::Execer}), *fs, "/home/ann", "app");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(dirs.ConfigHome(), "/from/env");
  // XDG_DATA_HOME was set but empty and XDG_CACHE_HOME was not set at all; both must fall back to
  // the account home in the same way.
  EXPECT_EQ(dirs.DataHome(), "/home/ann/.local/share");
  EXPECT_EQ(dirs.CacheHome(), "/home/ann/.cache");
  EXPECT_EQ(dirs.RuntimeDirSetting(), "/run/test-xdg");
}

TEST(DirsTest, ResolveMakesThePrivateApplicationDirectory) {
  auto fs = traskel::base::fs::NewMemFs();
  // Dirs receives a plain pointer to the file system, so fs is declared first and is destroyed
  // last.
  Dirs dirs("/c", "/cfg", "/d", "", "app", fs.get());
  struct Case {
    // A pointer to member lets one loop body drive the three resolve methods, which share a
    // signature and differ only in the base directory they use.
    core::Result<std::string> (Dirs::*resolve)(const std::string&) const;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{&Dirs::ResolveCache, "/c/app/f"},
                                         {&Dirs::ResolveConfig, "/cfg/app/f"},
                                         {&Dirs::ResolveData, "/d/app/f"}}) {
    auto path = (dirs.*c.resolve)("f");
    ASSERT_TRUE(path.ok()) << path.error().Message();
    EXPECT_EQ(*path, c.want);
    // For "/c/app/f" this looks at "/c/app", the directory that resolving must have created with
    // mode 0700, open to its owner alone.
    auto info = fs->Stat(traskel::base::fs::Dir(c.want));
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(info->IsDir());
    EXPECT_EQ(info->Perm(), 0700u);
    EXPECT_FALSE(traskel::base::fs::Exists(*fs, c.want)) << "only the directory is made";
  }
}

TEST(DirsTest, ResolveFailsWhenTheDirectoryCannotBeMade) {
  auto fs = traskel::base::fs::NewMemFs();
  // A regular file stands where the base directory should be, so "/file/app" cannot be created
  // below it and each resolve method has to report the failure.
  ASSERT_FALSE(traskel::base::fs::WriteFile(*fs, "/file", "x", 0600));
  Dirs dirs("/file", "/file", "/file", "", "app", fs.get());
  struct Case {
    core::Result<std::string> (Dirs::*resolve)(const std::string&) const;
    std::string kind;
  };
  for (const Case& c : std::vector<Case>{
           {&Dirs::ResolveCache, "cache"}, {&Dirs::ResolveConfig, "config"}, {&Dirs::ResolveData, "data"}}) {
    auto path = (dirs.*c.resolve)("traskel.hcl");
    ASSERT_FALSE(path.ok());
    // Only the part up to the colon is fixed; what follows is the cause reported by the file
    // system.
    EXPECT_THAT(path.error().Message(),
                HasSubstr("failed to create " + c.kind + " directory /file/app for file traskel.hcl: "));
  }
}

TEST(DirsTest, RuntimeDir) {
  auto fs = traskel::base::fs::NewMemFs();
  Dirs dirs("/c", "/cfg", "/d", "", "app", fs.get());
  // The fourth constructor argument, the runtime directory, is empty here. Unlike the other
  // directories it has no default under a home, so the call fails instead of choosing a place.
  auto unset = dirs.RuntimeDir();
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().Message(),
            "cannot resolve runtime dir: XDG_RUNTIME_DIR not set and no override specified");

  dirs.OverrideRuntimeDir("/run/user/7");
  auto made = dirs.RuntimeDir();
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, "/run/user/7");
  EXPECT_EQ(fs->Stat("/run/user/7")->Perm(), 0700u);

  // An existing directory keeps its mode.
  ASSERT_FALSE(fs->MkdirAll("/shared", 0755));
  // A second override must take effect on the next call, so the path made for "/run/user/7" may
  // not be remembered as the answer.
  dirs.OverrideRuntimeDir("/shared");
  ASSERT_TRUE(dirs.RuntimeDir().ok());
  EXPECT_EQ(fs->Stat("/shared")->Perm(), 0755u);

  ASSERT_FALSE(traskel::base::fs::WriteFile(*fs, "/f", "x", 0600));
  // "/f" is a file, so "/f/run" cannot be made; the error names the full path that was asked for.
  dirs.OverrideRuntimeDir("/f/run");
  auto failed = dirs.RuntimeDir();
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("failed to create directory /f/run: "));
}

}  // namespace
}  // namespace traskel::base::proc::xdg

/*
 * Checks the config loader against files written into an in-memory filesystem, so these tests
 * leave the disk alone. Each test writes a text, loads it by absolute path and compares the fields
 * or the start of the error message. Together they pin the key names, the joining of relative
 * paths, the tolerance for absent or newer version lines, and the wording of failures.
 */
#include "model/config/config.h"

#include <gtest/gtest.h>

namespace traskel::model::config {
namespace {

using base::fs::NewMemFs;

TEST(ConfigFile, ReadsEveryKeyAndIgnoresOthers) {
  auto fs = base::fs::NewMemFs();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(fs->MkdirAll("/etc/x", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*fs, "/etc/x/traskel.hcl",
                                   "version = 1\n\n"
                                   "state = \"/s.hcl\"\n"
                                   "cache = \"/c.hcl\"\n"
                                   "backupCache = \"/b.hcl\"\n"
                                   "runtimeDir = \"/run/x\"\n"
                                   "user = \"ann\"\n"
                                   "parallelism = 3\n"
                                   "maxSSHSessionsPerHost = 7\n"
                                   "somethingElse = [1, 2]\n",
                                   0644));
  auto config = LoadConfigFileFromPath(*fs, "/etc/x/traskel.hcl");
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->StateFile, "/s.hcl");
  EXPECT_EQ(config->CacheFile, "/c.hcl");
  EXPECT_EQ(config->BackupCacheFile, "/b.hcl");
  EXPECT_EQ(config->RuntimeDir, "/run/x");
  EXPECT_EQ(config->User, "ann");
  EXPECT_EQ(config->Parallelism, 3);
  EXPECT_EQ(config->MaxSSHSessionsPerHost, 7);
}

TEST(ConfigFile, RelativePathsJoinTheConfigDirectory) {
  // The second case shows that joining also resolves dot parts: "/etc/x" with "./a/../b.hcl" gives
  // "/etc/x/b.hcl".
  struct Case {
    std::string value, want;
  } cases[] = {
      {"hosts/state.hcl", "/etc/x/hosts/state.hcl"},
      {"./a/../b.hcl", "/etc/x/b.hcl"},
      {"/abs/state.hcl", "/abs/state.hcl"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto fs = base::fs::NewMemFs();
    ASSERT_FALSE(fs->MkdirAll("/etc/x", 0755));
    std::string text;
    // The four path keys get the same value, so each case shows that all of them take part in the
    // joining.
    for (const char* key : {"state", "cache", "backupCache", "runtimeDir"}) {
      text += fmt::format("{} = \"{}\"\n", key, c.value);
    }
    ASSERT_FALSE(base::fs::WriteFile(*fs, "/etc/x/traskel.hcl", text, 0644));
    auto config = LoadConfigFileFromPath(*fs, "/etc/x/traskel.hcl");
    ASSERT_TRUE(config.ok()) << config.error().Message();
    EXPECT_EQ(config->StateFile, c.want) << c.value;
    EXPECT_EQ(config->CacheFile, c.want) << c.value;
    EXPECT_EQ(config->BackupCacheFile, c.want) << c.value;
    EXPECT_EQ(config->RuntimeDir, c.want) << c.value;
  }
}

TEST(ConfigFile, VersionsAndEmptyFiles) {
  struct Case {
    std::string text;
    std::string user;
  } cases[] = {
      {"", ""},
      {"user = \"ann\"\n", "ann"},  // no version line: version 1
      {"version = 0\nuser = \"ann\"\n", "ann"},
      {"version = 9\n\nuser = \"ann\"\n", "ann"},  // newer files read with the known schema
  };
  for (const Case& c : cases) {
    auto fs = base::fs::NewMemFs();
    ASSERT_FALSE(base::fs::WriteFile(*fs, "/traskel.hcl", c.text, 0644));
    auto config = LoadConfigFileFromPath(*fs, "/traskel.hcl");
    ASSERT_TRUE(config.ok()) << c.text << ": " << config.error().Message();
    EXPECT_EQ(config->User, c.user);
    // None of the texts sets parallelism, so the field keeps its default of 0, which counts as not
    // set.
    EXPECT_EQ(config->Parallelism, 0);
  }
}

TEST(ConfigFile, Errors) {
  struct Case {
    std::string text;  // empty: no file
    std::string want_prefix;
  } cases[] = {
      {"", "could not load config file /traskel.hcl: could not read file /traskel.hcl: "},
      {"user = \n", "could not load config file /traskel.hcl: invalid HCL: At "},
      {"parallelism = \"many\"\n", "could not load config file /traskel.hcl: At 1:15: parallelism"},
  };
  for (const Case& c : cases) {
    auto fs = base::fs::NewMemFs();
    if (!c.text.empty()) {
      ASSERT_FALSE(base::fs::WriteFile(*fs, "/traskel.hcl", c.text, 0644));
    }
    auto config = LoadConfigFileFromPath(*fs, "/traskel.hcl");
    ASSERT_FALSE(config.ok()) << c.text;
    // Only the start is compared, because the rest of the message comes from the filesystem or the
    // HCL parser.
    EXPECT_EQ(config.error().Message().substr(0, c.want_prefix.size()), c.want_prefix)
        << config.error().Message();
  }
}

}  // namespace
}  // namespace traskel::model::config

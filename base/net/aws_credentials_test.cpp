/*
 * Runs the credential and role lookups against an in-memory filesystem and lookup functions made
 * from maps or fixed answers, so neither the real environment nor the disk plays a part. Two tests
 * walk tables of cases, each an environment with the result it should give, over files written
 * once beforehand. Another changes the filesystem between two calls of one getter. The sample
 * files use distinct values per profile, so a result shows which source, file and section it was
 * taken from.
 */
#include "base/net/aws_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace traskel::base::net {
namespace {

using ::testing::HasSubstr;

// Each profile exercises different parsing rules: "[ ci ]" has blanks inside its brackets, a
// comment line, an upper-case key and a secret that contains "=", while "broken" lacks its secret
// so that the lookup fails after the profile is found.
constexpr const char* kFile =
    "# shared credentials\n"
    "[default]\n"
    "aws_access_key_id = AKDEFAULT\n"
    "aws_secret_access_key=secretdefault\n"
    "\n"
    "[ ci ]\n"
    "; a comment\n"
    "AWS_ACCESS_KEY_ID = AKCI\n"
    "aws_secret_access_key = secret=ci\n"
    "aws_session_token = tokci\n"
    "[broken]\n"
    "aws_access_key_id = AKBROKEN\n";

TEST(DelayedGetAWSCreds, EnvironmentFirstThenTheSharedFile) {
  struct Case {
    std::map<std::string, std::string> env;
    // In an error case the secret and token are not looked at, only the message.
    std::string id, secret, token;  // expected; empty id: an error
    std::string error_part;
  };
  // The first case also sets HOME, where a complete default profile lies, so getting AKENV proves
  // that the environment wins and not merely that it works. In the half-set case the id AKENV must
  // vanish altogether: the answer is AKDEFAULT with secretdefault, not a mix of both sources.
  const std::vector<Case> cases = {
      {{{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "t"}, {"HOME", "/home/u"}},
       "AKENV", "s", "t", ""},
      // The older names, and an empty variable counts as unset.
      {{{"AWS_ACCESS_KEY_ID", ""}, {"AWS_ACCESS_KEY", "AKOLD"}, {"AWS_SECRET_KEY", "s2"}}, "AKOLD", "s2", "", ""},
      // A half-set environment falls through to the file.
      {{{"AWS_ACCESS_KEY_ID", "AKENV"}, {"HOME", "/home/u"}}, "AKDEFAULT", "secretdefault", "", ""},
      {{{"HOME", "/home/u"}, {"AWS_PROFILE", "ci"}}, "AKCI", "secret=ci", "tokci", ""},
      {{{"AWS_SHARED_CREDENTIALS_FILE", "/etc/creds"}}, "AKOTHER", "sother", "", ""},
      {{{"HOME", "/home/u"}, {"AWS_PROFILE", "nope"}}, "", "", "",
       "profile nope not found in shared credentials file /home/u/.aws/credentials"},
      {{{"HOME", "/home/u"}, {"AWS_PROFILE", "broken"}}, "", "", "", "has no aws_secret_access_key"},
      {{{"HOME", "/nowhere"}}, "", "", "", "failed to read shared credentials file /nowhere/.aws/credentials"},
      {{}, "", "", "", "HOME is not set"},
  };
  // Declared before the getters, which keep a reference to it.
  std::unique_ptr<fs::Fs> fs = fs::NewMemFs();
  // These calls hand back an error that tests as true, so ASSERT_FALSE demands that the setup
  // succeeded.
  ASSERT_FALSE(fs->MkdirAll("/home/u/.aws", 0700));
  ASSERT_FALSE(fs::WriteFile(*fs, "/home/u/.aws/credentials", kFile, 0600));
  ASSERT_FALSE(fs->MkdirAll("/etc", 0755));
  // Its keys differ from those of the file under HOME, so AKOTHER can only come from the path in
  // the variable.
  ASSERT_FALSE(
      fs::WriteFile(*fs, "/etc/creds", "[default]\naws_access_key_id=AKOTHER\naws_secret_access_key=sother\n", 0600));
  for (const Case& c : cases) {
    auto env = c.env;
    // The lambda holds its own copy of the map, and gives an absent name as nullopt but an empty
    // one as "", which the lookup has to treat alike.
    AWSCredsGetter get = DelayedGetAWSCredsFrom(
        [env](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        *fs);
    core::Result<AWSCredentials> creds = get();
    if (c.id.empty()) {
      ASSERT_FALSE(creds.ok()) << c.error_part;
      // The message joins the failures of both sources behind a common prefix, so a part of it is
      // matched and the prefix is checked separately.
      EXPECT_THAT(creds.error().Message(), HasSubstr(c.error_part));
      EXPECT_THAT(creds.error().Message(), HasSubstr("no S3 credentials found"));
      continue;
    }
    // Must stop the test on failure, since the lines below read through the result.
    ASSERT_TRUE(creds.ok()) << creds.error().Message();
    EXPECT_EQ(creds->AccessKeyID, c.id);
    EXPECT_EQ(creds->SecretAccessKey, c.secret);
    EXPECT_EQ(creds->SessionToken, c.token);
  }
}

// One getter is made before the file exists and called twice. The second call succeeds only if the
// getter neither read the file when it was made nor remembered the first failure.
TEST(DelayedGetAWSCreds, EachCallLooksAgain) {
  std::unique_ptr<fs::Fs> fs = fs::NewMemFs();
  ASSERT_FALSE(fs->MkdirAll("/h/.aws", 0700));
  AWSCredsGetter get = DelayedGetAWSCredsFrom(
      [](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return "/h";
        return std::nullopt;
      },
      *fs);
  // The directory is there but the file is not, and the lookup function knows only HOME, so both
  // sources fail.
  EXPECT_FALSE(get().ok());
  ASSERT_FALSE(
      fs::WriteFile(*fs, "/h/.aws/credentials", "[default]\naws_access_key_id=A\naws_secret_access_key=B\n", 0600));
  core::Result<AWSCredentials> later = get();
  ASSERT_TRUE(later.ok()) << later.error().Message();
  EXPECT_EQ(later->AccessKeyID, "A");
}

// The role comes from the environment first, then from the profile's
// section of the same shared file that the keys come from; a file that
// cannot be found or read means no role, never an error.
TEST(AWSRoleARN, EnvironmentFirstThenTheProfilesSection) {
  // "two" repeats its key with extra blanks around the first value, "upper" differs only in case,
  // and "split" is interrupted by "other", whose arn:other must not leak into it.
  constexpr const char* kRoles =
      "[default]\n"
      "aws_access_key_id = AKDEFAULT\n"
      "aws_secret_access_key = secretdefault\n"
      "role_arn = arn:aws:iam::1:role/default\n"
      "[keys-only]\n"
      "aws_access_key_id = AKKEYS\n"
      "aws_secret_access_key = secretkeys\n"
      "[ two ]\n"
      "  role_arn =  arn:first  \n"
      "role_arn = arn:second\n"
      "[upper]\n"
      "ROLE_ARN = arn:upper\n"
      "[split]\n"
      "aws_access_key_id = AKSPLIT\n"
      "[other]\n"
      "role_arn = arn:other\n"
      "[split]\n"
      "; the profile's second section\n"
      "role_arn = arn:split\n"
      "aws_secret_access_key = secretsplit\n";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // The cases that want an empty string get there by different routes: a section without the key,
  // a key in another case, no such section, a file that is not there, and no path to look in. The
  // variable without any file shows that HOME is not needed once AWS_ROLE_ARN is set.
  const std::vector<Case> cases = {
      {"the variable wins over the file", {{"AWS_ROLE_ARN", "arn:env"}, {"HOME", "/home/u"}}, "arn:env"},
      {"an empty variable counts as unset", {{"AWS_ROLE_ARN", ""}, {"HOME", "/home/u"}}, "arn:aws:iam::1:role/default"},
      {"the variable without any file", {{"AWS_ROLE_ARN", "arn:env"}}, "arn:env"},
      {"the default profile under HOME", {{"HOME", "/home/u"}}, "arn:aws:iam::1:role/default"},
      {"an empty profile is the default one", {{"HOME", "/home/u"}, {"AWS_PROFILE", ""}}, "arn:aws:iam::1:role/default"},
      {"a profile without a role", {{"HOME", "/home/u"}, {"AWS_PROFILE", "keys-only"}}, ""},
      {"the first of two, trimmed", {{"HOME", "/home/u"}, {"AWS_PROFILE", "two"}}, "arn:first"},
      {"the key as written only", {{"HOME", "/home/u"}, {"AWS_PROFILE", "upper"}}, ""},
      {"a profile in two sections", {{"HOME", "/home/u"}, {"AWS_PROFILE", "split"}}, "arn:split"},
      {"a missing profile", {{"HOME", "/home/u"}, {"AWS_PROFILE", "nope"}}, ""},
      {"the file of the variable", {{"AWS_SHARED_CREDENTIALS_FILE", "/etc/creds"}, {"HOME", "/home/u"}}, "arn:etc"},
      {"an unreadable file", {{"AWS_SHARED_CREDENTIALS_FILE", "/etc/none"}, {"HOME", "/home/u"}}, ""},
      {"no HOME and no file named", {}, ""},
  };
  std::unique_ptr<fs::Fs> fs = fs::NewMemFs();
  ASSERT_FALSE(fs->MkdirAll("/home/u/.aws", 0700));
  ASSERT_FALSE(fs::WriteFile(*fs, "/home/u/.aws/credentials", kRoles, 0600));
  ASSERT_FALSE(fs->MkdirAll("/etc", 0755));
  ASSERT_FALSE(fs::WriteFile(*fs, "/etc/creds", "[default]\nrole_arn=arn:etc\n", 0600));
  for (const Case& c : cases) {
    // Adds the case's name to a failure, which would otherwise point at the same line for every
    // case.
    SCOPED_TRACE(c.name);
    auto env = c.env;
    proc::EnvLookup getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // A mismatch does not end the loop, so one run reports all the failing cases.
    EXPECT_EQ(AWSRoleARNFrom(getenv, *fs), c.want);
  }
  // The keys of a profile in two sections come from both, as its role does.
  proc::EnvLookup split = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/u";
    if (name == "AWS_PROFILE") return "split";
    return std::nullopt;
  };
  // The id stands only in the first "split" section and the secret only in the second, so reading
  // just one of them would make the getter fail.
  core::Result<AWSCredentials> keys = DelayedGetAWSCredsFrom(split, *fs)();
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(keys->AccessKeyID, "AKSPLIT");
  EXPECT_EQ(keys->SecretAccessKey, "secretsplit");
}

}  // namespace
}  // namespace traskel::base::net

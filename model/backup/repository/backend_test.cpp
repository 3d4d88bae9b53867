/*
 * Checks how a repository location becomes a backend or an error, and which settings and
 * credentials the backend then carries. Four of the tests fill a BackendDeps through Deps, pass it
 * to NewBackend and compare exact error texts, repository IDs or dumped JSON, so a change of
 * wording or of field order shows up here. The other two call getConfigS3 and GetCredentialsS3
 * directly. No bucket is opened: the file system, the environment and the credential chain are
 * handed in by the tests.
 */
#include "model/backup/repository/backend.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "base/fs/fs.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"
#include "host/connection/connection.h"
#include "model/backup/repository/keys.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::backup::repository {
namespace {

std::shared_ptr<host::connection::Fs> LocalFs() {
  return std::make_shared<host::connection::LocalFs>(std::shared_ptr<base::fs::Fs>(base::fs::NewOsFs()));
}

// The credential chain, exec and io are not set here, so a test that needs credentials or masking
// sets those fields itself.
BackendDeps Deps(std::map<std::string, std::string> environ = {}) {
  BackendDeps deps;
  deps.getFs = [] { return base::core::Result<std::shared_ptr<host::connection::Fs>>(LocalFs()); };
  deps.environ = std::move(environ);
  return deps;
}

struct URLCase {
  std::string location;
  std::string error;  // empty: accepted
  std::string id;     // the repository ID when accepted
};

TEST(NewBackend, URLRules) {
  const URLCase cases[] = {
      {"", "cannot create a backend for an empty location", ""},
      {"gs://bucket/x", "failed to create a backend: protocol \"gs\" is not recognized (expected one of file://, s3://, azure://)", ""},
      {"backups/x", "failed to create a backend for \"backups/x\" (valid repositories are of the form {protocol}://{path}[?{options}], e.g., s3://foo/bar?region=eu-central-1): parse \"backups/x\": invalid URI for request", ""},
      {"/backups/x", "failed to create a backend: protocol \"\" is not recognized (expected one of file://, s3://, azure://)", ""},
      {"file:///", "cannot create a File backend: backups can not be stored at the root path", ""},
      {"file://", "cannot create a File backend: non-empty path is expected", ""},
      {"file://host", "", "file:///host"},
      {"FILE:///var/backups", "", "file:///var/backups"},
      {"file:///a/../b", "cannot create a File backend: elements of path should not be \"..\", got \"/a/../b\"", ""},
      {"file:///a/./b", "cannot create a File backend: elements of path should not be \".\", got \"/a/./b\"", ""},
      {"file://../x", "cannot create a File backend: hostname should not be \"..\"", ""},
      {"file:///x?a=1", "cannot create a File backend: config section is not supported", ""},
      {"file:///x?", "", "file:///x"},
      {"file://user:pw@host/x", "cannot create a File backend: expected no user info, got \"user\"", ""},
      {"file:///x\ny", "failed to create a backend for \"file:///x\\ny\" (valid repositories are of the form {protocol}://{path}[?{options}], e.g., s3://foo/bar?region=eu-central-1): parse \"file:///x\\ny\": net/url: invalid control character in URL", ""},
      {"s3://bucket", "S3 repository URL should contain `region` or `endpoint_url`", ""},
      {"s3://bucket?acl=private", "S3 repository URL should contain `region` or `endpoint_url`", ""},
      {"s3://bucket/daily?region=eu-central-1", "", "s3://bucket/daily"},
      {"S3://b?region=r", "", "s3://b"},
      {"s3://b?region=r&region=s", "cannot create an S3 backend: failed to parse query string: several values for key 'region'", ""},
      {"s3:bucket?region=r", "cannot create an S3 backend: opaque URLs not supported", ""},
      {"s3:///x?region=r", "cannot create an S3 backend: non-empty container (host) expected", ""},
      // The prefix is the cleaned path, so that what the tools read is
      // where the server writes.
      {"s3://b/?region=r", "", "s3://b"},
      {"s3://b/a//c/?region=r", "", "s3://b/a/c"},
      {"s3://b/a/../c?region=r", "", "s3://b/c"},
      {"s3://b/../../c?region=r", "", "s3://b/c"},
      {"azure://container?x=1", "cannot create an Azure backend: query string is not supported", ""},
      {"azure://c/p/", "", "azure://c/p"},
  };
  for (const URLCase& c : cases) {
    // Each row gets the Azure account, so that an Azure row can be refused for its URL alone; the
    // file and S3 backends do not read these variables.
    base::core::Result<BackendPtr> b =
        NewBackend(base::core::Context::Background(), c.location,
                   Deps({{"AZURE_STORAGE_ACCOUNT", "acc"}, {"AZURE_STORAGE_KEY", "a2V5"}}));
    if (c.error.empty()) {
      ASSERT_TRUE(b.ok()) << c.location << ": " << b.error().Message();
      EXPECT_EQ(RepositoryIDOf(**b), c.id) << c.location;
    } else {
      ASSERT_FALSE(b.ok()) << c.location;
      EXPECT_EQ(b.error().Message(), c.error) << c.location;
    }
  }
}

TEST(NewBackend, FileBackendConnectsFirstAndFailsWithTheConnection) {
  BackendDeps deps = Deps();
  int calls = 0;
  deps.getFs = [&calls]() -> base::core::Result<std::shared_ptr<host::connection::Fs>> {
    ++calls;
    return base::core::MakeError("no route");
  };
  base::core::Result<BackendPtr> b = NewBackend(base::core::Context::Background(), "file:///", deps);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "could not access master aggregator file-system: no route");
  EXPECT_EQ(calls, 1);
}

TEST(NewBackend, AzureNeedsAccountAndKeyInTheEnvironment) {
  base::core::Result<BackendPtr> b =
      NewBackend(base::core::Context::Background(), "azure://c", Deps({{"AZURE_STORAGE_ACCOUNT", "acc"}}));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(),
            "cannot create an Azure backend: failed to get account key from environment variable 'AZURE_STORAGE_KEY'");
  // Here the key is set but empty and the name is missing: the name is looked up first, so it is
  // the one reported.
  b = NewBackend(base::core::Context::Background(), "azure://c", Deps({{"AZURE_STORAGE_KEY", ""}}));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(),
            "cannot create an Azure backend: failed to get account name from environment variable 'AZURE_STORAGE_ACCOUNT'");
  // Present and empty is not absent.
  b = NewBackend(base::core::Context::Background(), "azure://c",
                 Deps({{"AZURE_STORAGE_ACCOUNT", "acc"}, {"AZURE_STORAGE_KEY", ""}}));
  ASSERT_TRUE(b.ok());
  // The dump keeps the order in which BackupCredentials sets the fields, name before key, though
  // "account_key" would sort first.
  EXPECT_EQ((*b)->BackupCredentials()->dump(), R"({"account_name":"acc","account_key":""})");
  EXPECT_FALSE((*b)->BackupConfig().has_value());
}

TEST(GetConfigS3, CompatibilityModeAndFieldNames) {
  const std::pair<std::string, bool> modes[] = {{"0", false},  {"false", false}, {"FALSE", false},
                                                {"no", true},  {"1", true},      {"", true}};
  for (const auto& [value, on] : modes) {
    auto c = getConfigS3("region=r&compatibility_mode=" + value);
    ASSERT_TRUE(c.ok() && c->has_value()) << value;
    EXPECT_EQ((*c)->CompatibilityMode, on) << value;
  }
  // Three rules at once: the upper-case mode name is not recognised, "REGION" sorts before
  // "Region" and so gives r, and the unknown key is dropped.
  auto c = getConfigS3("COMPATIBILITY_MODE=1&REGION=r&x-amz-acl=private&Region=s&unknown=1");
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_FALSE((*c)->CompatibilityMode);
  EXPECT_EQ(ToJson(**c).dump(), R"({"region":"r","x-amz-acl":"private"})");
  auto empty = getConfigS3("");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
}

// Secrets of the URL and of the credential chain print as "*****" from the
// moment the backend exists: the customer encryption key too.
TEST(NewBackend, S3SecretsAreHidden) {
  auto out = std::make_shared<base::core::StringWriter>();
  auto log = std::make_shared<base::core::StringWriter>();
  auto io = base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, log);
  BackendDeps deps = Deps();
  deps.io = io.get();
  deps.getAWSCreds = [] { return base::core::Result<AWSCreds>(AWSCreds{"AKID-1", "se'cr\\et", "tok", "env"}); };
  base::core::Result<BackendPtr> b = NewBackend(
      base::core::Context::Background(), "s3://b/p?region=r&x-amz-server-side-encryption-customer-key=c-key-7", deps);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // In this raw string the two backslashes are JSON's escape of the single one in the secret. No
  // role_arn appears, as no exec is set to look one up with.
  EXPECT_EQ((*b)->BackupCredentials()->dump(),
            R"({"aws_access_key_id":"AKID-1","aws_secret_access_key":"se'cr\\et","aws_session_token":"tok"})");
  // Here the literal holds one backslash, the secret's plain form. Four secrets go in, three from
  // the chain and one from the URL, and four masks come out.
  io->Println("AKID-1 se'cr\\et tok c-key-7").Ignore();
  EXPECT_EQ(out->str(), "***** ***** ***** *****\n");
}

TEST(GetCredentialsS3, RoleFromTheSharedCredentialsFile) {
  tests::support::TempDir dir;
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the first lookup. The spacing differs between the two profiles, so both forms have to be
  // parsed.
  std::ofstream(dir / "credentials") << "[default]\nrole_arn = arn:default\n[ops]\n role_arn=arn:ops \n";
  std::map<std::string, std::string> env = {{"AWS_SHARED_CREDENTIALS_FILE", dir / "credentials"}};
  // Stands in for printenv: program is ignored and the first argument is the variable's name. env
  // is captured by reference, so later changes to it reach the next lookup.
  base::proc::Commander printenv = [&env](const base::core::ContextPtr& ctx, const std::string& program,
                                          const std::vector<std::string>& args) {
    // An unset variable is echoed as an empty line instead of failing, so the test also needs an
    // empty AWS_ROLE_ARN to count as no role.
    std::string value = env.count(args.at(0)) ? env[args.at(0)] : "";
    return base::proc::NewCommander({base::proc::Execer})(ctx, "/bin/echo", {value});
  };
  // This chain succeeds with empty keys, so whether there is a result depends on the role alone.
  auto none = [] { return base::core::Result<AWSCreds>(AWSCreds{}); };
  auto creds = GetCredentialsS3(base::core::Context::Background(), printenv, none);
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->RoleARN, "arn:default");
  env["AWS_PROFILE"] = "ops";
  EXPECT_EQ(GetCredentialsS3(base::core::Context::Background(), printenv, none)->RoleARN, "arn:ops");
  // A profile that is not in the file does not fall back to [default], so neither keys nor a role
  // are left.
  env["AWS_PROFILE"] = "missing";
  EXPECT_FALSE(GetCredentialsS3(base::core::Context::Background(), printenv, none).has_value());
  env["AWS_ROLE_ARN"] = "arn:env";
  EXPECT_EQ(GetCredentialsS3(base::core::Context::Background(), printenv, none)->RoleARN, "arn:env");
  // A failing chain means no credentials, and no role is looked up.
  auto failing = [] { return base::core::Result<AWSCreds>(base::core::MakeError("no provider")); };
  // AWS_ROLE_ARN is still set from above, so a lookup would have found "arn:env".
  EXPECT_FALSE(GetCredentialsS3(base::core::Context::Background(), printenv, failing).has_value());
}

}  // namespace
}  // namespace traskel::model::backup::repository

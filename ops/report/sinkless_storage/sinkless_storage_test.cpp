/*
 * Checks the storage clause from URL to text, with a fake credentials source in place of the real
 * one. A table of locations covers parsing, quoting and the error texts. Two further tests cover a
 * role taken from the environment together with masking, and the hiding of secrets in what an io
 * manager prints.
 */
#include "ops/report/sinkless_storage/sinkless_storage.h"

#include <gtest/gtest.h>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "base/proc/exec.h"

namespace traskel::ops::report::sinkless_storage {
namespace {

using model::backup::repository::AWSCreds;

// One row of the table. `fails` decides how `want` is read; rows that expect a clause leave it
// out.
struct Case {
  const char* location;
  AWSCreds creds;  // empty: the chain finds none
  const char* want;  // the clause, or the error
  bool fails = false;
};

// Builds the fake credentials source. The lambda holds its own copy of the keys, so it may outlive
// the argument, which is a temporary in some calls.
model::backup::repository::GetAWSCreds Chain(const AWSCreds& creds) {
  return [creds]() -> base::core::Result<AWSCreds> {
    // Only when both keys are empty does the source report an error.
    if (creds.AccessKeyID.empty() && creds.SecretAccessKey.empty()) return base::core::MakeError("no credentials");
    return creds;
  };
}

TEST(SinklessStorageTest, LocationsAndTheirClauses) {
  const AWSCreds keys{"AKID", "SECRET", "", "env"};
  // The quote in the secret shows the escaping inside the single-quoted JSON: SE'CRET must come
  // out as SE\'CRET.
  const AWSCreds token{"AKID", "SE'CRET", "TOK", "env"};
  const char* kBackendError =
      "failed to create a backend for \"test/bucket\" (valid repositories are of the form "
      "{protocol}://{path}[?{options}], e.g., s3://foo/bar?region=eu-central-1): parse \"test/bucket\": invalid URI "
      "for request";
  // The gcs rows show that keys are sorted (b=1&a=it's gives a before b) and that given AWS keys
  // are ignored for other protocols. In the %22y%5C row the value y after a quote and before a
  // backslash is escaped twice, once for JSON and once for the SQL string.
  const Case cases[] = {
      {"s3://test/bucket?region=eu-central-1", keys,
       "S3 \"test/bucket\" CONFIG '{\"region\":\"eu-central-1\"}' CREDENTIALS "
       "'{\"aws_access_key_id\":\"AKID\",\"aws_secret_access_key\":\"SECRET\"}'"},
      {"S3://test/bucket", keys,
       "S3 \"test/bucket\" CREDENTIALS '{\"aws_access_key_id\":\"AKID\",\"aws_secret_access_key\":\"SECRET\"}'"},
      {"S3://test/bucket?", token,
       "S3 \"test/bucket\" CREDENTIALS '{\"aws_access_key_id\":\"AKID\",\"aws_secret_access_key\":\"SE\\'CRET\","
       "\"aws_session_token\":\"TOK\"}'"},
      {"gcs://test//bucket/?b=1&a=it's", keys, "GCS \"test/bucket\" CONFIG '{\"a\":\"it\\'s\",\"b\":\"1\"}'"},
      {"gcs://test", {}, "GCS \"test\""},
      {"gcs://test/a/../b/./c#d", {}, "GCS \"test/b/c#d\""},
      {"gcs://test/p%20q?x=%22y%5C", {}, R"(GCS "test/p q" CONFIG '{"x":"\\"y\\\\"}')"},
      {"/data", {}, " \"/data\""},
      {"s3://test/bucket", {}, "s3 credentials must be provided via environment variables or shared credentials file", true},
      {"s3://test/bucket?region=a&region=b", keys, "failed to parse query string: several values for key 'region'", true},
      {"gcs://test/bucket?a=%zz", {}, "failed to parse query string: invalid URL escape \"%zz\"", true},
      {"test/bucket", keys, kBackendError, true},
      {"", keys, "cannot create a backend for an empty location", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    base::core::Result<StorageInfo> info =
        NewStorageInfo(base::core::Context::Background(), c.location, nullptr, Chain(c.creds));
    if (c.fails) {
      ASSERT_FALSE(info.ok());
      // Compares the whole message, so a changed wording in the URL or query parser shows up here
      // as well.
      EXPECT_EQ(info.error().Message(), c.want);
      continue;
    }
    ASSERT_TRUE(info.ok()) << info.error().Message();
    base::core::Result<std::string> clause = info->GetSinklessSettings();
    ASSERT_TRUE(clause.ok());
    EXPECT_EQ(*clause, c.want);
  }
}

TEST(SinklessStorageTest, RoleFromTheEnvironmentEndsTheCredentials) {
  setenv("AWS_ROLE_ARN", "arn:aws:iam::1:role/r", 1);
  base::proc::Commander exec = base::proc::NewCommander({base::proc::Execer});
  base::core::Result<StorageInfo> info =
      NewStorageInfo(base::core::Context::Background(), "s3://b/p", exec, Chain({"AKID", "SECRET", "", "env"}));
  // Comes before the first ASSERT, which returns on failure and would leave the variable set for
  // later tests that expect no role_arn.
  unsetenv("AWS_ROLE_ARN");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(*info->GetSinklessSettings(),
            "S3 \"b/p\" CREDENTIALS '{\"aws_access_key_id\":\"AKID\",\"aws_secret_access_key\":\"SECRET\","
            "\"role_arn\":\"arn:aws:iam::1:role/r\"}'");
  // The text around the clause must survive: only the quoted JSON is replaced, while the keyword
  // and the final semicolon stay.
  EXPECT_EQ(MaskCredentials("ON " + *info->GetSinklessSettings() + ";", *info), "ON S3 \"b/p\" CREDENTIALS *****;");
}

}  // namespace
}  // namespace traskel::ops::report::sinkless_storage

namespace traskel::ops::report::sinkless_storage {
namespace {

// The secret holds a quote and a backslash, so its form in the clause differs from the plain one.
// The clause must still show one mask for the whole object, not masks within it.
TEST(SinklessStorageTest, CredentialsAreHiddenOnceRead) {
  auto out = std::make_shared<base::core::StringWriter>();
  auto log = std::make_shared<base::core::StringWriter>();
  auto io = base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, log);
  base::core::Result<StorageInfo> info = NewStorageInfo(base::core::Context::Background(), "s3://b/p", nullptr,
                                                        Chain({"AKID-9", "se'cr\\et", "tok-3", "env"}), io.get());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  io->Println("key AKID-9 secret se'cr\\et token tok-3 clause " + *info->GetSinklessSettings()).Ignore();
  EXPECT_EQ(out->str(), "key ***** secret ***** token ***** clause S3 \"b/p\" CREDENTIALS *****\n");
}

}  // namespace
}  // namespace traskel::ops::report::sinkless_storage

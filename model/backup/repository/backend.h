// A backup repository as the user names it with one URL (--repository):
// file:///dir (a directory on the master aggregator's host, which every host
// holding master partitions must see too), s3://bucket[/prefix]?options or
// azure://container[/prefix]. The backend gives the repository's identity,
// what the BACKUP and RESTORE statements hand to the server (CONFIG and
// CREDENTIALS) and the buckets through which the tools read what the server
// wrote.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/api.h"
#include "base/net/aws_credentials.h"
#include "base/proc/cmd.h"
#include "model/backup/repository/bucket.h"
#include "model/backup/repository/http.h"
#include "model/backup/repository/url.h"

namespace traskel::model::backup::repository {

inline constexpr const char* kProtocolFile = "file";
inline constexpr const char* kProtocolS3 = "s3";
inline constexpr const char* kProtocolAzure = "azure";

class Backend {
 public:
  virtual ~Backend() = default;
  // The CONFIG clause's JSON, if any (S3 options only).
  virtual std::optional<base::core::Json> BackupConfig() const = 0;
  // The CREDENTIALS clause's JSON, if any.
  virtual std::optional<base::core::Json> BackupCredentials() const = 0;
  // The directory; or bucket or container joined with the cleaned prefix.
  virtual std::string Path() const = 0;
  // A new bucket over the repository's root; the caller closes it.
  virtual base::core::Result<BucketPtr> PrefixedBucket(const base::core::ContextPtr& ctx) const = 0;
  virtual std::string Protocol() const = 0;
};
using BackendPtr = std::shared_ptr<const Backend>;

// "<protocol>://<path>": file:///var/backups, s3://bucket/daily.
std::string RepositoryIDOf(const Backend& backend);

// S3 credentials as the credential chain found them. Secrets: never print
// them.
using AWSCreds = base::net::AWSCredentials;
using GetAWSCreds = base::net::AWSCredsGetter;
using GetFs = std::function<base::core::Result<std::shared_ptr<host::connection::Fs>>()>;

struct BackendDeps {
  // The master aggregator host's file system (file repositories only).
  GetFs getFs;
  // Registers the secrets of the URL's backend.
  base::io::API* io = nullptr;
  // Reads environment variables of the administration host (printenv).
  base::proc::Commander exec;
  // The S3 credential chain, asked only when needed.
  GetAWSCreds getAWSCreds;
  // Where the programs' own requests to S3 find their credentials: the S3
  // client's default chain (base/net/aws_chain.h); none: getAWSCreds.
  GetAWSCreds getClientCreds;
  // The process environment (Azure account and key; the Azure endpoint
  // setting TRASKEL_AZURE_BLOB_ENDPOINT, default
  // https://<account>.blob.core.windows.net).
  std::map<std::string, std::string> environ;
  // How long one request to an object store may take.
  http::Limits storeLimits;
};

base::core::Result<BackendPtr> NewBackend(const base::core::ContextPtr& ctx, std::string_view location,
                                          const BackendDeps& deps);

// The S3 options of the query string, in the order of the CONFIG JSON.
struct ConfigS3 {
  std::string Region;         // "region"
  std::string EndpointURL;    // "endpoint_url"
  std::string ACL;            // "x-amz-acl"
  std::string SSE;            // "x-amz-server-side-encryption"
  std::string KeyID;          // "x-amz-server-side-encryption-aws-kms-key-id"
  std::string SSECustomer;    // "x-amz-server-side-encryption-customer-algorithm"
  std::string KeyIDCustomer;  // "x-amz-server-side-encryption-customer-key" (a secret)
  std::string MD5;            // "x-amz-server-side-encryption-customer-key-MD5"
  bool CompatibilityMode = false;  // "compatibility_mode"
};
base::core::Result<std::optional<ConfigS3>> getConfigS3(std::string_view raw_query);
base::core::Json ToJson(const ConfigS3& config);

struct CredentialsS3 {
  std::string AccessKeyID;      // "aws_access_key_id"
  std::string SecretAccessKey;  // "aws_secret_access_key"
  std::string SessionToken;     // "aws_session_token"
  std::string RoleARN;          // "role_arn"
};
// The CREDENTIALS JSON of the server: the fields that are set, by the names
// above.
base::core::Json ToJson(const CredentialsS3& creds);
// The credentials for the server: the chain's, with the role ARN of
// AWS_ROLE_ARN or of the profile in the shared credentials file, the
// variables as `exec`'s programs see them (printenv). None when the chain
// has none and there is no role. Never fails.
std::optional<CredentialsS3> GetCredentialsS3(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                              const GetAWSCreds& getAWSCreds);

}  // namespace traskel::model::backup::repository

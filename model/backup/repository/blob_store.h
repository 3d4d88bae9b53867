// One container of an object store (an S3 bucket, an Azure container) as the
// cloud bucket uses it, and the two clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/core/stream.h"
#include "model/backup/repository/bucket.h"
#include "model/backup/repository/http.h"

namespace traskel::model::backup::repository {

namespace http {
class Client;
}

// The store's own "not found" answer (HTTP 404), found with As<>.
class NotFoundError final : public base::core::ErrorInfo {
 public:
  explicit NotFoundError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // The whole object into `sink`; NotFoundError when the store has none.
  virtual base::core::Error Read(const base::core::ContextPtr& ctx, const std::string& key,
                                 base::core::Writer& sink) = 0;
  virtual base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& key) = 0;
  // NotFoundError for a missing object.
  virtual base::core::Error Delete(const base::core::ContextPtr& ctx, const std::string& key) = 0;
  virtual base::core::Error Write(const base::core::ContextPtr& ctx, const std::string& key, std::string_view data) = 0;

  struct Page {
    std::vector<ListEntry> Entries;  // full keys; deeper levels end in "/"
    std::string Next;                // empty: the last page
    // The length of each listed object whose listing gives one, by full key.
    std::map<std::string, uint64_t> Sizes;
  };
  // One page of the keys that begin with `prefix`, levels collapsed at "/".
  virtual base::core::Result<Page> ListPage(const base::core::ContextPtr& ctx, const std::string& prefix,
                                            const std::string& marker) = 0;
};
using BlobStorePtr = std::unique_ptr<BlobStore>;

// A bucket over `store` narrowed to `prefix` ("" or "<text>/"): keys given
// are prefixed, listed keys come back without it. An object that the store
// lists but cannot read yet is tried 15 times, with waits of 1 s doubling
// up to 60 s between the attempts.
// The waits go through `sleep`; an interrupt ends them and the attempts.
// One listing, all its pages together, takes at most `list_time`.
BucketPtr NewCloudBucket(BlobStorePtr store, std::string prefix, base::core::SleepFunc sleep = base::core::Sleep,
                         std::chrono::milliseconds list_time = http::Limits{}.ListTime);

struct S3Client {
  // "http(s)://host[:port]"; empty: AWS for Region. Only "http:" turns TLS
  // off: "HTTP:" and an endpoint without a scheme are reached over TLS.
  std::string Endpoint;
  std::string Region;    // empty: us-east-1 for signing
  std::string Bucket;
  bool LegacyList = false;  // the version 1 object listing
  // Empty AccessKeyID: anonymous requests.
  std::string AccessKeyID, SecretAccessKey, SessionToken;
  // The connections the requests reuse (shared by every store of one
  // backend); none: the store's own.
  std::shared_ptr<http::Client> Http;
  // Why the requests go unsigned when the credentials could not be had (the
  // credential chain's error): the store's refusals name it.
  std::string UnsignedBecause;
};
// Path-style requests, signed with AWS Signature Version 4 (payload hash
// included and signed).
BlobStorePtr NewS3Store(S3Client client);

// Temporary credentials of a role from the security token service.
struct AssumedRole {
  std::string AccessKeyID, SecretAccessKey, SessionToken;
};
// Asks the security token service at `endpoint` (empty: the global
// https://sts.amazonaws.com) for the role `roleArn`, as the AWS SDKs do by
// default: a session named by the time, of 15 minutes, the request signed
// with `caller`'s credentials for us-east-1.
base::core::Result<AssumedRole> AssumeRole(const base::core::ContextPtr& ctx, http::Client& http,
                                           const std::string& endpoint, const S3Client& caller,
                                           const std::string& roleArn);

struct AzureClient {
  std::string Endpoint;  // "https://<account>.blob.core.windows.net" or an emulator's
  std::string Account;
  std::string Key;  // base64, as the portal shows it
  std::string Container;
  std::shared_ptr<http::Client> Http;  // as S3Client's
};
// Requests signed with the account's Shared Key; a key that is not base64
// fails.
base::core::Result<BlobStorePtr> NewAzureStore(AzureClient client);

// The Shared Key signature (base64 HMAC-SHA256) of a string to sign.
base::core::Result<std::string> SharedKeySignature(const std::string& key_base64, const std::string& string_to_sign);

}  // namespace traskel::model::backup::repository

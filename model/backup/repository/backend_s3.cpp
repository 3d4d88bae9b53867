// The backend of s3:// repositories: the URL's options, the credentials
// handed to the server and the tools' own client.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/core/textcompat.h"
#include "base/net/aws_chain.h"
#include "base/proc/host_queries.h"
#include "base/text/text_format.h"
#include "base/text/urlquery.h"
#include "model/backup/repository/backend_internal.h"
#include "model/backup/repository/blob_store.h"
#include "model/backup/repository/http.h"
#include "model/backup/repository/keys.h"

namespace traskel::model::backup::repository {

namespace {

using internal::CheckCommon;
using internal::CleanPrefix;

base::core::Error validateS3URL(const ParsedURL& u) {
  if (base::core::Error err = internal::CheckCommon(u, kProtocolS3, "opaque URLs not supported")) return err;
  if (u.Host.empty()) return base::core::MakeError("non-empty container (host) expected");
  return {};
}

// Holds two sources of credentials with different uses: creds_ is what BackupCredentials gives
// out, while getClientCreds_ is asked when this program's own requests are to be signed. The
// methods are const, and the one thing they change is the cached role, under role_mu_.
class BackendS3 final : public Backend {
 public:
  BackendS3(std::string bucket, std::string prefix, std::optional<CredentialsS3> creds, ConfigS3 config,
            GetAWSCreds getClientCreds, std::string stsEndpoint, http::ClientPtr http, base::io::API* io)
      : io_(io),
        bucket_(std::move(bucket)),
        prefix_(std::move(prefix)),
        creds_(std::move(creds)),
        config_(std::move(config)),
        getClientCreds_(std::move(getClientCreds)),
        stsEndpoint_(std::move(stsEndpoint)),
        http_(std::move(http)) {}

  std::optional<base::core::Json> BackupConfig() const override { return ToJson(config_); }
  std::optional<base::core::Json> BackupCredentials() const override {
    if (!creds_) return std::nullopt;
    return ToJson(*creds_);
  }
  std::string Path() const override { return JoinKey({bucket_, prefix_}); }
  // The chain is asked anew on each call, so a bucket gets the credentials of the moment it is
  // made; the role's are cached in Role. A failing chain does not fail the call, but a failing
  // role does.
  base::core::Result<BucketPtr> PrefixedBucket(const base::core::ContextPtr& ctx) const override {
    S3Client client;
    client.Endpoint = config_.EndpointURL;
    client.Region = config_.Region;
    client.Bucket = bucket_;
    client.LegacyList = config_.CompatibilityMode;
    client.Http = http_;
    // The tools' own requests use the credential chain of this host.
    std::string provider;
    if (getClientCreds_) {
      if (base::core::Result<AWSCreds> chain = getClientCreds_(); chain.ok()) {
        client.AccessKeyID = chain->AccessKeyID;
        client.SecretAccessKey = chain->SecretAccessKey;
        client.SessionToken = chain->SessionToken;
        provider = chain->ProviderName;
      } else {
        // Without credentials the requests go unsigned, which a public
        // bucket allows; the reason stays with them, for the log and for
        // whatever the store refuses.
        client.UnsignedBecause = "no S3 credentials could be had: " + chain.error().Message();
        if (io_ != nullptr) io_->Logf("the requests to the store go unsigned: {}", client.UnsignedBecause);
      }
    }
    // With a role, the chain's credentials only ask for the role's, unless
    // the chain got them for that very role (a profile's role_arn).
    if (creds_ && !creds_->RoleARN.empty() && provider != base::net::kRoleProvider + creds_->RoleARN) {
      base::core::Result<AssumedRole> role = Role(ctx, client);
      // The refusal of the role alone would not show that credentials were missing in the first
      // place, so the chain's error is added to it.
      if (!role.ok() && !client.UnsignedBecause.empty()) {
        return base::core::Errorf("{} (the request went unsigned: {})", role.error().Message(), client.UnsignedBecause);
      }
      if (!role.ok()) return role.error();
      // All three values are replaced together, since a session token belongs to the key pair it
      // was issued with; the chain's token does not fit the role's keys.
      client.AccessKeyID = role->AccessKeyID;
      client.SecretAccessKey = role->SecretAccessKey;
      client.SessionToken = role->SessionToken;
    }
    return NewCloudBucket(NewS3Store(std::move(client)), prefix_.empty() ? "" : prefix_ + "/", base::core::Sleep,
                          http_->limits().ListTime);
  }
  std::string Protocol() const override { return kProtocolS3; }

 private:
  base::io::API* io_;  // the log; may be null
  std::string bucket_;
  std::string prefix_;
  std::optional<CredentialsS3> creds_;
  ConfigS3 config_;
  // The role's credentials, asked for once while they last (15 minutes,
  // renewed a little before).
  base::core::Result<AssumedRole> Role(const base::core::ContextPtr& ctx, const S3Client& caller) const {
    // The lock is held during the request too, so threads that arrive together wait for one answer
    // and then find it in role_, instead of each asking for the role. creds_ must be set, which
    // PrefixedBucket checks before it calls.
    std::lock_guard lock(role_mu_);
    // Taken before the request, so the time the request takes counts against the 14 minutes and
    // the margin before the 15th holds. The steady clock does not jump when the system time is
    // set.
    const auto now = std::chrono::steady_clock::now();
    if (role_ && now < role_until_) return *role_;
    base::core::Result<AssumedRole> role = AssumeRole(ctx, *http_, stsEndpoint_, caller, creds_->RoleARN);
    // A failure is not stored, so the next call asks again.
    if (!role.ok()) return role.error();
    role_ = *role;
    role_until_ = now + std::chrono::minutes(14);
    return role;
  }

  GetAWSCreds getClientCreds_;
  std::string stsEndpoint_;  // empty: the global endpoint
  // Every bucket of the backend, in whichever thread, reuses its connections.
  http::ClientPtr http_;
  mutable std::mutex role_mu_;
  mutable std::optional<AssumedRole> role_;
  mutable std::chrono::steady_clock::time_point role_until_;
};

}  // namespace

namespace internal {

base::core::Result<BackendPtr> NewBackendS3(const base::core::ContextPtr& ctx, const ParsedURL& u,
                                            const BackendDeps& deps) {
  if (base::core::Error err = validateS3URL(u)) return base::core::Wrap(err, "cannot create an S3 backend");
  base::core::Result<std::optional<ConfigS3>> config = getConfigS3(u.RawQuery);
  if (!config.ok()) return base::core::Wrap(config.error(), "cannot create an S3 backend");
  // A query without either option still parses, as "?acl=private" does with both fields empty, so
  // the missing config and the empty fields both have to be tested.
  if (!*config || ((*config)->Region.empty() && (*config)->EndpointURL.empty())) {
    return base::core::MakeError("S3 repository URL should contain `region` or `endpoint_url`");
  }
  // Missing credentials are no error: the backend is made without them, and BackupCredentials then
  // returns nothing.
  std::optional<CredentialsS3> creds = GetCredentialsS3(ctx, deps.exec, deps.getAWSCreds);
  // This has to come before creds is moved into the backend below.
  if (deps.io != nullptr) {
    if (creds) {
      for (const std::string* s : {&creds->AccessKeyID, &creds->SecretAccessKey, &creds->SessionToken, &creds->RoleARN}) {
        if (!s->empty()) deps.io->HideSecret(*s);
      }
    }
    // The customer-provided encryption key is as secret as the credentials.
    if (!(*config)->KeyIDCustomer.empty()) deps.io->HideSecret((*config)->KeyIDCustomer);
  }
  // The security token service's address: a setting of the environment, as
  // the AWS tools read it.
  std::string sts;
  if (auto it = deps.environ.find("AWS_ENDPOINT_URL_STS"); it != deps.environ.end()) sts = it->second;
  // Without a client chain of its own, the program signs with the chain that also supplies the
  // server's credentials.
  return BackendPtr(std::make_shared<BackendS3>(u.Host, CleanPrefix(u.Path), std::move(creds), **config,
                                                deps.getClientCreds ? deps.getClientCreds : deps.getAWSCreds,
                                                std::move(sts), std::make_shared<http::Client>(deps.storeLimits),
                                                deps.io));
}

}  // namespace internal

// An empty query gives an empty optional, which differs from a config whose fields are all empty.
// Unknown keys are ignored, while a key given twice, as in "region=r&region=s", is an error.
base::core::Result<std::optional<ConfigS3>> getConfigS3(std::string_view raw_query) {
  base::core::Result<std::map<std::string, std::string>> query = base::text::QueryStringToMap(raw_query);
  if (!query.ok()) return query.error();
  if (query->empty()) return std::optional<ConfigS3>();
  ConfigS3 c;
  if (auto it = query->find("compatibility_mode"); it != query->end()) {
    // Everything but "0" and "false" in whatever case switches the mode on, even "no" and the
    // empty value. The name itself is matched exactly, so "COMPATIBILITY_MODE=1" has no effect.
    c.CompatibilityMode = !(base::text::Lower(it->second) == "false" || it->second == "0");
    query->erase(it);
  }
  const std::pair<const char*, std::string*> fields[] = {
      {"region", &c.Region},
      {"endpoint_url", &c.EndpointURL},
      {"x-amz-acl", &c.ACL},
      {"x-amz-server-side-encryption", &c.SSE},
      {"x-amz-server-side-encryption-aws-kms-key-id", &c.KeyID},
      {"x-amz-server-side-encryption-customer-algorithm", &c.SSECustomer},
      {"x-amz-server-side-encryption-customer-key", &c.KeyIDCustomer},
      {"x-amz-server-side-encryption-customer-key-MD5", &c.MD5},
  };
  for (const auto& [name, field] : fields) {
    if (auto it = query->find(name); it != query->end()) {
      *field = it->second;
      continue;
    }
    // Reached when the exact name is absent. The map is in byte order, capitals before small
    // letters, and the first match wins: with "REGION=r&Region=s" the region is r, because
    // "REGION" sorts before "Region".
    for (const auto& [key, value] : *query) {
      if (base::text::Lower(key) == base::text::Lower(name)) {
        *field = value;
        break;
      }
    }
  }
  return std::optional<ConfigS3>(c);
}

// Options that are empty or off are left out, so "region=" gives the same object as no region at
// all.
base::core::Json ToJson(const ConfigS3& c) {
  base::core::Json j = base::core::Json::object();
  auto put = [&](const char* name, const std::string& value) {
    if (!value.empty()) j[name] = value;
  };
  put("region", c.Region);
  put("endpoint_url", c.EndpointURL);
  put("x-amz-acl", c.ACL);
  put("x-amz-server-side-encryption", c.SSE);
  put("x-amz-server-side-encryption-aws-kms-key-id", c.KeyID);
  put("x-amz-server-side-encryption-customer-algorithm", c.SSECustomer);
  put("x-amz-server-side-encryption-customer-key", c.KeyIDCustomer);
  put("x-amz-server-side-encryption-customer-key-MD5", c.MD5);
  if (c.CompatibilityMode) j["compatibility_mode"] = true;
  return j;
}

base::core::Json ToJson(const CredentialsS3& c) {
  base::core::Json j = base::core::Json::object();
  auto put = [&](const char* name, const std::string& value) {
    if (!value.empty()) j[name] = value;
  };
  put("aws_access_key_id", c.AccessKeyID);
  put("aws_secret_access_key", c.SecretAccessKey);
  put("aws_session_token", c.SessionToken);
  put("role_arn", c.RoleARN);
  return j;
}

std::optional<CredentialsS3> GetCredentialsS3(const base::core::ContextPtr& ctx, const base::proc::Commander& exec,
                                              const GetAWSCreds& getAWSCreds) {
  if (!getAWSCreds) return std::nullopt;
  base::core::Result<AWSCreds> chain = getAWSCreds();
  if (!chain.ok()) return std::nullopt;
  // The environment as the programs of `exec` see it.
  base::proc::EnvLookup printenv = [&](const std::string& name) -> std::optional<std::string> {
    // A missing commander and a failed printenv both count as an unset variable, so neither stops
    // the search for a role.
    if (!exec) return std::nullopt;
    base::core::Result<std::string> value = base::proc::CmdPrintenv(ctx, exec, name);
    if (!value.ok()) return std::nullopt;
    return *value;
  };
  std::string role = base::net::AWSRoleARN(printenv);
  // A role alone is enough: with an empty chain and the role "arn:env" the result has empty keys
  // and that RoleARN.
  if (chain->AccessKeyID.empty() && chain->SecretAccessKey.empty() && chain->SessionToken.empty() && role.empty()) {
    return std::nullopt;
  }
  // Filled by position, so the order here has to follow the order of the fields in CredentialsS3.
  return CredentialsS3{chain->AccessKeyID, chain->SecretAccessKey, chain->SessionToken, role};
}

}  // namespace traskel::model::backup::repository

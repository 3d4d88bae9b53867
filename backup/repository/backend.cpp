#include "backup/repository/backend.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "backup/repository/blob_store.h"
#include "backup/repository/http.h"
#include "backup/repository/keys.h"
#include "util/commander_util/commander_util.h"
#include "util/core/textcompat.h"
#include "util/fs/fs.h"
#include "util/urlquery.h"

namespace backup::repository {

namespace {

using traskel::system::connection::Fs;

std::string Lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which a plain char may hold for bytes above 0x7f.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Tells whether a raw query holds a non-empty piece between separators, without decoding it: ""
// and "&&" give false, "a" and "&a=1" give true. File and Azure locations use it to refuse
// options.
bool QueryHasKeys(std::string_view raw) {
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find_first_of("&;", start);
    if (end == std::string_view::npos) end = raw.size();
    if (end > start) return true;  // "=1" counts: its key is the empty one
    start = end + 1;
  }
  return false;
}

// The rules shared by the three protocols: protocol, opaque part, user info.
util::Error CheckCommon(const ParsedURL& u, std::string_view protocol, std::string_view opaque_text) {
  // The scheme arrives in lower case from ParseURL, so a plain comparison is enough. The wording
  // for opaque URLs is a parameter because the S3 text differs from the other two.
  if (u.Scheme != protocol) return util::Errorf("expected {} protocol, got {}", util::Quote(protocol), util::Quote(u.Scheme));
  if (!u.Opaque.empty()) return util::MakeError(std::string(opaque_text));
  if (u.HasUser) return util::Errorf("expected no user info, got {}", util::Quote(u.User));
  return {};
}

util::Error validateFileURL(const ParsedURL& u) {
  if (util::Error err = CheckCommon(u, kProtocolFile, "opaque URLs are not supported")) return err;
  if (u.Host.empty() && u.Path.empty()) return util::MakeError("non-empty path is expected");
  // The host becomes the first directory of the path in NewBackendFile, so it is held to the same
  // rule as the path elements below.
  if (u.Host == "." || u.Host == "..") return util::Errorf("hostname should not be {}", util::Quote(u.Host));
  // Compares whole elements, so "/a/../b" is refused while "/a..b" passes. This has to look at the
  // path as given: cleaning would fold "/a/../b" into "/b" and the backups would land in a
  // directory the user did not name.
  for (const std::string_view dot : {".", ".."}) {
    size_t start = 0;
    while (start <= u.Path.size()) {
      size_t end = u.Path.find('/', start);
      if (end == std::string::npos) end = u.Path.size();
      if (std::string_view(u.Path).substr(start, end - start) == dot) {
        return util::Errorf("elements of path should not be {}, got {}", util::Quote(dot), util::Quote(u.Path));
      }
      start = end + 1;
    }
  }
  if (util::fs::Clean("/" + u.Host + "/" + u.Path) == "/") return util::MakeError("backups can not be stored at the root path");
  if (QueryHasKeys(u.RawQuery)) return util::MakeError("config section is not supported");
  return {};
}

util::Error validateS3URL(const ParsedURL& u) {
  if (util::Error err = CheckCommon(u, kProtocolS3, "opaque URLs not supported")) return err;
  if (u.Host.empty()) return util::MakeError("non-empty container (host) expected");
  return {};
}

util::Error validateAzureURL(const ParsedURL& u) {
  if (util::Error err = CheckCommon(u, kProtocolAzure, "opaque URLs are not supported")) return err;
  if (u.Host.empty()) return util::MakeError("non-empty container (host) expected");
  if (QueryHasKeys(u.RawQuery)) return util::MakeError("query string is not supported");
  return {};
}

// A prefix below the bucket or container, cleaned as a path that cannot
// climb above it; empty for none.
std::string CleanPrefix(const std::string& path) {
  // The added leading "/" roots the path, so surplus ".." elements are dropped: "/a/../../b" gives
  // "b". The result has neither a leading nor a trailing slash ("/bar/" gives "bar");
  // PrefixedBucket adds the trailing one.
  std::string cleaned = util::fs::Clean("/" + path);
  return cleaned == "/" ? "" : cleaned.substr(1);
}

class BackendFile final : public Backend {
 public:
  BackendFile(std::shared_ptr<Fs> fs, std::string path) : fs_(std::move(fs)), path_(std::move(path)) {}
  std::optional<util::Json> BackupConfig() const override { return std::nullopt; }
  std::optional<util::Json> BackupCredentials() const override { return std::nullopt; }
  std::string Path() const override { return path_; }
  util::Result<BucketPtr> PrefixedBucket(const util::ContextPtr&) const override { return NewFsBucket(fs_, path_); }
  std::string Protocol() const override { return kProtocolFile; }

 private:
  std::shared_ptr<Fs> fs_;
  std::string path_;
};

// Holds two sets of credentials with different uses: creds_ is fixed at construction and is what
// BackupCredentials gives out, while PrefixedBucket asks the chain again for each bucket and so
// picks up renewed session tokens.
class BackendS3 final : public Backend {
 public:
  BackendS3(std::string bucket, std::string prefix, std::optional<CredentialsS3> creds, ConfigS3 config,
            GetAWSCreds getAWSCreds, std::string stsEndpoint)
      : bucket_(std::move(bucket)),
        prefix_(std::move(prefix)),
        creds_(std::move(creds)),
        config_(std::move(config)),
        getAWSCreds_(std::move(getAWSCreds)),
        stsEndpoint_(std::move(stsEndpoint)) {}

  std::optional<util::Json> BackupConfig() const override { return ToJson(config_); }
  std::optional<util::Json> BackupCredentials() const override {
    // No credentials is a valid state, told apart from an empty object by nullopt.
    if (!creds_) return std::nullopt;
    return ToJson(*creds_);
  }
  std::string Path() const override { return JoinKey({bucket_, prefix_}); }
  util::Result<BucketPtr> PrefixedBucket(const util::ContextPtr& ctx) const override {
    S3Client client;
    client.Endpoint = config_.EndpointURL;
    client.Region = config_.Region;
    client.Bucket = bucket_;
    client.LegacyList = config_.CompatibilityMode;
    client.Http = http_;
    // The tools' own requests use the credential chain of this host.
    if (getAWSCreds_) {
      // A failing chain does not fail the call; the client then keeps its default key fields.
      if (util::Result<AWSCreds> chain = getAWSCreds_(); chain.ok()) {
        client.AccessKeyID = chain->AccessKeyID;
        client.SecretAccessKey = chain->SecretAccessKey;
        client.SessionToken = chain->SessionToken;
      }
    }
    // With a role, the chain's credentials only ask for the role's.
    if (creds_ && !creds_->RoleARN.empty()) {
      // The order matters: the client must already carry the chain's credentials, because it is
      // the caller that asks for the role. Only then are all three fields replaced together; a key
      // of one set with the token of the other would not be accepted. Unlike a failing chain, a
      // refused role is an error.
      util::Result<AssumedRole> role = Role(ctx, client);
      if (!role.ok()) return role.error();
      client.AccessKeyID = role->AccessKeyID;
      client.SecretAccessKey = role->SecretAccessKey;
      client.SessionToken = role->SessionToken;
    }
    // The closing "/" keeps a prefix to whole elements: with "bar/" the keys under "bar2/" stay
    // outside. Without a prefix nothing is added, since a lone "/" would become part of the key
    // names.
    return NewCloudBucket(NewS3Store(std::move(client)), prefix_.empty() ? "" : prefix_ + "/");
  }
  std::string Protocol() const override { return kProtocolS3; }

 private:
  std::string bucket_;
  std::string prefix_;
  std::optional<CredentialsS3> creds_;
  ConfigS3 config_;
  // The role's credentials, asked for once while they last (15 minutes,
  // renewed a little before).
  util::Result<AssumedRole> Role(const util::ContextPtr& ctx, const S3Client& caller) const {
    // The lock is held during the request too, so threads that open buckets at the same time wait
    // for one answer instead of each asking for the role.
    std::lock_guard lock(role_mu_);
    const auto now = std::chrono::steady_clock::now();
    // While the cached role lasts, the caller's credentials are not looked at. The copy is made
    // under the lock, so a later renewal cannot change it.
    if (role_ && now < role_until_) return *role_;
    util::Result<AssumedRole> role = AssumeRole(ctx, *http_, stsEndpoint_, caller, creds_->RoleARN);
    if (!role.ok()) return role.error();
    // Reached only on success: a failed request stores nothing, and the next call asks again.
    role_ = *role;
    // Counted from before the request was sent, so the time it took shortens the cached life and
    // never stretches it beyond the real one.
    role_until_ = now + std::chrono::minutes(14);
    return role;
  }

  GetAWSCreds getAWSCreds_;
  std::string stsEndpoint_;  // empty: the global endpoint
  // Every bucket of the backend, in whichever thread, reuses its connections.
  http::ClientPtr http_ = std::make_shared<http::Client>();
  // Mutable because PrefixedBucket is const yet fills the cache; role_mu_ guards both role_ and
  // role_until_.
  mutable std::mutex role_mu_;
  mutable std::optional<AssumedRole> role_;
  mutable std::chrono::steady_clock::time_point role_until_;
};

class BackendAzure final : public Backend {
 public:
  BackendAzure(std::string container, std::string prefix, std::string account, std::string key, std::string endpoint)
      : container_(std::move(container)),
        prefix_(std::move(prefix)),
        account_(std::move(account)),
        key_(std::move(key)),
        endpoint_(std::move(endpoint)) {}

  std::optional<util::Json> BackupConfig() const override { return std::nullopt; }
  std::optional<util::Json> BackupCredentials() const override {
    // Unlike S3, the credentials are always present, as NewBackendAzure fails without an account
    // and a key.
    util::Json j = util::Json::object();
    j["account_name"] = account_;
    j["account_key"] = key_;
    return j;
  }
  std::string Path() const override { return JoinKey({container_, prefix_}); }
  util::Result<BucketPtr> PrefixedBucket(const util::ContextPtr&) const override {
    util::Result<BlobStorePtr> store = NewAzureStore({endpoint_, account_, key_, container_, http_});
    if (!store.ok()) {
      return util::Wrap(util::Wrap(store.error(), "failed to create credentials object"),
                        "failed to create a prefixed bucked");
    }
    return NewCloudBucket(std::move(*store), prefix_.empty() ? "" : prefix_ + "/");
  }
  std::string Protocol() const override { return kProtocolAzure; }

 private:
  std::string container_, prefix_, account_, key_, endpoint_;
  http::ClientPtr http_ = std::make_shared<http::Client>();  // as BackendS3's
};

util::Result<BackendPtr> NewBackendFile(const ParsedURL& u, const BackendDeps& deps) {
  // The file system is asked for before the URL is checked, so when both are bad the file system's
  // error is the one reported.
  util::Result<std::shared_ptr<Fs>> fs = deps.getFs ? deps.getFs() : util::MakeError("no file system");
  if (!fs.ok()) return util::Wrap(fs.error(), "could not access master aggregator file-system");
  if (util::Error err = validateFileURL(u)) return util::Wrap(err, "cannot create a File backend");
  return BackendPtr(std::make_shared<BackendFile>(*fs, util::fs::Clean("/" + u.Host + "/" + u.Path)));
}

util::Result<BackendPtr> NewBackendS3(const util::ContextPtr& ctx, const ParsedURL& u, const BackendDeps& deps) {
  if (util::Error err = validateS3URL(u)) return util::Wrap(err, "cannot create an S3 backend");
  util::Result<std::optional<ConfigS3>> config = getConfigS3(u.RawQuery);
  if (!config.ok()) return util::Wrap(config.error(), "cannot create an S3 backend");
  // An empty query gives no config at all, and a query such as "compatibility_mode=1" gives one
  // that names no place to connect to; both end here.
  if (!*config || ((*config)->Region.empty() && (*config)->EndpointURL.empty())) {
    return util::MakeError("S3 repository URL should contain `region` or `endpoint_url`");
  }
  // Missing credentials do not stop the creation; the backend then reports none.
  std::optional<CredentialsS3> creds = GetCredentialsS3(ctx, deps.exec, deps.getAWSCreds);
  if (deps.io != nullptr) {
    if (creds) {
      // The role's name is hidden along with the keys. Empty fields are skipped, as they hold
      // nothing to hide.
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
  // The double dereference unwraps the Result and then the optional; both were checked above.
  return BackendPtr(std::make_shared<BackendS3>(u.Host, CleanPrefix(u.Path), std::move(creds), **config,
                                                deps.getAWSCreds, std::move(sts)));
}

util::Result<BackendPtr> NewBackendAzure(const ParsedURL& u, const BackendDeps& deps) {
  if (util::Error err = validateAzureURL(u)) return util::Wrap(err, "cannot create an Azure backend");
  // Fails only when the variable is absent; one set to an empty text counts as found. The message
  // names the variable but not a value.
  auto lookup = [&](const char* name, const char* what) -> util::Result<std::string> {
    auto it = deps.environ.find(name);
    if (it == deps.environ.end()) {
      return util::Errorf("failed to get account {} from environment variable '{}'", what, name);
    }
    return it->second;
  };
  util::Result<std::string> account = lookup("AZURE_STORAGE_ACCOUNT", "name");
  if (!account.ok()) return util::Wrap(account.error(), "cannot create an Azure backend");
  util::Result<std::string> key = lookup("AZURE_STORAGE_KEY", "key");
  if (!key.ok()) return util::Wrap(key.error(), "cannot create an Azure backend");
  // Registered before the backend exists, so later output through this manager already knows both
  // values.
  if (deps.io != nullptr) {
    deps.io->HideSecret(*account);
    deps.io->HideSecret(*key);
  }
  std::string endpoint = fmt::format("https://{}.blob.core.windows.net", *account);
  // An override that is set but empty is ignored and the address built from the account name stays
  // in use.
  if (auto it = deps.environ.find("TRASKEL_AZURE_BLOB_ENDPOINT"); it != deps.environ.end() && !it->second.empty()) {
    endpoint = it->second;
  }
  return BackendPtr(std::make_shared<BackendAzure>(u.Host, CleanPrefix(u.Path), *account, *key, endpoint));
}

}  // namespace

std::string RepositoryIDOf(const Backend& backend) { return fmt::format("{}://{}", backend.Protocol(), backend.Path()); }

util::Result<ParsedURL> ParseURL(std::string_view location) {
  auto fail = [&](std::string_view why) { return util::Errorf("parse {}: {}", util::Quote(location), why); };
  for (unsigned char c : location) {
    // Runs over the whole location, so a control character inside the fragment fails as well.
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  std::string rest(location);
  // The fragment is dropped without an error, and before the query is looked for because "#" also
  // ends a query. A "#" meant as part of a path has to be written as %23.
  if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  ParsedURL u;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    size_t i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    // If the scan stopped at another character there is no scheme and rest stays whole: "foo/bar"
    // then fails below for lacking a leading "/".
    if (i < rest.size() && rest[i] == ':') {
      u.Scheme = Lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return fail("missing protocol scheme");
  }
  if (size_t q = rest.find('?'); q != std::string::npos) {
    // Kept undecoded, since unescaping before the split into pairs would turn an escaped "&" into
    // a separator.
    u.RawQuery = rest.substr(q + 1);
    rest.resize(q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // "s3:foo" ends here with the opaque part "foo", which the validators refuse. "s3:" ends
      // here too, with every part after the scheme empty, and is refused for its missing host or
      // path.
      u.Opaque = rest;
      return u;
    }
    return fail("invalid URI for request");
  }
  if (!u.Scheme.empty() && rest.compare(0, 2, "//") == 0) {
    std::string authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string::npos ? "" : authority.substr(slash);
    authority = authority.substr(0, slash);
    // The last "@" separates the user info, so "a@b@foo" has the user "a@b" and the host "foo".
    if (size_t at = authority.rfind('@'); at != std::string::npos) {
      u.HasUser = true;
      std::string info = authority.substr(0, at);
      util::Result<std::string> user = util::PercentUnescape(info.substr(0, info.find(':')), false);
      if (!user.ok()) return fail(user.error().Message());
      u.User = *user;
      authority = authority.substr(at + 1);
    }
    // A port is not split off: "foo:80" stays the host as a whole.
    util::Result<std::string> host = util::PercentUnescape(authority, false);
    if (!host.ok()) return fail(host.error().Message());
    u.Host = *host;
  }
  util::Result<std::string> path = util::PercentUnescape(rest, false);
  if (!path.ok()) return fail(path.error().Message());
  u.Path = *path;
  return u;
}

util::Result<BackendPtr> NewBackend(const util::ContextPtr& ctx, std::string_view location, const BackendDeps& deps) {
  if (location.empty()) return util::MakeError("cannot create a backend for an empty location");
  util::Result<ParsedURL> u = ParseURL(location);
  if (!u.ok()) {
    return util::Wrapf(u.error(),
                       "failed to create a backend for {} (valid repositories are of the form "
                       "{{protocol}}://{{path}}[?{{options}}], e.g., s3://foo/bar?region=eu-central-1)",
                       util::Quote(location));
  }
  if (u->Scheme == kProtocolFile) return NewBackendFile(*u, deps);
  if (u->Scheme == kProtocolS3) return NewBackendS3(ctx, *u, deps);
  if (u->Scheme == kProtocolAzure) return NewBackendAzure(*u, deps);
  // Also the end for a location without a scheme: "/foo/bar" parses as a bare path, and the
  // message then quotes an empty protocol.
  return util::Wrap(util::Errorf("protocol {} is not recognized (expected one of file://, s3://, azure://)",
                                 util::Quote(u->Scheme)),
                    "failed to create a backend");
}

util::Result<std::optional<ConfigS3>> getConfigS3(std::string_view raw_query) {
  util::Result<std::map<std::string, std::string>> query = util::QueryStringToMap(raw_query);
  if (!query.ok()) return query.error();
  if (query->empty()) return std::optional<ConfigS3>();
  ConfigS3 c;
  if (auto it = query->find("compatibility_mode"); it != query->end()) {
    // Anything but "false" in either case or "0" switches the mode on, so "no" and an empty value
    // do as well.
    c.CompatibilityMode = !(Lower(it->second) == "false" || it->second == "0");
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
    // The exact spelling wins over other spellings. Among those, the first in the map's byte order
    // is taken: "Region=a&REGION=b" gives "b", as capitals sort before small letters.
    if (auto it = query->find(name); it != query->end()) {
      *field = it->second;
      continue;
    }
    for (const auto& [key, value] : *query) {
      if (Lower(key) == Lower(name)) {
        *field = value;
        break;
      }
    }
  }
  return std::optional<ConfigS3>(c);
}

// Writes the names getConfigS3 reads, so the two lists have to change together. Unset fields are
// left out, and compatibility_mode appears only when on, since off is also what its absence means.
util::Json ToJson(const ConfigS3& c) {
  util::Json j = util::Json::object();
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

util::Json ToJson(const CredentialsS3& c) {
  util::Json j = util::Json::object();
  auto put = [&](const char* name, const std::string& value) {
    if (!value.empty()) j[name] = value;
  };
  put("aws_access_key_id", c.AccessKeyID);
  put("aws_secret_access_key", c.SecretAccessKey);
  put("aws_session_token", c.SessionToken);
  put("role_arn", c.RoleARN);
  return j;
}

// Gives nullopt when there is no chain, when it fails, or when neither it nor the environment
// yields anything. The role is looked up only after the chain has answered.
std::optional<CredentialsS3> GetCredentialsS3(const util::ContextPtr& ctx, const commander::Commander& exec,
                                              const GetAWSCreds& getAWSCreds) {
  if (!getAWSCreds) return std::nullopt;
  util::Result<AWSCreds> chain = getAWSCreds();
  if (!chain.ok()) return std::nullopt;
  // The environment as the programs of `exec` see it.
  util::EnvLookup printenv = [&](const std::string& name) -> std::optional<std::string> {
    // Without an executor, or when the command fails, the variable counts as unset rather than as
    // an error.
    if (!exec) return std::nullopt;
    util::Result<std::string> value = commander_util::CmdPrintenv(ctx, exec, name);
    if (!value.ok()) return std::nullopt;
    return *value;
  };
  std::string role = util::AWSRoleARN(printenv);
  // One non-empty value is enough: a role alone gives credentials whose key fields are empty, and
  // ToJson then writes just role_arn.
  if (chain->AccessKeyID.empty() && chain->SecretAccessKey.empty() && chain->SessionToken.empty() && role.empty()) {
    return std::nullopt;
  }
  return CredentialsS3{chain->AccessKeyID, chain->SecretAccessKey, chain->SessionToken, role};
}

}  // namespace backup::repository

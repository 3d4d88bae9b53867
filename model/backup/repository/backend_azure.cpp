// The backend of azure:// repositories: the account of the environment and
// its Shared Key.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>

#include "base/core/textcompat.h"
#include "model/backup/repository/backend_internal.h"
#include "model/backup/repository/blob_store.h"
#include "model/backup/repository/http.h"
#include "model/backup/repository/keys.h"

namespace traskel::model::backup::repository {

namespace {

using internal::CheckCommon;
using internal::CleanPrefix;
using internal::QueryHasKeys;

base::core::Error validateAzureURL(const ParsedURL& u) {
  if (base::core::Error err = internal::CheckCommon(u, kProtocolAzure, "opaque URLs are not supported")) return err;
  if (u.Host.empty()) return base::core::MakeError("non-empty container (host) expected");
  if (internal::QueryHasKeys(u.RawQuery)) return base::core::MakeError("query string is not supported");
  return {};
}

class BackendAzure final : public Backend {
 public:
  BackendAzure(std::string container, std::string prefix, std::string account, std::string key, std::string endpoint,
               http::ClientPtr http)
      : container_(std::move(container)),
        prefix_(std::move(prefix)),
        account_(std::move(account)),
        key_(std::move(key)),
        endpoint_(std::move(endpoint)),
        http_(std::move(http)) {}

  std::optional<base::core::Json> BackupConfig() const override { return std::nullopt; }
  // Both fields are written even when empty, unlike ToJson of the S3 credentials, which leaves
  // empty values out: an empty key gives "account_key":"".
  std::optional<base::core::Json> BackupCredentials() const override {
    base::core::Json j = base::core::Json::object();
    j["account_name"] = account_;
    j["account_key"] = key_;
    return j;
  }
  std::string Path() const override { return JoinKey({container_, prefix_}); }
  // Each call builds a new store, but they share http_, and with it the limits the backend was
  // made with.
  base::core::Result<BucketPtr> PrefixedBucket(const base::core::ContextPtr&) const override {
    base::core::Result<BlobStorePtr> store = NewAzureStore({endpoint_, account_, key_, container_, http_});
    if (!store.ok()) {
      return base::core::Wrap(base::core::Wrap(store.error(), "failed to create credentials object"),
                              "failed to create a prefixed bucked");
    }
    // The slash keeps the prefix to whole path elements: "p" becomes "p/", which "p2/x" does not
    // begin with. An empty prefix stays empty, because "/" would match no key that lacks a leading
    // slash.
    return NewCloudBucket(std::move(*store), prefix_.empty() ? "" : prefix_ + "/", base::core::Sleep,
                          http_->limits().ListTime);
  }
  std::string Protocol() const override { return kProtocolAzure; }

 private:
  std::string container_, prefix_, account_, key_, endpoint_;
  http::ClientPtr http_;  // as BackendS3's
};

}  // namespace

namespace internal {

// The checks run in the order URL, account name, account key, and the first failure is returned,
// so a bad URL is reported even when the environment is empty too.
base::core::Result<BackendPtr> NewBackendAzure(const ParsedURL& u, const BackendDeps& deps) {
  if (base::core::Error err = validateAzureURL(u)) return base::core::Wrap(err, "cannot create an Azure backend");
  // An absent variable is an error, but one set to the empty string is returned as it is.
  auto lookup = [&](const char* name, const char* what) -> base::core::Result<std::string> {
    auto it = deps.environ.find(name);
    if (it == deps.environ.end()) {
      return base::core::Errorf("failed to get account {} from environment variable '{}'", what, name);
    }
    return it->second;
  };
  base::core::Result<std::string> account = lookup("AZURE_STORAGE_ACCOUNT", "name");
  if (!account.ok()) return base::core::Wrap(account.error(), "cannot create an Azure backend");
  base::core::Result<std::string> key = lookup("AZURE_STORAGE_KEY", "key");
  if (!key.ok()) return base::core::Wrap(key.error(), "cannot create an Azure backend");
  // Both values are registered before the backend that hands them out exists. io may be null, and
  // then nothing is registered.
  if (deps.io != nullptr) {
    deps.io->HideSecret(*account);
    deps.io->HideSecret(*key);
  }
  std::string endpoint = fmt::format("https://{}.blob.core.windows.net", *account);
  // An empty override counts as unset, unlike the two variables above. A non-empty one replaces
  // the whole address, and the account name is not added to it.
  if (auto it = deps.environ.find("TRASKEL_AZURE_BLOB_ENDPOINT"); it != deps.environ.end() && !it->second.empty()) {
    endpoint = it->second;
  }
  return BackendPtr(std::make_shared<BackendAzure>(u.Host, CleanPrefix(u.Path), *account, *key, endpoint,
                                                   std::make_shared<http::Client>(deps.storeLimits)));
}

}  // namespace internal

}  // namespace traskel::model::backup::repository

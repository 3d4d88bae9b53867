// The backend of file:// repositories: a directory on the master
// aggregator's host.
#include <memory>
#include <optional>
#include <utility>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "model/backup/repository/backend_internal.h"

namespace traskel::model::backup::repository {

namespace {

using host::connection::Fs;
using internal::CheckCommon;
using internal::QueryHasKeys;

base::core::Error validateFileURL(const ParsedURL& u) {
  if (base::core::Error err = internal::CheckCommon(u, kProtocolFile, "opaque URLs are not supported")) return err;
  if (u.Host.empty() && u.Path.empty()) return base::core::MakeError("non-empty path is expected");
  if (u.Host == "." || u.Host == "..")
    return base::core::Errorf("hostname should not be {}", base::core::Quote(u.Host));
  // The two names are tried in turn over the whole path, so "/../a/." is refused for its ".",
  // although ".." comes first.
  for (const std::string_view dot : {".", ".."}) {
    size_t start = 0;
    // With <= the element after a last slash is looked at too, and end + 1 then passes the size
    // and stops the loop. "/a/../b" is cut into "", "a" and "..", and there it is refused.
    while (start <= u.Path.size()) {
      size_t end = u.Path.find('/', start);
      if (end == std::string::npos) end = u.Path.size();
      if (std::string_view(u.Path).substr(start, end - start) == dot) {
        return base::core::Errorf("elements of path should not be {}, got {}", base::core::Quote(dot),
                                  base::core::Quote(u.Path));
      }
      start = end + 1;
    }
  }
  if (base::fs::Clean("/" + u.Host + "/" + u.Path) == "/")
    return base::core::MakeError("backups can not be stored at the root path");
  if (internal::QueryHasKeys(u.RawQuery)) return base::core::MakeError("config section is not supported");
  return {};
}

class BackendFile final : public Backend {
 public:
  BackendFile(std::shared_ptr<Fs> fs, std::string path) : fs_(std::move(fs)), path_(std::move(path)) {}
  std::optional<base::core::Json> BackupConfig() const override { return std::nullopt; }
  std::optional<base::core::Json> BackupCredentials() const override { return std::nullopt; }
  std::string Path() const override { return path_; }
  base::core::Result<BucketPtr> PrefixedBucket(const base::core::ContextPtr&) const override {
    return NewFsBucket(fs_, path_);
  }
  std::string Protocol() const override { return kProtocolFile; }

 private:
  std::shared_ptr<Fs> fs_;
  std::string path_;
};

}  // namespace

namespace internal {

// The file system is fetched before the URL is checked, so a failed connection is reported even
// for a URL that would be refused. backend_test.cpp holds this order.
base::core::Result<BackendPtr> NewBackendFile(const ParsedURL& u, const BackendDeps& deps) {
  base::core::Result<std::shared_ptr<Fs>> fs = deps.getFs ? deps.getFs() : base::core::MakeError("no file system");
  if (!fs.ok()) return base::core::Wrap(fs.error(), "could not access master aggregator file-system");
  if (base::core::Error err = validateFileURL(u)) return base::core::Wrap(err, "cannot create a File backend");
  return BackendPtr(std::make_shared<BackendFile>(*fs, base::fs::Clean("/" + u.Host + "/" + u.Path)));
}

}  // namespace internal

}  // namespace traskel::model::backup::repository

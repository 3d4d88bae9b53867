// The backend of file:// repositories: a directory on the master
// aggregator's host.
#include <memory>
#include <optional>
#include <utility>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "model/backup/repository/backend_internal.h"

namespace backup::repository {

namespace {

using internal::CheckCommon;
using internal::QueryHasKeys;
using traskel::system::connection::Fs;

util::Error validateFileURL(const ParsedURL& u) {
  if (util::Error err = CheckCommon(u, kProtocolFile, "opaque URLs are not supported")) return err;
  if (u.Host.empty() && u.Path.empty()) return util::MakeError("non-empty path is expected");
  if (u.Host == "." || u.Host == "..") return util::Errorf("hostname should not be {}", util::Quote(u.Host));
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

}  // namespace

namespace internal {

util::Result<BackendPtr> NewBackendFile(const ParsedURL& u, const BackendDeps& deps) {
  util::Result<std::shared_ptr<Fs>> fs = deps.getFs ? deps.getFs() : util::MakeError("no file system");
  if (!fs.ok()) return util::Wrap(fs.error(), "could not access master aggregator file-system");
  if (util::Error err = validateFileURL(u)) return util::Wrap(err, "cannot create a File backend");
  return BackendPtr(std::make_shared<BackendFile>(*fs, util::fs::Clean("/" + u.Host + "/" + u.Path)));
}

}  // namespace internal

}  // namespace backup::repository

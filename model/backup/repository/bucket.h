// The key/value view of a backup repository: a flat set of objects under
// "/"-separated keys relative to the repository's root, whether the
// repository is a directory on a host or a container of an object store.
// The database server writes the objects; the tools list, test, read and
// delete them and create empty markers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "host/connection/connection.h"

namespace traskel::model::backup::repository {

using host::connection::ChunkSink;
using host::connection::ReadCloser;
using host::connection::ReadCloserPtr;

struct ListEntry {
  std::string Key;     // relative to the bucket's root
  bool IsDir = false;  // a directory, or a collapsed key level
  bool operator==(const ListEntry&) const = default;
};

// The one error for a missing object, compared by identity.
inline const base::core::Error kErrBlobNotFound = base::core::NewSentinel("blob not found");

// The store of a bucket stopped answering: one of the bucket's requests
// timed out. That request fails with it, its own text unchanged (`asked`),
// and so does every later request of the bucket, which is then not sent:
// one request's time out ends what the bucket is used for, however many
// keys were still to be asked about. Found with As<>.
class StoreStoppedAnswering final : public base::core::ErrorInfo {
 public:
  StoreStoppedAnswering(base::core::Error timed_out, bool asked)
      : base::core::ErrorInfo(std::move(timed_out)), asked_(asked) {}
  std::string Message() const override {
    return asked_ ? Cause().Message() : "not asked: the store stopped answering (" + Cause().Message() + ")";
  }
  // Whether this request was the one that timed out.
  bool Asked() const { return asked_; }

 private:
  bool asked_;
};

class Bucket {
 public:
  virtual ~Bucket() = default;
  virtual base::core::Error Close() = 0;
  virtual base::core::Error Delete(const base::core::ContextPtr& ctx, const std::string& key) = 0;
  virtual base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& key) = 0;
  // Exists of each key in order up to the first absent one: its index, or
  // keys.size() when the bucket holds them all; the first failing question's
  // error. A bucket may answer for all keys at once.
  virtual base::core::Result<size_t> FirstAbsent(const base::core::ContextPtr& ctx,
                                                 const std::vector<std::string>& keys) {
    for (size_t i = 0; i < keys.size(); ++i) {
      base::core::Result<bool> exists = Exists(ctx, keys[i]);
      if (!exists.ok()) return exists.error();
      if (!*exists) return i;
    }
    return keys.size();
  }
  // FirstAbsent of each list of keys, from a bucket that answers for many
  // lists with one question (a host's directory); none from one that asks
  // key by key, where opening objects up to the first absent one costs no
  // more than asking first.
  virtual base::core::Result<std::optional<std::vector<size_t>>> FirstAbsentOfEachAtOnce(
      const base::core::ContextPtr& /*ctx*/, const std::vector<std::vector<std::string>>& /*lists*/) {
    return std::optional<std::vector<size_t>>();
  }
  // What became of one key of DeleteEachExisting, as Exists and then Delete
  // have it: absent, or there and deleted; `err`: it could not be tested
  // (not `existed`) or deleted.
  struct Deletion {
    bool existed = false;
    base::core::Error err;
  };
  // Exists, then Delete of each key that exists, in order, one answer per
  // key; with `to_first_gap` the keys after the first that is absent or
  // does not go are left alone and unanswered. Here key by key; a host's
  // directory takes many keys in one question.
  virtual std::vector<Deletion> DeleteEachExisting(const base::core::ContextPtr& ctx,
                                                   const std::vector<std::string>& keys, bool to_first_gap);
  // The entries directly under `prefix`: objects, then deeper levels.
  virtual base::core::Result<std::vector<ListEntry>> List(const base::core::ContextPtr& ctx,
                                                          const std::string& prefix) = 0;
  // List of each prefix, in order, from a bucket that lists many levels with
  // one question (a host's directory); none from one that lists level by
  // level, where asking them in turn costs no more.
  virtual std::optional<std::vector<base::core::Result<std::vector<ListEntry>>>> ListEachAtOnce(
      const base::core::ContextPtr& /*ctx*/, const std::vector<std::string>& /*prefixes*/) {
    return std::nullopt;
  }
  // kErrBlobNotFound for a missing object.
  virtual base::core::Result<ReadCloserPtr> Open(const base::core::ContextPtr& ctx, const std::string& key) = 0;
  // The content of each object of `keys` in order, handed to `consume`
  // piece by piece with the key's index; one object ends before the next
  // begins. The first error, of an object's read or of `consume`, ends it.
  // Here each object is opened in turn; a bucket may send them all at once.
  virtual base::core::Error ReadEach(const base::core::ContextPtr& ctx, const std::vector<std::string>& keys,
                                     const ChunkSink& consume);
  // The object as Open gives it, for a reader that reads no more than its
  // first `bytes` bytes: a bucket may stop fetching the object there (the
  // stream then ends after `bytes` bytes).
  virtual base::core::Result<ReadCloserPtr> OpenHead(const base::core::ContextPtr& ctx, const std::string& key,
                                                     size_t /*bytes*/) {
    return Open(ctx, key);
  }
  // The first `bytes` bytes of each key's object, as OpenHead would give
  // them, from a bucket that reads many small objects with one question (a
  // host's directory); an object it does not know of (here: every one) is
  // to be opened alone, for its own answer or error.
  using Head = host::connection::Fs::Head;
  virtual std::vector<Head> ReadHeadEachAtOnce(const base::core::ContextPtr& /*ctx*/,
                                               const std::vector<std::string>& keys, size_t /*bytes*/) {
    return std::vector<Head>(keys.size());
  }
  // Creates an empty object.
  virtual base::core::Error Touch(const base::core::ContextPtr& ctx, const std::string& key) = 0;
};
using BucketPtr = std::unique_ptr<Bucket>;

// Closes a bucket on every way out of a scope (its close error is dropped).
struct BucketCloser {
  Bucket* bucket;
  ~BucketCloser() {
    if (bucket != nullptr) bucket->Close().Ignore();
  }
};

// A directory on a host. A key names the directory joined with the key; a
// key that does not name a path strictly inside the directory (the empty
// key of List aside) is refused before the host is asked. Delete removes a
// file or a whole directory; Touch creates the directory (0700) and the
// file (0600), not the key's parents.
BucketPtr NewFsBucket(std::shared_ptr<host::connection::Fs> fs, std::string path);

// The path of `key` inside `dir` ("<dir>/<key>" cleaned), or an error when it
// would not lie strictly inside `dir`.
base::core::Result<std::string> PathInside(const std::string& dir, const std::string& key);

}  // namespace traskel::model::backup::repository

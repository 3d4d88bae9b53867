// A backend for the repository tests that forwards to an inner one and hands
// out the inner one's buckets wrapped, so that a test can watch or cut what
// the repository does to its objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/backup/repository/backend.h"
#include "model/backup/repository/bucket.h"

namespace traskel::model::backup::repository::testing {

// A bucket that forwards every call it must answer to an inner one; what it
// leaves to Bucket's defaults comes back to it (and to what a subclass
// overrides).
class ForwardingBucket : public Bucket {
 public:
  explicit ForwardingBucket(BucketPtr inner) : inner_(std::move(inner)) {}
  base::core::Error Close() override { return inner_->Close(); }
  base::core::Error Delete(const base::core::ContextPtr& c, const std::string& k) override {
    return inner_->Delete(c, k);
  }
  base::core::Result<bool> Exists(const base::core::ContextPtr& c, const std::string& k) override {
    return inner_->Exists(c, k);
  }
  base::core::Result<std::vector<ListEntry>> List(const base::core::ContextPtr& c, const std::string& p) override {
    return inner_->List(c, p);
  }
  base::core::Result<ReadCloserPtr> Open(const base::core::ContextPtr& c, const std::string& k) override {
    return inner_->Open(c, k);
  }
  base::core::Error Touch(const base::core::ContextPtr& c, const std::string& k) override {
    return inner_->Touch(c, k);
  }

 protected:
  BucketPtr inner_;
};

// The inner backend's configuration, path and protocol, and its buckets
// passed through Wrap.
class ForwardingBackend : public Backend {
 public:
  explicit ForwardingBackend(BackendPtr inner) : inner_(std::move(inner)) {}
  std::optional<base::core::Json> BackupConfig() const override { return inner_->BackupConfig(); }
  std::optional<base::core::Json> BackupCredentials() const override { return inner_->BackupCredentials(); }
  std::string Path() const override { return inner_->Path(); }
  std::string Protocol() const override { return inner_->Protocol(); }
  base::core::Result<BucketPtr> PrefixedBucket(const base::core::ContextPtr& ctx) const override {
    base::core::Result<BucketPtr> b = inner_->PrefixedBucket(ctx);
    if (!b.ok()) return b.error();
    return Wrap(std::move(*b));
  }

 protected:
  virtual BucketPtr Wrap(BucketPtr bucket) const = 0;

 private:
  BackendPtr inner_;
};

}  // namespace traskel::model::backup::repository::testing

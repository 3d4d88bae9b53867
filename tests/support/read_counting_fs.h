// An Fs that passes everything to another one and counts the bytes read
// through the files it opens: tests and benchmarks use it to show how much of
// a file an operation reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/fs/fs.h"
#include "tests/support/forwarding_fs.h"

namespace traskel::tests::support {

class ReadCountingFs final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;

  uint64_t BytesRead() const { return bytes_->load(); }
  uint64_t Reads() const { return reads_->load(); }
  void Reset() {
    bytes_->store(0);
    reads_->store(0);
  }

  base::core::Result<base::fs::FilePtr> OpenFile(const std::string& path, int flags, base::fs::Mode perm) override {
    auto file = inner_.OpenFile(path, flags, perm);
    if (!file.ok()) return file.error();
    return base::fs::FilePtr(std::make_unique<CountingFile>(std::move(*file), bytes_, reads_));
  }

 private:
  using Counter = std::shared_ptr<std::atomic<uint64_t>>;

  class CountingFile final : public ForwardingFile {
   public:
    CountingFile(base::fs::FilePtr inner, Counter bytes, Counter reads)
        : ForwardingFile(std::move(inner)), bytes_(std::move(bytes)), reads_(std::move(reads)) {}
    base::core::Result<size_t> Read(char* buffer, size_t size) override {
      auto n = inner_->Read(buffer, size);
      ++*reads_;
      if (n.ok()) *bytes_ += *n;
      return n;
    }

   private:
    Counter bytes_;
    Counter reads_;
  };

  Counter bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
  Counter reads_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace traskel::tests::support

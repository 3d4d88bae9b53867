// An Fs that passes everything to another one and counts the bytes read
// through the files it opens: tests and benchmarks use it to show how much of
// a file an operation reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/fs/fs.h"

namespace traskel::tests::support {

class ReadCountingFs final : public base::fs::Fs {
 public:
  explicit ReadCountingFs(base::fs::Fs& inner) : inner_(inner) {}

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
  base::core::Result<base::fs::FileInfo> Stat(const std::string& p) override { return inner_.Stat(p); }
  base::core::Result<base::fs::FileInfo> Lstat(const std::string& p) override { return inner_.Lstat(p); }
  base::core::Result<std::vector<base::fs::FileInfo>> ReadDir(const std::string& p) override {
    return inner_.ReadDir(p);
  }
  base::core::Error Mkdir(const std::string& p, base::fs::Mode m) override { return inner_.Mkdir(p, m); }
  base::core::Error MkdirAll(const std::string& p, base::fs::Mode m) override { return inner_.MkdirAll(p, m); }
  base::core::Error Remove(const std::string& p) override { return inner_.Remove(p); }
  base::core::Error RemoveAll(const std::string& p) override { return inner_.RemoveAll(p); }
  base::core::Error Rename(const std::string& a, const std::string& b) override { return inner_.Rename(a, b); }
  base::core::Error Chmod(const std::string& p, base::fs::Mode m) override { return inner_.Chmod(p, m); }
  base::core::Error Chown(const std::string& p, uint32_t u, uint32_t g) override { return inner_.Chown(p, u, g); }
  base::core::Error Symlink(const std::string& t, const std::string& l) override { return inner_.Symlink(t, l); }
  base::core::Result<std::string> Readlink(const std::string& p) override { return inner_.Readlink(p); }
  base::core::Error SyncDir(const std::string& p) override { return inner_.SyncDir(p); }
  bool IsOs() const override { return inner_.IsOs(); }

 private:
  using Counter = std::shared_ptr<std::atomic<uint64_t>>;

  class CountingFile final : public base::fs::File {
   public:
    CountingFile(base::fs::FilePtr inner, Counter bytes, Counter reads)
        : inner_(std::move(inner)), bytes_(std::move(bytes)), reads_(std::move(reads)) {}
    base::core::Result<size_t> Read(char* buffer, size_t size) override {
      auto n = inner_->Read(buffer, size);
      ++*reads_;
      if (n.ok()) *bytes_ += *n;
      return n;
    }
    base::core::Error Write(std::string_view data) override { return inner_->Write(data); }
    const std::string& Name() const override { return inner_->Name(); }
    base::core::Result<base::fs::FileInfo> Stat() override { return inner_->Stat(); }
    base::core::Error Sync() override { return inner_->Sync(); }
    base::core::Error Truncate(uint64_t size) override { return inner_->Truncate(size); }
    base::core::Result<int64_t> Seek(int64_t offset, int whence) override { return inner_->Seek(offset, whence); }
    base::core::Error Close() override { return inner_->Close(); }

   private:
    base::fs::FilePtr inner_;
    Counter bytes_;
    Counter reads_;
  };

  base::fs::Fs& inner_;
  Counter bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
  Counter reads_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace traskel::tests::support

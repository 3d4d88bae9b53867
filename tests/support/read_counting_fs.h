// An Fs that passes everything to another one and counts the bytes read
// through the files it opens: tests and benchmarks use it to show how much of
// a file an operation reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/fs/fs.h"

namespace util::fs {

class ReadCountingFs final : public Fs {
 public:
  explicit ReadCountingFs(Fs& inner) : inner_(inner) {}

  uint64_t BytesRead() const { return bytes_->load(); }
  uint64_t Reads() const { return reads_->load(); }
  void Reset() {
    bytes_->store(0);
    reads_->store(0);
  }

  Result<FilePtr> OpenFile(const std::string& path, int flags, Mode perm) override {
    auto file = inner_.OpenFile(path, flags, perm);
    if (!file.ok()) return file.error();
    return FilePtr(std::make_unique<CountingFile>(std::move(*file), bytes_, reads_));
  }
  Result<FileInfo> Stat(const std::string& p) override { return inner_.Stat(p); }
  Result<FileInfo> Lstat(const std::string& p) override { return inner_.Lstat(p); }
  Result<std::vector<FileInfo>> ReadDir(const std::string& p) override { return inner_.ReadDir(p); }
  Error Mkdir(const std::string& p, Mode m) override { return inner_.Mkdir(p, m); }
  Error MkdirAll(const std::string& p, Mode m) override { return inner_.MkdirAll(p, m); }
  Error Remove(const std::string& p) override { return inner_.Remove(p); }
  Error RemoveAll(const std::string& p) override { return inner_.RemoveAll(p); }
  Error Rename(const std::string& a, const std::string& b) override { return inner_.Rename(a, b); }
  Error Chmod(const std::string& p, Mode m) override { return inner_.Chmod(p, m); }
  Error Chown(const std::string& p, uint32_t u, uint32_t g) override { return inner_.Chown(p, u, g); }
  Error Symlink(const std::string& t, const std::string& l) override { return inner_.Symlink(t, l); }
  Result<std::string> Readlink(const std::string& p) override { return inner_.Readlink(p); }
  Error SyncDir(const std::string& p) override { return inner_.SyncDir(p); }
  bool IsOs() const override { return inner_.IsOs(); }

 private:
  using Counter = std::shared_ptr<std::atomic<uint64_t>>;

  class CountingFile final : public File {
   public:
    CountingFile(FilePtr inner, Counter bytes, Counter reads)
        : inner_(std::move(inner)), bytes_(std::move(bytes)), reads_(std::move(reads)) {}
    Result<size_t> Read(char* buffer, size_t size) override {
      auto n = inner_->Read(buffer, size);
      ++*reads_;
      if (n.ok()) *bytes_ += *n;
      return n;
    }
    Error Write(std::string_view data) override { return inner_->Write(data); }
    const std::string& Name() const override { return inner_->Name(); }
    Result<FileInfo> Stat() override { return inner_->Stat(); }
    Error Sync() override { return inner_->Sync(); }
    Error Truncate(uint64_t size) override { return inner_->Truncate(size); }
    Result<int64_t> Seek(int64_t offset, int whence) override { return inner_->Seek(offset, whence); }
    Error Close() override { return inner_->Close(); }

   private:
    FilePtr inner_;
    Counter bytes_;
    Counter reads_;
  };

  Fs& inner_;
  Counter bytes_ = std::make_shared<std::atomic<uint64_t>>(0);
  Counter reads_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace util::fs

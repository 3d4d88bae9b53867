// An Fs that passes every call on to another one: a test's filesystem
// derives from it and overrides only the calls it watches or fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs/fs.h"

namespace traskel::tests::support {

// A file that passes every call on to another one (its descriptor is none:
// what reads or writes through it goes through these calls); a test's file
// derives from it and overrides only the calls it watches or fails.
class ForwardingFile : public base::fs::File {
 public:
  explicit ForwardingFile(base::fs::FilePtr inner) : inner_(std::move(inner)) {}

  base::core::Result<size_t> Read(char* buffer, size_t size) override { return inner_->Read(buffer, size); }
  base::core::Error Write(std::string_view data) override { return inner_->Write(data); }
  const std::string& Name() const override { return inner_->Name(); }
  base::core::Result<base::fs::FileInfo> Stat() override { return inner_->Stat(); }
  base::core::Error Sync() override { return inner_->Sync(); }
  base::core::Error Truncate(uint64_t size) override { return inner_->Truncate(size); }
  base::core::Result<int64_t> Seek(int64_t offset, int whence) override { return inner_->Seek(offset, whence); }
  base::core::Error Close() override { return inner_->Close(); }

 protected:
  base::fs::FilePtr inner_;
};

class ForwardingFs : public base::fs::Fs {
 public:
  explicit ForwardingFs(base::fs::Fs& inner) : inner_(inner) {}

  base::core::Result<base::fs::FilePtr> OpenFile(const std::string& p, int flags, base::fs::Mode m) override {
    return inner_.OpenFile(p, flags, m);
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

 protected:
  base::fs::Fs& inner_;
};

}  // namespace traskel::tests::support

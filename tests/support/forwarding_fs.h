// An Fs that passes every call on to another one: a test's filesystem
// derives from it and overrides only the calls it watches or fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/fs/fs.h"

namespace traskel::tests::support {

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

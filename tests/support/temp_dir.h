// Test helpers shared by every test program.
#pragma once

#include <string>

namespace traskel::tests::support {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The project's source directory (tests run from the build tree).
std::string SourceDir();
// The build directory.
std::string BinaryDir();

}  // namespace traskel::tests::support

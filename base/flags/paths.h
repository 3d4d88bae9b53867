// Flag values for paths and glob patterns. The path flags check their value
// through a filesystem (the operating system's, or one in memory in tests)
// and store it in absolute form.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/flags/value.h"

namespace re2 {
class RE2;
}

namespace traskel::base::fs {
class Fs;
}  // namespace traskel::base::fs

namespace traskel::base::flags {

// A path on another host that is stored or sent there (a flag value named by
// `flag`): empty (not given) or absolute and free of control characters, as
// "<flag> must be an absolute path without control characters: <quoted>".
core::Error CheckRemotePath(std::string_view flag, std::string_view path);

// A non-empty path, made absolute.
class PflagAbsPath final : public FlagValue {
 public:
  std::string String() const override { return path_; }
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "ABSOLUTE_PATH"; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// An existing file that is not a directory. The filesystem must be attached
// before parsing.
class PflagFilePath final : public FlagValue {
 public:
  std::string String() const override { return path_; }
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "FILE_PATH"; }
  PflagFilePath& SetFs(traskel::base::fs::Fs& fs) {
    fs_ = &fs;
    return *this;
  }
  const std::string& Path() const { return path_; }
  // The whole file, read through the filesystem.
  // At most `limit` bytes; a longer file fails.
  core::Result<std::string> ReadFile(size_t limit) const;

 private:
  std::string path_;
  traskel::base::fs::Fs* fs_ = nullptr;
};

// One file per occurrence, each checked as by PflagFilePath; printed joined
// by ":".
class PflagFilePaths final : public FlagValue {
 public:
  std::string String() const override;
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "FILE_PATHS"; }
  PflagFilePaths& SetFs(traskel::base::fs::Fs& fs) {
    fs_ = &fs;
    return *this;
  }
  const std::vector<std::string>& GetPaths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
  traskel::base::fs::Fs* fs_ = nullptr;
};

// An existing directory.
class PflagDirPath final : public FlagValue {
 public:
  std::string String() const override { return path_; }
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "DIRECTORY_PATH"; }
  PflagDirPath& SetFs(traskel::base::fs::Fs& fs) {
    fs_ = &fs;
    return *this;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  traskel::base::fs::Fs* fs_ = nullptr;
};

// A glob pattern: "*" any text ("/" included), "?" one character, "[a-z]"
// and "[!a-z]" classes, "{a,b}" alternatives (nested patterns allowed), and
// "\" before a character that stands for itself.
class PflagGlob final : public FlagValue {
 public:
  PflagGlob();
  ~PflagGlob() override;
  // The pattern with a backslash before each of * ? \ [ ] { }.
  std::string String() const override;
  core::Error Set(std::string_view text) override;
  std::string Type() const override { return "GLOB"; }
  // True once a pattern was compiled.
  bool IsSet() const { return re_ != nullptr; }
  // The compiled pattern applied to the whole text. Only after IsSet.
  bool Match(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> re_;
  std::string pattern_;
};

// The RE2 expression that matches exactly what `pattern` matches, or the
// pattern's syntax error.
core::Result<std::string> GlobToRegexp(std::string_view pattern);

}  // namespace traskel::base::flags

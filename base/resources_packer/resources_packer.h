// Files compiled into the programs (service unit templates, scripts, SQL and
// YAML samples), addressed by their path relative to the resources folder,
// and filled in with {{KEY}} placeholders.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/error.h"
#include "base/core/result.h"

namespace traskel::base::resources_packer {

// A read-only collection of files by relative path ("configure_os/x.txt").
class Box {
 public:
  Box() = default;
  Box(std::initializer_list<std::pair<std::string, std::string_view>> files);

  // The content of `path`; a path the box does not hold fails with
  // base::fs::ErrNotExist as "open <path>: file does not exist".
  core::Result<std::string_view> Find(std::string_view path) const;
  // Every path, sorted.
  std::vector<std::string> List() const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The box of the source tree's resources/ folder, the same in every program.
const Box& Resources();

// The whole file `path` of `box`.
core::Result<std::string> ReadFile(std::string_view path, const Box& box);

// The text with every "{{KEY}}" whose KEY has an entry replaced by its value,
// in one pass over the text: inserted values are never scanned again, and
// placeholders without an entry stay as they are.
std::string ReplacePlaceholders(std::string_view text, const std::map<std::string, std::string>& substitutes);

// The file with its placeholders replaced (ReplacePlaceholders).
core::Result<std::string> ReadAndReplace(std::string_view path, const Box& box,
                                         const std::map<std::string, std::string>& substitutes);

}  // namespace traskel::base::resources_packer

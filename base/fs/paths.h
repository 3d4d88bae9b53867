// Lexical path handling against a base directory (over fs::Clean and
// fs::Join), and locating the first existing file of several candidates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace traskel::base::fs {
class Fs;
}  // namespace traskel::base::fs

namespace traskel::base::fs {

// `path` made absolute against the working directory, and cleaned.
core::Result<std::string> AbsPath(std::string_view path);

// The first non-empty candidate, in order, that `fs` can stat (a file or a
// directory). None: "Failed to locate the following files: <candidates in
// English>. Please make sure that at least one of these files exists and is
// accessible to the current user."
core::Result<std::string> ResolveFirstPath(traskel::base::fs::Fs& fs, const std::vector<std::string>& candidates);

// `path` cleaned; a relative one is joined to `base`. "" gives `base`.
std::string ResolvePath(std::string_view base, std::string_view path);

// The lexical relative path from `base` to `path` ("." for equal paths);
// `path` unchanged when there is none (one absolute and one relative path) or
// when it would begin with "../".
std::string RelativePath(std::string_view base, std::string_view path);

// The last element of `path` without its extension, when the extension (from
// the last "." of the last element) is exactly `suffix`; else the error
// "<path in double quotes> is not a valid <description>".
core::Result<std::string> ExtractFilename(std::string_view path, std::string_view suffix, std::string_view description);

}  // namespace traskel::base::fs

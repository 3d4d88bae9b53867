// Helpers shared by the filesystem implementations.
#pragma once

#include <string>

#include "base/fs/fs.h"

namespace traskel::base::fs {

// MkdirAll in terms of Stat, Lstat and Mkdir: existing directories are kept,
// an existing non-directory fails with "mkdir <path>: not a directory", and a
// directory made meanwhile by someone else counts as success.
core::Error MkdirAllOn(Fs& fs, const std::string& path, Mode perm);

}  // namespace traskel::base::fs

// Files made through the filesystem seam for a test, with their mode set as
// given (the process's umask left out).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/fs/fs.h"

namespace traskel::tests::support {

// Writes `data` to `path` with exactly `mode` (a shell script's first line
// by default); a failure fails the test.
inline void Touch(base::fs::Fs& fs, const std::string& path, base::fs::Mode mode,
                  std::string_view data = "#!/bin/sh\n") {
  ASSERT_FALSE(base::fs::WriteFile(fs, path, data, mode));
  ASSERT_FALSE(fs.Chmod(path, mode));
}

}  // namespace traskel::tests::support

// The limit of open files: a program working on many hosts at once holds a
// master, sessions and pipes for each, so its soft limit goes up to the hard
// one at start.
#pragma once

#include <cstdint>
#include <optional>

namespace traskel::base::proc {

struct OpenFileLimit {
  uint64_t before = 0;  // the soft limit the process started with
  uint64_t soft = 0;    // the soft limit now
  uint64_t hard = 0;
};

// Raises the process's soft limit of open files to its hard limit and says
// what it was and is; the first call does the work, later ones return its
// record.
const OpenFileLimit& RaiseOpenFileLimit();

// The record of RaiseOpenFileLimit, when the process made that call.
std::optional<OpenFileLimit> OpenFileLimitAtStart();

}  // namespace traskel::base::proc

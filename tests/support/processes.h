// Runs work in several child processes at once, for tests of what guards a
// file across processes (file locks, locked read-modify-write).
#pragma once

#include <functional>

namespace testsupport {

// Forks `count` children that all start `work(i)` (i from 0) at the same
// moment and exit with its result; true when every child succeeded. Call it
// before the test starts threads of its own.
bool RunInProcesses(int count, const std::function<bool(int index)>& work);

}  // namespace testsupport

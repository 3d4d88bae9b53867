// The peak memory of a piece of work, run in a child of its own.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace traskel::bench {

// Runs `fn` (true on success) in a forked child; the child's peak resident
// set in kB, -1 when it failed. A child that only starts gives the floor.
template <class F>
long PeakRssInChild(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

}  // namespace traskel::bench

#include "tests/support/processes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace testsupport {

bool RunInProcesses(int count, const std::function<bool(int index)>& work) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  std::vector<pid_t> children;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid < 0) {
      ok = false;
      break;
    }
    if (pid == 0) {
      ::close(ready[1]);
      char go;
      // Blocks until the parent closes its end, which releases all at once.
      (void)!::read(ready[0], &go, 1);
      ::_exit(work(i) ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(ready[0]);
  ::close(ready[1]);
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace testsupport

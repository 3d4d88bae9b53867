// Tests only: another process's run that holds a journal of a cluster (it
// has written an entry down and not put it back), as a rolling restart or a
// set-up under way holds it, until the test lets it end.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/fs/fs.h"
#include "model/journal/journal.h"

namespace traskel::model::journal::testing {

class HeldByAnotherRun {
 public:
  // A child process that opens the journal of `command` over `cluster` in
  // `dir` and records `entry`; once made, the journal is held. `ok()` is
  // false when the child could not be made or could not write it down.
  HeldByAnotherRun(const std::string& dir, const std::string& command, const std::string& cluster,
                   const Entry& entry) {
    int ready[2], finish[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(finish) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(finish[1]);
      auto fs = base::fs::NewOsFs();
      auto journal = Journal::Open(*fs, dir, command, cluster);
      if (journal->Record(entry)) ::_exit(1);
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      char byte;
      if (::read(finish[0], &byte, 1) < 0) ::_exit(1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(finish[0]);
    finish_ = finish[1];
    char byte = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~HeldByAnotherRun() { Release(); }
  HeldByAnotherRun(const HeldByAnotherRun&) = delete;
  HeldByAnotherRun& operator=(const HeldByAnotherRun&) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // The run ends (its journal stays, as a killed run's does, but no live
  // run holds it any more).
  void Release() {
    if (finish_ >= 0) {
      // A child that is gone already reads nothing.
      const ssize_t sent = ::write(finish_, "f", 1);
      (void)sent;
      ::close(finish_);
      finish_ = -1;
    }
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int finish_ = -1;
  bool ok_ = false;
};

}  // namespace traskel::model::journal::testing

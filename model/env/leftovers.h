// What a run killed outright (SIGKILL, a crash) leaves behind on this machine,
// and its removal by the next run: session directories whose owner is gone,
// and temporary files of an atomic write (the state or cache file's name
// followed by digits) that no process holds open.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace traskel::base::io {
class Logger;
}

namespace traskel::model::env {

// The file in each session directory that its owner keeps locked while it
// runs.
inline constexpr const char* kSessionOwnerFile = "owner.lock";

// Locks the owner file of this process's new session directory for as long as
// the process lives. A directory that cannot be marked is only logged: it is
// removed at the end of the run as before. False when the directory is gone:
// another run took it for a killed run's before its owner could mark it.
bool MarkSessionDirOwned(base::io::Logger& io, const std::string& session_dir);

// Removes every directory "<app><nine digits>" of this user in `runtime_dir`
// whose owner file is unlocked, that has none and is empty (a run killed
// between making and marking it; its owner, were it alive, makes another), or
// that has none and has not changed for `unmarked_age` (a day spares the
// directories of runs of earlier versions, which marked none).
void RemoveStaleSessionDirs(base::io::Logger& io, const std::string& runtime_dir,
                            std::chrono::seconds unmarked_age = std::chrono::hours(24));

// Removes every file "<base of target><digits>" of this user beside each of
// `targets` that no process of this machine holds open and that has not
// changed for `min_age` (an atomic write takes milliseconds; the age covers
// the moment between its close and its rename).
void RemoveStaleTempFiles(base::io::Logger& io, const std::vector<std::string>& targets,
                          std::chrono::seconds min_age = std::chrono::seconds(5));

// A note on this machine of something that a run makes elsewhere and takes
// away before it ends (an access-check marker in a backup repository). The
// run keeps the note locked while it lives, so that a later run that finds
// it unlocked knows that its maker died, however it died, and can take away
// what it names.
class RunNote {
 public:
  // A new note in `dir` (made 0700 when missing) that holds `what`; none,
  // only logged, when it cannot be written.
  static std::unique_ptr<RunNote> Write(base::io::Logger& io, const std::string& dir, const std::string& what);
  // The thing is taken away: the note goes too.
  void Done();
  // Unlocks the note; one not Done stays for a later run.
  ~RunNote();
  RunNote(const RunNote&) = delete;
  RunNote& operator=(const RunNote&) = delete;

 private:
  RunNote(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Hands the content of each note in `dir` whose maker died to `finish`,
// and removes the note when it answers true (the thing is gone).
void FinishDeadRunNotes(base::io::Logger& io, const std::string& dir,
                        const std::function<bool(const std::string&)>& finish);

}  // namespace traskel::model::env

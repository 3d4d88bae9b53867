/*
 * Checks the cleanup of leftovers against real files in temporary directories, with the test
 * process playing both the live and the dead runs. A held lock or open descriptor stands for a run
 * that lives, and a missing or released one for a run that died. File ages are set by hand rather
 * than waited for. The two table-driven tests build all their cases first and clean once, so that
 * each entry is also judged among its neighbours.
 */
#include "model/env/leftovers.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/io/noop.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::env {
namespace {

namespace stdfs = std::filesystem;

// Makes `path` look `seconds` old.
void Age(const std::string& path, int seconds) {
  // Both the access and the modification time are moved back; the cleanup reads the modification
  // time.
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

TEST(Leftovers, SessionDirsWhoseOwnerIsGoneAreRemoved) {
  tests::support::TempDir runtime;
  base::io::NoOp io;
  struct Case {
    std::string name;
    // kLive holds the lock, kDeadOwner has an owner file that nobody locks, kUnmarked has content
    // but no owner file, and kEmpty has nothing at all.
    enum { kLive, kDeadOwner, kUnmarked, kEmpty } kind;
    int age_seconds;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"quarneldb-traskel000000001", Case::kLive, 3600, true},
      {"quarneldb-traskel000000002", Case::kDeadOwner, 0, false},
      {"quarneldb-traskel000000003", Case::kUnmarked, 2 * 86400, false},
      // Just made: its owner is about to mark it (or an earlier version's run).
      {"quarneldb-traskel000000004", Case::kUnmarked, 3600, true},
      // Made by a run killed before it marked it (a live owner finds it
      // gone and makes another).
      {"quarneldb-traskel000000005", Case::kEmpty, 0, false},
      // Not a session directory.
      {"quarneldb-traskel12", Case::kDeadOwner, 3600, true},
      {"other000000005", Case::kDeadOwner, 3600, true},
  };
  for (const Case& c : cases) {
    std::string dir = runtime / c.name;
    ASSERT_TRUE(stdfs::create_directory(dir));
    // The socket file makes the directory non-empty, so rmdir fails on it and the unmarked cases
    // are decided by age.
    if (c.kind != Case::kEmpty) std::ofstream(dir + "/1.socket") << "";
    // The lock taken here stays with the test process, yet the cleanup opens the file anew, and
    // flock treats two separate opens as rivals even within one process.
    if (c.kind == Case::kLive) EXPECT_TRUE(MarkSessionDirOwned(io, dir));
    if (c.kind == Case::kDeadOwner) std::ofstream(dir + "/" + kSessionOwnerFile) << "";
    // This must come last: creating a file inside a directory renews its modification time and
    // would undo the ageing.
    if (c.age_seconds) Age(dir, c.age_seconds);
  }
  RemoveStaleSessionDirs(io, runtime.path());
  for (const Case& c : cases) {
    EXPECT_EQ(stdfs::exists(runtime / c.name), c.kept) << c.name;
  }
  // The empty directory was removed above, so marking it finds no directory and answers false, the
  // signal for a live owner to make another.
  EXPECT_FALSE(MarkSessionDirOwned(io, runtime / "quarneldb-traskel000000005"));
}

// A note whose maker lives is left alone; one whose maker died is handed
// on, and goes once what it names is taken away; a note taken care of by
// its maker is gone.
TEST(Leftovers, NotesOfRunsThatDiedAreFinished) {
  tests::support::TempDir dir;
  base::io::NoOp io;
  const std::string notes = dir / "notes";
  std::unique_ptr<RunNote> live = RunNote::Write(io, notes, "live");
  std::unique_ptr<RunNote> done = RunNote::Write(io, notes, "done");
  // The line break shows that content is handed on whole, not line by line.
  std::unique_ptr<RunNote> died = RunNote::Write(io, notes, "died\nsecond line");
  std::unique_ptr<RunNote> stays = RunNote::Write(io, notes, "stays");
  ASSERT_TRUE(live && done && died && stays);
  EXPECT_EQ(stdfs::status(notes).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  done->Done();
  // Destroying a note closes its descriptor and so drops the lock, which is what the end of a
  // process does. "done" has already lost its file; "died" and "stays" keep theirs.
  done.reset();
  died.reset();
  stays.reset();
  std::vector<std::string> handed;
  auto finish = [&](const std::string& what) {
    handed.push_back(what);
    // Answering false for "stays" plays a thing that could not be taken away, so its note must
    // come up again in the next pass.
    return what != "stays";
  };
  FinishDeadRunNotes(io, notes, finish);
  EXPECT_THAT(handed, ::testing::UnorderedElementsAre("died\nsecond line", "stays"));
  handed.clear();
  FinishDeadRunNotes(io, notes, finish);
  EXPECT_THAT(handed, ::testing::ElementsAre("stays"));
  // Until here "live" was skipped because of its lock; once released, it is handed on like any
  // dead run's note.
  live.reset();
  handed.clear();
  FinishDeadRunNotes(io, notes, finish);
  EXPECT_THAT(handed, ::testing::UnorderedElementsAre("live", "stays"));
}

TEST(Leftovers, TemporaryFilesThatNoProcessHoldsAreRemoved) {
  tests::support::TempDir data;
  base::io::NoOp io;
  std::string state = data / "traskel-state.hcl";
  std::string cache = data / "traskel-cache.hcl";
  std::ofstream(state) << "";
  struct Case {
    std::string name;
    int age_seconds;
    bool held_open;
    bool kept;
  };
  // The names cover the target itself, digits of different lengths after each target, and suffixes
  // that are not purely digits. The ages of 60 and 0 lie on either side of the default minimum of
  // 5 seconds.
  const std::vector<Case> cases = {
      {"traskel-state.hcl", 60, false, true},
      {"traskel-state.hcl123456789", 60, false, false},
      {"traskel-cache.hcl42", 60, false, false},
      {"traskel-state.hcl987654321", 60, true, true},
      // Between its writer's close and rename.
      {"traskel-state.hcl555", 0, false, true},
      {"traskel-state.hcl.lock", 60, false, true},
      {"traskel-state.hclx1", 60, false, true},
  };
  std::vector<int> held;
  for (const Case& c : cases) {
    std::string path = data / c.name;
    std::ofstream(path) << "x";
    if (c.age_seconds) Age(path, c.age_seconds);
    // Opened after the ageing and for reading only, which leaves the modification time alone; the
    // file is then found among this process's own descriptors in `/proc`.
    if (c.held_open) held.push_back(::open(path.c_str(), O_RDONLY));
  }
  // The empty target must be passed over without disturbing the others.
  RemoveStaleTempFiles(io, {state, cache, ""});
  for (const Case& c : cases) {
    EXPECT_EQ(stdfs::exists(data / c.name), c.kept) << c.name;
  }
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace traskel::model::env

#include "model/journal/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/context.h"
#include "base/io/io_testing.h"
#include "tests/support/forwarding_fs.h"
#include "tests/support/temp_dir.h"

namespace traskel::model::journal {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

Entry Variable(const std::string& name, const std::string& original) {
  return {"variable",
          name,
          original,
          "",
          name + " is OFF (it was " + original + ")",
          "plenk-admin update-config --all --key " + name + " --value " + original,
          name + " is back to " + original};
}

std::vector<std::string> Subjects(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.Subject + "=" + e.Original);
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  // A run in a process of its own that writes `entries` down and ends
  // without putting them back, as a killed run does.
  void KilledRun(const std::string& cluster, const std::vector<Entry>& entries) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto journal = Journal::Open(*fs_, dir_, "restart-node", cluster);
      for (const Entry& e : entries) {
        if (journal->Record(e)) ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A KilledRun over "/state" that writes `entries` down, and the journal
  // it left (the one file of the directory): its path and its text.
  void KilledRunsJournal(const std::vector<Entry>& entries, std::string* path, std::string* text) {
    ASSERT_NO_FATAL_FAILURE(KilledRun("/state", entries));
    const std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), 1u);
    *path = dir_ + "/" + files[0];
    std::ifstream in(*path);
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A run in a process of its own, killed (SIGKILL) a random while of
  // less than `within` after it calls the `ready` it is given: `run` ends
  // the process itself, or is killed in what follows `ready`.
  static void KilledAtRandom(std::mt19937& random, std::chrono::microseconds within,
                             const std::function<void(const std::function<void()>& ready)>& run) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      run([&] {
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      });
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % within.count()));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(dir_)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }

  tests::support::TempDir tmp_;
  std::string dir_ = tmp_.path() + "/data/journal";
  std::unique_ptr<base::fs::Fs> fs_ = base::fs::NewOsFs();
};

// Only the journals of runs that ended without putting everything back
// count, and only those of the cluster asked about; a run's first value to
// put back is the one kept.
TEST_F(JournalTest, UnfinishedRunsAreThoseWhoseOwnerIsGone) {
  KilledRun("/state-a", {Variable("auto_attach", "ON"), Variable("auto_attach", "OFF")});
  KilledRun("/state-b", {Variable("leaf_failure_detection", "ON")});

  auto running = Journal::Open(*fs_, dir_, "upgrade", "/state-a");
  ASSERT_FALSE(running->Record(Variable("distributed_connect_timeout", "10")));

  auto found = FindUnfinished(*fs_, dir_, "/state-a");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Command, "restart-node");
  EXPECT_THAT(Subjects((*found)[0].Entries), ElementsAre("auto_attach=ON"));

  // This process's run ends with its change not put back.
  running.reset();
  found = FindUnfinished(*fs_, dir_, "/state-a");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->size(), 2u);
}

// A run of another process that still runs holds its journal: a run over
// the same cluster is refused, naming it, until that run ends; then, as its
// owner is gone, its journal is an unfinished run's. Another cluster's runs
// and this process's own go on.
TEST_F(JournalTest, ALiveRunOfAnotherProcessHoldsTheCluster) {
  int ready[2], finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto journal = Journal::Open(*fs_, dir_, "restart-node", "/state");
    if (journal->Record(Variable("auto_attach", "ON"))) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    char byte;
    if (::read(finish[0], &byte, 1) < 0) ::_exit(1);
    ::_exit(0);  // ends with its change not put back
  }
  // The child ends however the test ends.
  struct Release {
    Release(int f, pid_t c) : fd(f), child(c) {}
    Release(const Release&) = delete;
    int fd;
    pid_t child;
    ~Release() {
      if (::write(fd, "f", 1) == 1) ::waitpid(child, nullptr, 0);
    }
  };
  std::optional<Release> release(std::in_place, finish[1], child);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const std::string held = "another run of 'restart-node' (process " + std::to_string(child) + ", started ";

  base::core::Error refused = RefuseWhileAnotherRunHolds(*fs_, dir_, "/state");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Is(ErrAnotherRunHolds));
  EXPECT_THAT(refused.Message(), AllOf(HasSubstr(held), HasSubstr(") is changing this cluster: wait until it ends"),
                                       HasSubstr("its undo journal is " + dir_ + "/restart-node-")));
  auto second = Journal::Open(*fs_, dir_, "restart-node", "/state");
  EXPECT_THAT(second->RefuseWhileAnotherRunHolds().Message(), HasSubstr(held));
  EXPECT_FALSE(Journal::Open(*fs_, "", "restart-node", "/state")->RefuseWhileAnotherRunHolds()) << "in memory";
  base::core::Error err = second->Record(Variable("auto_attach", "OFF"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr(held));
  EXPECT_TRUE(second->Empty());
  auto found = FindUnfinished(*fs_, dir_, "/state");
  ASSERT_TRUE(found.ok());
  EXPECT_THAT(*found, IsEmpty()) << "a live run's journal is not left over";

  EXPECT_FALSE(RefuseWhileAnotherRunHolds(*fs_, dir_, "/other-state"));
  auto other = Journal::Open(*fs_, dir_, "upgrade", "/other-state");
  EXPECT_FALSE(other->Record(Variable("auto_attach", "OFF")));
  ASSERT_FALSE(other->Clear());

  release.reset();
  EXPECT_FALSE(RefuseWhileAnotherRunHolds(*fs_, dir_, "/state"));
  found = FindUnfinished(*fs_, dir_, "/state");
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_THAT(Subjects((*found)[0].Entries), ElementsAre("auto_attach=ON"));
  EXPECT_FALSE(second->Record(Variable("auto_attach", "OFF")));
  // Two runs of this process at once (a command inside another).
  auto nested = Journal::Open(*fs_, dir_, "calibrate", "/state");
  EXPECT_FALSE(nested->Record(Variable("b", "2")));
  ASSERT_FALSE(nested->Clear());
  ASSERT_FALSE(second->Clear());
  for (int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);
}

// A run killed while it wrote its journal leaves the write's temporary file
// beside it; the next look for unfinished runs takes it away, and leaves the
// temporary files of writers still running and every other file.
TEST_F(JournalTest, AKilledWritersTemporaryFileGoesWithTheNextLook) {
  KilledRun("/state", {Variable("a", "1")});
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string killed = "upgrade-" + std::to_string(gone) + "-1.journal.hcl." + std::to_string(gone) + ".7";
  const std::string running = "upgrade-1-1.journal.hcl." + std::to_string(::getpid()) + ".3";
  for (const std::string& name : {killed, running, std::string("notes.txt")}) std::ofstream(dir_ + "/" + name) << "x";

  auto found = FindUnfinished(*fs_, dir_, "/state");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(found->size(), 1u);
  std::vector<std::string> files = Files();
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_THAT(files, ::testing::Not(::testing::Contains(killed)));
  EXPECT_THAT(files, ::testing::IsSupersetOf({running, std::string("notes.txt")}));
}

// A run that keeps all it changed drops its journal in one step: killed at
// any moment of that, it leaves all its entries or none, never some (the
// next run would take back part of a finished run).
TEST_F(JournalTest, KeptChangesLeaveTheJournalAllAtOnce) {
  std::mt19937 random(std::random_device{}());
  const std::vector<Entry> entries = {Variable("a", "1"), Variable("b", "2"), Variable("c", "3"),
                                      Variable("d", "4"), Variable("e", "5"), Variable("f", "6")};
  for (int i = 0; i < 150; ++i) {
    ASSERT_NO_FATAL_FAILURE(KilledAtRandom(random, std::chrono::microseconds(400), [&](const auto& ready) {
      auto journal = Journal::Open(*fs_, dir_, "setup-cluster", "/state");
      for (const Entry& e : entries) {
        if (journal->Record(e)) ::_exit(1);
      }
      ready();
      journal->Clear().Ignore();
      ::pause();
    }));
    auto found = FindUnfinished(*fs_, dir_, "/state");
    ASSERT_TRUE(found.ok()) << found.error().Message();
    for (const Unfinished& u : *found) {
      EXPECT_EQ(u.Entries.size(), entries.size()) << "kill " << i;
      std::filesystem::remove(u.Path);
    }
  }
}

// Counts the files opened to be made (the temporary file of each whole
// write) and those opened to be appended to.
class OpenCountingFs : public tests::support::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  base::core::Result<base::fs::FilePtr> OpenFile(const std::string& p, int flags, base::fs::Mode m) override {
    if ((flags & O_CREAT) && !p.ends_with(".lock")) ++made;
    if (flags & O_APPEND) ++appended;
    return ForwardingFs::OpenFile(p, flags, m);
  }
  int made = 0, appended = 0;
};

// A run that writes many entries down writes its file whole once, then
// appends each entry (written whole each time, 1,000,000 entries would
// cost their number squared); the file reads back with every entry, in
// order, and an entry given again changes nothing.
TEST_F(JournalTest, EachLaterEntryIsAppendedNotTheWholeFileAgain) {
  OpenCountingFs counting(*fs_);
  auto journal = Journal::Open(counting, dir_, "sync-ldap", "/state");
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    ASSERT_FALSE(journal->Record(Variable("v" + std::to_string(i), std::to_string(i))));
    want.push_back("v" + std::to_string(i) + "=" + std::to_string(i));
  }
  ASSERT_FALSE(journal->RecordEach({Variable("v7", "changed"), Variable("w", "1"), Variable("w", "2")}));
  want.push_back("w=1");
  EXPECT_EQ(counting.made, 1) << "whole writes";
  EXPECT_EQ(counting.appended, 300) << "each later write appends to the file";
  // Put back one: the file is written whole again, and appended to after.
  ASSERT_FALSE(journal->Done("variable", "v0"));
  ASSERT_FALSE(journal->Record(Variable("x", "1")));
  EXPECT_EQ(counting.made, 2);
  EXPECT_EQ(counting.appended, 301);
  want.erase(want.begin());
  want.push_back("x=1");
  // The run ends with its entries left: they read back, in order.
  journal.reset();
  auto found = FindUnfinished(*fs_, dir_, "/state");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(Subjects((*found)[0].Entries), want);
}

// A run killed in the middle of appending an entry leaves its start after
// the last whole entry: the journal reads as the entries before it (the cut
// one's change was not made), whatever the byte it was cut at, and the next
// run's undo puts those back and removes the file.
// An append reaches the file that the journal's path names when it is
// made: a journal taken away during the run fails the next entry, which no
// later run could otherwise read.
TEST_F(JournalTest, AnEntryForAJournalRemovedMeanwhileFailsItsWrite) {
  auto journal = Journal::Open(*fs_, dir_, "upgrade", "/state");
  ASSERT_FALSE(journal->Record(Variable("a", "1")));
  ASSERT_FALSE(journal->Record(Variable("b", "2")));
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  std::filesystem::remove(std::filesystem::path(dir_) / files[0]);
  base::core::Error err = journal->Record(Variable("c", "3"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("could not write the undo journal"));
}

// Files opened to be appended to take half of the first write and fail it,
// as a full disk or an I/O error leaves an append.
class HalfAppendFs : public tests::support::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  base::core::Result<base::fs::FilePtr> OpenFile(const std::string& p, int flags, base::fs::Mode m) override {
    auto file = ForwardingFs::OpenFile(p, flags, m);
    if (!file.ok() || !(flags & O_APPEND) || failures_left == 0) return file;
    --failures_left;
    return base::fs::FilePtr(std::make_unique<HalfFile>(std::move(*file)));
  }
  int failures_left = 1;

 private:
  class HalfFile final : public tests::support::ForwardingFile {
   public:
    using ForwardingFile::ForwardingFile;
    base::core::Error Write(std::string_view data) override {
      if (base::core::Error err = inner_->Write(data.substr(0, data.size() / 2))) return err;
      return base::core::MakeError("No space left on device");
    }
  };
};

// An append that fails part-way leaves part of its entry at the end of the
// file: the entry fails, and the next one replaces the file whole, so that
// the journal reads back with the entries that were written, in order,
// rather than as a file that no later run can read.
TEST_F(JournalTest, AnAppendThatFailsPartWayLeavesAJournalTheNextRunReads) {
  HalfAppendFs failing(*fs_);
  auto journal = Journal::Open(failing, dir_, "upgrade", "/state");
  ASSERT_FALSE(journal->Record(Variable("a", "1")));
  base::core::Error err = journal->Record(Variable("b", "2"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), AllOf(HasSubstr("could not write the undo journal"), HasSubstr("No space left")));
  ASSERT_FALSE(journal->Record(Variable("c", "3")));
  ASSERT_FALSE(journal->Record(Variable("d", "4")));
  EXPECT_THAT(Subjects(journal->Entries()), ElementsAre("a=1", "c=3", "d=4"));
  journal.reset();
  auto found = FindUnfinished(*fs_, dir_, "/state");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_THAT(Subjects((*found)[0].Entries), ElementsAre("a=1", "c=3", "d=4"));
}

TEST_F(JournalTest, AnEntryCutShortByAKillIsLeftOut) {
  std::string path, whole;
  ASSERT_NO_FATAL_FAILURE(
      KilledRunsJournal({Variable("a", "1"), Variable("b", "2"), Variable("c", "3")}, &path, &whole));
  const size_t last = whole.rfind("entry {");
  ASSERT_NE(last, std::string::npos) << whole;
  for (size_t cut = last; cut + 1 < whole.size(); ++cut) {
    std::ofstream(path, std::ios::trunc) << whole.substr(0, cut);
    auto found = FindUnfinished(*fs_, dir_, "/state");
    ASSERT_TRUE(found.ok()) << "cut at " << cut << ": " << found.error().Message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_THAT(Subjects((*found)[0].Entries), ElementsAre("a=1", "b=2")) << "cut at " << cut;
  }
  std::ofstream(path, std::ios::trunc) << whole.substr(0, whole.size() - 3);
  base::io::testing::Streams streams("y\n");
  std::vector<std::string> restored;
  std::map<std::string, Restorer> restorers = {{"variable", [&](const base::core::ContextPtr&, const Entry& e) {
                                                  restored.push_back(e.Subject);
                                                  return base::core::Error();
                                                }}};
  ASSERT_FALSE(FinishUnfinished(base::core::Context::Background(), *streams.io, *fs_, dir_, "/state", restorers));
  EXPECT_THAT(restored, ElementsAre("b", "a"));
  EXPECT_THAT(Files(), IsEmpty());
  // A file broken elsewhere is still an error that names it.
  KilledRun("/state", {Variable("a", "1")});
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  std::ofstream(dir_ + "/" + files[0], std::ios::app) << "garbage = = =\n";
  auto broken = FindUnfinished(*fs_, dir_, "/state");
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Message(), HasSubstr("could not read the undo journal " + dir_ + "/" + files[0]));
}

// Killed at any moment while it writes entries down, a run leaves a
// journal that reads as the entries it had written (each whole, in order)
// and no temporary file once the next run has looked.
TEST_F(JournalTest, AKillWhileEntriesAreWrittenLeavesTheEntriesBeforeIt) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int i = 0; i < 60; ++i) {
    ASSERT_NO_FATAL_FAILURE(KilledAtRandom(random, std::chrono::microseconds(20000), [&](const auto& ready) {
      auto journal = Journal::Open(*fs_, dir_, "sync-ldap", "/state");
      if (journal->Record(Variable("e0", "0"))) ::_exit(1);
      ready();
      for (int n = 1;; ++n) {
        if (journal->Record(Variable("e" + std::to_string(n), std::to_string(n)))) ::_exit(1);
        if (n % 50 == 0 && journal->Done("variable", "e" + std::to_string(n - 1))) ::_exit(1);
      }
    }));
    auto found = FindUnfinished(*fs_, dir_, "/state");
    ASSERT_TRUE(found.ok()) << "kill " << i << ": " << found.error().Message();
    ASSERT_EQ(found->size(), 1u) << "kill " << i;
    const std::vector<Entry>& entries = (*found)[0].Entries;
    ASSERT_FALSE(entries.empty());
    // e0, e1, ... in order, each whole; e<50k - 1> goes once e<50k> is written.
    int expected = 0;
    for (const Entry& e : entries) {
      const int n = std::stoi(e.Subject.substr(1));
      if (n != expected) {
        EXPECT_EQ(n, expected + 1) << "kill " << i;
        EXPECT_EQ(expected % 50, 49) << "kill " << i;
      }
      EXPECT_EQ(e.Original, std::to_string(n)) << "kill " << i;
      expected = n + 1;
    }
    std::vector<std::string> files = Files();
    EXPECT_EQ(files.size(), 1u) << "kill " << i << ": a temporary file is left";
    std::filesystem::remove((*found)[0].Path);
  }
}

// A journal's owner counts as running only while a process has its PID and
// the start time it wrote down: after a reboot or a crash another process
// may have that PID, and the journal it left must neither hold the cluster
// nor be kept from the next run's undo.
TEST_F(JournalTest, APidTakenByAnotherProcessDoesNotHoldTheJournal) {
  int finish[2];
  ASSERT_EQ(::pipe(finish), 0);
  pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    char byte;
    ::close(finish[1]);
    ::_exit(::read(finish[0], &byte, 1) < 0 ? 1 : 0);
  }
  ::close(finish[0]);
  struct Release {
    int fd;
    pid_t child;
    ~Release() {
      ::close(fd);
      ::waitpid(child, nullptr, 0);
    }
  } release{finish[1], live};
  std::string start;
  {
    std::ifstream in("/proc/" + std::to_string(live) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    for (int i = 3; i <= 22 && rest >> start; ++i) {
    }
  }
  ASSERT_FALSE(start.empty());
  struct Case {
    std::string name, process_start;
    bool holds;
  };
  const std::vector<Case> cases = {{"its own start", start, true},
                                   {"another start: the PID was reused", std::to_string(std::stoll(start) + 1), false},
                                   {"no start written", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path, text;
    ASSERT_NO_FATAL_FAILURE(KilledRunsJournal({Variable("a", "1")}, &path, &text));
    std::ostringstream rewritten;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("pid") != std::string::npos && line.find("=") != std::string::npos &&
          line.find("process_start") == std::string::npos) {
        line = line.substr(0, line.find('=') + 1) + " " + std::to_string(live);
      } else if (line.find("process_start") != std::string::npos) {
        line = line.substr(0, line.find('=') + 1) + " \"" + c.process_start + "\"";
      }
      rewritten << line << "\n";
    }
    std::ofstream(path, std::ios::trunc) << rewritten.str();
    base::core::Error refused = RefuseWhileAnotherRunHolds(*fs_, dir_, "/state");
    auto found = FindUnfinished(*fs_, dir_, "/state");
    ASSERT_TRUE(found.ok()) << found.error().Message();
    if (c.holds) {
      EXPECT_TRUE(refused.Is(ErrAnotherRunHolds)) << refused.Message();
      EXPECT_THAT(*found, IsEmpty());
    } else {
      EXPECT_FALSE(refused) << refused.Message();
      ASSERT_EQ(found->size(), 1u);
      EXPECT_EQ((*found)[0].Pid, live);
    }
    std::filesystem::remove(path);
  }
}

TEST_F(JournalTest, TheFileGoesWithItsLastEntry) {
  auto journal = Journal::Open(*fs_, dir_, "upgrade", "/state");
  EXPECT_THAT(Files(), IsEmpty()) << "nothing is written before the first change";
  ASSERT_FALSE(journal->Record(Variable("a", "1")));
  ASSERT_FALSE(journal->Record(Variable("b", "2")));
  ASSERT_FALSE(journal->Done("variable", "a"));
  EXPECT_EQ(Files().size(), 1u);
  ASSERT_FALSE(journal->Done("variable", "b"));
  EXPECT_THAT(Files(), IsEmpty());
}

// The next run puts the values back in reverse order, each line saying
// what is true once it is back; what it cannot put back stays written down
// and stops the run with the commands that undo it.
TEST_F(JournalTest, TheNextRunFinishesTheUndo) {
  KilledRun("/state", {Variable("a", "1"), Variable("b", "2"), Variable("c", "3")});
  struct Case {
    std::string name, input;
    bool fail_b;
    std::vector<std::string> restored, left;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused", "n\n", false, {}, {"a=1", "b=2", "c=3"}, "its undo was not finished"},
      {"one undo fails", "y\n", true, {"c=3", "a=1"}, {"b=2"}, "its undo did not finish (no master)"},
      {"finished", "\n", false, {"b=2"}, {}, ""},
  };
  for (const Case& c : cases) {
    base::io::testing::Streams streams(c.input);
    streams.io->SetInteractive(true);
    std::vector<std::string> restored;
    std::map<std::string, Restorer> restorers = {
        {"variable", [&](const base::core::ContextPtr&, const Entry& e) -> base::core::Error {
           if (c.fail_b && e.Subject == "b") return base::core::MakeError("no master");
           restored.push_back(e.Subject + "=" + e.Original);
           return {};
         }}};
    base::core::Error err =
        FinishUnfinished(base::core::Context::Background(), *streams.io, *fs_, dir_, "/state", restorers);
    EXPECT_EQ(restored, c.restored) << c.name;
    for (const std::string& put_back : c.restored) {
      const std::string name = put_back.substr(0, put_back.find('='));
      EXPECT_THAT(streams.out->str(), AllOf(HasSubstr("✓ Undone: " + name + " is back to " + put_back.substr(2)),
                                            Not(HasSubstr("Undone: " + name + " is OFF"))))
          << c.name;
    }
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.error)) << c.name;
      EXPECT_THAT(err.Message(), HasSubstr("plenk-admin update-config --all --key b --value 2")) << c.name;
    }
    auto found = FindUnfinished(*fs_, dir_, "/state");
    ASSERT_TRUE(found.ok());
    std::vector<std::string> left;
    for (const auto& u : *found) {
      for (const auto& s : Subjects(u.Entries)) left.push_back(s);
    }
    EXPECT_EQ(left, c.left) << c.name;
  }
  EXPECT_THAT(Files(), IsEmpty());
}

// An undo that fails is tried once more after the others (one held up by a
// host that stopped answering, asked once for the process, gets its turn);
// each entry left is named once, with its last error. The same holds for a
// run's own undo and for the next run's.
TEST_F(JournalTest, AFailedUndoIsTriedAgainAfterTheOthers) {
  for (bool next_run : {false, true}) {
    SCOPED_TRACE(next_run ? "the next run" : "the run's own undo");
    const std::vector<Entry> entries = {Variable("a", "1"), Variable("b", "2"), Variable("c", "3")};
    std::shared_ptr<Journal> own;
    if (next_run) {
      KilledRun("/state", entries);
    } else {
      own = Journal::Open(*fs_, dir_, "restart-node", "/state");
      for (const Entry& e : entries) ASSERT_FALSE(own->Record(e));
    }
    base::io::testing::Streams streams("y\n");
    std::vector<std::string> tried, restored;
    std::map<std::string, Restorer> restorers = {
        {"variable", [&](const base::core::ContextPtr&, const Entry& e) -> base::core::Error {
           tried.push_back(e.Subject);
           if (e.Subject == "a") return base::core::MakeError("no master");
           if (e.Subject == "b" && std::count(tried.begin(), tried.end(), "b") == 1) {
             return base::core::MakeError("context deadline exceeded");
           }
           restored.push_back(e.Subject);
           return {};
         }}};
    std::vector<std::string> left;
    if (next_run) {
      base::core::Error err =
          FinishUnfinished(base::core::Context::Background(), *streams.io, *fs_, dir_, "/state", restorers);
      EXPECT_THAT(err.Message(), HasSubstr("its undo did not finish (no master)"));
      auto found = FindUnfinished(*fs_, dir_, "/state");
      ASSERT_TRUE(found.ok());
      for (const auto& u : *found) {
        for (const auto& e : u.Entries) left.push_back(e.Subject);
      }
    } else {
      RestoreLeft(base::core::Context::Background(), *streams.io, *own, restorers);
      for (const auto& e : own->Entries()) left.push_back(e.Subject);
    }
    EXPECT_THAT(tried, ElementsAre("c", "b", "a", "b", "a"));
    EXPECT_THAT(restored, ElementsAre("c", "b"));
    EXPECT_THAT(left, ElementsAre("a"));
    const std::string out = streams.out->str();
    EXPECT_THAT(out, HasSubstr("Could not undo \"a is OFF (it was 1)\": no master"));
    EXPECT_THAT(out, Not(HasSubstr("Could not undo \"b")));
    EXPECT_EQ(out.find("Could not undo"), out.rfind("Could not undo")) << out;
    if (own) {
      ASSERT_FALSE(own->Clear());
    }
    for (const auto& f : Files()) std::filesystem::remove(dir_ + "/" + f);
  }
}

}  // namespace
}  // namespace traskel::model::journal

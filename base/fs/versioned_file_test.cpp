/*
 * Exercises versioned record files from parsing and migration up to the behaviour of killed
 * writers on a real filesystem. Three small record types form a migration chain whose steps count
 * themselves in g_calls, so a test resets that global and then reads which steps ran. The order
 * and the failures of a save are observed through RecordingFs over a memory filesystem; ownership,
 * pipes, kills and system calls need the real one. The strace test runs this same binary again,
 * filtered to SaveOnce, and hands it the path in an environment variable.
 */
#include "base/fs/versioned_file.h"

#include <fcntl.h>
#include <poll.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "tests/support/forwarding_fs.h"
#include "tests/support/temp_dir.h"

namespace traskel::base::fs {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Calls of factories and migrations, to see what a load did.
struct Calls {
  // Indexed by version number: slot 0 stays unused, and four slots cover versions 1 to 3.
  int made[4] = {0, 0, 0, 0};
  int migrated[4] = {0, 0, 0, 0};
};
// Shared by the tests of this file, so a test that reads it assigns {} first.
Calls g_calls;

// The start of the chain. There is no older record to take anything from, so MigrateFrom does
// nothing and is not counted.
struct RecV1 : Version {
  std::string name;
  int GetVersion() const override { return 1; }
  core::Error MigrateFrom(const Version&) override { return {}; }
  void HclFields(encoding::hcl::Fields& f) override { f("name", name); }
};

// Adds count, which a migration derives from the length of the name. That lets a test tell a
// migrated value from one read out of the text: "abc" gives 3.
struct RecV2 : Version {
  std::string name;
  int64_t count = 0;
  int GetVersion() const override { return 2; }
  core::Error MigrateFrom(const Version& previous) override {
    ++g_calls.migrated[2];
    // The cast to a reference throws std::bad_cast for a record of another type, so a skipped
    // version cannot go unnoticed.
    name = dynamic_cast<const RecV1&>(previous).name;
    // One chosen name makes this step fail, which lets a test stop the chain between versions 1
    // and 2.
    if (name == "bad") return core::MakeError("cannot migrate bad to version 2");
    count = static_cast<int64_t>(name.size());
    return {};
  }
  void HclFields(encoding::hcl::Fields& f) override {
    f("name", name);
    f("count", count);
  }
};

// The end of the longer chain. It multiplies count by ten so that both steps leave their mark:
// "abc" gives 3 in RecV2 and 30 here.
struct RecV3 : Version {
  std::string name;
  int64_t count = 0;
  int GetVersion() const override { return 3; }
  core::Error MigrateFrom(const Version& previous) override {
    ++g_calls.migrated[3];
    auto& p = dynamic_cast<const RecV2&>(previous);
    name = p.name;
    count = p.count * 10;
    return {};
  }
  void HclFields(encoding::hcl::Fields& f) override {
    f("name", name);
    f("count", count);
  }
};

// N only picks the counter slot; the version that DefineVersionedFile checks comes from the record
// itself.
template <class T, int N>
VersionFactory Factory() {
  return [] {
    ++g_calls.made[N];
    return std::make_unique<T>();
  };
}

// Built on first use. DefineVersionedFile calls each factory once to check its version, and those
// calls count in g_calls.made like others.
const VersionedFile& TwoVersions() {
  static const VersionedFile file = DefineVersionedFile({Factory<RecV1, 1>(), Factory<RecV2, 2>()});
  return file;
}
const VersionedFile& ThreeVersions() {
  static const VersionedFile file =
      DefineVersionedFile({Factory<RecV1, 1>(), Factory<RecV2, 2>(), Factory<RecV3, 3>()});
  return file;
}

// A missing, zero or negative version reads as 1 and migrates once. In the case with version = 1
// the count = 99 of the text is dropped, because RecV1 has no such key, and the migration sets 1
// from the length of "a".
TEST(VersionedFile, VersionRules) {
  struct Case {
    std::string text;
    std::string name;
    int64_t count;
    int migrations;  // MigrateFrom calls of version 2
  };
  TwoVersions();
  const std::vector<Case> cases = {
      {"", "", 0, 1},
      {"name = \"abc\"\n", "abc", 3, 1},
      {"version = 0\n\nname = \"abcd\"\n", "abcd", 4, 1},
      {"version = -4\n\nname = \"ab\"\n", "ab", 2, 1},
      {"version = 1\n\nname = \"a\"\ncount = 99\n", "a", 1, 1},
      // Newer than known: read with the latest schema, no migration.
      {"version = 7\n\nname = \"x\"\ncount = 5\n", "x", 5, 0},
      {"version = 2\n\nname = \"y\"\ncount = 6\n", "y", 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    g_calls = {};
    auto rec = TwoVersions().UnmarshalAs<RecV2>(c.text);
    ASSERT_TRUE(rec.ok()) << rec.error().Message();
    EXPECT_EQ((*rec)->name, c.name);
    EXPECT_EQ((*rec)->count, c.count);
    EXPECT_EQ(g_calls.migrated[2], c.migrations);
  }
  // The text of version 7 was read as a version 2 record, so it is saved as version 2: the newer
  // number does not survive the round trip.
  auto saved = TwoVersions().Marshal(**TwoVersions().Unmarshal("version = 7\n\nname = \"x\"\n"));
  EXPECT_EQ(*saved, "version = 2\n\nname = \"x\"\ncount = 0\n");
}

TEST(VersionedFile, MigrationChainStopsAtTheFirstError) {
  // The definition must exist before the reset. Built later, it would make a version 3 record of
  // its own and made[3] would not be 0 below.
  ThreeVersions();
  g_calls = {};
  // RecV2::MigrateFrom refuses this name, and Migrate returns before it reaches the factory of
  // version 3.
  auto rec = ThreeVersions().Unmarshal("version = 1\nname = \"bad\"\n");
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().Message(), "cannot migrate bad to version 2");
  EXPECT_EQ(g_calls.made[3], 0) << "later factories are not called";
  EXPECT_EQ(g_calls.migrated[3], 0);

  g_calls = {};
  // Without a version line the whole chain runs: length 3, then times ten.
  auto good = ThreeVersions().UnmarshalAs<RecV3>("name = \"abc\"");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ((*good)->count, 30);
  EXPECT_EQ(g_calls.migrated[2], 1);
  EXPECT_EQ(g_calls.migrated[3], 1);
}

// RecV1 has no count, so the 4 in the text can only come from the migration of "four". The
// migration fills new records, and the caller's must stay as it was.
TEST(VersionedFile, MarshalMigratesOlderRecords) {
  RecV1 old;
  old.name = "four";
  auto text = TwoVersions().Marshal(old);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "version = 2\n\nname = \"four\"\ncount = 4\n");
  EXPECT_EQ(old.name, "four");
}

// Bad syntax and a bad version number are wrapped as "invalid HCL"; an error from decoding the
// record itself comes back without that prefix, as the third case shows.
TEST(VersionedFile, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"version = \"x\"", "invalid HCL: At 1:11: version: strconv.ParseInt: parsing \"x\": invalid syntax"},
           {"version = 2\nname = ", "invalid HCL: At 2:8: expected a value, got end of input"},
           {"version = 2\nname = [1]", "At 2:8: name: expected a string, got a list"},
       }) {
    SCOPED_TRACE(c.text);
    auto rec = TwoVersions().Unmarshal(c.text);
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error().Message(), c.error);
  }
  auto fs = traskel::base::fs::NewMemFs();
  EXPECT_EQ(TwoVersions().LoadFromDisk(*fs, "/none/f.hcl").error().Message(),
            "could not read file /none/f.hcl: open /none/f.hcl: no such file or directory");
  // A device named in place of a record file is read up to the bound.
  auto os = traskel::base::fs::NewOsFs();
  // /dev/zero never reports an end, so without the bound this load would not return.
  EXPECT_EQ(TwoVersions().LoadFromDisk(*os, "/dev/zero").error().Message(),
            "could not read file /dev/zero: /dev/zero is larger than 256 MiB, more than such a file may hold");
}

TEST(VersionedFile, DefinitionChecksVersions) {
  try {
    // The second factory makes a version 1 record where version 2 is due. Its name is empty, hence
    // the bare "name:" in the text.
    DefineVersionedFile({Factory<RecV1, 1>(), Factory<RecV1, 1>()});
    FAIL() << "expected a programming error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Expected &{name:} to have version 2");
  }
}

// A filesystem that records the calls of a save and fails the one named.
class RecordingFs final : public traskel::tests::support::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  // Holds the short names passed to Note and one "open" for each file opened. Stat, Read, Seek and
  // Truncate leave no entry.
  std::vector<std::string> calls;
  // The flushes and renames with the paths they were given, in order.
  std::vector<std::string> durability;
  // Compared with the name given to Note; empty matches none of them, so nothing fails.
  std::string fail;  // "write", "sync", "close", "rename", "chmod", "syncdir"

  // Wraps an opened file so that its calls report to the filesystem that opened it. It holds that
  // filesystem by reference, which must therefore outlive the file.
  class RecordingFile final : public traskel::base::fs::File {
   public:
    RecordingFile(RecordingFs& owner, traskel::base::fs::FilePtr file) : owner_(owner), file_(std::move(file)) {}
    const std::string& Name() const override { return file_->Name(); }
    core::Result<traskel::base::fs::FileInfo> Stat() override { return file_->Stat(); }
    core::Error Sync() override {
      owner_.durability.push_back("sync " + file_->Name());
      // The inner flush runs first; Note may then replace its result with the forced failure.
      return owner_.Note("sync", file_->Sync());
    }
    core::Error Truncate(uint64_t size) override { return file_->Truncate(size); }
    core::Result<int64_t> Seek(int64_t offset, int whence) override { return file_->Seek(offset, whence); }
    core::Error Close() override {
      core::Error err = file_->Close();
      // If noted, it would appear after "syncdir" and break the exact order that the tests
      // compare.
      if (err.Is(traskel::base::fs::ErrClosed)) return err;  // the clean-up's second close
      return owner_.Note("close", err);
    }
    core::Result<size_t> Read(char* buffer, size_t size) override { return file_->Read(buffer, size); }
    core::Error Write(std::string_view data) override { return owner_.Note("write", file_->Write(data)); }

   private:
    RecordingFs& owner_;
    traskel::base::fs::FilePtr file_;
  };

  // Records the call, then decides its result. The inner operation has already run when its error
  // arrives here, so a forced failure is reported although the operation took effect; Rename makes
  // an exception.
  core::Error Note(const std::string& call, core::Error err) {
    calls.push_back(call);
    if (call == fail) return core::MakeError(call + " failed");
    return err;
  }

  core::Result<traskel::base::fs::FilePtr> OpenFile(const std::string& path, int flags,
                                                    traskel::base::fs::Mode perm) override {
    auto file = inner_.OpenFile(path, flags, perm);
    if (!file.ok()) return file.error();
    // Counts opens for reading as well as those of temporary files; an open that failed has
    // returned above.
    calls.push_back("open");
    return traskel::base::fs::FilePtr(std::make_unique<RecordingFile>(*this, std::move(*file)));
  }
  core::Error Remove(const std::string& p) override { return Note("remove", inner_.Remove(p)); }
  core::Error Rename(const std::string& a, const std::string& b) override {
    durability.push_back("rename " + a + " " + b);
    // The inner rename is left out on purpose: it would put the new content in place, while a
    // failed rename must leave the old file.
    if (fail == "rename") return Note("rename", {});
    return Note("rename", inner_.Rename(a, b));
  }
  core::Error Chmod(const std::string& p, traskel::base::fs::Mode m) override {
    return Note("chmod", inner_.Chmod(p, m));
  }
  core::Error Chown(const std::string& p, uint32_t u, uint32_t g) override {
    return Note("chown", inner_.Chown(p, u, g));
  }
  core::Error SyncDir(const std::string& p) override {
    durability.push_back("syncdir " + p);
    return Note("syncdir", inner_.SyncDir(p));
  }
};

std::vector<std::string> Listing(traskel::base::fs::Fs& fs, const std::string& dir) {
  std::vector<std::string> names;
  auto entries = fs.ReadDir(dir);
  for (const auto& e : *entries) names.push_back(e.name);
  return names;
}

// The temporary file is flushed before the rename and the directory after
// it; a failure before the rename keeps the old file and removes the
// temporary one, a failure after it leaves the new content in place.
TEST(VersionedFile, SaveFlushesAndFailsCleanly) {
  // A save for the process's own user on a memory filesystem hands nothing over, so the expected
  // calls hold no "chown".
  const UserInfo me = GetCurrentUserInfo();
  RecV2 rec;
  rec.name = "new";
  struct Case {
    std::string fail;
    bool new_content;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"chmod", false},
                                         {"write", false},
                                         {"sync", false},
                                         {"close", false},
                                         {"rename", false},
                                         {"syncdir", true}}) {
    SCOPED_TRACE(c.fail);
    auto mem = traskel::base::fs::NewMemFs();
    ASSERT_FALSE(mem->MkdirAll("/d", 0755));
    // Goes to the inner filesystem and so leaves no entry in fs.calls. The bytes must differ from
    // those of rec, or SaveToDisk would skip the write.
    ASSERT_FALSE(fs::WriteFile(*mem, "/d/state.hcl", "version = 2\n\nname = \"old\"\n", 0640));
    RecordingFs fs(*mem);
    fs.fail = c.fail;
    core::Error err = TwoVersions().SaveToDisk(fs, "/d/state.hcl", &me, rec);
    EXPECT_EQ(bool(err), !c.fail.empty());
    if (err) {
      EXPECT_EQ(err.Message(), c.fail + " failed");
    }
    EXPECT_THAT(*traskel::base::fs::ReadFile(*mem, "/d/state.hcl"),
                HasSubstr(c.new_content ? "name = \"new\"" : "name = \"old\""));
    EXPECT_THAT(Listing(*mem, "/d"), ElementsAre("state.hcl")) << "no temporary file is left";
    if (c.fail.empty()) {
      // The one "open" is the temporary file's: the old text has no count line, so the sizes
      // differ and SaveToDisk does not read it to compare. There is no "remove" either, since the
      // clean-up leaves a renamed file alone.
      EXPECT_THAT(fs.calls, ElementsAre("open", "chmod", "write", "sync", "close", "rename", "syncdir"));
      // The file flushed is the one renamed over the target, and the
      // directory flushed is the target's.
      ASSERT_EQ(fs.durability.size(), 3u);
      // The temporary name contains the process ID and further digits, so it is cut out of the
      // first entry and not spelled out.
      const std::string temporary = fs.durability[0].substr(std::string("sync ").size());
      EXPECT_THAT(temporary, ::testing::StartsWith("/d/"));
      EXPECT_THAT(fs.durability, ElementsAre("sync " + temporary, "rename " + temporary + " /d/state.hcl",
                                             "syncdir /d"));
      EXPECT_EQ(mem->Stat("/d/state.hcl")->Perm(), 0640u);
    }
  }
}

// Saving what the file already holds, with the mode a save gives, writes
// nothing; another mode or other bytes are written as always.
TEST(VersionedFile, SavingTheRecordOnDiskWritesNothing) {
  const UserInfo me = GetCurrentUserInfo();
  auto mem = traskel::base::fs::NewMemFs();
  ASSERT_FALSE(mem->MkdirAll("/d", 0755));
  RecordingFs fs(*mem);
  RecV2 rec;
  rec.name = "same";
  // Nothing is there yet, so Stat fails and the full write runs.
  ASSERT_FALSE(TwoVersions().SaveToDisk(fs, "/d/state.hcl", &me, rec));
  EXPECT_THAT(fs.calls, Contains("rename"));

  fs.calls.clear();
  ASSERT_FALSE(TwoVersions().SaveToDisk(fs, "/d/state.hcl", &me, rec));
  EXPECT_THAT(fs.calls, ElementsAre("open", "close")) << "read, not written";
  // The bytes are already on disk, yet the error must still appear: the shortcut is taken only for
  // a given user, so this save writes again and fails at the hand-over.
  EXPECT_EQ(TwoVersions().SaveToDisk(fs, "/d/state.hcl", nullptr, rec).Message(),
            "Violated invariant: user must not be nil");

  // The bytes stay equal, but the shortcut asks for mode 0640, so the save replaces the file and
  // thereby restores the mode.
  ASSERT_FALSE(mem->Chmod("/d/state.hcl", 0600));
  fs.calls.clear();
  ASSERT_FALSE(TwoVersions().SaveToDisk(fs, "/d/state.hcl", &me, rec));
  EXPECT_THAT(fs.calls, Contains("rename"));
  EXPECT_EQ(mem->Stat("/d/state.hcl")->Perm(), 0640u);

  // One letter longer than "same", so the sizes already differ and the old file need not be read.
  rec.name = "other";
  fs.calls.clear();
  ASSERT_FALSE(TwoVersions().SaveToDisk(fs, "/d/state.hcl", &me, rec));
  EXPECT_THAT(fs.calls, Contains("rename"));
  EXPECT_THAT(*traskel::base::fs::ReadFile(*mem, "/d/state.hcl"), HasSubstr("name = \"other\""));
}

// Counts the temporary files next to `path`.
int TempFilesBeside(const std::string& dir) {
  int n = 0;
  // Adds 1 for each name other than state.hcl, whatever it is, so the directory must hold no other
  // files when this is called.
  for (const auto& name : Listing(*traskel::base::fs::NewOsFs(), dir)) n += name != "state.hcl";
  return n;
}

TEST(VersionedFile, SaveOnTheOsFilesystem) {
  tests::support::TempDir tmp;
  auto fs = traskel::base::fs::NewOsFs();
  const std::string path = tmp / "state.hcl";
  RecV2 rec;
  rec.name = "n";
  const UserInfo me = GetCurrentUserInfo();
  // Under this umask a mode given only at creation would shrink from 0640 to 0400; the separate
  // chmod in AtomicWrite is not subject to it. The umask belongs to the whole process, so it is
  // restored right after the save.
  mode_t old_mask = ::umask(0277);
  core::Error err = TwoVersions().SaveToDisk(*fs, path, &me, rec);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fs->Stat(path)->Perm(), 0640u) << "the mode does not depend on the umask";
  EXPECT_EQ(TempFilesBeside(tmp.path()), 0);
  auto back = TwoVersions().LoadFromDiskAs<RecV2>(*fs, path);
  ASSERT_TRUE(back.ok());
  // 0 and not 1: a text of version 2 is not migrated, so count is not derived from the one-letter
  // name.
  EXPECT_EQ((*back)->count, 0);

  // A missing user fails after the new content is in place.
  rec.name = "second";
  EXPECT_EQ(TwoVersions().SaveToDisk(*fs, path, nullptr, rec).Message(),
            "Violated invariant: user must not be nil");
  EXPECT_EQ((*TwoVersions().LoadFromDiskAs<RecV2>(*fs, path))->name, "second");

  // A pipe (or a link to one) named as the file stays a pipe: a device
  // named so (/dev/null) would otherwise become a file for every program.
  const std::string fifo = tmp / "fifo", link = tmp / "link";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
  for (const std::string& target : {fifo, link}) {
    // Opening a pipe without a writer for reading would block, so it matters that SaveToDisk tests
    // for a regular file before it reads to compare. AtomicWrite then refuses before it makes a
    // temporary file.
    EXPECT_EQ(TwoVersions().SaveToDisk(*fs, target, &me, rec).Message(),
              target + " is not a regular file; it is not replaced");
    // stat follows links, so for the link this looks at the pipe behind it.
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << target;
  }
  ::unlink(link.c_str());
  ::unlink(fifo.c_str());

  if (::geteuid() != 0) GTEST_SKIP() << "handing files to other users needs root";
  const UserInfo other{4242, 4343};
  // The file already holds these bytes with mode 0640; only its owner differs, and that is enough
  // for the save to go ahead.
  ASSERT_FALSE(TwoVersions().SaveToDisk(*fs, path, &other, rec));
  EXPECT_EQ(fs->Stat(path)->uid, 4242u);
  EXPECT_EQ(fs->Stat(path)->gid, 4343u);
  // The same user ID as the process: no change, even for another group.
  const UserInfo same_uid{me.UID, 4343};
  // The replacement is a new file created by this process, so it carries the process's own IDs
  // without a chown, and the 4343 has no effect.
  ASSERT_FALSE(TwoVersions().SaveToDisk(*fs, path, &same_uid, rec));
  EXPECT_EQ(fs->Stat(path)->uid, static_cast<uint32_t>(me.UID));
  EXPECT_EQ(fs->Stat(path)->gid, static_cast<uint32_t>(me.GID));
  // Nothing changes hands on other filesystems.
  auto mem = traskel::base::fs::NewMemFs();
  ASSERT_FALSE(TwoVersions().SaveToDisk(*mem, "/state.hcl", &other, rec));
  EXPECT_EQ(mem->Stat("/state.hcl")->uid, static_cast<uint32_t>(::geteuid()));
}

// Saves in a child process killed at random moments never leave a truncated,
// empty or unparsable file, and what a killed save leaves behind never makes
// a later save or load fail.
TEST(VersionedFile, KillDuringSavesLosesNothing) {
  // A killed process loses nothing that reached the page cache, so the flushes
  // do not matter here; a memory filesystem, where they cost nothing, keeps
  // the thousand rounds fast.
  std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/traskel-kill-XXXXXX" : "";
  // Filled only when /dev/shm cannot be used; declared out here so that the directory lasts until
  // the test ends.
  std::optional<tests::support::TempDir> fallback;
  // mkdtemp writes the generated name over the X letters, so dir holds the real path afterwards.
  if (dir.empty() || !::mkdtemp(dir.data())) dir = fallback.emplace().path();
  auto fs = traskel::base::fs::NewOsFs();
  // Removes the directory on every way out of the test, a failed ASSERT included, since that
  // returns early.
  struct Remove {
    traskel::base::fs::Fs& fs;
    std::string dir;
    ~Remove() { fs.RemoveAll(dir).Ignore(); }
  } remove{*fs, dir};
  const std::string path = dir + "/state.hcl";
  const UserInfo me = GetCurrentUserInfo();
  RecV2 first;
  first.name = "start";
  first.count = 5;
  ASSERT_FALSE(TwoVersions().SaveToDisk(*fs, path, &me, first));

  // A fixed seed repeats the delays and the children's contents from run to run; what still varies
  // is the scheduling.
  std::mt19937 rng(12345);
  std::set<int64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    unsigned seed = rng();
    int progress[2];
    // The child reports finished saves through this pipe, and the parent waits for the first
    // report before it kills.
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only by _exit or by the kill. Returning from the test would run its copy of
    // the clean-up above and delete the directory under the parent.
    if (child == 0) {
      ::fcntl(progress[1], F_SETFL, O_NONBLOCK);
      std::mt19937 crng(seed);
      for (;;) {
        RecV2 rec;
        rec.count = crng() % 20000;
        // The name is as long as count says, so the parent can check a file without knowing what
        // the child drew.
        rec.name = std::string(static_cast<size_t>(rec.count), 'x');
        // An ordinary exit is not a death by signal, so this status trips the WIFSIGNALED check in
        // the parent.
        if (TwoVersions().SaveToDisk(*fs, path, &me, rec)) ::_exit(3);
        // The pipe fills up in the end because the parent only polls it. Being non-blocking, the
        // write then fails at once and the saves go on; a blocking one would leave the child idle
        // when the kill comes.
        if (::write(progress[1], "s", 1) < 0) {
          // the parent reads only the first report
        }
      }
    }
    ::close(progress[1]);
    // Kill at a random moment of the saves that follow the child's first.
    pollfd first = {progress[0], POLLIN, 0};
    // Waits ten seconds at most. The parent has closed its own write end, so a child that exits
    // early also ends the wait, by hang-up, and the status check below catches it.
    ASSERT_EQ(::poll(&first, 1, 10000), 1) << "the child saved nothing";
    // Up to 2999 microseconds, to spread the kills over the different steps of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(child, SIGKILL);
    // Reaping matters to the next save: a killed child that has not been waited for still answers
    // kill with signal 0, so its temporary file would count as a live writer's and stay.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child failed with status " << status;
    auto rec = TwoVersions().LoadFromDiskAs<RecV2>(*fs, path);
    ASSERT_TRUE(rec.ok()) << "iteration " << i << ": " << rec.error().Message();
    if ((*rec)->name != "start") {
      // A mix of two saves or a cut name would show here as a length that does not fit count.
      ASSERT_EQ(static_cast<int64_t>((*rec)->name.size()), (*rec)->count) << "iteration " << i;
    }
    seen.insert((*rec)->count);
  }
  // Two children may leave the same count, so the bound stays well below the thousand rounds.
  EXPECT_GT(seen.size(), 500u) << "every child completed a save before it was killed";
  // The killed children's temporary files, left between a create and a
  // rename, are gone with the next save.
  RecV2 last;
  last.name = "end";
  EXPECT_FALSE(TwoVersions().SaveToDisk(*fs, path, &me, last));
  EXPECT_EQ((*TwoVersions().LoadFromDiskAs<RecV2>(*fs, path))->name, "end");
  EXPECT_EQ(TempFilesBeside(dir), 0);
  RecordProperty("distinct_contents_seen", static_cast<int>(seen.size()));
}

// Run by the test below under strace: one save.
TEST(VersionedFileChild, SaveOnce) {
  // Unset in an ordinary run of the binary, where this test skips itself.
  const char* path = std::getenv("TRASKEL_SAVE_PATH");
  if (!path) GTEST_SKIP() << "run by VersionedFile.SaveIsFlushedUnderStrace";
  auto fs = traskel::base::fs::NewOsFs();
  RecV2 rec;
  rec.name = "traced";
  const UserInfo me = GetCurrentUserInfo();
  ASSERT_FALSE(TwoVersions().SaveToDisk(*fs, path, &me, rec));
}

// Looks below the interface that RecordingFs observes: Sync and SyncDir must end in real flush
// calls of the kernel, in the right order around the rename.
TEST(VersionedFile, SaveIsFlushedUnderStrace) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  tests::support::TempDir tmp;
  const std::string path = tmp / "state.hcl";
  const std::string trace = tmp / "trace.txt";
  char self[4096];
  // readlink writes no terminator, so one byte is kept back for the one added below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string command = fmt::format(
      "TRASKEL_SAVE_PATH='{}' /usr/bin/strace -f -qq -e trace=openat,fsync,fdatasync,rename,renameat,renameat2 "
      "-o '{}' '{}' --gtest_filter=VersionedFileChild.SaveOnce >/dev/null 2>&1",
      path, trace, self);
  int rc = std::system(command.c_str());
  // Some environments, containers among them, forbid tracing; there is then nothing to check.
  if (rc != 0) GTEST_SKIP() << "strace could not trace here (status " << rc << ")";
  std::ifstream in(trace);
  std::vector<std::string> events;
  std::string line;
  // A flush line shows only a descriptor number, so the path is remembered from the open that
  // returned it. Numbers are reused, and a later open overwrites the entry.
  std::map<std::string, std::string> fd_names;
  // A failed open ends in "= -1" and an error text, so the digits demanded at the end of the line
  // let only successful ones match. With -f and -o strace puts a process ID in front of each line,
  // which is why the patterns are searched for and not matched from the start.
  const std::regex open_re(R"(openat\([^"]*"([^"]+)\".*= (\d+)$)");
  const std::regex sync_re(R"((fsync|fdatasync)\((\d+)\))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, open_re)) {
      fd_names[m[2]] = m[1];
    } else if (std::regex_search(line, m, sync_re)) {
      const std::string& name = fd_names[m[2]];
      if (name == tmp.path()) {
        events.push_back("sync dir");
      } else if (name.rfind(path, 0) == 0 && name != path) {
        // The name begins with the target's path but is longer, as in state.hcl.PID.DIGITS.
        events.push_back("sync temporary");
      }
    } else if (line.find("rename") != std::string::npos && line.find(path) != std::string::npos) {
      events.push_back("rename");
    }
  }
  // The whole list must match, so an extra flush or rename fails as well. Flushed any later, the
  // temporary file could take the target's name before its data is durable.
  EXPECT_THAT(events, ElementsAre("sync temporary", "rename", "sync dir"));
}

}  // namespace
}  // namespace traskel::base::fs

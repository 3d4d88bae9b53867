// One table of cases, run against the operating system's filesystem (in a
// fresh temporary directory) and against the in-memory one.
#include "base/fs/fs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include "base/core/interrupt.h"
#include "tests/support/temp_dir.h"

namespace traskel::base::fs {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Members are built in declaration order, so `tmp` must stay above `root`, which takes its path.
// They are destroyed in reverse, so `fs` goes before the directory it works in.
struct OsWorld {
  tests::support::TempDir tmp;
  std::unique_ptr<Fs> fs = NewOsFs();
  std::string root = tmp.path();
};

struct MemWorld {
  std::unique_ptr<Fs> fs = NewMemFs();
  std::string root = "/srv/mem";
  // The root is created here, with its parent /srv, because the cases write straight below it. A
  // failure is thrown because gtest's fatal assertions cannot be used in a constructor.
  MemWorld() {
    if (core::Error err = fs->MkdirAll(root, 0755)) throw std::runtime_error(err.Message());
  }
};

// Each test gets a new `World`, and with it an empty root, so names such as "a" or "dir" can be
// used again in other tests. The base class depends on the type parameter, which is why the tests
// reach its members through `this->`.
template <class World>
class FsTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) const { return world_.root + "/" + name; }
  Fs& fs() { return *world_.fs; }

  // An error converts to true, so ASSERT_FALSE here means success. A failed assertion returns from
  // this helper only; the calling test is marked as failed but goes on.
  void Write(const std::string& name, std::string_view data, Mode perm = 0644) {
    ASSERT_FALSE(WriteFile(fs(), P(name), data, perm)) << name;
  }
  // A failed read is recorded as a failure and gives "", so the caller's own comparison still runs
  // on a string.
  std::string Read(const std::string& name) {
    auto data = ReadFile(fs(), P(name));
    EXPECT_TRUE(data.ok()) << data.error().Message();
    return data.value_or("");
  }

  World world_;
};

using Worlds = ::testing::Types<OsWorld, MemWorld>;
class WorldNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // Whatever is not `OsWorld` is called "Mem", so a third world needs its own branch here to be
    // told apart in the test names.
    return std::is_same_v<T, OsWorld> ? "Os" : "Mem";
  }
};
TYPED_TEST_SUITE(FsTest, Worlds, WorldNames);

TYPED_TEST(FsTest, WriteReadAndOverwrite) {
  this->Write("a", "first content", 0640);
  EXPECT_EQ(this->Read("a"), "first content");
  this->Write("a", "short", 0600);
  // The second text is shorter than the first (5 bytes after 13), so leftovers would show if the
  // write did not cut the file.
  EXPECT_EQ(this->Read("a"), "short");
  auto info = this->fs().Stat(this->P("a"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->name, "a");
  EXPECT_EQ(info->size, 5u);
  EXPECT_TRUE(info->IsRegular());
  // The 0600 of the second write must have no effect. In the Os world 0640 also has to pass the
  // process's umask: with 022 it stays 0640, with 077 this check would fail.
  EXPECT_EQ(info->Perm(), 0640u) << "an existing file keeps its mode";
  EXPECT_EQ(info->uid, static_cast<uint32_t>(geteuid()));
  // Only an old time fails: a modification time slightly ahead of the clock gives a negative
  // difference and passes.
  EXPECT_LE(std::chrono::system_clock::now() - info->mtime, std::chrono::seconds(5));
}

// One failed operation and what its error must say. With both `not_exist` and `exist` false, the
// error must belong to neither kind, as with "not a directory".
struct ErrorCase {
  std::string what;
  core::Error err;
  std::string text;
  bool not_exist;
  bool exist;
};

// Each failing operation, its error text and its kind.
TYPED_TEST(FsTest, ErrorTextsAndKinds) {
  Fs& fs = this->fs();
  this->Write("file", "x");
  ASSERT_FALSE(fs.Mkdir(this->P("dir"), 0755));
  this->Write("dir/inner", "y");
  const std::string missing = this->P("missing");

  // The calls run in the order of the rows while the vector is built, before the first check. Each
  // must therefore fail without changing the tree: if "mkdir without parent" made "missing", the
  // later rows for that path would break. The text names the step that failed, which can differ
  // from the method called: MkdirAll reports "mkdir", ReadDir "readdirent" and SyncDir "open".
  std::vector<ErrorCase> cases = {
      {"open missing", fs.Open(missing).error(), "open " + missing + ": no such file or directory",
       true, false},
      {"stat missing", fs.Stat(missing).error(), "stat " + missing + ": no such file or directory",
       true, false},
      {"lstat missing", fs.Lstat(missing).error(),
       "lstat " + missing + ": no such file or directory", true, false},
      {"exclusive create", fs.OpenFile(this->P("file"), O_WRONLY | O_CREAT | O_EXCL, 0600).error(),
       "open " + this->P("file") + ": file exists", false, true},
      {"mkdir existing", fs.Mkdir(this->P("dir"), 0755),
       "mkdir " + this->P("dir") + ": file exists", false, true},
      {"mkdir without parent", fs.Mkdir(this->P("missing/sub"), 0755),
       "mkdir " + this->P("missing/sub") + ": no such file or directory", true, false},
      {"mkdirall over a file", fs.MkdirAll(this->P("file"), 0755),
       "mkdir " + this->P("file") + ": not a directory", false, false},
      {"path through a file", fs.Open(this->P("file/x")).error(),
       "open " + this->P("file/x") + ": not a directory", false, false},
      {"open dir for writing", fs.OpenFile(this->P("dir"), O_WRONLY, 0).error(),
       "open " + this->P("dir") + ": is a directory", false, false},
      {"remove non-empty dir", fs.Remove(this->P("dir")),
       "remove " + this->P("dir") + ": directory not empty", false, true},
      {"remove missing", fs.Remove(missing), "remove " + missing + ": no such file or directory",
       true, false},
      {"rename missing", fs.Rename(missing, this->P("b")),
       "rename " + missing + " " + this->P("b") + ": no such file or directory", true, false},
      {"readlink of a file", fs.Readlink(this->P("file")).error(),
       "readlink " + this->P("file") + ": invalid argument", false, false},
      {"symlink over a file", fs.Symlink("t", this->P("file")),
       "symlink t " + this->P("file") + ": file exists", false, true},
      {"readdir of a file", fs.ReadDir(this->P("file")).error(),
       "readdirent " + this->P("file") + ": not a directory", false, false},
      {"chmod missing", fs.Chmod(missing, 0600), "chmod " + missing + ": no such file or directory",
       true, false},
      {"syncdir missing", fs.SyncDir(missing), "open " + missing + ": no such file or directory",
       true, false},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    // An operation that succeeded has no message to compare, so this ends the test, and the rows
    // after it are not checked.
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.Message(), c.text);
    EXPECT_EQ(IsNotExist(c.err), c.not_exist);
    // A directory that is not empty counts as "exists", as well as a name that is already taken.
    EXPECT_EQ(IsExist(c.err), c.exist);
    EXPECT_NE(c.err.As<PathError>(), nullptr);
  }
  // Wrapping an error with context must keep its kind, and the empty error must have none.
  EXPECT_TRUE(IsNotExist(core::Wrap(fs.Open(missing).error(), "loading")));
  EXPECT_FALSE(IsNotExist(core::Error()));
}

TYPED_TEST(FsTest, FileOperations) {
  auto file = this->fs().Create(this->P("f"));
  ASSERT_TRUE(file.ok()) << file.error().Message();
  File& f = **file;
  EXPECT_EQ(f.Name(), this->P("f"));
  ASSERT_FALSE(f.Write("hello world"));
  // Create has to open the file for reading as well as writing: after 11 bytes are written, going
  // back to offset 6 leaves "world" to read.
  auto pos = f.Seek(6, SEEK_SET);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 6);
  char buf[16];
  auto n = f.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "world");
  // The end of the file is a successful read of 0 bytes, not an error.
  EXPECT_EQ(*f.Read(buf, sizeof buf), 0u) << "end of file";
  ASSERT_FALSE(f.Seek(0, SEEK_SET).error());
  // Overwrites the one byte at offset 0, giving "Jello world"; Truncate then keeps the first 5
  // bytes, "Jello".
  ASSERT_FALSE(f.Write("J"));
  ASSERT_FALSE(f.Truncate(5));
  ASSERT_FALSE(f.Sync());
  EXPECT_EQ(f.Stat()->size, 5u);
  ASSERT_FALSE(f.Close());
  // A second Close is an error with its own text, and later writes on the closed file report the
  // same `ErrClosed`.
  EXPECT_EQ(f.Close().Message(), "close " + this->P("f") + ": file already closed");
  EXPECT_TRUE(f.Write("x").Is(ErrClosed));
  EXPECT_EQ(this->Read("f"), "Jello");

  auto ro = this->fs().Open(this->P("f"));
  ASSERT_TRUE(ro.ok());
  // Opened for reading only, the file accepts the call but refuses the write.
  EXPECT_EQ((*ro)->Write("x").Message(), "write " + this->P("f") + ": bad file descriptor");
  auto end = (*ro)->Seek(-2, SEEK_END);
  ASSERT_TRUE(end.ok());
  // The size is 5, so two bytes before the end is offset 3.
  EXPECT_EQ(*end, 3);

  // Without O_APPEND the write would start at offset 0 and give "!ello". The mode 0 plays no part,
  // since nothing is created.
  auto app = this->fs().OpenFile(this->P("f"), O_WRONLY | O_APPEND, 0);
  ASSERT_TRUE(app.ok());
  ASSERT_FALSE((*app)->Write("!"));
  ASSERT_FALSE((*app)->Close());
  EXPECT_EQ(this->Read("f"), "Jello!");

  ASSERT_FALSE(this->fs().Mkdir(this->P("d"), 0755));
  auto dir = this->fs().Open(this->P("d"));
  ASSERT_TRUE(dir.ok());
  // A directory can be opened for reading; the error comes only when its bytes are read.
  EXPECT_EQ((*dir)->Read(buf, 1).error().Message(), "read " + this->P("d") + ": is a directory");
}

TYPED_TEST(FsTest, DirectoriesAndRemoval) {
  Fs& fs = this->fs();
  ASSERT_FALSE(fs.MkdirAll(this->P("a/b/c"), 0750));
  ASSERT_FALSE(fs.MkdirAll(this->P("a/b/c/"), 0750)) << "existing tree";
  auto info = fs.Stat(this->P("a/b"));
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->IsDir());
  EXPECT_EQ(info->Perm(), 0750u);
  this->Write("a/z", "1");
  this->Write("a/b/y", "2");
  // The target is relative to the directory that holds the link, so "b" means a/b here.
  ASSERT_FALSE(fs.Symlink("b", this->P("a/link")));

  auto entries = fs.ReadDir(this->P("a"));
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const FileInfo& e : *entries) names.push_back(e.name);
  // ElementsAre compares the order too: entries must come sorted by name, although "z" was made
  // before "link". The nested "y" must not appear.
  EXPECT_THAT(names, ElementsAre("b", "link", "z"));
  EXPECT_TRUE((*entries)[0].IsDir());
  EXPECT_TRUE((*entries)[1].IsSymlink()) << "entries are not followed";
  EXPECT_TRUE((*entries)[2].IsRegular());

  ASSERT_FALSE(fs.Remove(this->P("a/z")));
  EXPECT_FALSE(Exists(fs, this->P("a/z")));
  // Remove works here because "c" is empty. "a" still holds "b", with "y" inside, and the link,
  // which is what RemoveAll then has to clear.
  ASSERT_FALSE(fs.Remove(this->P("a/b/c")));
  ASSERT_FALSE(fs.RemoveAll(this->P("a")));
  EXPECT_FALSE(Exists(fs, this->P("a")));
  // Unlike Remove, RemoveAll treats a missing path as success.
  EXPECT_FALSE(fs.RemoveAll(this->P("a"))) << "nothing to remove is fine";
  EXPECT_TRUE(Exists(fs, this->world_.root));
}

TYPED_TEST(FsTest, SymbolicLinks) {
  Fs& fs = this->fs();
  this->Write("target", "data");
  ASSERT_FALSE(fs.Symlink("target", this->P("rel")));
  ASSERT_FALSE(fs.Symlink(this->P("target"), this->P("abs")));
  ASSERT_FALSE(fs.Symlink("nowhere", this->P("dangling")));
  ASSERT_FALSE(fs.Mkdir(this->P("dir"), 0755));
  // Resolved from "dir", where the link lives, so it reaches the "target" beside that directory.
  ASSERT_FALSE(fs.Symlink("../target", this->P("dir/up")));
  // The link names itself, so following it never reaches a file and must end in an error.
  ASSERT_FALSE(fs.Symlink("loop", this->P("loop")));

  EXPECT_EQ(this->Read("rel"), "data");
  EXPECT_EQ(this->Read("abs"), "data");
  EXPECT_EQ(this->Read("dir/up"), "data");
  EXPECT_EQ(*fs.Readlink(this->P("rel")), "target");
  // Lstat describes the link itself, Stat the file it leads to; the pairs of checks below rest on
  // that difference.
  EXPECT_TRUE(fs.Lstat(this->P("rel"))->IsSymlink());
  EXPECT_TRUE(fs.Stat(this->P("rel"))->IsRegular());
  EXPECT_EQ(fs.Lstat(this->P("rel"))->size, 6u) << "a link's size is its target's length";
  EXPECT_TRUE(IsNotExist(fs.Stat(this->P("dangling")).error()));
  // The link exists even though its target does not, so Lstat succeeds where Stat reports "not
  // exist".
  EXPECT_TRUE(fs.Lstat(this->P("dangling")).ok());
  EXPECT_EQ(fs.Stat(this->P("loop")).error().Message(),
            "stat " + this->P("loop") + ": too many levels of symbolic links");

  // Writing through a link changes its target; removing the link keeps it.
  this->Write("rel", "new");
  EXPECT_EQ(this->Read("target"), "new");
  ASSERT_FALSE(fs.Remove(this->P("rel")));
  EXPECT_TRUE(Exists(fs, this->P("target")));
  // Creating through a dangling link makes its target.
  this->Write("dangling", "made");
  EXPECT_EQ(this->Read("nowhere"), "made");
  // Lchown changes the link, Chown its target.
  ASSERT_FALSE(fs.Lchown(this->P("abs"), 4321, 4322));
  // In the Os world, giving a link or file to another user takes privilege (CAP_CHOWN on Linux),
  // so this test needs to run with it, as does the Chown in RenameChmodChown.
  EXPECT_EQ(fs.Lstat(this->P("abs"))->uid, 4321u);
  EXPECT_EQ(fs.Stat(this->P("abs"))->uid, static_cast<uint32_t>(geteuid()));
}

TYPED_TEST(FsTest, RenameChmodChown) {
  Fs& fs = this->fs();
  this->Write("old", "new content");
  this->Write("dest", "old content");
  // The destination already exists; a rename replaces it in one step, with no removal first.
  ASSERT_FALSE(fs.Rename(this->P("old"), this->P("dest")));
  EXPECT_EQ(this->Read("dest"), "new content");
  EXPECT_FALSE(Exists(fs, this->P("old")));

  ASSERT_FALSE(fs.Mkdir(this->P("d1"), 0755));
  this->Write("d1/f", "in d1");
  ASSERT_FALSE(fs.Rename(this->P("d1"), this->P("d2")));
  EXPECT_EQ(this->Read("d2/f"), "in d1");
  // A directory cannot be moved below itself, as the tree would lose its connection to the root.
  EXPECT_EQ(fs.Rename(this->P("d2"), this->P("d2/sub")).Message(),
            "rename " + this->P("d2") + " " + this->P("d2/sub") + ": invalid argument");
  // A file cannot replace a directory. Only the failure is checked, not its text, and "dest" must
  // still be in place for the steps that follow.
  EXPECT_TRUE(fs.Rename(this->P("dest"), this->P("d2")));

  ASSERT_FALSE(fs.Chmod(this->P("dest"), 0604));
  // A mode set by Chmod is not reduced by the umask, so all of 0604 must arrive, and the file type
  // must survive beside it.
  EXPECT_EQ(fs.Stat(this->P("dest"))->Perm(), 0604u);
  EXPECT_TRUE(fs.Stat(this->P("dest"))->IsRegular());
  ASSERT_FALSE(fs.Chown(this->P("dest"), 12345, 23456));
  auto info = fs.Stat(this->P("dest"));
  EXPECT_EQ(info->uid, 12345u);
  EXPECT_EQ(info->gid, 23456u);
  ASSERT_FALSE(fs.SyncDir(this->world_.root));
}

TYPED_TEST(FsTest, TempFiles) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto file = TempFile(this->fs(), this->world_.root, "state.hcl*.tmp");
    ASSERT_TRUE(file.ok()) << file.error().Message();
    // The star gives way to nine digits, so a name looks like state.hcl123456789.tmp. Without a
    // star, as with "base" below, the digits go at the end.
    EXPECT_THAT((*file)->Name(), MatchesRegex(".*/state\\.hcl[0-9]{9}\\.tmp"));
    EXPECT_EQ((*file)->Stat()->Perm(), 0600u);
    names.insert((*file)->Name());
  }
  // The set drops duplicates, so 20 entries mean that 20 calls gave 20 different names.
  EXPECT_EQ(names.size(), 20u);
  auto plain = TempFile(this->fs(), this->world_.root, "base");
  ASSERT_TRUE(plain.ok());
  EXPECT_THAT((*plain)->Name(), MatchesRegex(".*/base[0-9]{9}"));
  EXPECT_EQ(TempFile(this->fs(), this->world_.root, "a/b").error().Message(),
            "createtemp a/b: pattern contains path separator");
  EXPECT_TRUE(IsNotExist(TempFile(this->fs(), this->P("missing"), "x").error()));
}

TYPED_TEST(FsTest, Walk) {
  Fs& fs = this->fs();
  ASSERT_FALSE(fs.MkdirAll(this->P("t/b/deep"), 0755));
  ASSERT_FALSE(fs.MkdirAll(this->P("t/skip/inner"), 0755));
  this->Write("t/a", "");
  this->Write("t/b/deep/f", "");
  this->Write("t/c", "");
  this->Write("t/skip/x", "");
  ASSERT_FALSE(fs.Mkdir(this->P("elsewhere"), 0755));
  this->Write("elsewhere/hidden", "");
  // The link leads to a directory with a file in it. "hidden" must never be seen, which shows that
  // the walk reports links without following them.
  ASSERT_FALSE(fs.Symlink(this->P("elsewhere"), this->P("t/b/link")));

  const std::string root = this->P("t");
  // Cuts the root off the front, so the root itself becomes "" and is recorded as "/" once the
  // directory suffix is added.
  auto rel = [&](const std::string& path) { return path.substr(root.size()); };
  std::vector<std::string> seen;
  core::Error err = Walk(fs, root, [&](const std::string& path, const core::Result<FileInfo>& info) -> core::Error {
    EXPECT_TRUE(info.ok());
    seen.push_back(rel(path) + (info->IsSymlink() ? "@" : info->IsDir() ? "/" : ""));
    // SkipDir from a directory keeps its own entry but leaves out what is below it: "/skip/" is
    // seen, "x" and "inner" are not.
    if (info->name == "skip") return SkipDir;
    return {};
  });
  EXPECT_FALSE(err);
  EXPECT_THAT(seen, ElementsAre("/", "/a", "/b/", "/b/deep/", "/b/deep/f", "/b/link@", "/c",
                                "/skip/"));

  // SkipDir from a file leaves out the rest of its directory; another error
  // stops the walk and comes back.
  seen.clear();
  const core::Error stop = core::MakeError("stop");
  err = Walk(fs, root, [&](const std::string& path, const core::Result<FileInfo>& info) -> core::Error {
    seen.push_back(rel(path));
    // "f" is the last entry of "deep", so the walk must go on in the parent with "/b/link";
    // skipping more than one level would lose that entry.
    if (rel(path) == "/b/deep/f") return SkipDir;
    if (rel(path) == "/c") return stop;
    return {};
  });
  EXPECT_TRUE(err.Is(stop));
  // "/c" is recorded before it returns `stop`, and "/skip", next in order, is never reached.
  EXPECT_THAT(seen, ElementsAre("", "/a", "/b", "/b/deep", "/b/deep/f", "/b/link", "/c"));

  // A missing root is reported to the function.
  err = Walk(fs, this->P("none"), [&](const std::string& path, const core::Result<FileInfo>& info) {
    // `info` holds an error here and no file data. Returning that error makes it the result of the
    // walk.
    EXPECT_TRUE(IsNotExist(info.error()));
    return info.error();
  });
  EXPECT_TRUE(IsNotExist(err));
}

// The bound holds whatever the file is: a regular file's size, and a
// device or a pipe that gives more than the bound (or never ends) is read
// up to it and no further. A pipe that ends within it is read whole.
TEST(ReadFileAtMost, StopsAtTheBoundWhateverTheFileIs) {
  ::signal(SIGPIPE, SIG_IGN);
  tests::support::TempDir tmp;
  auto fs = NewOsFs();
  constexpr size_t kLimit = size_t{1} << 20;
  const std::string at = tmp.path() + "/at", past = tmp.path() + "/past";
  ASSERT_FALSE(WriteFile(*fs, at, std::string(kLimit, 'a'), 0644));
  // One byte over the bound is the smallest size that must be refused.
  ASSERT_FALSE(WriteFile(*fs, past, std::string(kLimit + 1, 'a'), 0644));
  // A FIFO with a writer of `bytes` bytes (-1: without end, until the
  // reader goes).
  auto fifo = [&](const std::string& name, int64_t bytes) {
    const std::string path = tmp.path() + "/" + name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The thread outlives this call of the lambda, so it takes copies of the path and the count,
    // not references.
    return std::make_pair(path, std::thread([path, bytes] {
                            // Opening a FIFO for writing blocks until a reader opens it, so the
                            // writer waits here until the loop reaches its row.
                            int fd = ::open(path.c_str(), O_WRONLY);
                            const std::string block(4096, 'z');
                            // Data goes out in whole blocks, so `bytes` must be a multiple of 4096
                            // to be exact: 8192 is two blocks, `kLimit` is 256.
                            for (int64_t sent = 0; bytes < 0 || sent < bytes; sent += 4096) {
                              // With SIGPIPE ignored, writing to a pipe whose reader has gone
                              // returns an error instead of killing the process. This is how the
                              // endless writer stops.
                              if (::write(fd, block.data(), block.size()) < 0) break;
                            }
                            ::close(fd);
                          }));
  };
  auto endless = fifo("endless", -1), short_one = fifo("short", 8192), at_bound = fifo("at-bound", kLimit);
  struct Case {
    std::string path;
    size_t want;  // bytes read; 0 for the refusal
  };
  for (const Case& c : std::vector<Case>{{at, kLimit},
                                         {past, 0},
                                         {"/dev/zero", 0},
                                         {endless.first, 0},
                                         {short_one.first, 8192},
                                         {at_bound.first, kLimit}}) {
    SCOPED_TRACE(c.path);
    // Every row is read, whatever an earlier one gave: a writer whose pipe
    // is never opened would hold its thread, and the test, for good.
    auto data = ReadFileAtMost(*fs, c.path, kLimit);
    // 0 marks a refusal, so this table cannot hold an empty file as a case. Checks in the loop are
    // EXPECT, not ASSERT: leaving early would destroy threads that were not joined, which ends the
    // program.
    if (c.want == 0) {
      EXPECT_FALSE(data.ok());
      if (!data.ok()) {
        // The "1 MiB" in the text belongs to `kLimit`; the two have to change together.
        EXPECT_EQ(data.error().Message(), c.path + " is larger than 1 MiB, more than such a file may hold");
      }
    } else {
      EXPECT_TRUE(data.ok()) << data.error().Message();
      if (data.ok()) EXPECT_EQ(data->size(), c.want);
    }
  }
  // Returns once the reader has closed the endless pipe and the writer's next write has failed.
  endless.second.join();
  short_one.second.join();
  at_bound.second.join();
}

// A FIFO whose writer never comes holds the read only until the program's
// interrupt (here a SIGINT pending on this thread).
TEST(ReadFileAtMost, TheInterruptEndsTheWaitForAPipesWriter) {
  tests::support::TempDir tmp;
  auto fs = NewOsFs();
  const std::string path = tmp.path() + "/fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  sigset_t sigint, old;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  // SIGINT must be blocked before it is raised. It then stays pending on this thread instead of
  // ending the process.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &sigint, &old), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  auto data = ReadFileAtMost(*fs, path, 1024);
  // A zero timeout makes sigtimedwait a poll: it takes a SIGINT that is still pending, or returns
  // at once when there is none. This has to come before the old mask is restored, or the signal
  // would be delivered then.
  const timespec none{0, 0};
  ::sigtimedwait(&sigint, nullptr, &none);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Checked only after the mask is back, so a failure here cannot leave SIGINT blocked for later
  // tests.
  ASSERT_FALSE(data.ok());
  EXPECT_TRUE(data.error().Is(core::ErrInterrupted)) << data.error().Message();
}

TEST(PathHelpers, CleanJoinBaseDir) {
  struct Case {
    std::string in, clean, base, dir;
  };
  // Base looks at the path as written, while Dir cleans what stands before the last slash. For
  // "a//b/./c/.." the last element is "..", and "a//b/./c/" cleans to "a/b/c". In "/../x/" the
  // trailing slash makes Dir "/x", not "/".
  for (const Case& c : std::vector<Case>{{"", ".", ".", "."},
                                         {"/", "/", "/", "/"},
                                         {"a//b/./c/..", "a/b", "..", "a/b/c"},
                                         {"/../x/", "/x", "x", "/x"},
                                         {"../../a", "../../a", "a", "../.."},
                                         {"/etc/hosts", "/etc/hosts", "hosts", "/etc"},
                                         {"name", "name", "name", "."}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.clean);
    EXPECT_EQ(Base(c.in), c.base);
    EXPECT_EQ(Dir(c.in), c.dir);
  }
  EXPECT_EQ(Join("/a/", "b"), "/a/b");
  EXPECT_EQ(Join("./src", "f"), "src/f");
  // An empty element is left out; joined with a slash, it would turn "f" into the absolute "/f".
  EXPECT_EQ(Join("", "f"), "f");
  EXPECT_EQ(Join("/", ""), "/");
}

}  // namespace
}  // namespace traskel::base::fs

/*
 * Tests the file helpers and the file lock on the real filesystem in temporary directories and on
 * the in-memory one. A forwarding filesystem with hooks lets a test inject open failures, hold
 * workers together or falsify the sizes the walk sees. The lock tests fork, since the lock is
 * there to exclude other processes, and use pipes to learn when a child holds it and to tell it to
 * let go. Children leave through _exit, so they do not return into the test runner. Checks that
 * hand files to another user run only as root.
 */
#include "base/fs/file_helpers.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <thread>

#include "base/concurrency/done_chan.h"
#include "base/fs/file_lock.h"
#include "tests/support/fake_sleep.h"
#include "tests/support/fs_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/within.h"

namespace traskel::base::fs {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using tests::support::Touch;

TEST(CopyFile, CopiesBytesAndMode) {
  for (bool os : {true, false}) {
    SCOPED_TRACE(os ? "os" : "memory");
    tests::support::TempDir tmp;
    auto fs = os ? traskel::base::fs::NewOsFs() : traskel::base::fs::NewMemFs();
    const std::string dir = os ? tmp.path() : "/m";
    ASSERT_FALSE(fs->MkdirAll(dir, 0755));
    // 200000 bytes take four reads of the 65536-byte buffer, three full and one of 3392, so the
    // copy has to join pieces.
    tests::support::Touch(*fs, dir + "/src", 0751, std::string(200000, 'q'));
    // The destination exists with other bits and text, and both have to be replaced: 0600 must
    // become 0751.
    tests::support::Touch(*fs, dir + "/dst", 0600, "old longer content");
    ASSERT_FALSE(CopyFile(*fs, dir + "/src", dir + "/dst"));
    EXPECT_EQ(*traskel::base::fs::ReadFile(*fs, dir + "/dst"), std::string(200000, 'q'));
    EXPECT_EQ(fs->Stat(dir + "/dst")->Perm(), 0751u);
    // The open error is returned as it is, so not-exist stays recognisable to the caller.
    EXPECT_TRUE(traskel::base::fs::IsNotExist(CopyFile(*fs, dir + "/none", dir + "/x")));
  }
}

// A filesystem over another with hooks, to make files vanish or change while
// they are copied.
class HookFs final : public traskel::base::fs::Fs {
 public:
  explicit HookFs(traskel::base::fs::Fs& inner) : inner_(inner) {}
  // An error returned here is given to the caller in place of the open; an empty one lets it go
  // ahead. The hook may also block, which holds up the calling worker.
  std::function<core::Error(const std::string& path, int flags)> on_open;
  // Edits the answer only, not the file, so the walk can be told a size that the copy then finds
  // to differ.
  std::function<void(const std::string& path, traskel::base::fs::FileInfo& info)> on_lstat;

  core::Result<traskel::base::fs::FilePtr> OpenFile(const std::string& p, int flags,
                                                    traskel::base::fs::Mode perm) override {
    if (on_open) {
      if (core::Error err = on_open(p, flags)) return err;
    }
    return inner_.OpenFile(p, flags, perm);
  }
  core::Result<traskel::base::fs::FileInfo> Stat(const std::string& p) override { return inner_.Stat(p); }
  core::Result<traskel::base::fs::FileInfo> Lstat(const std::string& p) override {
    auto info = inner_.Lstat(p);
    if (info.ok() && on_lstat) on_lstat(p, *info);
    return info;
  }
  core::Result<std::vector<traskel::base::fs::FileInfo>> ReadDir(const std::string& p) override {
    return inner_.ReadDir(p);
  }
  core::Error Mkdir(const std::string& p, traskel::base::fs::Mode m) override { return inner_.Mkdir(p, m); }
  core::Error MkdirAll(const std::string& p, traskel::base::fs::Mode m) override { return inner_.MkdirAll(p, m); }
  core::Error Remove(const std::string& p) override { return inner_.Remove(p); }
  core::Error RemoveAll(const std::string& p) override { return inner_.RemoveAll(p); }
  core::Error Rename(const std::string& a, const std::string& b) override { return inner_.Rename(a, b); }
  core::Error Chmod(const std::string& p, traskel::base::fs::Mode m) override { return inner_.Chmod(p, m); }
  core::Error Chown(const std::string& p, uint32_t u, uint32_t g) override { return inner_.Chown(p, u, g); }
  core::Error Lchown(const std::string& p, uint32_t u, uint32_t g) override { return inner_.Lchown(p, u, g); }
  core::Error Symlink(const std::string& t, const std::string& l) override { return inner_.Symlink(t, l); }
  core::Result<std::string> Readlink(const std::string& p) override { return inner_.Readlink(p); }
  core::Error SyncDir(const std::string& p) override { return inner_.SyncDir(p); }
  bool IsOs() const override { return inner_.IsOs(); }

 private:
  // Not owned; it must outlive this object.
  traskel::base::fs::Fs& inner_;
};

// Runs `fn` on its own thread and reports whether it ended within `limit`, so
// that a copy that blocks fails the test instead of hanging it.
bool FinishesWithin(std::chrono::milliseconds limit, std::function<void()> fn) {
  auto done = concurrency::NewDoneChan();
  // Detached, because joining a blocked fn would hang the test after all. The channel handle is
  // copied into the thread, which may still close it after the wait has given up.
  std::thread([fn = std::move(fn), done] {
    fn();
    done->Close();
  }).detach();
  return done->WaitFor(limit);
}

TEST(BestEffortParallelCopy, CopiesTreesLinksAndLeavesOutSpecialFiles) {
  tests::support::TempDir tmp;
  auto fs = traskel::base::fs::NewOsFs();
  const std::string src = tmp / "src", dst = tmp / "out/dst";
  ASSERT_FALSE(fs->MkdirAll(src + "/sub/deeper", 0700));
  tests::support::Touch(*fs, src + "/a.txt", 0600, "alpha");
  tests::support::Touch(*fs, src + "/sub/b.bin", 0755, std::string(300000, 'b'));
  tests::support::Touch(*fs, src + "/sub/deeper/empty", 0644, "");
  // None of the three links may be followed: one names a file, one a directory and one nothing at
  // all.
  ASSERT_FALSE(fs->Symlink("a.txt", src + "/link-to-file"));
  ASSERT_FALSE(fs->Symlink("sub", src + "/link-to-dir"));
  ASSERT_FALSE(fs->Symlink("../outside/none", src + "/dangling"));
  // No writer ever opens the FIFO, so opening it for reading in blocking mode would wait forever;
  // the time limit around the copy turns that into a failure.
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string sock_path = src + "/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Only root can give files away, so other users copy as themselves, where the ownership steps
  // change nothing.
  const bool root = ::geteuid() == 0;
  const UserInfo user = root ? UserInfo{4242, 4343} : GetCurrentUserInfo();
  core::Error err;
  ASSERT_TRUE(FinishesWithin(10s, [&] { err = BestEffortParallelCopy(*fs, src, dst, &user, 3); }))
      << "the copy blocked";
  ::close(sock);
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(*traskel::base::fs::ReadFile(*fs, dst + "/a.txt"), "alpha");
  EXPECT_EQ(*traskel::base::fs::ReadFile(*fs, dst + "/sub/b.bin"), std::string(300000, 'b'));
  EXPECT_EQ(*traskel::base::fs::ReadFile(*fs, dst + "/sub/deeper/empty"), "");
  // 0600 and 0755 both turn into 0640. The exact figures assume a creation mask that clears none
  // of these bits, such as 022.
  EXPECT_EQ(fs->Stat(dst + "/a.txt")->Perm(), 0640u) << "files get 0640, not the source's mode";
  EXPECT_EQ(fs->Stat(dst + "/sub/b.bin")->Perm(), 0640u);
  EXPECT_EQ(fs->Stat(dst + "/sub")->Perm(), 0750u);
  for (const char* link : {"link-to-file", "link-to-dir", "dangling"}) {
    SCOPED_TRACE(link);
    // Lstat looks at the link itself; Stat would fail on the dangling one.
    auto info = fs->Lstat(dst + "/" + link);
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(info->IsSymlink());
    EXPECT_EQ(*fs->Readlink(dst + "/" + link), *fs->Readlink(src + "/" + link));
    if (root) {
      EXPECT_EQ(info->uid, 4242u);
    }
  }
  EXPECT_FALSE(fs->Lstat(dst + "/fifo").ok());
  EXPECT_FALSE(fs->Lstat(dst + "/sock").ok());
  if (root) {
    for (const char* p : {"", "/sub", "/sub/deeper", "/a.txt", "/sub/b.bin"}) {
      SCOPED_TRACE(p);
      EXPECT_EQ(fs->Stat(dst + p)->uid, 4242u);
      EXPECT_EQ(fs->Stat(dst + p)->gid, 4343u);
    }
    EXPECT_FALSE(UnsafeAssertUIDGidAll(*fs, dst, &user));
    EXPECT_EQ(fs->Stat(tmp / "out")->uid, 4242u) << "missing parents are created for the user";
    EXPECT_EQ(fs->Stat(src + "/a.txt")->uid, 0u) << "a link's target is never touched";
  }
}

TEST(BestEffortParallelCopy, Failures) {
  auto mem = traskel::base::fs::NewMemFs();
  // The percent signs must come out unchanged in the messages, so paths have to be inserted as
  // text and never read as a format.
  ASSERT_FALSE(mem->MkdirAll("/s%d/sub", 0755));
  tests::support::Touch(*mem, "/s%d/f1", 0644, "one");
  tests::support::Touch(*mem, "/s%d/f2", 0644, "two");
  tests::support::Touch(*mem, "/file", 0644, "x");
  const UserInfo me = GetCurrentUserInfo();

  EXPECT_EQ(BestEffortParallelCopy(*mem, "/file", "/d", &me, 2).Message(),
            "BestEffortParallelCopy expects source=/file to be a directory, got a file");
  EXPECT_EQ(BestEffortParallelCopy(*mem, "/none", "/d", &me, 2).Message(),
            "failed to Stat(source=/none): stat /none: no such file or directory");
  // The destination itself may exist, but its subdirectories are made with Mkdir, which refuses
  // one that is there already.
  ASSERT_FALSE(mem->MkdirAll("/existing/sub", 0755));
  EXPECT_EQ(BestEffortParallelCopy(*mem, "/s%d", "/existing", &me, 2).Message(),
            "failed to Mkdir(/existing/sub, 0750): mkdir /existing/sub: file exists");

  // Two files that fail together: both errors, numbered, and the last one's
  // text at the end.
  HookFs hooks(*mem);
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  // Holds the first failing worker until the second arrives; otherwise the first failure could
  // cancel the other copy and leave one error instead of two. The five-second limit keeps the test
  // from hanging if the second never comes.
  hooks.on_open = [&](const std::string& path, int flags) -> core::Error {
    if (path.rfind("/d%s/", 0) != 0) return {};
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return waiting >= 2; });
    return traskel::base::fs::MakePathError("open", path, EACCES);
  };
  core::Error err = BestEffortParallelCopy(hooks, "/s%d", "/d%s", &me, 2);
  ASSERT_TRUE(err);
  // Either file may come first, because the order in which the workers fail is not fixed.
  const std::string e1 =
      "failed to OpenFile\\(destination=/d%s/f[12]\\) for write: open /d%s/f[12]: permission denied";
  // The group captures the text of error #2, and \1 demands the same text again at the end, where
  // the wrapped cause is printed.
  const std::regex expected("2 error\\(s\\) occurred when copying 2 files from /s%d to /d%s:\n\terror #1: " +
                            e1 + "\n\terror #2: (" + e1 + "): \\1");
  EXPECT_TRUE(std::regex_match(err.Message(), expected)) << err.Message();
}

TEST(BestEffortParallelCopy, VanishedAndChangingFilesAreLeftOut) {
  auto mem = traskel::base::fs::NewMemFs();
  ASSERT_FALSE(mem->MkdirAll("/s", 0755));
  tests::support::Touch(*mem, "/s/gone", 0644, "g");
  tests::support::Touch(*mem, "/s/grows", 0644, "12345");
  tests::support::Touch(*mem, "/s/stays", 0644, "s");
  HookFs hooks(*mem);
  hooks.on_open = [](const std::string& path, int) -> core::Error {
    if (path == "/s/gone") return traskel::base::fs::MakePathError("open", path, ENOENT);
    return {};
  };
  // The walk reports 3 bytes and the copy reads 5, so the counts differ and the destination file
  // is removed again without an error.
  hooks.on_lstat = [](const std::string& path, traskel::base::fs::FileInfo& info) {
    if (path == "/s/grows") info.size = 3;  // the walk saw it smaller
  };
  const UserInfo me = GetCurrentUserInfo();
  ASSERT_FALSE(BestEffortParallelCopy(hooks, "/s", "/d", &me, 4));
  std::vector<std::string> names;
  auto entries = mem->ReadDir("/d");
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_THAT(names, ElementsAre("stays"));
}

TEST(Ownership, ChownMkdirAndChecks) {
  tests::support::TempDir tmp;
  auto fs = traskel::base::fs::NewOsFs();
  auto mem = traskel::base::fs::NewMemFs();
  const UserInfo me = GetCurrentUserInfo();
  tests::support::Touch(*fs, tmp / "f", 0644, "x");

  EXPECT_EQ(Chown(*fs, tmp / "f", nullptr).Message(), "Violated invariant: user must not be nil");
  const UserInfo other_group{me.UID, me.GID + 77};
  ASSERT_FALSE(Chown(*fs, tmp / "f", &other_group));
  EXPECT_EQ(fs->Stat(tmp / "f")->gid, static_cast<uint32_t>(me.GID)) << "the group alone changes nothing";

  // The path exists as a file, so the call fails with ENOTDIR before anything is created.
  EXPECT_EQ(MkDirAndChownAll(*fs, tmp / "f", 0750, &me).Message(), "mkdir " + tmp / "f" + ": not a directory");
  ASSERT_FALSE(MkDirAndChownAll(*fs, tmp.path(), 0700, &me));
  EXPECT_EQ(fs->Stat(tmp.path())->Perm(), 0700u) << "an existing directory is left alone";
  ASSERT_FALSE(MkDirAndChownAll(*mem, "/x/y/z", 0750, &me));
  EXPECT_TRUE(mem->Stat("/x/y/z")->IsDir());

  auto ids = GetFileUIDGid(*fs, tmp / "f");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->UID, me.UID);
  tests::support::Touch(*mem, "/m", 0644);
  EXPECT_EQ(GetFileUIDGid(*mem, "/m").error().Message(), "Cannot get uid or gid of path '/m'");
  EXPECT_TRUE(traskel::base::fs::IsNotExist(GetFileUIDGid(*fs, tmp / "none").error()));
  auto owner = GetFileOwner(*fs, "/");
  ASSERT_TRUE(owner.ok()) << owner.error().Message();
  EXPECT_EQ(owner->user, "root");
  EXPECT_EQ(owner->group, "root");

  if (::geteuid() != 0) GTEST_SKIP() << "handing files to other users needs root";
  const UserInfo other{4242, 4343};
  // Both levels are missing and each must be handed over: p is checked for its user and q for its
  // group.
  ASSERT_FALSE(MkDirAndChownAll(*fs, tmp / "p/q", 0750, &other));
  EXPECT_EQ(fs->Stat(tmp / "p")->uid, 4242u);
  EXPECT_EQ(fs->Stat(tmp / "p/q")->gid, 4343u);
  EXPECT_EQ(fs->Stat(tmp.path())->uid, 0u) << "existing directories keep their owner";
  // The process is root here while the tree belongs to 4242, so the top directory p is already the
  // first mismatch.
  EXPECT_EQ(UnsafeAssertUIDGidAll(*fs, tmp / "p", &me).Message(),
            fmt::format("Path '{}' uid: 4242, gid: 4343 does not match target uid: {}, gid: {}",
                        tmp / "p", me.UID, me.GID));
  EXPECT_FALSE(UnsafeAssertUIDGidAll(*fs, tmp / "p", &other));
}

// ---- file locks ----

// Increments a counter file under the lock `rounds` times.
void CountUnderLock(const std::string& lock_path, const std::string& counter, int rounds) {
  auto fs = traskel::base::fs::NewOsFs();
  for (int i = 0; i < rounds; ++i) {
    // Each step has its own exit code, so the status the parent sees tells whether taking the lock
    // (2), writing (3) or releasing (4) failed.
    auto lock = AcquireFileWriteLock({lock_path, fs.get(), nullptr});
    if (!lock.ok()) ::_exit(2);
    auto text = traskel::base::fs::ReadFile(*fs, counter);
    int n = text.ok() && !text->empty() ? std::stoi(*text) : 0;
    // Invites a switch to the other process between read and write, where an increment would be
    // lost without the lock.
    std::this_thread::yield();
    if (fs::WriteFile(*fs, counter, std::to_string(n + 1), 0644)) ::_exit(3);
    if (lock->Release()) ::_exit(4);
  }
}

// Whether another process can take the lock right now.
bool LockFreeForOthers(const std::string& path) {
  // The try needs a process of its own: fcntl locks belong to a process and do not conflict within
  // it, and a forked child does not inherit them. F_SETLK fails at once instead of waiting, and a
  // lock it gets ends with the child. A file that cannot be opened counts as not free.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileLock, TwoProcessesTakeTurns) {
  tests::support::TempDir tmp;
  const std::string lock_path = tmp / "x.lock", counter = tmp / "counter";
  std::vector<pid_t> children;
  // Two children of 300 rounds each must leave the counter at 600.
  for (int c = 0; c < 2; ++c) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CountUnderLock(lock_path, counter, 300);
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto fs = traskel::base::fs::NewOsFs();
  EXPECT_EQ(*traskel::base::fs::ReadFile(*fs, counter), "600") << "an increment was lost: the lock did not exclude";
  EXPECT_EQ(fs->Stat(lock_path)->size, 0u) << "the lock file is never written";
  EXPECT_EQ(fs->Stat(lock_path)->Perm(), 0640u);
}

TEST(FileLock, ReleasedOnEveryWayOut) {
  tests::support::TempDir tmp;
  auto fs = traskel::base::fs::NewOsFs();
  const std::string path = tmp / "l.lock";
  {
    auto lock = AcquireFileWriteLock({path, fs.get(), nullptr});
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
    EXPECT_FALSE(LockFreeForOthers(path)) << "held";
    ASSERT_FALSE(lock->Release());
    EXPECT_TRUE(LockFreeForOthers(path));
    // The handle has given up its lock, so a second release is an error here, unlike with the
    // in-memory lock.
    EXPECT_EQ(lock->Release().Message(), "invalid argument");
  }
  {
    auto lock = AcquireFileWriteLock({path, fs.get(), nullptr});
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(LockFreeForOthers(path));
  }
  EXPECT_TRUE(LockFreeForOthers(path)) << "leaving the scope releases the lock";

  // A holder killed while holding it frees it.
  int ready[2];
  // The child writes one byte once it has tried for the lock, so the parent does not go on before
  // it is held.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = AcquireFileWriteLock({path, fs.get(), nullptr});
    char c = lock.ok() ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(LockFreeForOthers(path));
  // Starts as an error, so only a successful acquire can make the check below pass.
  core::Result<FileLock> waited = core::MakeError("not taken");
  std::thread waiter([&] { waited = AcquireFileWriteLock({path, fs.get(), nullptr}); });
  // Gives the waiter time to meet the held lock before the holder dies. SIGKILL runs no
  // destructor, so the release can only come from the system.
  std::this_thread::sleep_for(50ms);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  waiter.join();
  EXPECT_TRUE(waited.ok()) << "the waiting acquire got the lock once its holder died";
  ::close(ready[0]);
  ::close(ready[1]);

  if (::geteuid() == 0) {
    const UserInfo other{4242, 4343};
    auto owned = AcquireFileWriteLock({tmp / "owned.lock", fs.get(), &other});
    ASSERT_TRUE(owned.ok());
    EXPECT_EQ(fs->Stat(tmp / "owned.lock")->uid, 4242u);
  }
}

// A lock that another process holds is waited for in pauses of the sleep
// seam: the wait ends with its context, and takes the lock once it is free.
TEST(FileLock, WaitsWithinItsContext) {
  tests::support::TempDir tmp;
  auto fs = traskel::base::fs::NewOsFs();
  const std::string path = tmp / "held.lock";
  // ready carries the child's report, quit the order to let go: the child's read on quit ends when
  // the last write end is closed, which is why the child first closes its own copy.
  int ready[2], quit[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(quit), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(quit[1]);
    auto lock = AcquireFileWriteLock({path, fs.get(), nullptr});
    char c = lock.ok() ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    if (::read(quit[0], &c, 1) < 0) ::_exit(1);  // until told, or the test ends
    ::_exit(0);
  }
  ::close(quit[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancels at the fourth pause, when 5, 10, 20 and 40 ms have been asked for; each pause doubles
  // the one before.
  tests::support::FakeSleep cancelling([cancel = cancel](int pause) {
    if (pause == 4) cancel();
  });
  auto start = core::Clock::now();
  auto refused =
      tests::support::Within(std::chrono::seconds(30), "the wait for a held lock, its context cancelled", [&] {
        return AcquireFileWriteLock({path, fs.get(), nullptr, ctx, cancelling.Func()});
      });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "waiting for the lock on " + path + ": context canceled");
  EXPECT_TRUE(refused.error().Is(core::ErrCanceled));
  EXPECT_THAT(cancelling.Pauses(), ElementsAre(5ms, 10ms, 20ms, 40ms));
  EXPECT_LT(core::Clock::now() - start, 5s);

  // The holder lets go at the third pause; the next try takes the lock.
  tests::support::FakeSleep releasing([&](int pause) {
    // Closing the last write end ends the child's read, and waiting for the child ensures its lock
    // is gone before the next try. So exactly three pauses are recorded.
    if (pause != 3) return;
    ::close(quit[1]);
    ::waitpid(holder, nullptr, 0);
  });
  auto taken = AcquireFileWriteLock({path, fs.get(), nullptr, core::Context::Background(), releasing.Func()});
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  EXPECT_EQ(releasing.Pauses().size(), 3u);
  EXPECT_FALSE(LockFreeForOthers(path));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(FileLock, InMemoryLockNeverBlocks) {
  auto mem = traskel::base::fs::NewMemFs();
  auto first = AcquireFileWriteLock({"/l.lock", mem.get(), nullptr});
  // Taken while the first is still held: in memory the lock excludes nobody, and a second release
  // succeeds too.
  auto second = AcquireFileWriteLock({"/l.lock", mem.get(), nullptr});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(traskel::base::fs::Exists(*mem, "/l.lock")) << "nothing is created";
  EXPECT_FALSE(first->Release());
  EXPECT_FALSE(first->Release());
}

}  // namespace
}  // namespace traskel::base::fs

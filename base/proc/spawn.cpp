#include "base/proc/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/core/interrupt.h"
#include "base/core/textcompat.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace traskel::base::proc {
namespace {

// What the child reports through the error pipe when it cannot exec.
struct ChildFailure {
  int err;
};

// Once the terminal is gone, every child goes in a session of its own: the
// hang-ups still to come (the shell passes its own on) are sent to this
// program's process group, and an undo's commands outlive them.
bool OwnSession(const SpawnRequest& req) { return req.new_session || core::HangUpNoted(); }

[[noreturn]] void ChildFail(int pipe_fd) {
  ChildFailure failure{errno};
  ssize_t ignored = write(pipe_fd, &failure, sizeof failure);
  (void)ignored;
  _exit(127);
}

// Runs in the child between fork and exec: only async-signal-safe calls, and
// raw system calls for the credentials so that only this thread is touched.
[[noreturn]] void Child(const SpawnRequest& req, char* const* argv, char* const* envp,
                        const gid_t* groups, size_t ngroups, int err_fd, pid_t parent) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);

  if (OwnSession(req) && setsid() < 0) ChildFail(err_fd);

  // Move every source descriptor above the targets first, so that installing
  // one never overwrites another that is still to be installed.
  const int n = static_cast<int>(req.fds.size());
  err_fd = fcntl(err_fd, F_DUPFD_CLOEXEC, n);
  if (err_fd < 0) _exit(127);
  int moved[64];
  for (int i = 0; i < n; ++i) {
    moved[i] = fcntl(req.fds[i], F_DUPFD_CLOEXEC, n);
    if (moved[i] < 0) ChildFail(err_fd);
  }
  for (int i = 0; i < n; ++i) {
    if (dup2(moved[i], i) < 0) ChildFail(err_fd);
  }
  // Nothing else of this process leaks into the child.
  syscall(SYS_close_range, static_cast<unsigned>(n), ~0U, CLOSE_RANGE_CLOEXEC);

  if (req.credential) {
    if (groups && syscall(SYS_setgroups, ngroups, groups) < 0) ChildFail(err_fd);
    gid_t gid = req.credential->gid;
    uid_t uid = req.credential->uid;
    if (syscall(SYS_setresgid, gid, gid, gid) < 0) ChildFail(err_fd);
    if (syscall(SYS_setresuid, uid, uid, uid) < 0) ChildFail(err_fd);
  }
  // Set after the credentials: changing them clears the parent-death signal.
  if (req.death_signal != 0) {
    if (prctl(PR_SET_PDEATHSIG, req.death_signal) < 0) ChildFail(err_fd);
    if (getppid() != parent) kill(getpid(), req.death_signal);
  }
  execve(req.path.c_str(), argv, envp);
  ChildFail(err_fd);
}

core::Result<pid_t> SpawnHere(const SpawnRequest& req) {
  if (req.fds.size() > 64) return core::MakeError("too many descriptors for a child process");
  std::vector<char*> argv;
  for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : req.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<gid_t> groups;
  bool set_groups = req.credential && req.credential->groups;
  if (set_groups) groups.assign(req.credential->groups->begin(), req.credential->groups->end());

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) < 0) {
    return core::Errorf("fork/exec {}: {}", req.path, core::ErrnoText(errno));
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(err_pipe[0]);
    close(err_pipe[1]);
    return core::Errorf("fork/exec {}: {}", req.path, core::ErrnoText(e));
  }
  if (pid == 0) {
    close(err_pipe[0]);
    Child(req, argv.data(), envp.data(), set_groups ? groups.data() : nullptr, groups.size(),
          err_pipe[1], parent);
  }
  close(err_pipe[1]);
  ChildFailure failure{};
  ssize_t got;
  do {
    got = read(err_pipe[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(err_pipe[0]);
  if (got == 0) return pid;
  // The child did not exec: reap it and report why.
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int e = got == sizeof failure ? failure.err : EIO;
  return core::Errorf("fork/exec {}: {}", req.path, core::ErrnoText(e));
}

// The common case, without a user switch or a parent-death signal: the C
// library's posix_spawn (a vfork), which does not copy this process's page
// tables as fork does.
core::Result<pid_t> SpawnVfork(const SpawnRequest& req) {
  std::vector<char*> argv;
  for (const auto& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : req.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // Sources that are also targets move above the targets first, so that
  // installing one never overwrites another that is still to be installed.
  const int n = static_cast<int>(req.fds.size());
  std::vector<int> sources = req.fds;
  std::vector<int> moved;
  for (int& fd : sources) {
    if (fd < n) {
      int high = fcntl(fd, F_DUPFD_CLOEXEC, n);
      if (high < 0) {
        for (int m : moved) close(m);
        return core::Errorf("fork/exec {}: {}", req.path, core::ErrnoText(errno));
      }
      moved.push_back(high);
      fd = high;
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < n; ++i) posix_spawn_file_actions_adddup2(&actions, sources[i], i);
  posix_spawn_file_actions_addclosefrom_np(&actions, n);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (OwnSession(req)) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, pipe_default;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_default);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, req.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  for (int m : moved) close(m);
  if (rc != 0) return core::Errorf("fork/exec {}: {}", req.path, core::ErrnoText(rc));
  return pid;
}

// The parent-death signal fires when the thread that forked the child ends,
// not the process. Children that ask for one are forked by threads that live
// as long as the program: a pool that grows to as many as ask at once (up to
// kMaxSpawners), so that starting many children side by side, each waiting
// for its exec, is not done one after another.
class SpawnerPool {
 public:
  static SpawnerPool& Get() {
    static SpawnerPool* instance = new SpawnerPool();  // never destroyed
    return *instance;
  }

  void Run(const std::function<void()>& fn) {
    Job job{&fn};
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&job);
      // More waiting jobs than waiting threads: one more thread, up to the cap.
      if (static_cast<int>(queue_.size()) > idle_ && threads_ < kMaxSpawners) {
        ++threads_;
        std::thread([this] { Serve(); }).detach();
      }
    }
    cv_.notify_one();
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return job.done; });
  }

 private:
  static constexpr int kMaxSpawners = 16;

  struct Job {
    const std::function<void()>* fn;
    bool done = false;
  };

  SpawnerPool() = default;

  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->fn)();
      lock.lock();
      job->done = true;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;       // a job is queued
  std::condition_variable done_cv_;  // a job is done
  std::deque<Job*> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

core::Result<pid_t> Spawn(const SpawnRequest& request) {
  if (!request.credential && request.death_signal == 0) return SpawnVfork(request);
  if (request.death_signal == 0) return SpawnHere(request);
  std::optional<core::Result<pid_t>> result;
  SpawnerPool::Get().Run([&] { result.emplace(SpawnHere(request)); });
  return std::move(*result);
}

std::vector<uint32_t> AccountGroups(uint32_t uid, uint32_t gid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return {gid};
  }
  int n = 64;
  std::vector<gid_t> groups(n);
  while (getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) groups.resize(n);
  return std::vector<uint32_t>(groups.begin(), groups.begin() + n);
}

}  // namespace traskel::base::proc

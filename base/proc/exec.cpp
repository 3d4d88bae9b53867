#include "base/proc/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/core/textcompat.h"
#include "base/proc/look_path.h"
#include "base/proc/spawn.h"
#include "base/text/shellquote.h"

extern char** environ;

namespace traskel::base::proc {

bool IsSecretVariable(std::string_view name) {
  static constexpr std::string_view kSecrets[] = {
      "DRAVIK_PASSWORD",   "EXPORTER_PASSWORD",     "LDAP_BIND_CREDENTIALS",
      "AZURE_STORAGE_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY",
      "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN",    "AWS_CONTAINER_AUTHORIZATION_TOKEN"};
  for (std::string_view secret : kSecrets) {
    if (name == secret) return true;
  }
  return false;
}

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// How long stream copies may go on after a cancelled process has ended (a
// grandchild may still hold the pipe).
constexpr auto kCancelledCopyGrace = std::chrono::milliseconds(200);
// How long they may go on after a process has ended by itself before the
// pipes are looked at: what it wrote is mostly read by then. Once it has
// passed, a pipe that is still open and empty has a process the command left
// running (a daemon that kept its standard output) at its other end, and the
// wait must not be its: the copies are stopped. A pipe at its end, or with
// data still in it, only shows a copy that has not caught up yet (a busy
// machine, a slow writer): it is waited for, up to kExitedCopyBound.
std::atomic<int64_t> exited_copy_grace_ms{3000};
// How long the copies may go on at most after a process has ended by itself:
// bounds a process left running that keeps writing.
constexpr auto kExitedCopyBound = std::chrono::minutes(2);
// How often the pipes are looked at again after the grace.
constexpr auto kCopyRecheck = std::chrono::milliseconds(50);

// Descriptors owned by one run; closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Waits until `fd` is ready for `events` or the abort descriptor fires;
// false when aborted.
bool PollReady(int fd, short events, int abort_fd) {
  pollfd fds[2] = {{fd, events, 0}, {abort_fd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read or write report it
    if (fds[1].revents) return false;
    return true;
  }
}

// Whether one of the output pipes `fds` is still open at its other end and
// holds no data: what is still open after the process has ended is held by
// a process it left running, and nothing of it is on the way.
bool HeldOpenAndSilent(const std::vector<int>& fds) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  int n;
  do {
    n = poll(polled.data(), polled.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return true;
  for (const pollfd& p : polled) {
    if ((p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) return true;
  }
  return false;
}

// A copy thread writes to pipes whose reader may have gone: it gets EPIPE
// instead of a SIGPIPE that would end the program.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// The state of one started process: its PID, whether it has been reaped, the
// stream copies, and what they report. Shared with the context callback and
// with the copy threads, which may outlive the command object.
class ProcessRun {
 public:
  struct Shared {
    std::mutex mu;
    pid_t pid = -1;
    bool reaped = false;
    core::Error copy_err;  // the first failure of a stream copy
    Fd abort;              // eventfd: stop copying
    std::condition_variable copied;
    int copies_running = 0;  // output copies
    // The read ends of the output pipes: kept open until the copies are over
    // (not by them), so that Wait can look at the pipes while they run.
    std::vector<Fd> outputs;
  };

  ProcessRun() : shared_(std::make_shared<Shared>()) {
    shared_->abort = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  ~ProcessRun() {
    // Not waited for: the copies go on by themselves with the shared state.
    for (auto& t : copiers_) t.detach();
    if (stdin_copier_.joinable()) stdin_copier_.detach();
  }

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> copiers_;  // output copies, joined by Wait
  std::thread stdin_copier_;          // may block on its reader; detached by Wait
  core::Subscription ctx_sub_;

  static void RecordCopyError(Shared& s, core::Error err) {
    std::lock_guard lock(s.mu);
    if (!s.copy_err) s.copy_err = std::move(err);
  }

  // Copies the child's output from `fd` to `writer`. After a write failure it
  // keeps draining, so that the child never blocks on a full pipe.
  void CopyOutput(Fd read_end, std::shared_ptr<core::Writer> writer) {
    auto shared = shared_;
    const int fd = read_end.get();
    {
      std::lock_guard lock(shared->mu);
      ++shared->copies_running;
      shared->outputs.push_back(std::move(read_end));
    }
    copiers_.emplace_back([shared, fd, writer = std::move(writer)]() mutable {
      BlockSigpipe();
      struct Done {
        Shared& s;
        ~Done() {
          std::lock_guard lock(s.mu);
          --s.copies_running;
          s.copied.notify_all();
        }
      } done{*shared};
      // Not zeroed: a child that writes little (an SSH master, for as long as
      // it lives) then costs the pages it filled, not the whole buffer.
      std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
      bool failed = false;
      for (;;) {
        ssize_t n = read(fd, buf.get(), kCopyBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          if (!PollReady(fd, POLLIN, shared->abort.get())) break;
          continue;
        }
        if (n < 0) {
          RecordCopyError(*shared, core::Errorf("read |0: {}", core::ErrnoText(errno)));
          break;
        }
        if (n == 0) break;
        if (failed) continue;
        if (core::Error err = writer->Write(std::string_view(buf.get(), n))) {
          RecordCopyError(*shared, err);
          failed = true;
        }
      }
    });
  }

  // Feeds `reader` into the child's standard input through `fd`, then closes
  // it; a child that stops reading ends the copy quietly.
  void CopyInput(Fd fd, std::shared_ptr<core::Reader> reader) {
    auto shared = shared_;
    stdin_copier_ = std::thread([shared, fd = std::move(fd), reader = std::move(reader)]() mutable {
      BlockSigpipe();
      // Not zeroed: most inputs are a line or two (a password, a command
      // line), and a command with a worker of its own per host would
      // otherwise fill the whole buffer for each of them at once.
      std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
      for (;;) {
        core::Result<size_t> got = reader->Read(buf.get(), kCopyBuffer);
        if (!got.ok()) {
          RecordCopyError(*shared, got.error());
          return;
        }
        if (*got == 0) return;
        size_t off = 0;
        while (off < *got) {
          ssize_t n = write(fd.get(), buf.get() + off, *got - off);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno == EAGAIN) {
            if (!PollReady(fd.get(), POLLOUT, shared->abort.get())) return;
            continue;
          }
          if (n < 0) return;  // EPIPE: the child no longer reads
          off += n;
        }
      }
    });
  }

  void Abort() {
    uint64_t one = 1;
    ssize_t ignored = write(shared_->abort.get(), &one, sizeof one);
    (void)ignored;
  }
};

namespace {

// Where `program` is run from: a name without "/" is looked up on this
// process's PATH (the failure shows when the command starts), as a wrapper
// that renames the command (sudo in front of it) expects too.
core::Error ProgramPath(const std::string& program, std::string* path) {
  *path = program;
  if (program.find('/') != std::string::npos) return {};
  core::Result<std::string> found = LookPath(program);
  if (!found.ok()) return found.error();
  *path = *found;
  return {};
}

// The environment of a child that runs `path` with `argv`: the inherited
// one, then `added`; the last value of a name wins. The secrets the
// programs take from their own environment are never inherited: a child
// gets one only when it is added, or when the child is the `printenv` of
// that one name through which a program reads its own environment.
std::vector<std::string> ChildEnvironment(const std::string& path, const std::vector<std::string>& argv,
                                          const std::vector<std::string>& added) {
  const std::string read_by_child =
      path.substr(path.rfind('/') + 1) == "printenv" && argv.size() == 2 ? argv[1] : std::string();
  std::vector<std::string> all;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (IsSecretVariable(name) && name != read_by_child) continue;
    all.emplace_back(entry);
  }
  all.insert(all.end(), added.begin(), added.end());
  std::vector<std::string> env;
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < all.size(); ++i) last[all[i].substr(0, all[i].find('='))] = i;
  for (size_t i = 0; i < all.size(); ++i) {
    if (last[all[i].substr(0, all[i].find('='))] == i) env.push_back(all[i]);
  }
  return env;
}

// This side of the standard streams of a child being started: the child's
// ends, closed here once the child has them; the pipes whose output is
// copied to a writer; the pipe that feeds standard input.
struct ChildStreams {
  struct PendingCopy {
    Fd parent_end;
    std::shared_ptr<core::Writer> writer;
  };
  Fd null_fd;
  std::vector<Fd> child_ends;
  std::vector<PendingCopy> outputs;
  Fd stdin_parent_end;

  core::Result<int> NullDevice() {
    if (null_fd.get() < 0) {
      null_fd = Fd(open("/dev/null", O_RDWR | O_CLOEXEC));
      if (null_fd.get() < 0) return core::Errorf("open /dev/null: {}", core::ErrnoText(errno));
    }
    return null_fd.get();
  }
};

core::Error MakePipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return core::Errorf("pipe: {}", core::ErrnoText(errno));
  read_end = Fd(p[0]);
  write_end = Fd(p[1]);
  return {};
}

// Adds the child's standard input, output and error to `fds`: /dev/null
// for none, a reader's or writer's own descriptor, else a pipe whose other
// end `streams` keeps (one pipe when output and error go to the same
// writer).
core::Error AddStandardStreams(const std::shared_ptr<core::Reader>& in, const std::shared_ptr<core::Writer>& out,
                               const std::shared_ptr<core::Writer>& err, std::vector<int>& fds, ChildStreams& streams) {
  // Standard input.
  if (!in) {
    auto fd = streams.NullDevice();
    if (!fd.ok()) return fd.error();
    fds.push_back(*fd);
  } else if (in->Fd() >= 0) {
    fds.push_back(in->Fd());
  } else {
    Fd r, w;
    if (core::Error failed = MakePipe(r, w)) return failed;
    fcntl(w.get(), F_SETFL, O_NONBLOCK);
    fds.push_back(r.get());
    streams.child_ends.push_back(std::move(r));
    streams.stdin_parent_end = std::move(w);
  }
  // Standard output and error; one pipe when both go to the same writer.
  int shared_out_fd = -1;
  for (const auto* stream : {&out, &err}) {
    const std::shared_ptr<core::Writer>& w = *stream;
    if (!w) {
      auto fd = streams.NullDevice();
      if (!fd.ok()) return fd.error();
      fds.push_back(*fd);
    } else if (w->Fd() >= 0) {
      fds.push_back(w->Fd());
    } else if (stream == &err && err == out && shared_out_fd >= 0) {
      fds.push_back(shared_out_fd);
    } else {
      Fd r, wr;
      if (core::Error failed = MakePipe(r, wr)) return failed;
      fcntl(r.get(), F_SETFL, O_NONBLOCK);
      fds.push_back(wr.get());
      if (stream == &out) shared_out_fd = wr.get();
      streams.child_ends.push_back(std::move(wr));
      streams.outputs.push_back(ChildStreams::PendingCopy{std::move(r), w});
    }
  }
  return {};
}

}  // namespace

ExecCmd::ExecCmd(core::ContextPtr ctx, const std::string& program, const std::vector<std::string>& args)
    : ctx_(std::move(ctx)) {
  if (!ctx_) throw std::logic_error("commander: a command needs a context");
  lookup_err_ = ProgramPath(program, &path_);
  argv_.reserve(args.size() + 1);
  argv_.push_back(program);
  argv_.insert(argv_.end(), args.begin(), args.end());
}

ExecCmd::~ExecCmd() = default;

CmdInfo ExecCmd::Info() const {
  return CmdInfo{path_, std::vector<std::string>(argv_.begin() + 1, argv_.end())};
}

void ExecCmd::SetInfo(const std::string& program, const std::vector<std::string>& args) {
  lookup_err_ = ProgramPath(program, &path_);
  argv_.assign(1, program);
  argv_.insert(argv_.end(), args.begin(), args.end());
}

void ExecCmd::SetEnv(const std::string& name, const std::string& value) {
  env_.push_back(name + "=" + value);
}

void ExecCmd::SetCredential(uint32_t uid, uint32_t gid) { credential_.emplace(uid, gid); }

std::string ExecCmd::PrintableCommand() const {
  return text::PrettyPrintCmd(path_, std::vector<std::string>(argv_.begin() + 1, argv_.end()));
}

core::Result<Pid> ExecCmd::Start() {
  auto fail = [&](const core::Error& cause) -> core::Result<Pid> {
    return core::Wrapf(cause, "failed to start command: `{}`", PrintableCommand());
  };
  if (run_) return fail(core::MakeError("exec: already started"));
  if (lookup_err_) return fail(lookup_err_);
  if (core::Error err = ctx_->Err()) return fail(err);

  SpawnRequest req;
  req.path = path_;
  req.argv = argv_;
  req.env = ChildEnvironment(path_, argv_, env_);
  req.new_session = daemonize_;
  req.death_signal = death_signal_;
  if (credential_) {
    SpawnCredential cred{credential_->first, credential_->second, std::nullopt};
    if (geteuid() == 0 && cred.uid != 0) cred.groups = AccountGroups(cred.uid, cred.gid);
    req.credential = cred;
  }

  auto run = std::make_unique<ProcessRun>();
  ChildStreams streams;
  if (core::Error err = AddStandardStreams(stdin_, stdout_, stderr_, req.fds, streams)) return fail(err);
  req.fds.insert(req.fds.end(), extra_files_.begin(), extra_files_.end());

  core::Result<pid_t> pid = Spawn(req);
  streams.child_ends.clear();
  streams.null_fd.Reset();
  if (!pid.ok()) return fail(pid.error());

  run->shared_->pid = *pid;
  for (auto& out : streams.outputs) run->CopyOutput(std::move(out.parent_end), std::move(out.writer));
  if (streams.stdin_parent_end.get() >= 0) run->CopyInput(std::move(streams.stdin_parent_end), stdin_);
  std::weak_ptr<ProcessRun::Shared> weak = run->shared_;
  run->ctx_sub_ = ctx_->OnDone([weak] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    if (!s->reaped) kill(s->pid, SIGKILL);
  });
  run_ = std::move(run);
  return Pid(*pid);
}

RunResult ExecCmd::Wait() {
  auto fail = [&](ExitCode code, const core::Error& cause) {
    return RunResult{code, core::Wrapf(cause, "error running command: `{}`", PrintableCommand())};
  };
  if (!run_) return fail(-1, core::MakeError("exec: not started"));
  if (waited_) return fail(-1, core::MakeError("exec: Wait was already called"));
  waited_ = true;
  auto& shared = *run_->shared_;

  // Wait without reaping, so that the context's kill can never reach a
  // process that reused the PID; then reap under the lock.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, shared.pid, &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  int status = 0;
  core::Error wait_err;
  {
    std::lock_guard lock(shared.mu);
    pid_t got;
    do {
      got = waitpid(shared.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) wait_err = core::Errorf("wait: {}", core::ErrnoText(errno));
    shared.reaped = true;
  }
  run_->ctx_sub_.Release();

  // Then the copies get a grace: a short one after a cancellation, after
  // which they are stopped; a longer one after the process ended by itself,
  // after which they are stopped only when a pipe is held open in silence by
  // a process left running (or at the outer bound).
  const bool cancelled = ctx_->Done();
  const auto grace = std::chrono::milliseconds(exited_copy_grace_ms.load());
  std::optional<std::chrono::nanoseconds> cut_after;  // stopped, after how long
  {
    const auto ended = std::chrono::steady_clock::now();
    auto finished = [&] { return shared.copies_running == 0; };
    std::unique_lock lock(shared.mu);
    bool done = shared.copied.wait_for(lock, cancelled ? kCancelledCopyGrace : grace, finished);
    if (!done && !cancelled) {
      std::vector<int> fds;
      for (const Fd& fd : shared.outputs) fds.push_back(fd.get());
      for (;;) {
        if (HeldOpenAndSilent(fds)) {
          cut_after = grace;
          break;
        }
        if (std::chrono::steady_clock::now() - ended >= kExitedCopyBound) {
          cut_after = kExitedCopyBound;
          break;
        }
        if (shared.copied.wait_for(lock, kCopyRecheck, finished)) {
          done = true;
          break;
        }
      }
    }
    if (!done) {
      lock.unlock();
      run_->Abort();
    }
  }
  for (auto& t : run_->copiers_) t.join();
  run_->copiers_.clear();
  {
    std::lock_guard lock(shared.mu);
    shared.outputs.clear();
  }
  // A process that has ended reads no more input.
  run_->Abort();
  if (run_->stdin_copier_.joinable()) run_->stdin_copier_.join();

  if (wait_err) return fail(-1, wait_err);
  if (WIFSIGNALED(status)) {
    return fail(-1, core::Make<ExitError>(-1, WTERMSIG(status), WCOREDUMP(status) != 0));
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code != 0) return fail(code, core::Make<ExitError>(code, 0, false));
  core::Error copy_err;
  {
    std::lock_guard lock(shared.mu);
    copy_err = shared.copy_err;
  }
  if (copy_err) return fail(-1, copy_err);
  if (cut_after) {
    return fail(-1, core::Errorf("the command ended, but a process it started still held its output "
                                 "open after {}; what came later was not read",
                                 core::FormatDuration(*cut_after)));
  }
  return RunResult{0, {}};
}

RunResult ExecCmd::Run() {
  core::Result<Pid> pid = Start();
  if (!pid.ok()) return RunResult{-1, pid.error()};
  return Wait();
}

std::chrono::milliseconds SetExitedOutputGraceForTesting(std::chrono::milliseconds grace) {
  return std::chrono::milliseconds(exited_copy_grace_ms.exchange(grace.count()));
}

Commander Execer(Commander /*next*/) {
  return [](const core::ContextPtr& ctx, const std::string& program, const std::vector<std::string>& args) -> CmdPtr {
    return std::make_unique<ExecCmd>(ctx, program, args);
  };
}

}  // namespace traskel::base::proc

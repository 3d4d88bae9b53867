/*
 * Controls one database node on this host: finds its processes through PID files, queries its
 * server, and starts and stops it through a wrapper process. Connect, which Role, Version and
 * NodeID use for a running node, accepts a server only if its ID equals the one found on disk.
 * Start launches the wrapper and then sleeps on one shared StartReports, into which separate
 * threads report the wrapper's end, the server's start and the result of the ID check. Stop
 * signals one process and polls until both server and wrapper are gone.
 */
#include "db/node_control/system/local_node.h"

#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "base/core/textcompat.h"
#include "base/fs/log_tail.h"
#include "base/io/api.h"
#include "base/proc/cmd.h"
#include "db/dravik/node_queries.h"

namespace traskel::db::node_control::system {

namespace cnf = dravik::cnf;
using dravik::ProcessState;

// The endpoint is built from o_, not from the moved-from `options`, so o_ must be declared before
// endpoint_ in the class.
LocalNode::LocalNode(LocalNodeOptions options)
    : o_(std::move(options)), endpoint_(std::make_shared<dravik::ConnectableNode>(o_.Endpoint, o_.Logger)) {}

void LocalNode::SetPassword(const std::string& password) {
  o_.Endpoint.Password = password;
  // The endpoint was built with the old password, so a new one takes its place; the old one lives
  // on only while someone else holds it.
  endpoint_ = std::make_shared<dravik::ConnectableNode>(o_.Endpoint, o_.Logger);
}

base::core::Result<cnf::ConfigFile> LocalNode::Config() { return GetDravikConfigFile(*o_.Fs, o_.ConfigPath); }

base::core::Result<Pid> LocalNode::DravikdPid() { return LoadDravikPidfile(*o_.Fs, o_.ConfigPath); }

base::core::Result<Pid> LocalNode::DravikdSafePid() {
  auto conf = Config();
  if (!conf.ok()) return conf.error();
  // Start removes a leftover file at this same path before it launches a wrapper, so the two paths
  // must change together.
  auto pid = base::proc::NewPidFile(*o_.Fs, base::fs::Join(conf->GetManaged(cnf::DataDir), "dravikd_safe.pid"));
  if (!pid.ok()) return pid.error();
  return Pid{*pid};
}

base::core::Result<ProcessState> LocalNode::Status() {
  auto pid = DravikdPid();
  // A PID that cannot be loaded counts as stopped, not as an error. Stop relies on this: once the
  // PID files are gone, its wait is over.
  if (!pid.ok()) return ProcessState::Stopped;
  return system::Status(*pid, o_.ConfigPath);
}

base::core::Result<ProcessState> LocalNode::DravikdSafeStatus() {
  auto pid = DravikdSafePid();
  if (!pid.ok()) return ProcessState::Stopped;
  return system::Status(*pid, kDravikdSafe);
}

// Unlike DravikdSafeStatus, this fails when the wrapper's PID cannot be loaded. StagedEnable, the
// mode Start gives a new wrapper, counts as enabled too.
base::core::Result<bool> LocalNode::AutoRestartEnabled() {
  auto pid = DravikdSafePid();
  if (!pid.ok()) return pid.error();
  auto flag = AutoRestartFlag(*pid);
  if (!flag.ok()) return flag.error();
  return *flag == dravik::AutoRestart::Enable || *flag == dravik::AutoRestart::StagedEnable;
}

base::core::Result<std::string> LocalNode::DravikID(const std::string& datadir) {
  // The first ID found is kept, and from then on `datadir` is ignored: after DravikID("") a call
  // with another directory still returns the first ID. Failures are not kept, so the next call
  // looks again.
  if (dravikIDCache_) return *dravikIDCache_;
  auto id = datadir.empty() ? system::DravikID(*o_.Fs, o_.ConfigPath) : GetDravikIDInDir(*o_.Fs, datadir);
  if (id.ok()) dravikIDCache_ = *id;
  return id;
}

// Prefers the running server's own answer. When connecting or asking fails, that error is dropped
// and the role comes from the node's files; only a failing Status is returned as an error.
base::core::Result<dravik::Role> LocalNode::Role(const base::core::ContextPtr& ctx) {
  auto status = Status();
  if (!status.ok()) return status.error();
  if (*status == ProcessState::Running) {
    if (auto conn = Connect(ctx); conn.ok()) {
      if (auto role = dravik::GetRole(ctx, **conn); role.ok()) return role;
    }
  }
  return DravikRole(*o_.Fs, o_.ConfigPath);
}

base::core::Result<std::string> LocalNode::Version(const base::core::ContextPtr& ctx) {
  auto status = Status();
  if (!status.ok()) return status.error();
  // A stopped node's version comes from its binary. A running node that cannot be reached is an
  // error here, with no fallback as in Role.
  if (*status != ProcessState::Running) {
    return system::Version(ctx, o_.Exec, &o_.User, o_.BinaryPath, o_.ConfigPath);
  }
  auto conn = Connect(ctx);
  if (!conn.ok()) return conn.error();
  return dravik::GetVersion(ctx, **conn);
}

base::core::Result<std::string> LocalNode::NodeID(const base::core::ContextPtr& ctx) {
  auto status = Status();
  if (!status.ok()) return status.error();
  if (*status != ProcessState::Running) return base::core::MakeError("Impossible to get NodeID. Node is not running");
  auto conn = Connect(ctx);
  if (!conn.ok()) return conn.error();
  return dravik::GetNodeID(ctx, **conn);
}

base::core::Result<std::shared_ptr<dravik::Queryable>> LocalNode::Connect(const base::core::ContextPtr& ctx) {
  auto conn = endpoint_->Connect(ctx);
  if (!conn.ok()) return conn.error();
  // Another server may be listening on this node's port, so each connection is checked against the
  // ID on disk before a caller gets it.
  auto got = dravik::GetDravikID(ctx, **conn);
  if (!got.ok()) return got.error();
  auto want = DravikID("");
  if (!want.ok()) return want.error();
  if (*got != *want) return base::core::MakeError("the target node has a different node ID than expected");
  return conn;
}

base::core::Result<std::string> LocalNode::TracelogErrors() {
  auto conf = Config();
  if (!conf.ok()) return conf.error();
  auto text = base::fs::ReadFromEnd(*o_.Fs, base::fs::Join(conf->GetManaged(cnf::TracelogsDir), "dravik.log"),
                                    DravikTracelogOffset);
  if (!text.ok()) return text.error();
  std::string out;
  for (const std::string& line : base::fs::GetTracelogErrors(*text)) {
    // The newline goes between lines only, so a log without matching lines gives an empty string.
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

base::core::Error LocalNode::WithTracelog(const base::core::Error& err) {
  // No error in gives no error out. A log that cannot be read never hides `err`: its message still
  // closes the new one.
  if (!err) return {};
  auto excerpt = TracelogErrors();
  if (!excerpt.ok())
    return base::core::WrapWithMessage(err, "Failed to get errors from the database's tracelog.\n" + err.Message());
  return base::core::WrapWithMessage(err,
                                     "Latest errors from the database's tracelog:\n" + *excerpt + "\n" + err.Message());
}

namespace {

// What the tasks of a start report; guarded by `mu`.
struct StartReports {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  // Set whenever the wrapper ends, exit status 0 included, and also when waiting for it fails.
  std::optional<base::core::Error> crashed;
  // Needed beside idError, which is empty both before the check has finished and after it has
  // passed.
  bool idChecked = false;
  std::optional<base::core::Error> idError;
};

// "exit status 3", "signal: killed".
std::string ExitText(int status) {
  if (WIFSIGNALED(status)) return "signal: " + base::proc::SignalName(WTERMSIG(status));
  return "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

// The PID file an earlier wrapper left at `path` goes before a new wrapper
// starts.
base::core::Error RemoveStalePidFile(base::fs::Fs& fs, const std::string& path) {
  // Lstat does not follow links, so a dangling link at the path is found and removed too. A
  // missing file is the normal case; any other error stops the start.
  if (auto info = fs.Lstat(path); info.ok()) {
    if (base::core::Error err = fs.Remove(path)) return err;
  } else if (!base::fs::IsNotExist(info.error())) {
    return info.error();
  }
  return {};
}

// Reaps the wrapper once it ends and reports how it ended. The crash
// watcher outlives Start when the node runs: it holds only the shared
// reports.
void WatchForCrash(const std::shared_ptr<StartReports>& reports, Pid wrapperPid) {
  std::thread([reports, wrapperPid] {
    int st = 0;
    pid_t got;
    do {
      got = waitpid(static_cast<pid_t>(wrapperPid), &st, 0);
    } while (got < 0 && errno == EINTR);
    base::core::Error err = got < 0 ? base::core::Errorf("wait: {}", base::core::ErrnoText(errno))
                                    : base::core::Errorf("process exited: {}", ExitText(st));
    std::lock_guard lock(reports->mu);
    reports->crashed = err;
    reports->cv.notify_all();
  }).detach();
}

// Waits until the server runs. Returns why it does not: the wrapper ended,
// or `ctx` did first.
std::optional<base::core::Error> WaitForStart(const base::core::ContextPtr& ctx, StartReports& reports) {
  std::unique_lock lock(reports.mu);
  reports.cv.wait(lock, [&] { return ctx->Done() || reports.crashed || reports.started; });
  // The wrapper's end comes first: even if the server was seen running, the start has failed once
  // its wrapper is gone.
  if (reports.crashed) return *reports.crashed;
  if (!reports.started) return ctx->Err();
  return std::nullopt;
}

// Whether the server on `endpoint` answers, and answers as the node of ID
// `want`; none when it does.
std::optional<base::core::Error> CheckNodeID(const base::core::ContextPtr& ctx, base::io::Logger* logger,
                                             std::shared_ptr<dravik::ConnectableNode> endpoint, int port,
                                             const std::string& want) {
  // Connects through the endpoint, not LocalNode::Connect, so that a server with the wrong ID is
  // reported below with the port to look at, not as a failed connection.
  auto conn = PollForConnection(
      ctx, logger, [&](const base::core::ContextPtr& c) { return endpoint->Connect(c); }, kProcessPollInterval);
  if (!conn.ok()) return base::core::Wrap(conn.error(), "Could not establish connection");
  auto got = dravik::GetDravikID(ctx, **conn);
  if (!got.ok()) {
    if (logger) logger->Logf("{}", got.error().Message());
    return base::core::Errorf("Check to see if another process is already running on port {}", port);
  }
  if (*got != want) {
    if (logger) logger->Logf("Incorrect node ID. Wanted {}, got {}", want, *got);
    return base::core::Errorf("Check to see if another instance of the database is already running on port {}", port);
  }
  return std::nullopt;
}

// Waits for the ID check. Returns why the node is not the one expected or
// not connectable: the check's failure, the wrapper's end, or `ctx`'s.
std::optional<base::core::Error> WaitForIDCheck(const base::core::ContextPtr& ctx, StartReports& reports) {
  std::unique_lock lock(reports.mu);
  reports.cv.wait(lock, [&] { return ctx->Done() || reports.crashed || reports.idChecked; });
  // A finished check decides, even if the wrapper or `ctx` has ended meanwhile; an empty idError
  // means success.
  if (reports.idChecked) return reports.idError;
  if (reports.crashed) return *reports.crashed;
  return ctx->Err();
}

}  // namespace

// Does nothing for a running server. Otherwise it checks the configuration, launches the wrapper,
// waits for the server to run and then for the ID check, and only after that turns on automatic
// restarts. `ctx` bounds both waits.
base::core::Error LocalNode::Start(const base::core::ContextPtr& ctx, bool disableRestart) {
  auto status = Status();
  if (!status.ok()) return status.error();
  if (*status == ProcessState::Running) return {};

  std::string wrapper = base::fs::Join(base::fs::Dir(o_.BinaryPath), kDravikdSafe);
  std::vector<std::string> args{"--defaults-file", o_.ConfigPath, "--user", std::to_string(o_.User.UID)};
  if (base::core::Error err = ValidateConfig(ctx, o_.Exec, o_.BinaryPath, args)) return err;

  auto conf = Config();
  if (!conf.ok()) return conf.error();
  std::string safePidFile = base::fs::Join(conf->GetManaged(cnf::DataDir), "dravikd_safe.pid");
  // Must come before the launch: later it could delete the new wrapper's own file, and without it
  // DravikdSafePid could read the old PID.
  if (base::core::Error err = RemoveStalePidFile(*o_.Fs, safePidFile)) return err;
  // Added only now because the arguments above also went to ValidateConfig with the server binary,
  // while this option is for the wrapper.
  args.push_back("--auto-restart");
  args.push_back(dravik::String(disableRestart ? dravik::AutoRestart::Disable : dravik::AutoRestart::StagedEnable));
  auto pid = system::Start(*o_.Fs, o_.Exec, &o_.User, wrapper, args, *conf, o_.StderrLogging);
  if (!pid.ok()) return pid.error();
  Pid wrapperPid = *pid;

  auto reports = std::make_shared<StartReports>();
  // A child context lets `finish` stop the threads without ending the caller's `ctx`.
  auto [tasksCtx, cancelTasks] = base::core::WithCancel(ctx);
  auto wake = ctx->OnDone([reports] {
    // The end of `ctx` is not guarded by `mu`. Without the lock the notification could fall
    // between a waiter's look at ctx->Done() and its sleep, and be lost.
    std::lock_guard lock(reports->mu);
    reports->cv.notify_all();
  });
  WatchForCrash(reports, wrapperPid);
  // The start watcher and the ID check end before Start returns.
  std::thread startWatcher([this, reports, tasksCtx = tasksCtx] {
    // WaitFor returns true once the context ends, which ends the loop. A failing Status is not
    // reported; the next round looks again.
    while (!tasksCtx->WaitFor(kProcessPollInterval)) {
      auto st = Status();
      if (st.ok() && *st == ProcessState::Running) {
        std::lock_guard lock(reports->mu);
        reports->started = true;
        reports->cv.notify_all();
        return;
      }
    }
  });
  std::thread idCheck;
  // Each return from here on must go through `finish`, since destroying a thread that was not
  // joined terminates the process. It cancels first, or joining a watcher whose server never
  // starts would block; idCheck may not have been started yet.
  auto finish = [&](base::core::Error err) {
    cancelTasks();
    startWatcher.join();
    if (idCheck.joinable()) idCheck.join();
    return err;
  };

  auto expected = DravikID("");
  if (!expected.ok()) return finish(expected.error());
  if (o_.Logger) o_.Logger->Logf("Waiting for node {} to start", *expected);

  if (std::optional<base::core::Error> failure = WaitForStart(ctx, *reports)) {
    // The whole session: a server the wrapper forked must not live on.
    KillGroup(wrapperPid).Ignore();
    return finish(WithTracelog(base::core::Wrap(*failure, "the database failed to start")));
  }

  int port = o_.Endpoint.Port;
  std::string want = *expected;
  idCheck = std::thread([this, reports, tasksCtx = tasksCtx, port, want] {
    // Runs without the lock, since connecting may take long and the other threads must be able to
    // report meanwhile.
    std::optional<base::core::Error> err = CheckNodeID(tasksCtx, o_.Logger, endpoint_, port, want);
    std::lock_guard lock(reports->mu);
    reports->idChecked = true;
    reports->idError = std::move(err);
    reports->cv.notify_all();
  });
  if (o_.Logger) o_.Logger->Logf("Waiting for node {} to be connectable", *expected);

  std::optional<base::core::Error> failure = WaitForIDCheck(ctx, *reports);
  if (failure) return finish(WithTracelog(base::core::Wrap(*failure, "Failed to connect to the database")));
  if (disableRestart) return finish({});
  return finish(EnableAutoRestart(wrapperPid));
}

// Picks the process to signal by what is up: the server when it runs alone, the wrapper when both
// run, and a wrapper without a server is killed. With both up, ending the server alone would leave
// a wrapper that may restart it.
base::core::Error LocalNode::Stop(const base::core::ContextPtr& ctx) {
  auto server = Status();
  if (!server.ok()) return server.error();
  auto wrapper = DravikdSafeStatus();
  if (!wrapper.ok()) return wrapper.error();
  bool serverUp = *server == ProcessState::Running, wrapperUp = *wrapper == ProcessState::Running;
  if (!serverUp && !wrapperUp) return {};
  if (!wrapperUp) {
    auto pid = DravikdPid();
    if (!pid.ok()) return pid.error();
    if (base::core::Error err = system::Stop(*pid)) return err;
  } else {
    auto pid = DravikdSafePid();
    if (!pid.ok()) return pid.error();
    if (base::core::Error err = serverUp ? system::Stop(*pid) : Kill(*pid)) return err;
  }
  for (;;) {
    // The signal has already been sent, so this error means that the end was not seen in time, not
    // that the node keeps running.
    if (ctx->Done()) return base::core::MakeError("the database failed to stop in time");
    auto s = Status();
    if (!s.ok()) return s.error();
    auto w = DravikdSafeStatus();
    if (!w.ok()) return w.error();
    if (*s == ProcessState::Stopped && *w == ProcessState::Stopped) return {};
    // A pause between looks, so that waiting costs no CPU.
    if (ctx->WaitFor(kProcessPollInterval)) return base::core::MakeError("the database failed to stop in time");
  }
}

}  // namespace traskel::db::node_control::system

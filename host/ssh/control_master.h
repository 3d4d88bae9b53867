// The SSH master of one remote host: a long-lived `ssh` in master mode that
// holds the authenticated connection and listens on a control socket, and the
// host's session limit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/proc/cmd.h"
#include "host/ssh/semaphore.h"
#include "host/ssh/ssh_cmd.h"

namespace traskel::base::io {
class API;
}

namespace traskel::host::ssh {

// Runs a function as the program's only interactive section; the function
// learns whether it may prompt the user.
class InteractiveProvider {
 public:
  virtual ~InteractiveProvider() = default;
  virtual void WithInteractive(const std::function<void(bool interactive)>& fn) = 0;
};

// The I/O manager as the provider. The manager must outlive the adapter.
std::unique_ptr<InteractiveProvider> InteractiveFrom(base::io::API& io);

// A master that ended before its control socket appeared. The message holds
// everything ssh wrote; `SshSaid()` is its standard error alone, trimmed
// ("Permission denied (publickey).", "ssh: connect to host 10.0.0.2 port 22:
// No route to host").
class MasterStartFailed : public base::core::ErrorInfo {
 public:
  MasterStartFailed(base::core::Error cause, std::string why, std::string out, std::string err);
  std::string Message() const override;
  const std::string& SshSaid() const { return said_; }

 private:
  std::string why_, out_, err_, said_;
};

// What ssh itself said about the failed connection in `err` (see
// MasterStartFailed), or an empty text when `err` holds no such words.
std::string SshReason(const base::core::Error& err);

class ControlMaster {
 public:
  // `exec` makes the local `ssh` processes (the environment's command
  // runner); `control_path` must not exist before `Start`;
  // `max_ssh_sessions_per_host` is at least 3.
  ControlMaster(InteractiveProvider* interactive, base::proc::Commander exec, std::string ssh_binary_path,
                std::string control_path, SSHHostConfig config, int max_ssh_sessions_per_host);
  ~ControlMaster();
  ControlMaster(const ControlMaster&) = delete;
  ControlMaster& operator=(const ControlMaster&) = delete;

  // Starts the master and returns once its control socket exists, the start
  // has failed, or `ctx` has ended (then the master is killed). The master
  // outlives `ctx`. The first attempt never prompts and runs outside the
  // interactive section; a login refused for want of a password or
  // passphrase is tried once more inside it, with prompts when allowed.
  base::core::Error Start(const base::core::ContextPtr& ctx);
  // Ends the master and waits for it until `ctx` ends. Afterwards every new
  // command of the host waits for a session slot until its context ends.
  base::core::Error Stop(const base::core::ContextPtr& ctx);
  // The SSH middleware of this host; for use after a successful Start.
  base::proc::CommanderMiddleware Execer() const;

  const std::string& ControlPath() const { return control_path_; }
  const SSHHostConfig& Config() const { return config_; }
  int MaxSSHSessionsPerHost() const { return max_sessions_; }
  // The master's process while it runs.
  std::optional<base::proc::Pid> Master() const { return master_; }
  // The arguments the master runs with.
  std::vector<std::string> MasterArguments(bool interactive) const;

 private:
  struct Waiter;
  base::core::Error StartWith(const base::core::ContextPtr& ctx, bool interactive);

  InteractiveProvider* interactive_;
  base::proc::Commander exec_;
  std::string ssh_binary_path_;
  std::string control_path_;
  SSHHostConfig config_;
  int max_sessions_;
  std::optional<base::proc::Pid> master_;
  int process_fd_ = -1;  // the last started master's pidfd, or -1
  std::shared_ptr<Waiter> waiter_;
  std::thread waiter_thread_;  // waits for the master process
  std::shared_ptr<Semaphore> semaphore_;
};

}  // namespace traskel::host::ssh

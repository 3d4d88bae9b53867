// The manager's connections: what a connected host hands out, with the
// runner its escalation gives, and the making of the manager.
#include "fleet/connection_manager/connection_manager.h"

#include <string>

#include "base/proc/sudo.h"
#include "fleet/connection_manager/manager.h"

namespace traskel::fleet::connection_manager {
namespace detail {

// An empty `timeout` is replaced here, so later code can call timeout_ without testing it first.
Manager::Manager(std::shared_ptr<base::fs::Fs> fs, base::proc::Commander exec, base::io::API& io,
                 std::string ssh_binary_path, std::string socket_dir, int max_ssh_sessions_per_host,
                 TimeoutFunc timeout)
    : fs_(std::move(fs)),
      exec_(std::move(exec)),
      io_(io),
      interactive_(dialogue_mu_, host::ssh::InteractiveFrom(io)),
      ssh_binary_path_(std::move(ssh_binary_path)),
      socket_dir_(std::move(socket_dir)),
      max_ssh_sessions_per_host_(max_ssh_sessions_per_host),
      timeout_(timeout ? std::move(timeout) : TimeoutFunc(base::core::WithTimeout)) {}

// Files the record under the host's ID with an empty user, the key for its login user. The first
// record stays: a second call for the same host changes nothing.
void Manager::KnowLoginEnv(const HostPtr& host, db::dravikctl::outputv1::Env env) {
  std::lock_guard lock(mu_);
  Facts& known = facts_[{host->ID(), std::string()}];
  if (!known.env) known.env = std::move(env);
}

// An entry in sudo_user_ is what marks a host as escalated; RaisedUser and HostCommander read the
// same map, so the three agree.
bool Manager::RunsAsLogin(const HostPtr& host) {
  std::lock_guard lock(mu_);
  return !sudo_user_.contains(host->ID());
}

std::string Manager::RaisedUser(const HostPtr& host) {
  std::lock_guard lock(mu_);
  auto it = sudo_user_.find(host->ID());
  return it == sudo_user_.end() ? std::string() : it->second;
}

// HostCommander has released mu_ by the time the probe starts, so this method does not hold the
// lock while a remote command runs. For a host without a connection it returns quietly and leaves
// *also_out as it was.
void Manager::ProbeRaisedAlso(const base::core::ContextPtr& ctx, const HostPtr& host, const std::string& also,
                              std::optional<std::string>* also_out) {
  auto runner = HostCommander(host);
  if (!runner.ok()) return;
  ProbeEscalated(ctx, host, *runner, also, also_out);
}

// Takes no lock itself, because HostCommander and ControlPath each lock mu_. The runner is asked
// for first, so an unconnected remote host reports "no connection available" and not the missing
// ControlMaster.
base::core::Result<host::connection::ConnectionPtr> Manager::Connection(const HostPtr& host) {
  auto runner = HostCommander(host);
  if (!runner.ok()) return runner.error();
  if (host->IsLocal()) return host::connection::ConnectionPtr(host::connection::Local(*runner, fs_));
  auto socket = ControlPath(host);
  if (!socket.ok()) return socket.error();
  // The local side gets the plain exec_, without ssh or sudo; only the runner for the remote side
  // carries the escalation. File copies get the master's socket to go through.
  return host::connection::ConnectionPtr(host::connection::Remote(
      host::connection::LocalConnection(exec_, fs_), *runner, host::connection::ScpInfo{*socket, host->Hostname()}));
}

base::core::Result<std::string> Manager::ControlPath(const HostPtr& host) {
  std::lock_guard lock(mu_);
  if (host->IsLocal()) {
    return base::core::Errorf("cannot get ControlMaster socket for local host {}", host->Hostname());
  }
  auto it = masters_.find(host->ID());
  if (it == masters_.end()) {
    return base::core::Errorf("no ControlMaster available for host {}", host->Hostname());
  }
  return it->second->ControlPath();
}

// Builds the runner in layers: exec_ for this machine, the SSH master around it for a remote host,
// then sudo if the host was raised. It reads masters_, sudo_user_ and sudo_passwords_ under one
// lock, so the layers belong to the same state.
base::core::Result<base::proc::Commander> Manager::HostCommander(const HostPtr& host) {
  std::lock_guard lock(mu_);
  base::proc::Commander runner = exec_;
  if (!host->IsLocal()) {
    auto it = masters_.find(host->ID());
    if (it == masters_.end()) {
      return base::core::Errorf("no connection available for host {}", host->Hostname());
    }
    runner = it->second->Execer()(exec_);
  }
  // Sudo has to be the last layer: it turns a command into a sudo command and passes that to the
  // runner below, which takes it to the host. Put under the SSH layer, it would raise the ssh
  // client on this machine instead.
  if (auto user = sudo_user_.find(host->ID()); user != sudo_user_.end()) {
    auto pw = sudo_passwords_.find(host->ID());
    // A raised host with no recorded password, as when sudo asked for none, gets an empty one.
    runner = base::proc::WithSudo(user->second, pw == sudo_passwords_.end() ? "" : pw->second)(std::move(runner));
  }
  return runner;
}

}  // namespace detail

// `io` is passed on as a reference and the other objects are moved, so the caller's I/O manager
// itself is used, not a copy.
ConnectionManagerPtr NewConnectionManager(std::shared_ptr<base::fs::Fs> fs, base::proc::Commander exec,
                                          base::io::API& io, std::string ssh_binary_path, std::string socket_dir,
                                          int max_ssh_sessions_per_host, TimeoutFunc timeout) {
  return std::make_shared<detail::Manager>(std::move(fs), std::move(exec), io, std::move(ssh_binary_path),
                                           std::move(socket_dir), max_ssh_sessions_per_host,
                                           std::move(timeout));
}

}  // namespace traskel::fleet::connection_manager

// The connection manager: the one object of a process through which the
// programs reach their registered hosts. It starts and tests one SSH master
// per remote host on first use, hands out connections whose runner runs on
// the host, escalates a host to the user that a step needs (sudo without a
// password, then passwords already given, then up to three prompts), and
// stops every master when closed. Hosts are set up side by side; only a
// login or sudo dialogue that prompts waits for the others' dialogues, so
// that prompts never interleave and each answer reaches its own host.
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/context.h"
#include "base/core/docs.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/proc/cmd.h"
#include "db/dravikctl/outputv1/env.h"
#include "fleet/system/dravikctl_config.h"
#include "fleet/system/host.h"
#include "host/connection/connection.h"
#include "host/privilege/privilege.h"
#include "host/privilege_reason/privilege_reason.h"

namespace traskel::base::io {
class API;
}

namespace traskel::fleet::connection_manager {

// Shows a text and returns what the user typed (the programs pass the I/O
// manager's PromptPassword, which reads with echo off).
using PromptFunc = std::function<base::core::Result<std::string>(std::string_view text)>;

// Makes the bounded context of a step: a child of `parent` that ends after
// `timeout`. Tests replace it to let the time run out.
using TimeoutFunc = std::function<std::pair<base::core::ContextPtr, base::core::CancelFunc>(
    const base::core::ContextPtr& parent, base::core::Clock::duration timeout)>;

// A sudo dialogue whose password was not given within its time limit: the
// step that needed the privilege could not run. The cause is the dialogue's
// deadline.
class SudoPasswordNotGiven : public base::core::ErrorInfo {
 public:
  SudoPasswordNotGiven(base::core::Error deadline, std::string message)
      : base::core::ErrorInfo(std::move(deadline)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;

  // Stops every SSH master, all at once and each under its own deadline,
  // and forgets them all; the failures are returned joined in one error.
  virtual base::core::Error Close(const base::core::ContextPtr& ctx) = 0;
  // Makes the host usable: for a remote host starts and tests its SSH master
  // (once; a failed attempt records nothing).
  virtual base::core::Error Connect(const base::core::ContextPtr& ctx, const system::HostPtr& host) = 0;
  // Each SSH master started so far is tested again on its host's next
  // Connect (a round trip over it, under a short deadline); one that fails
  // the test is ended and the host connected anew. A process that serves
  // one run after another calls it as a run begins: a host may have gone
  // since its master was tested.
  virtual void RetestMasters() {}
  // Connect; when this call starts the host's master, the shell script
  // `also` runs as the login user in the same remote command as the login's
  // test, and *also_out gets its output (a terminal's: standard error
  // mixed in). Otherwise *also_out stays empty. What `also` does is no part
  // of the test: its failure fails nothing.
  virtual base::core::Error ConnectAlso(const base::core::ContextPtr& ctx, const system::HostPtr& host,
                                        const std::string& also, std::optional<std::string>* also_out) {
    (void)also;
    (void)also_out;
    return Connect(ctx, host);
  }
  // Takes `env` as dravikctl's environment record for the host's login user
  // (read by the caller), so that an escalation that needs it asks no more.
  virtual void KnowLoginEnv(const system::HostPtr& host, db::dravikctl::outputv1::Env env) {
    (void)host;
    (void)env;
  }
  // Once the host's commands run as another user than its login (after an
  // escalation): when the questions the manager asks once of that user (its
  // IDs and groups, where sudo and dravikctl are) are still to be asked,
  // asks them now with the shell script `also` run after them as that user
  // in the same remote command, and *also_out gets its output (a
  // terminal's: standard error mixed in). Otherwise *also_out stays empty.
  // What `also` does fails nothing.
  virtual void ProbeRaisedAlso(const base::core::ContextPtr& ctx, const system::HostPtr& host, const std::string& also,
                               std::optional<std::string>* also_out) {
    (void)ctx;
    (void)host;
    (void)also;
    (void)also_out;
  }
  // Whether the host's commands run as its login user, unescalated.
  virtual bool RunsAsLogin(const system::HostPtr& host) {
    (void)host;
    return false;
  }
  // The user the host's commands run as through sudo; empty while they run
  // as its login user.
  virtual std::string RaisedUser(const system::HostPtr& host) {
    (void)host;
    return std::string();
  }
  // The connection of a connected host, with the host's current escalation.
  // A connection keeps the runner it was built with: escalate first.
  virtual base::core::Result<host::connection::ConnectionPtr> Connection(const system::HostPtr& host) = 0;
  // The control socket of a connected remote host.
  virtual base::core::Result<std::string> ControlPath(const system::HostPtr& host) = 0;
  // SetPrivilegeForReason without a reason.
  virtual base::core::Error SetPrivilege(const base::core::ContextPtr& ctx, const system::HostPtr& host,
                                         host::privilege::Privilege level, const PromptFunc& prompt) = 0;
  // Makes the host's connections run as a user of `level`; `reason` completes
  // the explanation before the first password prompt.
  virtual base::core::Error SetPrivilegeForReason(const base::core::ContextPtr& ctx, const system::HostPtr& host,
                                                  host::privilege::Privilege level, const PromptFunc& prompt,
                                                  const host::privilege_reason::PrivilegeReason& reason) = 0;
  // SetPrivilegeForReason; when it raises the host to a new user through a
  // sudo that asks no password, the shell script `also` runs as that user
  // in the same remote command as that sudo, and *also_out gets its output
  // (a terminal's: standard error mixed in). Otherwise *also_out stays
  // empty. What `also` does fails nothing.
  virtual base::core::Error SetPrivilegeAlso(const base::core::ContextPtr& ctx, const system::HostPtr& host,
                                             host::privilege::Privilege level, const PromptFunc& prompt,
                                             const host::privilege_reason::PrivilegeReason& reason,
                                             const std::string& /*also*/, std::optional<std::string>* /*also_out*/) {
    return SetPrivilegeForReason(ctx, host, level, prompt, reason);
  }
};

using ConnectionManagerPtr = std::shared_ptr<ConnectionManager>;

// The process's manager. `fs` and `exec` are this machine's filesystem and
// base command runner; `io` (which must outlive the manager) logs, prints and
// lets the SSH masters ask for logins; `ssh_binary_path` is the `ssh` program
// (empty: none installed); the control sockets go to `socket_dir`;
// `timeout` defaults to base::core::WithTimeout.
ConnectionManagerPtr NewConnectionManager(std::shared_ptr<base::fs::Fs> fs, base::proc::Commander exec,
                                          base::io::API& io, std::string ssh_binary_path, std::string socket_dir,
                                          int max_ssh_sessions_per_host, TimeoutFunc timeout = nullptr);

// The address of the documentation page that the sudo explanation names.
inline constexpr std::string_view kSudoDocsURL =
    TRASKEL_DOCS_BASE "/db/latest/reference/traskel-reference/sudo-privileges/";

}  // namespace traskel::fleet::connection_manager

// Inside the connection manager: the one implementation of the interface
// and what its parts share. Its jobs live in files of their own:
//   masters.cpp      the SSH master of each remote host, started and tested
//                    on first use, stopped on Close;
//   connection_manager.cpp  the connections (and runners) a connected
//                    host hands out, as its escalation stands;
//   escalation.cpp   sudo by privilege level: the target user of a level,
//                    passwords already given, the prompted dialogue;
//   side_by_side.cpp what keeps hosts that are set up side by side apart:
//                    the per-host lock, the one-at-a-time dialogue, and the
//                    facts each probe learns once.
// Only the files of this folder include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/dravikctl/outputv1/env.h"
#include "fleet/connection_manager/connection_manager.h"
#include "host/ssh/control_master.h"

namespace traskel::fleet::connection_manager::detail {

using system::HostID;
using system::HostPtr;

// Every SSH set-up, sudo dialogue, password test and master stop is bounded
// by this.
inline constexpr std::chrono::seconds kStepTimeout{60};
// The test again of a master started earlier: a round trip that a host
// still there answers at once.
inline constexpr std::chrono::seconds kRetestTimeout{15};

// What the manager learnt of a host as one of its users, kept for the
// process: each answer is asked for once.
struct Facts {
  std::optional<int64_t> uid;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> gids;
  std::map<std::string, std::string> paths;  // programs found on the user's PATH
  std::optional<db::dravikctl::outputv1::Env> env;
  bool probed = false;  // the answers of one probe are in
};

// Reads one line of `id` (in the C locale) into the user's ID, name and
// group IDs; a line of another form, or a user without a name, sets none.
void ReadIdLine(std::string_view line, Facts& facts);

// The I/O manager's interactive section, entered only while the manager's
// dialogue lock is held, so that an SSH login prompt never meets a sudo
// dialogue of another host on the terminal.
class SerialInteractive final : public host::ssh::InteractiveProvider {
 public:
  SerialInteractive(std::mutex& dialogue, std::unique_ptr<host::ssh::InteractiveProvider> inner)
      : dialogue_(dialogue), inner_(std::move(inner)) {}
  void WithInteractive(const std::function<void(bool interactive)>& fn) override;

 private:
  std::mutex& dialogue_;
  const std::unique_ptr<host::ssh::InteractiveProvider> inner_;
};

class Manager final : public ConnectionManager {
 public:
  Manager(std::shared_ptr<base::fs::Fs> fs, base::proc::Commander exec, base::io::API& io, std::string ssh_binary_path,
          std::string socket_dir, int max_ssh_sessions_per_host, TimeoutFunc timeout);
  ~Manager() override;

  // masters.cpp
  base::core::Error Close(const base::core::ContextPtr& ctx) override;
  base::core::Error Connect(const base::core::ContextPtr& ctx, const HostPtr& host) override;
  void RetestMasters() override;
  base::core::Error ConnectAlso(const base::core::ContextPtr& ctx, const HostPtr& host, const std::string& also,
                                std::optional<std::string>* also_out) override;

  // connection_manager.cpp
  void KnowLoginEnv(const HostPtr& host, db::dravikctl::outputv1::Env env) override;
  bool RunsAsLogin(const HostPtr& host) override;
  std::string RaisedUser(const HostPtr& host) override;
  void ProbeRaisedAlso(const base::core::ContextPtr& ctx, const HostPtr& host, const std::string& also,
                       std::optional<std::string>* also_out) override;
  base::core::Result<host::connection::ConnectionPtr> Connection(const HostPtr& host) override;
  base::core::Result<std::string> ControlPath(const HostPtr& host) override;

  // escalation.cpp
  base::core::Error SetPrivilege(const base::core::ContextPtr& ctx, const HostPtr& host,
                                 host::privilege::Privilege level, const PromptFunc& prompt) override;
  base::core::Error SetPrivilegeForReason(const base::core::ContextPtr& ctx, const HostPtr& host,
                                          host::privilege::Privilege level, const PromptFunc& prompt,
                                          const host::privilege_reason::PrivilegeReason& reason) override;
  base::core::Error SetPrivilegeAlso(const base::core::ContextPtr& ctx, const HostPtr& host,
                                     host::privilege::Privilege level, const PromptFunc& prompt,
                                     const host::privilege_reason::PrivilegeReason& reason, const std::string& also,
                                     std::optional<std::string>* also_out) override;

 private:
  // side_by_side.cpp

  // What one remote command tells of a new master's login: the round trip
  // itself, the login user's IDs and groups, and where `sudo` and
  // `dravikctl` are (as the shell finds them); `also` (ConnectAlso) runs
  // after them and *also_out gets its output.
  // After an escalation the same questions but the round trip, as the user
  // the host's commands then run as.
  // *code, when given, gets the remote command's exit status.
  static base::core::Result<Facts> Probe(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                         bool round_trip = true, const std::string& also = std::string(),
                                         std::optional<std::string>* also_out = nullptr, int* code = nullptr);
  // Where the host's facts for its current user are kept. Under mu_.
  std::pair<HostID, std::string> FactsKey(const HostPtr& host);
  // The answers of one probe for the user a remote host's commands run as
  // after its escalation, asked once: the questions of the login's probe,
  // which otherwise take a command each. Without them (the probe failed)
  // each question is asked on its own. `also` as Probe's, when the probe
  // runs now.
  void ProbeEscalated(const base::core::ContextPtr& ctx, const HostPtr& host, const base::proc::Commander& comm,
                      const std::string& also = std::string(), std::optional<std::string>* also_out = nullptr);
  // Keeps a probe's answers as those of the host's current user (the first
  // answer of each question stands); a failed probe leaves them to be
  // asked one by one. Under mu_.
  void KeepProbed(const std::pair<HostID, std::string>& key, const base::core::Result<Facts>& probed);
  // A fact about the host's current user, asked once for the process.
  template <class T, class Query>
  base::core::Result<T> Fact(const base::core::ContextPtr& ctx, const HostPtr& host, const base::proc::Commander& comm,
                             std::optional<T> Facts::*field, const Query& query);
  // The path of a program for the host's current user; a found one is kept.
  base::core::Result<std::string> LookPath(const base::core::ContextPtr& ctx, const HostPtr& host,
                                           const base::proc::Commander& comm, const std::string& name);
  // The lock of one host's set-up and escalation, made on first use.
  std::mutex& HostLock(const HostPtr& host);

  // masters.cpp

  // Starts and tests the host's master on `socket` (ConnectAlso, under the
  // host's lock) and keeps it once it passed.
  base::core::Error StartMaster(const base::core::ContextPtr& ctx, const HostPtr& host, const std::string& socket,
                                const std::string& also, std::optional<std::string>* also_out);

  // connection_manager.cpp

  // The host's runner: the base runner, over the host's master when remote,
  // under sudo once when the host is escalated.
  base::core::Result<base::proc::Commander> HostCommander(const HostPtr& host);

  // escalation.cpp

  // The target user of `level` on the host (empty: the current user
  // qualifies). Queries run as the user the host's commands now run as.
  base::core::Result<std::string> PrivilegeToUser(const base::core::ContextPtr& ctx, const HostPtr& host,
                                                  const host::connection::Connection& conn,
                                                  host::privilege::Privilege level);
  // dravikctl's environment record as the host's current user sees it,
  // asked once for the process.
  base::core::Result<db::dravikctl::outputv1::Env> ReadEnv(const base::core::ContextPtr& ctx, const HostPtr& host,
                                                           const host::connection::Connection& conn);
  // The escalation of one host, under its lock and the dialogue's deadline.
  base::core::Error Escalate(const base::core::ContextPtr& ctx, const HostPtr& host,
                             const host::connection::Connection& conn, host::privilege::Privilege level,
                             const PromptFunc& prompt, const host::privilege_reason::PrivilegeReason& reason,
                             const std::string& also, std::optional<std::string>* also_out);
  // Whether the host's current user runs as `user` through sudo without a
  // password (false: sudo wants one), asked with the probe of `user` and
  // `also` in the same remote command: on success the probe's answers are
  // kept for `user`, once the host is raised to it (*probed).
  static base::core::Result<bool> SudoWithoutPassword(const base::core::ContextPtr& ctx,
                                                      const base::proc::Commander& comm, const std::string& user,
                                                      const std::string& also, std::optional<std::string>* also_out,
                                                      base::core::Result<Facts>* probed);
  // Every password recorded so far, once each.
  std::set<std::string> KnownPasswords();
  // A password recorded earlier stays when none was needed.
  void Record(const HostPtr& host, const std::string& user, std::optional<std::string> password);

  const std::shared_ptr<base::fs::Fs> fs_;
  const base::proc::Commander exec_;
  base::io::API& io_;
  // Held across a prompting SSH login or a sudo dialogue, never across
  // anything that cannot prompt.
  std::mutex dialogue_mu_;
  SerialInteractive interactive_;
  const std::string ssh_binary_path_;
  const std::string socket_dir_;
  const int max_ssh_sessions_per_host_;
  const TimeoutFunc timeout_;

  // Guards everything below, briefly: never held across a remote round trip.
  std::mutex mu_;
  std::map<HostID, std::unique_ptr<std::mutex>> host_locks_;
  std::map<HostID, std::unique_ptr<host::ssh::ControlMaster>> masters_;
  std::set<HostID> untested_;  // masters to test again on their next Connect
  std::map<HostID, std::string> sudo_user_;
  std::map<HostID, std::string> sudo_passwords_;
  std::map<std::pair<HostID, std::string>, Facts> facts_;  // by host and sudo user
  int open_count_ = 0;
  bool long_prompt_shown_ = false;  // under dialogue_mu_
};

template <class T, class Query>
base::core::Result<T> Manager::Fact(const base::core::ContextPtr& ctx, const HostPtr& host,
                                    const base::proc::Commander& comm, std::optional<T> Facts::*field,
                                    const Query& query) {
  ProbeEscalated(ctx, host, comm);
  std::pair<HostID, std::string> key;
  {
    std::lock_guard lock(mu_);
    key = FactsKey(host);
    const Facts& known = facts_[key];
    if (known.*field) return *(known.*field);
  }
  base::core::Result<T> got = query();
  if (!got.ok()) return got.error();
  std::lock_guard lock(mu_);
  facts_[key].*field = *got;
  return got;
}

}  // namespace traskel::fleet::connection_manager::detail

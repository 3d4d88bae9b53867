#include "traskel/config/connection_manager/connection_manager.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "dravikctl/client/client.h"
#include "io/api.h"
#include "io/errors.h"
#include "io/terminal.h"
#include "ssh/control_master.h"
#include "traskel/system/dravikctl_config.h"
#include "util/core/errors.h"
#include "util/core/interrupt.h"
#include "util/core/stream.h"
#include "util/core/textcompat.h"
#include "util/proc/host_queries.h"
#include "util/proc/look_path.h"
#include "util/proc/run_output.h"
#include "util/proc/sudo.h"

namespace traskel::config::connection_manager {
namespace {

using system::HostID;
using system::HostPtr;

// Every SSH set-up, sudo dialogue, password test and master stop is bounded
// by this.
constexpr std::chrono::seconds kStepTimeout{60};

// Runs `program args` through `comm` and returns its output, trimmed.
util::Result<std::string> Query(const util::ContextPtr& ctx, const commander::Commander& comm,
                                const std::string& program, const std::vector<std::string>& args) {
  auto out = commander_util::ExecCmd(ctx, comm, program, args);
  if (!out.ok()) return out.error();
  return commander_util::TrimSpace(*out);
}

util::Result<int64_t> CurrentUID(const util::ContextPtr& ctx, const commander::Commander& comm) {
  auto out = Query(ctx, comm, "id", {"-u"});
  if (!out.ok()) return out.error();
  return util::ParseInt(*out);
}

util::Result<std::vector<std::string>> CurrentGIDs(const util::ContextPtr& ctx,
                                                   const commander::Commander& comm) {
  auto out = Query(ctx, comm, "id", {"-G"});
  if (!out.ok()) return out.error();
  std::vector<std::string> gids;
  std::istringstream fields(*out);
  for (std::string gid; fields >> gid;) gids.push_back(gid);
  return gids;
}

util::Result<std::string> PrimaryGID(const util::ContextPtr& ctx, const commander::Commander& comm,
                                     const std::string& user) {
  return Query(ctx, comm, "id", {"-g", user});
}

util::Result<std::string> CurrentUsername(const util::ContextPtr& ctx,
                                          const commander::Commander& comm) {
  return Query(ctx, comm, "id", {"-u", "-n"});
}

// The sudo arguments that select `user` ("root" needs none).
std::vector<std::string> SudoUserArgs(const std::string& user) {
  if (user == "root") return {};
  return {"-u", user};
}

// Whether `password` lets the host's current user run as `user`; sudo gets
// five seconds. A failure is the run's error.
util::Error ValidateSudoPassword(const util::ContextPtr& ctx, const TimeoutFunc& timeout,
                                 const commander::Commander& comm, const std::string& user,
                                 const std::string& password) {
  auto [vctx, cancel] = timeout(ctx, kStepTimeout);
  std::vector<std::string> args = {"--foreground", "5", "sudo", "-S", "-k", "-v"};
  for (std::string& a : SudoUserArgs(user)) args.push_back(std::move(a));
  commander::CmdPtr cmd = comm(vctx, "timeout", args);
  // Without a terminal sudo reads the line from standard input and a wrong
  // password ends the test at once.
  cmd->SetBinaryOutput();
  cmd->SetStdin(std::make_shared<util::StringReader>(password + "\n"));
  commander::RunResult result = cmd->Run();
  cancel();
  if (result.ok()) return {};
  return result.err ? result.err : util::Errorf("sudo exited with code {}", result.code);
}

// Whether the host's current user runs as `user` without a password.
bool ValidateSudoNoPassword(const util::ContextPtr& ctx, const commander::Commander& comm,
                            const std::string& user) {
  std::vector<std::string> args = {"-n", "-k"};
  for (std::string& a : SudoUserArgs(user)) args.push_back(std::move(a));
  args.push_back("id");
  return commander_util::ExecCmd(ctx, comm, "sudo", args).ok();
}

// What the manager learnt of a host as one of its users, kept for the
// process: each answer is asked for once.
struct Facts {
  std::optional<int64_t> uid;
  std::optional<std::string> name;
  std::optional<std::vector<std::string>> gids;
  std::map<std::string, std::string> paths;  // programs found on the user's PATH
  std::optional<dravikctl::outputv1::Env> env;
  bool probed = false;  // the answers of one probe are in
};

// The I/O manager's interactive section, entered only while the manager's
// dialogue lock is held, so that an SSH login prompt never meets a sudo
// dialogue of another host on the terminal.
class SerialInteractive final : public ssh::InteractiveProvider {
 public:
  SerialInteractive(std::mutex& dialogue, std::unique_ptr<ssh::InteractiveProvider> inner)
      : dialogue_(dialogue), inner_(std::move(inner)) {}
  void WithInteractive(const std::function<void(bool interactive)>& fn) override {
    std::lock_guard lock(dialogue_);
    inner_->WithInteractive(fn);
  }

 private:
  std::mutex& dialogue_;
  const std::unique_ptr<ssh::InteractiveProvider> inner_;
};

class Manager final : public ConnectionManager {
 public:
  Manager(std::shared_ptr<util::fs::Fs> fs, commander::Commander exec, io::API& io,
          std::string ssh_binary_path, std::string socket_dir, int max_ssh_sessions_per_host,
          TimeoutFunc timeout)
      : fs_(std::move(fs)),
        exec_(std::move(exec)),
        io_(io),
        interactive_(dialogue_mu_, ssh::InteractiveFrom(io)),
        ssh_binary_path_(std::move(ssh_binary_path)),
        socket_dir_(std::move(socket_dir)),
        max_ssh_sessions_per_host_(max_ssh_sessions_per_host),
        timeout_(timeout ? std::move(timeout) : TimeoutFunc(util::WithTimeout)) {}

  ~Manager() override {
    // Masters still running go with the manager (each is killed).
    std::lock_guard lock(mu_);
    masters_.clear();
  }

  util::Error Close(const util::ContextPtr& ctx) override {
    std::map<HostID, std::unique_ptr<ssh::ControlMaster>> masters;
    {
      std::lock_guard lock(mu_);
      masters.swap(masters_);
    }
    // All at once, each under its own deadline.
    std::vector<util::Error> stopped(masters.size());
    std::vector<std::thread> stops;
    size_t i = 0;
    for (auto& [id, master] : masters) {
      stops.emplace_back([&, i, m = master.get()] {
        auto [stop_ctx, cancel] = timeout_(ctx, kStepTimeout);
        stopped[i] = m->Stop(stop_ctx);
        cancel();
      });
      ++i;
    }
    for (auto& t : stops) t.join();
    std::vector<util::Error> errors;
    i = 0;
    for (auto& [id, master] : masters) {
      if (stopped[i]) {
        errors.push_back(util::Wrapf(stopped[i], "failed to stop SSH master of host {}", id.String()));
      }
      ++i;
    }
    // A master that failed to stop is killed as it goes.
    masters.clear();
    return util::Combine(errors);
  }

  util::Error Connect(const util::ContextPtr& ctx, const HostPtr& host) override {
    return ConnectAlso(ctx, host, std::string(), nullptr);
  }

  util::Error ConnectAlso(const util::ContextPtr& ctx, const HostPtr& host, const std::string& also,
                          std::optional<std::string>* also_out) override {
    if (host->IsLocal()) return {};
    // Units asking for one host wait for its one set-up; other hosts go on.
    std::lock_guard host_lock(HostLock(host));
    std::string socket;
    {
      std::lock_guard lock(mu_);
      if (masters_.contains(host->ID())) return {};
      ++open_count_;
      socket = socket_dir_ + "/" + std::to_string(open_count_) + ".socket";
    }

    ssh::SSHHostConfig settings;
    settings.Host = host->Hostname();
    if (const system::Credentials* creds = host->Credentials()) {
      settings.User = creds->Username;
      settings.Host = creds->Host;
      settings.Port = creds->Port;
      settings.PrivateKeyPath = creds->IdentityFile;
    }
    if (ssh_binary_path_.empty()) {
      return util::MakeError(
          "could not find ssh client binary on $PATH.  Install an ssh client to connect to "
          "remote hosts");
    }

    auto master = std::make_unique<ssh::ControlMaster>(&interactive_, exec_, ssh_binary_path_,
                                                       socket, settings,
                                                       max_ssh_sessions_per_host_);
    auto [start_ctx, cancel] = timeout_(ctx, kStepTimeout);
    if (util::Error err = master->Start(start_ctx)) {
      cancel();
      return err;
    }
    io_.Logf("Testing SSH configuration for {}", host->Hostname());
    util::Result<Facts> probed = Probe(start_ctx, master->Execer()(exec_), /*round_trip=*/true, also,
                                       also_out);
    cancel();
    if (!probed.ok()) {
      util::Error tested = probed.error();
      // The untested master is not kept; it gets its own time to stop.
      auto [stop_ctx, stop_cancel] = timeout_(ctx, kStepTimeout);
      master->Stop(stop_ctx).Ignore();
      stop_cancel();
      return util::Wrapf(tested, "Error while testing SSH connection to host {}", host->Hostname());
    }
    std::lock_guard lock(mu_);
    masters_.emplace(host->ID(), std::move(master));
    // The login's answers serve until the host is escalated.
    facts_[{host->ID(), std::string()}] = std::move(*probed);
    return {};
  }

  void KnowLoginEnv(const HostPtr& host, dravikctl::outputv1::Env env) override {
    std::lock_guard lock(mu_);
    Facts& known = facts_[{host->ID(), std::string()}];
    if (!known.env) known.env = std::move(env);
  }

  bool RunsAsLogin(const HostPtr& host) override {
    std::lock_guard lock(mu_);
    return !sudo_user_.contains(host->ID());
  }

  util::Result<system::connection::ConnectionPtr> Connection(const HostPtr& host) override {
    auto runner = HostCommander(host);
    if (!runner.ok()) return runner.error();
    if (host->IsLocal()) return system::connection::ConnectionPtr(system::connection::Local(*runner, fs_));
    auto socket = ControlPath(host);
    if (!socket.ok()) return socket.error();
    return system::connection::ConnectionPtr(system::connection::Remote(
        system::connection::LocalConnection(exec_, fs_), *runner,
        system::connection::ScpInfo{*socket, host->Hostname()}));
  }

  util::Result<std::string> ControlPath(const HostPtr& host) override {
    std::lock_guard lock(mu_);
    if (host->IsLocal()) {
      return util::Errorf("cannot get ControlMaster socket for local host {}", host->Hostname());
    }
    auto it = masters_.find(host->ID());
    if (it == masters_.end()) {
      return util::Errorf("no ControlMaster available for host {}", host->Hostname());
    }
    return it->second->ControlPath();
  }

  util::Error SetPrivilege(const util::ContextPtr& ctx, const HostPtr& host,
                           privilege::Privilege level, const PromptFunc& prompt) override {
    return SetPrivilegeForReason(ctx, host, level, prompt, privilege_reason::PrivilegeReason());
  }

  util::Error SetPrivilegeForReason(const util::ContextPtr& ctx, const HostPtr& host,
                                    privilege::Privilege level, const PromptFunc& prompt,
                                    const privilege_reason::PrivilegeReason& reason) override {
    // One escalation of a host at a time; other hosts go on.
    std::lock_guard host_lock(HostLock(host));
    auto conn = Connection(host);
    if (!conn.ok()) return conn.error();
    auto [dctx, cancel] = timeout_(ctx, kStepTimeout);
    util::Error err = Escalate(dctx, host, **conn, level, prompt, reason);
    cancel();
    return err;
  }

 private:
  // What one remote command tells of a new master's login: the round trip
  // itself, the login user's IDs and groups, and where `sudo` and
  // `dravikctl` are (when the host has `which`).
  // After an escalation the same questions but the round trip, as the user
  // the host's commands then run as.
  static constexpr std::string_view kProbeScript =
      "echo ping; id -u; id -un; id -G; "
      "if which which >/dev/null 2>&1; then which sudo dravikctl; fi; true";

  // A caller's script run after the probe's questions (ConnectAlso) in a
  // subshell of its own, its output after this line.
  static constexpr std::string_view kAlsoMark = "::traskel-also::";

  static util::Result<Facts> Probe(const util::ContextPtr& ctx, const commander::Commander& comm,
                                   bool round_trip = true, const std::string& also = std::string(),
                                   std::optional<std::string>* also_out = nullptr) {
    std::string_view probe = kProbeScript;
    if (!round_trip) probe.remove_prefix(std::string_view("echo ping; ").size());
    std::string script(probe);
    if (!also.empty()) script += fmt::format("; echo '{}'; ( {}\n) 2>&1; true", kAlsoMark, also);
    auto out = commander_util::ExecCmd(ctx, comm, "sh", {"-c", script});
    if (!out.ok()) return out.error();
    std::string_view answers = *out;
    if (!also.empty()) {
      // The mark on a line of its own (a terminal ends it with a carriage return).
      size_t mark = answers.find(kAlsoMark);
      while (mark != std::string_view::npos && mark > 0 && answers[mark - 1] != '\n') {
        mark = answers.find(kAlsoMark, mark + 1);
      }
      if (mark != std::string_view::npos) {
        size_t tail = answers.find('\n', mark);
        if (also_out) *also_out = std::string(tail == std::string_view::npos ? "" : answers.substr(tail + 1));
        answers = answers.substr(0, mark);
      }
    }
    std::vector<std::string> lines;
    if (!round_trip) lines.push_back("ping");
    std::istringstream text{std::string(answers)};
    for (std::string line; std::getline(text, line);) {
      lines.push_back(commander_util::TrimSpace(line));
    }
    if (lines.empty() || lines[0] != "ping") {
      return util::Errorf("failed to round-trip `echo ping`; got `{}`",
                          lines.empty() ? std::string() : lines[0]);
    }
    Facts facts;
    facts.probed = true;
    if (lines.size() < 4) return facts;
    auto uid = util::ParseInt(lines[1]);
    if (!uid.ok() || lines[2].empty()) return facts;
    facts.uid = *uid;
    facts.name = lines[2];
    std::vector<std::string> gids;
    std::istringstream fields(lines[3]);
    for (std::string gid; fields >> gid;) gids.push_back(gid);
    facts.gids = std::move(gids);
    for (size_t i = 4; i < lines.size(); ++i) {
      const std::string& path = lines[i];
      size_t slash = path.rfind('/');
      if (path.starts_with('/') && slash + 1 < path.size()) facts.paths[path.substr(slash + 1)] = path;
    }
    return facts;
  }

  // Where the host's facts for its current user are kept. Under mu_.
  std::pair<HostID, std::string> FactsKey(const HostPtr& host) {
    auto it = sudo_user_.find(host->ID());
    return {host->ID(), it == sudo_user_.end() ? std::string() : it->second};
  }

  // The answers of one probe for the user a remote host's commands run as
  // after its escalation, asked once: the questions of the login's probe,
  // which otherwise take a command each. Without them (the probe failed)
  // each question is asked on its own.
  void ProbeEscalated(const util::ContextPtr& ctx, const HostPtr& host, const commander::Commander& comm) {
    std::pair<HostID, std::string> key;
    {
      std::lock_guard lock(mu_);
      key = FactsKey(host);
      if (host->IsLocal() || key.second.empty() || facts_[key].probed) return;
    }
    util::Result<Facts> probed = Probe(ctx, comm, /*round_trip=*/false);
    std::lock_guard lock(mu_);
    Facts& known = facts_[key];
    if (known.probed) return;
    known.probed = true;
    if (!probed.ok()) return;
    if (!known.uid) known.uid = probed->uid;
    if (!known.name) known.name = probed->name;
    if (!known.gids) known.gids = probed->gids;
    known.paths.insert(probed->paths.begin(), probed->paths.end());
  }

  // A fact about the host's current user, asked once for the process.
  template <class T, class Query>
  util::Result<T> Fact(const util::ContextPtr& ctx, const HostPtr& host, const commander::Commander& comm,
                       std::optional<T> Facts::*field, const Query& query) {
    ProbeEscalated(ctx, host, comm);
    std::pair<HostID, std::string> key;
    {
      std::lock_guard lock(mu_);
      key = FactsKey(host);
      const Facts& known = facts_[key];
      if (known.*field) return *(known.*field);
    }
    util::Result<T> got = query();
    if (!got.ok()) return got.error();
    std::lock_guard lock(mu_);
    facts_[key].*field = *got;
    return got;
  }

  // The path of a program for the host's current user; a found one is kept.
  util::Result<std::string> LookPath(const util::ContextPtr& ctx, const HostPtr& host,
                                     const commander::Commander& comm, const std::string& name) {
    ProbeEscalated(ctx, host, comm);
    std::pair<HostID, std::string> key;
    {
      std::lock_guard lock(mu_);
      key = FactsKey(host);
      const Facts& known = facts_[key];
      if (auto it = known.paths.find(name); it != known.paths.end()) return it->second;
    }
    auto found = commander::LookPath(ctx, comm, name);
    if (!found.ok() || found->empty()) return found;
    std::lock_guard lock(mu_);
    facts_[key].paths[name] = *found;
    return found;
  }

  // The lock of one host's set-up and escalation, made on first use.
  std::mutex& HostLock(const HostPtr& host) {
    std::lock_guard lock(mu_);
    auto& slot = host_locks_[host->ID()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }

  // The host's runner: the base runner, over the host's master when remote,
  // under sudo once when the host is escalated.
  util::Result<commander::Commander> HostCommander(const HostPtr& host) {
    std::lock_guard lock(mu_);
    commander::Commander runner = exec_;
    if (!host->IsLocal()) {
      auto it = masters_.find(host->ID());
      if (it == masters_.end()) {
        return util::Errorf("no connection available for host {}", host->Hostname());
      }
      runner = it->second->Execer()(exec_);
    }
    if (auto user = sudo_user_.find(host->ID()); user != sudo_user_.end()) {
      auto pw = sudo_passwords_.find(host->ID());
      runner = commander::WithSudo(user->second, pw == sudo_passwords_.end() ? "" : pw->second)(
          std::move(runner));
    }
    return runner;
  }

  // The target user of `level` on the host (empty: the current user
  // qualifies). Queries run as the user the host's commands now run as.
  util::Result<std::string> PrivilegeToUser(const util::ContextPtr& ctx, const HostPtr& host,
                                            const system::connection::Connection& conn,
                                            privilege::Privilege level) {
    if (level < privilege::GroupDravik || level > privilege::Root) return std::string();
    commander::Commander comm = conn.Commander();
    auto uid = Fact(ctx, host, comm, &Facts::uid, [&] { return CurrentUID(ctx, comm); });
    if (!uid.ok()) return uid.error();
    const bool root = *uid == 0;

    // dravikctl's environment record, read when first needed.
    std::optional<util::Result<dravikctl::outputv1::Env>> env;
    auto read_env = [&]() -> const util::Result<dravikctl::outputv1::Env>& {
      if (!env) env = ReadEnv(ctx, host, conn);
      return *env;
    };

    switch (level) {
      case privilege::GroupDravik: {
        if (root) return std::string();
        const auto& record = read_env();
        if (!record.ok()) return util::Wrap(record.error(), "could not determine dravikctl group");
        std::string gid;
        if (record->Userinfo) {
          gid = std::to_string(record->Userinfo->GID);
        } else {
          auto primary = PrimaryGID(ctx, comm, record->User);
          if (!primary.ok()) {
            return util::Wrap(primary.error(), "could not determine dravikctl group gid");
          }
          gid = *primary;
        }
        auto groups = Fact(ctx, host, comm, &Facts::gids, [&] { return CurrentGIDs(ctx, comm); });
        if (!groups.ok()) {
          return util::Wrap(groups.error(), "could not determine groups for current user");
        }
        for (const std::string& g : *groups) {
          if (g == gid) return std::string();
        }
        return std::string("root");
      }
      case privilege::UserDravik:
      case privilege::UserExactDravik: {
        const bool exact = level == privilege::UserExactDravik;
        if (root && !exact) return std::string();
        const auto& record = read_env();
        if (!record.ok()) return util::Wrap(record.error(), "could not determine dravikctl user");
        if (record->Userinfo) {
          if (*uid == record->Userinfo->UID) return std::string();
          // sudo's form of a numeric user ID.
          return exact ? "#" + std::to_string(record->Userinfo->UID) : std::string("root");
        }
        auto name = Fact(ctx, host, comm, &Facts::name, [&] { return CurrentUsername(ctx, comm); });
        if (name.ok() && *name == record->User) return std::string();
        return exact ? record->User : std::string("root");
      }
      case privilege::Root:
        return root ? std::string() : std::string("root");
      default:
        return std::string();
    }
  }

  // dravikctl's environment record as the host's current user sees it,
  // asked once for the process.
  util::Result<dravikctl::outputv1::Env> ReadEnv(const util::ContextPtr& ctx, const HostPtr& host,
                                                 const system::connection::Connection& conn) {
    return Fact(ctx, host, conn.Commander(), &Facts::env, [&]() -> util::Result<dravikctl::outputv1::Env> {
      auto config = system::DravikctlConfig(ctx, conn, host, &io_, /*resolve_non_tar=*/false);
      if (!config.ok()) return util::Wrap(config.error(), "could not resolve dravikctl paths");
      const std::string binary = config->BinaryPath.empty() ? "dravikctl" : config->BinaryPath;
      dravikctl::client::Client client = dravikctl::client::New(conn, *config);
      if (auto found = LookPath(ctx, host, conn.Commander(), binary); !found.ok() || found->empty()) {
        return util::Make<system::ErrDravikctlNotInstalled>(host);
      }
      return client.Env(ctx);
    });
  }

  // The escalation of one host, under its lock and the dialogue's deadline.
  util::Error Escalate(const util::ContextPtr& ctx, const HostPtr& host,
                       const system::connection::Connection& conn, privilege::Privilege level,
                       const PromptFunc& prompt, const privilege_reason::PrivilegeReason& reason) {
    auto target = PrivilegeToUser(ctx, host, conn, level);
    if (!target.ok()) return target.error();
    if (target->empty()) return {};
    commander::Commander comm = conn.Commander();
    if (auto sudo = LookPath(ctx, host, comm, "sudo"); !sudo.ok()) {
      return util::Wrap(sudo.error(), "could not find sudo");
    }

    if (ValidateSudoNoPassword(ctx, comm, *target)) {
      Record(host, *target, std::nullopt);
      return {};
    }
    // A probe that the interrupt ended says nothing of the host's sudo: the
    // host must not be taken for one that asks for a password.
    if (util::InterruptNoted()) return util::ErrInterrupted;
    // Passwords given for any host are tried without a prompt, each host on
    // its own; only a host that none of them opens enters the dialogue.
    std::set<std::string> tried;
    auto try_known = [&]() -> bool {
      for (const std::string& pw : KnownPasswords()) {
        if (!tried.insert(pw).second) continue;
        if (!ValidateSudoPassword(ctx, timeout_, comm, *target, pw)) {
          Record(host, *target, pw);
          return true;
        }
      }
      return false;
    };
    if (try_known()) return {};

    // One dialogue at a time on the terminal. A password typed for another
    // host while this one waited is tried first.
    std::lock_guard dialogue(dialogue_mu_);
    if (try_known()) return {};
    auto user = Fact(ctx, host, comm, &Facts::name, [&] { return CurrentUsername(ctx, comm); });
    if (!user.ok()) return user.error();
    const std::string short_prompt = fmt::format("sudo password for {}@{}", *user, host->Hostname());
    std::string text = short_prompt;
    if (!std::exchange(long_prompt_shown_, true)) {
      if (!reason.empty()) {
        text = fmt::format(
            "Traskel is running as {} on host {}, but must be run {} {}. For details, see {}. "
            "Attempting to run the commands via sudo.\n{}",
            *user, host->Hostname(), privilege::GetDescription(level), reason.String(),
            kSudoDocsURL, short_prompt);
      } else {
        const std::string sudo_cmd = *target == "root" ? "sudo" : "sudo -u " + *target;
        text = fmt::format(
            "The target user {} on host {} does not have the privileges to perform this "
            "action.\nPlease enter your password to proceed with {}. (For details, see {}).\n{}",
            *user, host->Hostname(), sudo_cmd, kSudoDocsURL, short_prompt);
      }
    }

    util::Error last;
    // Echo stays off from the first prompt to the last check: a password
    // typed ahead while a wrong one is checked never shows.
    io::KeepEchoOff echo_off;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto answer = prompt(text);
      if (!answer.ok()) {
        // Under --yes nobody can answer: say which host asks and what to
        // change on it.
        if (answer.error().Is(io::ErrNoPasswordInput)) {
          return util::WrapWithMessage(
              answer.error(),
              fmt::format("{} On host {}, sudo asks {} for a password: give {} sudo without a "
                          "password there (a NOPASSWD rule in its sudoers), or run the command "
                          "without --yes to type it.",
                          answer.error().Message(), host->Hostname(), *user, *user));
        }
        return answer.error();
      }
      // The answer comes with its line feed: the password is what precedes it.
      std::string_view typed = *answer;
      while (!typed.empty() && (typed.back() == '\n' || typed.back() == '\r')) typed.remove_suffix(1);
      if (!typed.empty()) io_.HideSecret(typed);
      // The prompt is not interrupted; the deadline is tested once answered.
      if (util::Error err = ctx->Err()) {
        return util::Make<SudoPasswordNotGiven>(
            err, fmt::format("sudo: password prompt time exceeded: the password for {}@{} was not "
                             "given within {}s",
                             *user, host->Hostname(), kStepTimeout.count()));
      }
      last = ValidateSudoPassword(ctx, timeout_, comm, *target, *answer);
      if (!last) {
        Record(host, *target, *answer);
        return {};
      }
      text = "Sorry, try again.\n" + short_prompt;
    }
    io_.Println("sudo: 3 incorrect password attempts").Ignore();
    return util::Wrap(last, "could not achieve desired privilege level");
  }

  // Every password recorded so far, once each.
  std::set<std::string> KnownPasswords() {
    std::lock_guard lock(mu_);
    std::set<std::string> known;
    for (const auto& [id, pw] : sudo_passwords_) known.insert(pw);
    return known;
  }

  // A password recorded earlier stays when none was needed.
  void Record(const HostPtr& host, const std::string& user, std::optional<std::string> password) {
    std::lock_guard lock(mu_);
    sudo_user_[host->ID()] = user;
    if (password) sudo_passwords_[host->ID()] = std::move(*password);
  }

  const std::shared_ptr<util::fs::Fs> fs_;
  const commander::Commander exec_;
  io::API& io_;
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
  std::map<HostID, std::unique_ptr<ssh::ControlMaster>> masters_;
  std::map<HostID, std::string> sudo_user_;
  std::map<HostID, std::string> sudo_passwords_;
  std::map<std::pair<HostID, std::string>, Facts> facts_;  // by host and sudo user
  int open_count_ = 0;
  bool long_prompt_shown_ = false;  // under dialogue_mu_
};

}  // namespace

ConnectionManagerPtr NewConnectionManager(std::shared_ptr<util::fs::Fs> fs,
                                          commander::Commander exec, io::API& io,
                                          std::string ssh_binary_path, std::string socket_dir,
                                          int max_ssh_sessions_per_host, TimeoutFunc timeout) {
  return std::make_shared<Manager>(std::move(fs), std::move(exec), io, std::move(ssh_binary_path),
                                   std::move(socket_dir), max_ssh_sessions_per_host,
                                   std::move(timeout));
}

}  // namespace traskel::config::connection_manager

// sudo by privilege level: the user a level asks for on a host, sudo
// without a password, then passwords already given, then up to three
// prompts in the one dialogue on the terminal.
#include <fmt/format.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/errors.h"
#include "base/core/interrupt.h"
#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "base/io/api.h"
#include "base/io/errors.h"
#include "base/io/terminal.h"
#include "base/proc/host_queries.h"
#include "base/proc/run_output.h"
#include "base/proc/sudo.h"
#include "db/dravikctl/client/client.h"
#include "fleet/connection_manager/manager.h"
#include "fleet/system/dravikctl_config.h"

namespace traskel::config::connection_manager::detail {
namespace {

// Runs `program args` through `comm` and returns its output, trimmed.
util::Result<std::string> Query(const util::ContextPtr& ctx, const commander::Commander& comm,
                                const std::string& program, const std::vector<std::string>& args) {
  auto out = commander::OutputOf(ctx, comm, program, args);
  if (!out.ok()) return out.error();
  return commander::TrimSpace(*out);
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

// The runner of `sudo -n -k [-u USER]` before each command: sudo without a
// password, its cached credentials ignored. The shell is the one the host's
// sudo runner starts every command with, /bin/sh, so that sudo's rules
// judge the test as they judge the commands that follow it.
commander::Commander NoPasswordSudo(commander::Commander comm, const std::string& user) {
  return [comm = std::move(comm), user](const util::ContextPtr& ctx, const std::string& program,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> sudo = {"-n", "-k"};
    for (std::string& a : SudoUserArgs(user)) sudo.push_back(std::move(a));
    sudo.push_back(program == "sh" ? "/bin/sh" : program);
    sudo.insert(sudo.end(), args.begin(), args.end());
    return comm(ctx, "sudo", sudo);
  };
}

}  // namespace

util::Error Manager::SetPrivilege(const util::ContextPtr& ctx, const HostPtr& host,
                                  privilege::Privilege level, const PromptFunc& prompt) {
  return SetPrivilegeForReason(ctx, host, level, prompt, privilege_reason::PrivilegeReason());
}

util::Error Manager::SetPrivilegeForReason(const util::ContextPtr& ctx, const HostPtr& host,
                                           privilege::Privilege level, const PromptFunc& prompt,
                                           const privilege_reason::PrivilegeReason& reason) {
  return SetPrivilegeAlso(ctx, host, level, prompt, reason, std::string(), nullptr);
}

util::Error Manager::SetPrivilegeAlso(const util::ContextPtr& ctx, const HostPtr& host, privilege::Privilege level,
                                      const PromptFunc& prompt, const privilege_reason::PrivilegeReason& reason,
                                      const std::string& also, std::optional<std::string>* also_out) {
  // One escalation of a host at a time; other hosts go on.
  std::lock_guard host_lock(HostLock(host));
  auto conn = Connection(host);
  if (!conn.ok()) return conn.error();
  auto [dctx, cancel] = timeout_(ctx, kStepTimeout);
  util::Error err = Escalate(dctx, host, **conn, level, prompt, reason, also, also_out);
  cancel();
  return err;
}

// `sudo -n -k [-u USER] /bin/sh -c PROBE` answers whether sudo runs as the
// user without a password: PROBE is the probe the manager asks once of the
// user the host's commands then run as, so its questions (and `also`) ride
// in the same remote command as the test. A test that never reached
// sudo (ssh failed with 255, the command did not run to its end, the
// deadline passed) says nothing of the host's sudo: its error is returned.
util::Result<bool> Manager::SudoWithoutPassword(const util::ContextPtr& ctx, const commander::Commander& comm,
                                                const std::string& user, const std::string& also,
                                                std::optional<std::string>* also_out, util::Result<Facts>* probed) {
  int code = -1;
  *probed = Probe(ctx, NoPasswordSudo(comm, user), /*round_trip=*/false, also, also_out, &code);
  if (code == 0) return true;
  auto failure = [&]() -> util::Error {
    return probed->ok() ? util::Errorf("sudo exited with code {}", code) : probed->error();
  };
  if (ctx->Done()) return ctx->Err() ? ctx->Err() : failure();
  if (code == 255 || code < 0) return failure();
  return false;
}

util::Result<std::string> Manager::PrivilegeToUser(const util::ContextPtr& ctx, const HostPtr& host,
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

util::Result<dravikctl::outputv1::Env> Manager::ReadEnv(const util::ContextPtr& ctx, const HostPtr& host,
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

util::Error Manager::Escalate(const util::ContextPtr& ctx, const HostPtr& host,
                              const system::connection::Connection& conn, privilege::Privilege level,
                              const PromptFunc& prompt, const privilege_reason::PrivilegeReason& reason,
                              const std::string& also, std::optional<std::string>* also_out) {
  auto target = PrivilegeToUser(ctx, host, conn, level);
  if (!target.ok()) return target.error();
  if (target->empty()) return {};
  commander::Commander comm = conn.Commander();
  if (auto sudo = LookPath(ctx, host, comm, "sudo"); !sudo.ok()) {
    return util::Wrap(sudo.error(), "could not find sudo");
  }

  util::Result<Facts> probed = util::MakeError("not asked");
  util::Result<bool> without_password = SudoWithoutPassword(ctx, comm, *target, also, also_out, &probed);
  // A probe that the interrupt ended says nothing of the host's sudo: the
  // host must not be taken for one that asks for a password.
  if (util::InterruptNoted()) return util::ErrInterrupted;
  // Nor must a host that the probe did not reach.
  if (!without_password.ok()) {
    return util::Wrapf(without_password.error(),
                       "host {} could not be reached to test whether sudo runs there without a "
                       "password",
                       host->Hostname());
  }
  if (*without_password) {
    Record(host, *target, std::nullopt);
    // A probe cut short or unread leaves its questions to be asked anew.
    if (probed.ok()) {
      std::lock_guard lock(mu_);
      KeepProbed(FactsKey(host), probed);
    }
    return {};
  }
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
    const std::string password(typed);
    last = ValidateSudoPassword(ctx, timeout_, comm, *target, password);
    if (!last) {
      Record(host, *target, password);
      return {};
    }
    text = "Sorry, try again.\n" + short_prompt;
  }
  io_.Println("sudo: 3 incorrect password attempts").Ignore();
  return util::Wrap(last, "could not achieve desired privilege level");
}

std::set<std::string> Manager::KnownPasswords() {
  std::lock_guard lock(mu_);
  std::set<std::string> known;
  for (const auto& [id, pw] : sudo_passwords_) known.insert(pw);
  return known;
}

void Manager::Record(const HostPtr& host, const std::string& user, std::optional<std::string> password) {
  std::lock_guard lock(mu_);
  sudo_user_[host->ID()] = user;
  if (password) sudo_passwords_[host->ID()] = std::move(*password);
}

}  // namespace traskel::config::connection_manager::detail

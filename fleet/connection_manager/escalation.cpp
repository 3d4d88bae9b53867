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

namespace traskel::fleet::connection_manager::detail {
namespace {

// Runs `program args` through `comm` and returns its output, trimmed.
base::core::Result<std::string> Query(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                      const std::string& program, const std::vector<std::string>& args) {
  auto out = base::proc::OutputOf(ctx, comm, program, args);
  if (!out.ok()) return out.error();
  return base::proc::TrimSpace(*out);
}

base::core::Result<int64_t> CurrentUID(const base::core::ContextPtr& ctx, const base::proc::Commander& comm) {
  auto out = Query(ctx, comm, "id", {"-u"});
  if (!out.ok()) return out.error();
  return base::core::ParseInt(*out);
}

base::core::Result<std::vector<std::string>> CurrentGIDs(const base::core::ContextPtr& ctx,
                                                         const base::proc::Commander& comm) {
  auto out = Query(ctx, comm, "id", {"-G"});
  if (!out.ok()) return out.error();
  std::vector<std::string> gids;
  std::istringstream fields(*out);
  for (std::string gid; fields >> gid;) gids.push_back(gid);
  return gids;
}

base::core::Result<std::string> PrimaryGID(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                           const std::string& user) {
  return Query(ctx, comm, "id", {"-g", user});
}

base::core::Result<std::string> CurrentUsername(const base::core::ContextPtr& ctx, const base::proc::Commander& comm) {
  return Query(ctx, comm, "id", {"-u", "-n"});
}

// The sudo arguments that select `user` ("root" needs none).
std::vector<std::string> SudoUserArgs(const std::string& user) {
  if (user == "root") return {};
  return {"-u", user};
}

// Whether `password` lets the host's current user run as `user`; sudo gets
// five seconds. A failure is the run's error.
base::core::Error ValidateSudoPassword(const base::core::ContextPtr& ctx, const TimeoutFunc& timeout,
                                       const base::proc::Commander& comm, const std::string& user,
                                       const std::string& password) {
  auto [vctx, cancel] = timeout(ctx, kStepTimeout);
  std::vector<std::string> args = {"--foreground", "5", "sudo", "-S", "-k", "-v"};
  for (std::string& a : SudoUserArgs(user)) args.push_back(std::move(a));
  base::proc::CmdPtr cmd = comm(vctx, "timeout", args);
  // Without a terminal sudo reads the line from standard input and a wrong
  // password ends the test at once.
  cmd->SetBinaryOutput();
  cmd->SetStdin(std::make_shared<base::core::StringReader>(password + "\n"));
  base::proc::RunResult result = cmd->Run();
  cancel();
  if (result.ok()) return {};
  return result.err ? result.err : base::core::Errorf("sudo exited with code {}", result.code);
}

// The runner of `sudo -n -k [-u USER]` before each command: sudo without a
// password, its cached credentials ignored. The shell is the one the host's
// sudo runner starts every command with, /bin/sh, so that sudo's rules
// judge the test as they judge the commands that follow it.
base::proc::Commander NoPasswordSudo(base::proc::Commander comm, const std::string& user) {
  return [comm = std::move(comm), user](const base::core::ContextPtr& ctx, const std::string& program,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> sudo = {"-n", "-k"};
    for (std::string& a : SudoUserArgs(user)) sudo.push_back(std::move(a));
    sudo.push_back(program == "sh" ? "/bin/sh" : program);
    sudo.insert(sudo.end(), args.begin(), args.end());
    return comm(ctx, "sudo", sudo);
  };
}

// The first sudo password prompt of a run: why the commands need `target`'s
// privileges on the host, then `short_prompt`, the line later prompts show
// alone.
std::string FirstSudoPrompt(const std::string& user, const std::string& hostname, const std::string& target,
                            host::privilege::Privilege level, const host::privilege_reason::PrivilegeReason& reason,
                            const std::string& short_prompt) {
  if (!reason.empty()) {
    return fmt::format(
        "Traskel is running as {} on host {}, but must be run {} {}. For details, see {}. "
        "Attempting to run the commands via sudo.\n{}",
        user, hostname, host::privilege::GetDescription(level), reason.String(), kSudoDocsURL, short_prompt);
  }
  const std::string sudo_cmd = target == "root" ? "sudo" : "sudo -u " + target;
  return fmt::format(
      "The target user {} on host {} does not have the privileges to perform this "
      "action.\nPlease enter your password to proceed with {}. (For details, see {}).\n{}",
      user, hostname, sudo_cmd, kSudoDocsURL, short_prompt);
}

// Asks `user` for the sudo password of `hostname` with `text`. The password
// typed is hidden from what the run prints from then on. Fails when nobody
// can answer (under --yes) or once `ctx` ended while the prompt waited.
base::core::Result<std::string> PromptSudoPassword(const base::core::ContextPtr& ctx, base::io::API& io,
                                                   const PromptFunc& prompt, const std::string& text,
                                                   const std::string& user, const std::string& hostname) {
  auto answer = prompt(text);
  if (!answer.ok()) {
    // Under --yes nobody can answer: say which host asks and what to
    // change on it.
    if (answer.error().Is(base::io::ErrNoPasswordInput)) {
      return base::core::WrapWithMessage(
          answer.error(), fmt::format("{} On host {}, sudo asks {} for a password: give {} sudo without a "
                                      "password there (a NOPASSWD rule in its sudoers), or run the command "
                                      "without --yes to type it.",
                                      answer.error().Message(), hostname, user, user));
    }
    return answer.error();
  }
  // The answer comes with its line feed: the password is what precedes it.
  std::string_view typed = *answer;
  while (!typed.empty() && (typed.back() == '\n' || typed.back() == '\r')) typed.remove_suffix(1);
  if (!typed.empty()) io.HideSecret(typed);
  // The prompt is not interrupted; the deadline is tested once answered.
  if (base::core::Error err = ctx->Err()) {
    return base::core::Make<SudoPasswordNotGiven>(
        err, fmt::format("sudo: password prompt time exceeded: the password for {}@{} was not "
                         "given within {}s",
                         user, hostname, kStepTimeout.count()));
  }
  return std::string(typed);
}

}  // namespace

base::core::Error Manager::SetPrivilege(const base::core::ContextPtr& ctx, const HostPtr& host,
                                        host::privilege::Privilege level, const PromptFunc& prompt) {
  return SetPrivilegeForReason(ctx, host, level, prompt, host::privilege_reason::PrivilegeReason());
}

base::core::Error Manager::SetPrivilegeForReason(const base::core::ContextPtr& ctx, const HostPtr& host,
                                                 host::privilege::Privilege level, const PromptFunc& prompt,
                                                 const host::privilege_reason::PrivilegeReason& reason) {
  return SetPrivilegeAlso(ctx, host, level, prompt, reason, std::string(), nullptr);
}

base::core::Error Manager::SetPrivilegeAlso(const base::core::ContextPtr& ctx, const HostPtr& host,
                                            host::privilege::Privilege level, const PromptFunc& prompt,
                                            const host::privilege_reason::PrivilegeReason& reason,
                                            const std::string& also, std::optional<std::string>* also_out) {
  // One escalation of a host at a time; other hosts go on.
  std::lock_guard host_lock(HostLock(host));
  auto conn = Connection(host);
  if (!conn.ok()) return conn.error();
  auto [dctx, cancel] = timeout_(ctx, kStepTimeout);
  base::core::Error err = Escalate(dctx, host, **conn, level, prompt, reason, also, also_out);
  cancel();
  return err;
}

// `sudo -n -k [-u USER] /bin/sh -c PROBE` answers whether sudo runs as the
// user without a password: PROBE is the probe the manager asks once of the
// user the host's commands then run as, so its questions (and `also`) ride
// in the same remote command as the test. A test that never reached
// sudo (ssh failed with 255, the command did not run to its end, the
// deadline passed) says nothing of the host's sudo: its error is returned.
base::core::Result<bool> Manager::SudoWithoutPassword(const base::core::ContextPtr& ctx,
                                                      const base::proc::Commander& comm, const std::string& user,
                                                      const std::string& also, std::optional<std::string>* also_out,
                                                      base::core::Result<Facts>* probed) {
  int code = -1;
  *probed = Probe(ctx, NoPasswordSudo(comm, user), /*round_trip=*/false, also, also_out, &code);
  if (code == 0) return true;
  auto failure = [&]() -> base::core::Error {
    return probed->ok() ? base::core::Errorf("sudo exited with code {}", code) : probed->error();
  };
  if (ctx->Done()) return ctx->Err() ? ctx->Err() : failure();
  if (code == 255 || code < 0) return failure();
  return false;
}

base::core::Result<std::string> Manager::PrivilegeToUser(const base::core::ContextPtr& ctx, const HostPtr& host,
                                                         const host::connection::Connection& conn,
                                                         host::privilege::Privilege level) {
  if (level < host::privilege::GroupDravik || level > host::privilege::Root) return std::string();
  base::proc::Commander comm = conn.Commander();
  auto uid = Fact(ctx, host, comm, &Facts::uid, [&] { return CurrentUID(ctx, comm); });
  if (!uid.ok()) return uid.error();
  const bool root = *uid == 0;

  // dravikctl's environment record, read when first needed.
  std::optional<base::core::Result<db::dravikctl::outputv1::Env>> env;
  auto read_env = [&]() -> const base::core::Result<db::dravikctl::outputv1::Env>& {
    if (!env) env = ReadEnv(ctx, host, conn);
    return *env;
  };

  switch (level) {
    case host::privilege::GroupDravik: {
      if (root) return std::string();
      const auto& record = read_env();
      if (!record.ok()) return base::core::Wrap(record.error(), "could not determine dravikctl group");
      std::string gid;
      if (record->Userinfo) {
        gid = std::to_string(record->Userinfo->GID);
      } else {
        auto primary = PrimaryGID(ctx, comm, record->User);
        if (!primary.ok()) {
          return base::core::Wrap(primary.error(), "could not determine dravikctl group gid");
        }
        gid = *primary;
      }
      auto groups = Fact(ctx, host, comm, &Facts::gids, [&] { return CurrentGIDs(ctx, comm); });
      if (!groups.ok()) {
        return base::core::Wrap(groups.error(), "could not determine groups for current user");
      }
      for (const std::string& g : *groups) {
        if (g == gid) return std::string();
      }
      return std::string("root");
    }
    case host::privilege::UserDravik:
    case host::privilege::UserExactDravik: {
      const bool exact = level == host::privilege::UserExactDravik;
      if (root && !exact) return std::string();
      const auto& record = read_env();
      if (!record.ok()) return base::core::Wrap(record.error(), "could not determine dravikctl user");
      if (record->Userinfo) {
        if (*uid == record->Userinfo->UID) return std::string();
        // sudo's form of a numeric user ID.
        return exact ? "#" + std::to_string(record->Userinfo->UID) : std::string("root");
      }
      auto name = Fact(ctx, host, comm, &Facts::name, [&] { return CurrentUsername(ctx, comm); });
      if (name.ok() && *name == record->User) return std::string();
      return exact ? record->User : std::string("root");
    }
    case host::privilege::Root: return root ? std::string() : std::string("root");
    default:
      return std::string();
  }
}

base::core::Result<db::dravikctl::outputv1::Env> Manager::ReadEnv(const base::core::ContextPtr& ctx,
                                                                  const HostPtr& host,
                                                                  const host::connection::Connection& conn) {
  return Fact(ctx, host, conn.Commander(), &Facts::env, [&]() -> base::core::Result<db::dravikctl::outputv1::Env> {
    auto config = system::DravikctlConfig(ctx, conn, host, &io_, /*resolve_non_tar=*/false);
    if (!config.ok()) return base::core::Wrap(config.error(), "could not resolve dravikctl paths");
    const std::string binary = config->BinaryPath.empty() ? "dravikctl" : config->BinaryPath;
    db::dravikctl::client::Client client = db::dravikctl::client::New(conn, *config);
    if (auto found = LookPath(ctx, host, conn.Commander(), binary); !found.ok() || found->empty()) {
      return base::core::Make<system::ErrDravikctlNotInstalled>(host);
    }
    return client.Env(ctx);
  });
}

base::core::Error Manager::Escalate(const base::core::ContextPtr& ctx, const HostPtr& host,
                                    const host::connection::Connection& conn, host::privilege::Privilege level,
                                    const PromptFunc& prompt, const host::privilege_reason::PrivilegeReason& reason,
                                    const std::string& also, std::optional<std::string>* also_out) {
  auto target = PrivilegeToUser(ctx, host, conn, level);
  if (!target.ok()) return target.error();
  if (target->empty()) return {};
  base::proc::Commander comm = conn.Commander();
  if (auto sudo = LookPath(ctx, host, comm, "sudo"); !sudo.ok()) {
    return base::core::Wrap(sudo.error(), "could not find sudo");
  }

  base::core::Result<Facts> probed = base::core::MakeError("not asked");
  base::core::Result<bool> without_password = SudoWithoutPassword(ctx, comm, *target, also, also_out, &probed);
  // A probe that the interrupt ended says nothing of the host's sudo: the
  // host must not be taken for one that asks for a password.
  if (base::core::InterruptNoted()) return base::core::ErrInterrupted;
  // Nor must a host that the probe did not reach.
  if (!without_password.ok()) {
    return base::core::Wrapf(without_password.error(),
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
    text = FirstSudoPrompt(*user, host->Hostname(), *target, level, reason, short_prompt);
  }

  base::core::Error last;
  // Echo stays off from the first prompt to the last check: a password
  // typed ahead while a wrong one is checked never shows.
  base::io::KeepEchoOff echo_off;
  for (int attempt = 0; attempt < 3; ++attempt) {
    base::core::Result<std::string> typed = PromptSudoPassword(ctx, io_, prompt, text, *user, host->Hostname());
    if (!typed.ok()) return typed.error();
    const std::string password = *typed;
    last = ValidateSudoPassword(ctx, timeout_, comm, *target, password);
    if (!last) {
      Record(host, *target, password);
      return {};
    }
    text = "Sorry, try again.\n" + short_prompt;
  }
  io_.Println("sudo: 3 incorrect password attempts").Ignore();
  return base::core::Wrap(last, "could not achieve desired privilege level");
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

}  // namespace traskel::fleet::connection_manager::detail

// The connection manager on this machine with a scripted runner: what needs
// no SSH host (the local host, a missing ssh client) and the exact commands
// of the escalation steps.
#include "fleet/connection_manager/connection_manager.h"
#include "fleet/connection_manager/at_privilege.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "base/proc/fake_commander_testing.h"
#include "fleet/connection_manager/manager.h"
#include "tests/support/temp_dir.h"

namespace traskel::fleet::connection_manager {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const base::core::ContextPtr kCtx = base::core::Context::Background();

// The questions asked once of a user a host is raised to.
const std::string kRaisedProbe = "LC_ALL=C id; for p in sudo dravikctl; do command -v \"$p\"; done; true";

PromptFunc NoPrompt() {
  return [](std::string_view text) -> base::core::Result<std::string> {
    ADD_FAILURE() << "unexpected prompt: " << text;
    return base::core::MakeError("no prompt expected");
  };
}

// A host whose commands are answered by `answers` (command line to reply);
// `dravikctl env` reports the dravik user with or without its IDs.
struct Scripted {
  std::map<std::string, base::proc::FakeReply> answers;
  // Consulted first when set.
  std::function<std::optional<base::proc::FakeReply>(const base::proc::FakeCall&)> hook;
  base::proc::FakeCommander fake{[this](const base::proc::FakeCall& call) {
    if (hook) {
      if (auto reply = hook(call)) return *reply;
    }
    std::string line = call.program;
    for (const auto& a : call.args) line += " " + a;
    if (auto it = answers.find(line); it != answers.end()) return it->second;
    if (line == "which which") return base::proc::FakeReply{"/usr/bin/which\n"};
    if (line.starts_with("which ")) return base::proc::FakeReply{"/usr/bin/" + line.substr(6) + "\n"};
    if (line.ends_with("--json --yes env")) {
      return base::proc::FakeReply{R"({"dravikctlConfig":"/etc/dravik/dravikctl.hcl","userInfo":)" + user_info +
                                   R"(,"user":"dravik"})"};
    }
    return base::proc::FakeReply{"", "not scripted: " + line, 1};
  }};
  std::string user_info = R"({"uid":64101,"gid":64101})";
  base::io::testing::Streams streams;
  tests::support::TempDir dir;
  ConnectionManagerPtr cm = NewConnectionManager(base::fs::NewMemFs(), fake.Get(), *streams.io,
                                                 /*ssh_binary_path=*/"", dir.path(), 10);
  system::HostPtr local = system::NewLocalHost("admin", "", "", "", "");

  std::vector<std::string> Lines() const { return fake.CommandLines(); }
};

// One `id` line stands for `id -u`, `id -un` and `id -G`: the user's ID and
// name and every group ID, the primary one first. A line that is not of
// that form, or a user without a name, leaves all three to their own
// questions.
TEST(ConnectionManager, OneIdLineGivesTheUserAndGroups) {
  struct Case {
    std::string name, line;
    std::optional<int64_t> uid;
    std::optional<std::string> user;
    std::optional<std::vector<std::string>> gids;
  } cases[] = {
      {"login user", "uid=1001(trsudo) gid=1001(trsudo) groups=1001(trsudo),27(sudo),64101(dravik)", 1001, "trsudo",
       std::vector<std::string>{"1001", "27", "64101"}},
      {"root, one group", "uid=0(root) gid=0(root) groups=0(root)", 0, "root", std::vector<std::string>{"0"}},
      {"names with blanks, a group without a name, a security context",
       "uid=70001(ann b) gid=70001(domain users) groups=70001(domain users),4242,27(sudo) "
       "context=unconfined_u:unconfined_r:unconfined_t:s0",
       70001, "ann b", std::vector<std::string>{"70001", "4242", "27"}},
      {"a user without a name", "uid=4321 gid=4321 groups=4321", std::nullopt, std::nullopt, std::nullopt},
      {"another form", "1001", std::nullopt, std::nullopt, std::nullopt},
      {"translated", "UID=1001(trsudo) GID=1001(trsudo) Gruppen=1001(trsudo)", std::nullopt, std::nullopt,
       std::nullopt},
      {"no groups", "uid=1001(trsudo) gid=1001(trsudo)", std::nullopt, std::nullopt, std::nullopt},
      {"cut in a group", "uid=1001(trsudo) gid=1001(trsudo) groups=1001(trsudo),27(su", std::nullopt, std::nullopt,
       std::nullopt},
      {"empty", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    detail::Facts facts;
    detail::ReadIdLine(c.line, facts);
    EXPECT_EQ(facts.uid, c.uid) << c.name;
    EXPECT_EQ(facts.name, c.user) << c.name;
    EXPECT_EQ(facts.gids, c.gids) << c.name;
  }
}

TEST(ConnectionManager, WithoutAnSshClient) {
  Scripted s;
  auto remote = system::NewRemoteHost("db1", "", "", "", "", system::Credentials{.Host = "10.9.9.9"});
  EXPECT_FALSE(s.cm->Connect(kCtx, s.local));
  auto local_conn = s.cm->Connection(s.local);
  ASSERT_TRUE(local_conn.ok()) << local_conn.error().Message();
  EXPECT_NE(dynamic_cast<host::connection::LocalConnection*>(local_conn->get()), nullptr);
  auto local_socket = s.cm->ControlPath(s.local);
  ASSERT_FALSE(local_socket.ok());
  EXPECT_EQ(local_socket.error().Message(), "cannot get ControlMaster socket for local host admin");

  base::core::Error err = s.cm->Connect(kCtx, remote);
  EXPECT_EQ(err.Message(),
            "could not find ssh client binary on $PATH.  Install an ssh client to connect to "
            "remote hosts");
  EXPECT_EQ(s.cm->Connection(remote).error().Message(), "no connection available for host db1");
  EXPECT_EQ(s.cm->ControlPath(remote).error().Message(), "no ControlMaster available for host db1");
  EXPECT_EQ(s.cm->SetPrivilege(kCtx, remote, host::privilege::Root, NoPrompt()).Message(),
            "no connection available for host db1");
  EXPECT_THAT(s.Lines(), IsEmpty());
  EXPECT_FALSE(s.cm->Close(kCtx)) << "no masters: nothing to stop";
}

TEST(ConnectionManager, LevelsThatTheCurrentUserSatisfies) {
  struct Case {
    std::string name;
    std::string uid, gids;
    host::privilege::Privilege level;
    std::vector<std::string> want;
  } cases[] = {
      {"level 0 runs nothing", "1000", "", host::privilege::Unprivileged, {}},
      {"unknown level runs nothing", "1000", "", static_cast<host::privilege::Privilege>(7), {}},
      {"root for level 4", "0", "", host::privilege::Root, {"id -u"}},
      {"root for level 2", "0", "", host::privilege::UserDravik, {"id -u"}},
      {"root for level 1", "0", "", host::privilege::GroupDravik, {"id -u"}},
      {"member of the dravik group",
       "1000",
       "1000 64101",
       host::privilege::GroupDravik,
       {"id -u", "which which", "which dravikctl", "dravikctl --json --yes env", "id -G"}},
      {"the dravik user itself",
       "64101",
       "",
       host::privilege::UserExactDravik,
       {"id -u", "which which", "which dravikctl", "dravikctl --json --yes env"}},
  };
  for (const Case& c : cases) {
    Scripted s;
    s.answers["id -u"] = {c.uid + "\n"};
    s.answers["id -G"] = {c.gids + "\n"};
    EXPECT_FALSE(s.cm->SetPrivilege(kCtx, s.local, c.level, NoPrompt())) << c.name;
    EXPECT_EQ(s.Lines(), c.want) << c.name;
    // Nothing recorded: the host's commands still run directly.
    auto conn = s.cm->Connection(s.local);
    ASSERT_TRUE(conn.ok());
    (*conn)->Commander()(kCtx, "true", {})->Run().err.Ignore();
    EXPECT_EQ(s.Lines().back(), "true") << c.name;
  }
}

TEST(ConnectionManager, TargetUsers) {
  struct Case {
    std::string name;
    std::string uid;
    std::string user_info;
    std::string id_un;  // reply of `id -u -n`
    host::privilege::Privilege level;
    std::string target;  // as `sudo -n -k ...` is asked for it
  } cases[] = {
      {"exact user from root, by uid", "0", R"({"uid":64101,"gid":64101})", "root", host::privilege::UserExactDravik,
       "-u #64101"},
      {"exact user, by name without userInfo", "1000", "null", "ann", host::privilege::UserExactDravik, "-u dravik"},
      {"dravik user or root: root", "1000", R"({"uid":64101,"gid":64101})", "ann", host::privilege::UserDravik, ""},
      {"dravik user or root by name: root", "1000", "null", "ann", host::privilege::UserDravik, ""},
      {"outsider of the group: root", "1000", R"({"uid":64101,"gid":64101})", "ann", host::privilege::GroupDravik, ""},
      {"root", "1000", "null", "ann", host::privilege::Root, ""},
  };
  for (const Case& c : cases) {
    Scripted s;
    s.user_info = c.user_info;
    s.answers["id -u"] = {c.uid + "\n"};
    s.answers["id -u -n"] = {c.id_un + "\n"};
    s.answers["id -G"] = {"1000 27\n"};
    s.answers["id -g dravik"] = {"64101\n"};
    // The test of sudo asks the target's own questions.
    const std::string probe = "sudo -n -k " + (c.target.empty() ? "" : c.target + " ") + "/bin/sh -c " + kRaisedProbe;
    s.answers[probe] = {"uid=...\n"};
    EXPECT_FALSE(s.cm->SetPrivilege(kCtx, s.local, c.level, NoPrompt())) << c.name;
    EXPECT_THAT(s.Lines(), Contains(probe)) << c.name;
    // From now on the host's commands run through sudo as the target.
    auto conn = s.cm->Connection(s.local);
    ASSERT_TRUE(conn.ok());
    (*conn)->Commander()(kCtx, "whoami", {})->Run().err.Ignore();
    const std::string sudo_user = c.target.empty() ? "" : c.target + " ";
    EXPECT_THAT(s.Lines().back(), ::testing::StartsWith("sudo -S -k " + sudo_user + "-- /bin/sh -c "))
        << c.name;
  }
}

TEST(ConnectionManager, DravikctlMissingIsTheRootCause) {
  Scripted s;
  s.answers["id -u"] = {"1000\n"};
  s.answers["which dravikctl"] = {"", "", 1};
  for (auto level : {host::privilege::GroupDravik, host::privilege::UserDravik, host::privilege::UserExactDravik}) {
    base::core::Error err = s.cm->SetPrivilege(kCtx, s.local, level, NoPrompt());
    ASSERT_TRUE(err);
    const auto* missing = err.As<system::ErrDravikctlNotInstalled>();
    ASSERT_NE(missing, nullptr) << err.Message();
    EXPECT_EQ(missing->Host(), s.local);
    EXPECT_THAT(err.Message(), HasSubstr("failed to find dravikctl on host admin"));
  }
}

TEST(ConnectionManager, PasswordsAreTriedOnceEachThenPrompted) {
  Scripted s;
  s.answers["id -u"] = {"1000\n"};
  s.answers["id -u -n"] = {"ann\n"};
  s.answers["sudo -n -k /bin/sh -c " + kRaisedProbe] = {"", "sudo: a password is required\n", 1};
  std::vector<std::string> texts;
  int answers = 0;
  PromptFunc prompt = [&](std::string_view text) -> base::core::Result<std::string> {
    texts.emplace_back(text);
    return std::string(++answers == 3 ? "right-pw" : "wrong-pw-" + std::to_string(answers));
  };
  // Password tests: sudo -S -k -v with the password on standard input.
  std::vector<std::string> tried;
  s.hook = [&](const base::proc::FakeCall& call) -> std::optional<base::proc::FakeReply> {
    if (call.program != "timeout") return std::nullopt;
    tried.push_back(call.stdin_data);
    EXPECT_TRUE(call.binary_output) << "a password test runs without a terminal";
    return call.stdin_data == "right-pw\n" ? base::proc::FakeReply{} : base::proc::FakeReply{"", "Sorry", 1};
  };
  auto& cm = s.cm;
  base::core::Error err = cm->SetPrivilegeForReason(kCtx, s.local, host::privilege::Root, prompt,
                                                    host::privilege_reason::kExecuteSystemctl);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(tried, ElementsAre("wrong-pw-1\n", "wrong-pw-2\n", "right-pw\n"));
  const std::string short_prompt = "sudo password for ann@admin";
  EXPECT_THAT(texts,
              ElementsAre("Traskel is running as ann on host admin, but must be run as root to "
                          "execute systemctl. For details, see " +
                              std::string(kSudoDocsURL) +
                              ". Attempting to run the commands via sudo.\n" + short_prompt,
                          "Sorry, try again.\n" + short_prompt, "Sorry, try again.\n" + short_prompt));

  // A second host with the same needs: the recorded password is tried before
  // any prompt, and the long explanation is never shown again.
  auto other = system::NewLocalHost("admin2", "", "", "", "");
  tried.clear();
  texts.clear();
  ASSERT_FALSE(cm->SetPrivilege(kCtx, other, host::privilege::Root, NoPrompt()));
  EXPECT_THAT(tried, ElementsAre("right-pw\n"));
  auto conn = cm->Connection(other);
  ASSERT_TRUE(conn.ok());
  base::proc::CmdPtr cmd = (*conn)->Commander()(kCtx, "id", {});
  cmd->Run().err.Ignore();
  EXPECT_THAT(s.fake.Calls().back().stdin_data, ::testing::StartsWith("right-pw\n"));
  // Two hosts now hold the same password: a third tries it once.
  tried.clear();
  ASSERT_FALSE(
      cm->SetPrivilege(kCtx, system::NewLocalHost("admin3", "", "", "", ""), host::privilege::Root, NoPrompt()));
  EXPECT_THAT(tried, ElementsAre("right-pw\n"));

  // Every typed answer was registered as a secret at once.
  s.streams.io->Println("wrong-pw-1 wrong-pw-2 right-pw").Ignore();
  EXPECT_THAT(s.streams.out->str(), HasSubstr("***** ***** *****"));
}

// The prompt's answer ends with the line the user finished: what is tested,
// recorded and sent to later sudo commands is the password alone, never an
// extra empty line after it.
TEST(ConnectionManager, TheRecordedPasswordIsTheAnswerWithoutItsLineEnd) {
  for (const std::string answer : {"typed-pw\n", "typed-pw\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(answer));
    Scripted s;
    s.answers["id -u"] = {"1000\n"};
    s.answers["id -u -n"] = {"ann\n"};
    s.answers["sudo -n -k /bin/sh -c " + kRaisedProbe] = {"", "sudo: a password is required\n", 1};
    std::vector<std::string> tried;
    s.hook = [&](const base::proc::FakeCall& call) -> std::optional<base::proc::FakeReply> {
      if (call.program != "timeout") return std::nullopt;
      tried.push_back(call.stdin_data);
      return call.stdin_data == "typed-pw\n" ? base::proc::FakeReply{} : base::proc::FakeReply{"", "Sorry", 1};
    };
    PromptFunc prompt = [&](std::string_view) -> base::core::Result<std::string> { return answer; };
    ASSERT_FALSE(s.cm->SetPrivilege(kCtx, s.local, host::privilege::Root, prompt));
    EXPECT_THAT(tried, ElementsAre("typed-pw\n"));
    auto conn = s.cm->Connection(s.local);
    ASSERT_TRUE(conn.ok());
    base::proc::CmdPtr cmd = (*conn)->Commander()(kCtx, "id", {});
    cmd->Run().err.Ignore();
    const std::string sent = s.fake.Calls().back().stdin_data;
    EXPECT_THAT(sent, ::testing::StartsWith("typed-pw\n"));
    EXPECT_THAT(sent, Not(::testing::StartsWith("typed-pw\n\n")));
    EXPECT_THAT(sent, Not(::testing::StartsWith("typed-pw\r")));
    // Another host is tried with the password alone.
    tried.clear();
    ASSERT_FALSE(
        s.cm->SetPrivilege(kCtx, system::NewLocalHost("admin2", "", "", "", ""), host::privilege::Root, NoPrompt()));
    EXPECT_THAT(tried, ElementsAre("typed-pw\n"));
  }
}

// A caller that brings no prompt of its own has sudo's password asked
// through the I/O manager it names: the dialogue shows there and the line
// typed there is the password. A host that cannot be connected is not
// escalated, and the login's error comes back as it was.
TEST(AtPrivilege, WithoutAPromptTheIoManagerAsksForThePassword) {
  Scripted s;
  s.answers["id -u"] = {"1000\n"};
  s.answers["id -u -n"] = {"ann\n"};
  s.answers["sudo -n -k /bin/sh -c " + kRaisedProbe] = {"", "sudo: a password is required\n", 1};
  std::vector<std::string> tried;
  s.hook = [&](const base::proc::FakeCall& call) -> std::optional<base::proc::FakeReply> {
    if (call.program != "timeout") return std::nullopt;
    tried.push_back(call.stdin_data);
    // sudo reads the first line: the typed one.
    return call.stdin_data.starts_with("right-pw\n") ? base::proc::FakeReply{} : base::proc::FakeReply{"", "Sorry", 1};
  };
  base::io::testing::Streams user("right-pw\n");
  user.io->SetInteractive(true);
  user.io->SetPasswordFromInput(true);
  base::core::Error err = ConnectAtPrivilege(kCtx, *s.cm, *user.io, s.local,
                                             {host::privilege::Root, host::privilege_reason::kExecuteSystemctl});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(tried, ElementsAre(::testing::StartsWith("right-pw\n")));
  EXPECT_THAT(user.out->str(), HasSubstr("but must be run as root to execute systemctl."));
  EXPECT_THAT(user.out->str(), HasSubstr("sudo password for ann@admin: "));

  auto remote = system::NewRemoteHost("db1", "", "", "", "", system::Credentials{.Host = "10.9.9.9"});
  const size_t before = s.Lines().size();
  err = ConnectAtPrivilege(kCtx, *s.cm, *user.io, remote,
                           {host::privilege::Root, host::privilege_reason::kExecuteSystemctl});
  EXPECT_EQ(err.Message(),
            "could not find ssh client binary on $PATH.  Install an ssh client to connect to "
            "remote hosts");
  EXPECT_EQ(s.Lines().size(), before) << "nothing ran for a host that was not connected";
}

}  // namespace
}  // namespace traskel::fleet::connection_manager

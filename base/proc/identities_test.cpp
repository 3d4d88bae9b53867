/*
 * Checks user names, environment entries and process IDs against the accounts, environment and
 * processes of the machine running the tests, with an in-memory file system for the pid files. It
 * needs an account called "nobody" and an entry for the current user. The tests also act on their
 * own process: one sets a variable and removes it again, another forks a child and ends it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "base/fs/fs.h"
#include "base/fs/userinfo.h"
#include "base/proc/environ.h"
#include "base/proc/pid.h"

namespace traskel::base::proc {
namespace {

using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A group ID that no group has.
int64_t UnusedGid() {
  for (int64_t gid = 64000; gid < 65000; ++gid) {
    if (getgrgid(static_cast<gid_t>(gid)) == nullptr) return gid;
  }
  // Not looked up, just very unlikely to be taken: it is beyond the signed 32-bit range but still
  // fits an unsigned 32-bit ID.
  return 4000000000;
}

TEST(UserInfoTest, StringNamesWhatResolves) {
  EXPECT_EQ(traskel::base::fs::UserInfoString(nullptr), "<unknown user>");
  // An empty optional reads the same as the null pointer above.
  EXPECT_EQ(traskel::base::fs::UserInfoString(std::optional<traskel::base::fs::UserInfo>()), "<unknown user>");
  EXPECT_EQ((traskel::base::fs::UserInfo{0, 0}).String(), "uid=0(root) gid=0(root)");
  int64_t gid = UnusedGid();
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  traskel::base::fs::UserInfo info{static_cast<int64_t>(nobody->pw_uid), gid};
  EXPECT_EQ(info.String(), "uid=" + std::to_string(nobody->pw_uid) + "(nobody) gid=" + std::to_string(gid));
  // An ID without an account is printed without a name in brackets, and one above 2147483647 must
  // not come out negative.
  EXPECT_EQ((traskel::base::fs::UserInfo{4000000001, gid}).String(), "uid=4000000001 gid=" + std::to_string(gid));
}

TEST(UserInfoTest, CurrentUserAndAccounts) {
  traskel::base::fs::UserInfo me = traskel::base::fs::GetCurrentUserInfo();
  EXPECT_EQ(me.UID, static_cast<int64_t>(getuid()));
  EXPECT_EQ(me.GID, static_cast<int64_t>(getgid()));
  auto user = traskel::base::fs::UserInfoToUser(&me);
  ASSERT_TRUE(user.ok()) << user.error().Message();
  EXPECT_EQ(user->Uid, std::to_string(getuid()));
  EXPECT_FALSE(user->HomeDir.empty());

  auto none = traskel::base::fs::UserInfoToUser(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "Violated invariant: userinfo must not be nil");
  traskel::base::fs::UserInfo ghost{4000000001, 0};
  auto missing = traskel::base::fs::UserInfoToUser(&ghost);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "user: unknown userid 4000000001");
}

TEST(UserInfoTest, JSONKeys) {
  EXPECT_EQ(traskel::base::fs::UserInfoToJson(traskel::base::fs::UserInfo{1000, 1001}).dump(),
            R"({"uid":1000,"gid":1001})");
  // The order of the keys and an unknown key do not matter, but a number written as a string is
  // refused below.
  auto info = traskel::base::fs::UserInfoFromJson(core::Json::parse(R"({"gid": 5, "uid": 7, "other": 1})"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info, (traskel::base::fs::UserInfo{7, 5}));
  EXPECT_FALSE(traskel::base::fs::UserInfoFromJson(core::Json::parse(R"({"uid": "7"})")).ok());
}

TEST(EnvironTest, ParsesNameValueEntries) {
  // An entry is split at its first '=', so "A=1=2" holds "1=2"; of two entries for B the later one
  // wins.
  auto env = ParseOsEnvironOutput({"A=1=2", "B=", "A2=x", "B=again"});
  ASSERT_TRUE(env.ok());
  EXPECT_THAT(*env, UnorderedElementsAre(Pair("A", "1=2"), Pair("A2", "x"), Pair("B", "again")));
  // One entry without '=' fails the whole list, although "A=1" before it is good.
  auto bad = ParseOsEnvironOutput({"A=1", "NOEQUALS"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "expected string (NOEQUALS) to contain '='");

  setenv("TRASKEL_ENVIRON_TEST", "v=1", 1);
  auto mine = Environ();
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->at("TRASKEL_ENVIRON_TEST"), "v=1");
  unsetenv("TRASKEL_ENVIRON_TEST");
}

TEST(PidTest, PidFilesAndProcesses) {
  auto pid = UnmarshalPid("1234\n");
  ASSERT_TRUE(pid.ok());
  EXPECT_EQ(*pid, 1234);
  // An empty text is an error and not process 0, which `kill` would take as the caller's whole
  // process group.
  auto empty = UnmarshalPid("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "strconv.Atoi: parsing \"\": invalid syntax");
  // Blanks around the number are dropped, as in "  42\n" below, but not inside it.
  EXPECT_FALSE(UnmarshalPid("12 34").ok());

  auto mem = traskel::base::fs::NewMemFs();
  // WriteFile returns an error, so false means that it succeeded.
  ASSERT_FALSE(fs::WriteFile(*mem, "/run.pid", "  42\n", 0644));
  auto read = NewPidFile(*mem, "/run.pid");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, 42);
  auto missing = NewPidFile(*mem, "/none.pid");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(traskel::base::fs::IsNotExist(missing.error()));

  EXPECT_EQ(Pid(77).String(), "77");
  pid_t child = fork();
  if (child == 0) {
    // The child sleeps until the signal comes; `_exit` keeps it from running the remaining tests
    // or the parent's exit handlers.
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  OsProcess process = Pid(child).Process();
  // Signal 0 delivers nothing and just tells whether the process can be signalled.
  EXPECT_FALSE(process.Signal(0)) << "the child exists";
  ASSERT_FALSE(process.Signal(SIGTERM));
  // Has to come before the last probe: a killed child stays in the process table until it is
  // waited for. Death by a signal reads as 128 plus its number, here 128 + 15 = 143.
  auto status = process.Wait(core::Context::Background());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 128 + SIGTERM);
  core::Error gone = process.Signal(0);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Message(), "os: process already finished");
}

}  // namespace
}  // namespace traskel::base::proc

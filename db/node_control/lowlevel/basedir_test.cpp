/*
 * Tests the move of a node's base directory, the NUMA binding file and the tree copy beneath the
 * move. The path helpers are checked as plain functions, while the node tests run the commands on
 * a node of the fake server and look at the files, the state store and the process status
 * afterwards. The tree tests build the same tree twice, so that one can be copied or moved and the
 * other serves as the reference. Moves between file systems happen in a forked child with mounts
 * of its own, which reports through its exit code.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/core/errors.h"
#include "base/proc/fake_commander_testing.h"
#include "db/node_control/lowlevel/commands_testing.h"
#include "db/node_control/lowlevel/numa_error.h"
#include "db/node_control/system/tree_move.h"

namespace traskel::db::node_control::lowlevel {
namespace {

namespace cnf = dravik::cnf;
namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::support::FakeDravikdHost;

TEST(BasedirPathsTest, NewBaseAndNestedPaths) {
  struct NewBase {
    const char* base;
    const char* name;
    const char* target;
    const char* want;
  };
  // The cases are a new name alone, a new parent alone with a trailing slash on the base, a parent
  // that gives back the old path, and both together.
  for (NewBase c : {NewBase{"/data/node1", "node2", "", "/data/node2"},
                    NewBase{"/data/node1/", "", "/mnt/disk2", "/mnt/disk2/node1"},
                    NewBase{"/data/node1", "", "/data", "/data/node1"},
                    NewBase{"/data/node1", "n3", "/mnt/", "/mnt/n3"}}) {
    EXPECT_EQ(Commands::GetNewBasedirPath(c.base, c.name, c.target), c.want) << c.base << " " << c.name;
  }
  struct Nested {
    const char* path;
    const char* rel;  // empty: not nested
  };
  // /data/node10/x shares the text /data/node1 but not the path element, so it must not count as
  // nested. 3306 and data stand for settings that are not absolute paths, and the last case is the
  // base itself.
  for (Nested c : {Nested{"/data/node1/data", "data"}, Nested{"/data/node1/a/b", "a/b"}, Nested{"/var/log/x", ""},
                   Nested{"/data/node10/x", ""}, Nested{"3306", ""}, Nested{"data", ""}, Nested{"/data/node1", ""}}) {
    auto rel = Commands::GetRelativePathForNestedFile("/data/node1", c.path);
    if (*c.rel) {
      EXPECT_EQ(*rel, c.rel) << c.path;
    } else {
      EXPECT_FALSE(rel.ok()) << c.path;
    }
  }
  EXPECT_EQ(Commands::GetRelativePathForNestedFile("/data/node1", "/var/log/x").error().Message(),
            "nested directory is outside of the base directory");
}

class BasedirTest : public testing::CommandsFixture {
 protected:
  auto Ctx() { return Timeout(std::chrono::seconds(20)); }
  bool Exists(const std::string& p) { return base::fs::Exists(*fs, p); }
  // A registered, running node at DIR/data/node1 whose config names a path
  // inside its base directory and one outside.
  std::shared_ptr<system::ConnectableDaemon> Running() {
    std::string base = host->Dir() + "/data/node1";
    // A free port keeps this node clear of other servers. Of the two extra settings only
    // secure_file_priv lies inside the base, so a move must change that one and leave log_dir.
    auto conf = Conf(base + "/dravik.cnf", ServerCnf(FakeDravikdHost::FreePort(), "secure_file_priv = " + base +
                                                                                      "/secure\nlog_dir = /var/log/x\n"));
    EXPECT_TRUE(commands.CreateNode(Ctx(), env, conf).ok());
    // Taken from the store, so the tests work on the same object that the commands find there.
    auto node = state.Find(base + "/dravik.cnf");
    EXPECT_FALSE(node->Start(Ctx(), true));
    return node;
  }
};

TEST_F(BasedirTest, MovesARunningNode) {
  auto node = Running();
  std::string old = host->Dir() + "/data/node1";
  // A file with known contents shows later that the data itself came along, and not just a new
  // empty directory.
  FakeDravikdHost::WriteFile(old + "/data/table.db", "rows");
  base::core::Error err = commands.UpdateNodeBasedir(env, *node, "node2", "", true, false);
  ASSERT_FALSE(err) << err.Message();
  std::string moved = host->Dir() + "/data/node2";
  EXPECT_FALSE(Exists(old));
  EXPECT_EQ(*base::fs::ReadFile(*fs, moved + "/data/table.db"), "rows");
  // The store must know the new path too, or the node could no longer be found after the move.
  EXPECT_EQ(state.nodes[0]->GetConfigPath(), moved + "/dravik.cnf");
  auto conf = node->Config();
  ASSERT_TRUE(conf.ok());
  // One path inside the base, one outside and one managed setting: the first and the last follow
  // the move.
  EXPECT_EQ(conf->GetUnmanaged("secure_file_priv"), moved + "/secure");
  EXPECT_EQ(conf->GetUnmanaged("log_dir"), "/var/log/x");
  EXPECT_EQ(conf->GetManaged(cnf::DataDir), moved + "/data");
  EXPECT_EQ(*node->Status(), dravik::ProcessState::Running);

  // The same place: nothing happens.
  ASSERT_FALSE(commands.UpdateNodeBasedir(env, *node, "", host->Dir() + "/data", true, false));
  // The node now lives in DIR/data/node2, so an empty name with the parent DIR/data gives the path
  // it already has.
  EXPECT_EQ(*node->Status(), dravik::ProcessState::Running);

  // An existing target: refused without --force, before the node stops;
  // cleared with it.
  stdfs::create_directories(host->Dir() + "/mnt/node2/junk");
  err = commands.UpdateNodeBasedir(env, *node, "", host->Dir() + "/mnt", true, false);
  EXPECT_EQ(err.Message(), host->Dir() + "/mnt/node2 already exists on the host. To overwrite the directory contents "
                                         "and continue, re-run the command with --force flag");
  EXPECT_EQ(*node->Status(), dravik::ProcessState::Running);
  // The same call with force set: junk must be gone, which shows that the old directory was
  // cleared and not merged with the node's.
  err = commands.UpdateNodeBasedir(env, *node, "", host->Dir() + "/mnt", true, true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(Exists(host->Dir() + "/mnt/node2/junk"));
  EXPECT_TRUE(Exists(host->Dir() + "/mnt/node2/data/table.db"));
  EXPECT_EQ(*node->Status(), dravik::ProcessState::Running);
  ASSERT_FALSE(node->Stop(Ctx()));
}

// Each case must fail before anything is cleared, stopped or moved, which the checks after the
// loop confirm on the node and its files.
TEST_F(BasedirTest, RefusesTargetsThatHoldOrLieInsideTheNode) {
  auto node = Running();
  std::string old = host->Dir() + "/data/node1";
  struct Case {
    const char* name;
    std::string target;
    const char* error;
  };
  // The empty name with the node's own directory gives DIR/data/node1/node1, inside the node; the
  // name data under DIR gives DIR/data, which holds it. The relative target fails for not starting
  // with a slash.
  std::vector<Case> cases = {
      {"..", "", "must be a single path element"},
      {"a/b", "", "must be a single path element"},
      {"", old, "must be an absolute path outside the current base directory"},
      {"inner", old + "/data", "must be an absolute path outside the current base directory"},
      {"data", host->Dir(), "must be an absolute path outside the current base directory"},
      {"", "relative/dir", "must be an absolute path outside the current base directory"},
  };
  for (const Case& c : cases) {
    // Force is on, so an existing target is not what stops the call: only the path checks stand
    // between the node and the clearing.
    base::core::Error err = commands.UpdateNodeBasedir(env, *node, c.name, c.target, true, true);
    EXPECT_THAT(err.Message(), HasSubstr(c.error)) << c.name << " " << c.target;
  }
  EXPECT_EQ(*node->Status(), dravik::ProcessState::Running);
  EXPECT_TRUE(Exists(old + "/dravik.cnf"));
  EXPECT_TRUE(Exists(host->Dir() + "/data/node1/data/dravik_id"));
  ASSERT_FALSE(node->Stop(Ctx()));
}

// The first NUMA node that this process may bind both its CPUs and its
// memory to (as numactl shows it), and a node past the last one the kernel
// can have; -1 for a node that is not found.
std::pair<int, int> BindableAndMissingNumaNode() {
  int bindable = -1, missing = -1;
  if (FILE* shown = popen("numactl --show", "r")) {
    char line[4096];
    while (fgets(line, sizeof line, shown)) {
      // The number is read from just past the nine characters of "nodebind:", and only the first
      // of the list is taken.
      if (std::string_view(line).starts_with("nodebind:")) std::istringstream(line + 9) >> bindable;
    }
    pclose(shown);
  }
  std::ifstream possible("/sys/devices/system/node/possible");
  std::string list;
  possible >> list;
  // The list has a form such as 0-3 or 0,2-5, so the number after the last comma or dash is the
  // highest: 0-3 gives 4 as the missing node, and a lone 0 gives 1.
  size_t last = list.find_last_of(",-");
  if (!list.empty()) missing = std::stoi(last == std::string::npos ? list : list.substr(last + 1)) + 1;
  return {bindable, missing};
}

TEST_F(BasedirTest, NumaBinding) {
  auto node = MakeNode();
  std::string file = Datadir(*node) + "/numactl.cnf";
  // none holds no list at all, while empty holds a list without nodes; the check for a match tells
  // them apart when there is no file.
  NumaAssignment none, empty = std::vector<int64_t>{}, zeroOne = std::vector<int64_t>{0, 1},
                       oneZero = std::vector<int64_t>{1, 0};
  EXPECT_TRUE(*commands.CheckIfNumaAssignmentMatches(env, *node, none));
  EXPECT_FALSE(*commands.CheckIfNumaAssignmentMatches(env, *node, empty));
  // A link that the data directory's owner planted is replaced, not written through.
  std::string victim = host->Dir() + "/victim";
  // Holds text that must survive: a write that followed the link would replace it.
  FakeDravikdHost::WriteFile(victim, "root's file");
  stdfs::create_symlink(victim, file);
  ASSERT_FALSE(commands.UpdateNumaAssignment(env, *node, zeroOne));
  EXPECT_EQ(*base::fs::ReadFile(*fs, victim), "root's file");
  EXPECT_EQ(fs->Stat(victim)->uid, 0u);
  EXPECT_EQ(*base::fs::ReadFile(*fs, file), "--cpunodebind=0,1 --membind=0,1");
  // The first option with 0,1 has 17 characters, the space is one and the second option has 13, so
  // 31 in all, without a newline at the end.
  EXPECT_EQ(fs->Stat(file)->size, 31u);
  // The file belongs to the database user, although the test and the link's target belong to root.
  EXPECT_EQ(fs->Stat(file)->uid, static_cast<uint32_t>(user.UID));
  EXPECT_TRUE(*commands.CheckIfNumaAssignmentMatches(env, *node, zeroOne));
  // The same two nodes in another order are a different text, and so no match.
  EXPECT_FALSE(*commands.CheckIfNumaAssignmentMatches(env, *node, oneZero));
  EXPECT_FALSE(*commands.CheckIfNumaAssignmentMatches(env, *node, none));
  ASSERT_FALSE(commands.UpdateNumaAssignment(env, *node, empty));
  EXPECT_FALSE(Exists(file));
  EXPECT_TRUE(commands.UpdateNumaAssignment(env, *node, none));  // nothing to remove

  // Answers each call with an empty reply and records it, so the cases below can tell a word
  // refused by the check from a run of numactl.
  base::proc::FakeCommander recorder([](const base::proc::FakeCall&) { return base::proc::FakeReply{}; });
  struct Case {
    const char* content;
    bool valid;
    bool runs;
  };
  // A blank file is valid without a run, three sets of binding options are valid and run, and the
  // last three are refused without a run: a command after the options, a file as the node list,
  // and an option that is not a binding.
  for (Case c : {Case{" \n", true, false}, Case{"--cpunodebind=0 --membind=0", true, true},
                 Case{"--physcpubind=0-3,5 --localalloc", true, true}, Case{"--interleave=0 --preferred=0", true, true},
                 Case{"--cpunodebind=0 /bin/touch /tmp/owned", false, false},
                 Case{"--membind=file:/etc/shadow", false, false}, Case{"-H", false, false}}) {
    FakeDravikdHost::WriteFile(file, c.content);
    // The recorder keeps its calls across the cases, so each case counts only what it added.
    size_t before = recorder.Calls().size();
    base::core::Error err = commands.HasValidNumaAssigment(env, *node, recorder.Get());
    EXPECT_EQ(!err, c.valid) << c.content;
    if (err) EXPECT_TRUE(err.As<lowlevel::InvalidNumaArgumentsError>()) << c.content;
    EXPECT_EQ(recorder.Calls().size() - before, c.runs ? 1u : 0u) << c.content;
  }
  // The cases after --interleave never reach numactl, so that one is still the last command
  // recorded.
  EXPECT_EQ(recorder.CommandLines().back(), "numactl --interleave=0 --preferred=0 --show");
  // The real numactl, on whatever nodes this machine has: the first node
  // this process may bind to is valid, the one past the last possible node
  // is not.
  if (access("/usr/bin/numactl", X_OK) == 0) {
    auto [bindable, missing] = BindableAndMissingNumaNode();
    ASSERT_GE(bindable, 0);
    // The format string uses its single argument twice, so CPUs and memory are bound to the same
    // node.
    FakeDravikdHost::WriteFile(file, fmt::format("--cpunodebind={0} --membind={0}", bindable));
    EXPECT_FALSE(commands.HasValidNumaAssigment(env, *node, exec)) << bindable;
    FakeDravikdHost::WriteFile(file, fmt::format("--cpunodebind={0} --membind={0}", missing));
    EXPECT_EQ(commands.HasValidNumaAssigment(env, *node, exec).Message(), "numactl arguments are not valid") << missing;
  }
  // Without a file there is nothing to check, so the answer is valid again.
  stdfs::remove(file);
  EXPECT_FALSE(commands.HasValidNumaAssigment(env, *node, recorder.Get()));
}

// A tree with every kind of entry, owned by the dravik user.
void MakeTree(const std::string& root, uid_t uid, gid_t gid) {
  stdfs::create_directories(root + "/data/sub");
  // The size matters at the end of the tree test, where 300000 bytes must not fit into a file
  // system of 64k.
  FakeDravikdHost::WriteFile(root + "/data/table.db", std::string(300000, 'x'));
  FakeDravikdHost::WriteFile(root + "/data/sub/secret", "s");
  // The target is relative and resolves from the link's own directory, so it also works in a copy
  // of the tree, where its text must be unchanged.
  stdfs::create_symlink("../data/table.db", root + "/data/link");
  stdfs::create_hard_link(root + "/data/table.db", root + "/data/hard");
  mkfifo((root + "/data/fifo").c_str(), 0600);
  // Set by chmod, because the umask does not apply to it and the modes come out the same for each
  // tree.
  chmod((root + "/data/sub/secret").c_str(), 0600);
  chmod((root + "/data/sub").c_str(), 0711);
  // The name hard is not listed, as it shares the inode of table.db and gets its owner with it.
  // lchown would change a link itself and not its target.
  for (const char* p : {"", "/data", "/data/sub", "/data/table.db", "/data/sub/secret", "/data/fifo"}) {
    lchown((root + p).c_str(), uid, gid);
  }
  lchown((root + "/data/link").c_str(), uid, gid);
  // One fixed time for access and change, so two trees built at different moments compare equal,
  // while a copy that does not keep times shows the current one.
  timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Done after all entries exist, since creating one updates the time of its directory.
  for (const char* p : {"/data/table.db", "/data/sub/secret", "/data/fifo", "/data/link", "/data/sub", "/data", ""}) {
    utimensat(AT_FDCWD, (root + p).c_str(), old, AT_SYMLINK_NOFOLLOW);
  }
}

// What differs between the two trees (owners, modes, times, links), or "".
std::string Compare(const std::string& a, const std::string& b) {
  for (const char* p : {"", "/data", "/data/sub", "/data/table.db", "/data/sub/secret", "/data/link", "/data/hard",
                        "/data/fifo"}) {
    struct stat sa {}, sb {};
    // lstat keeps a link from being followed, so the link itself is compared and not table.db a
    // second time.
    if (lstat((a + p).c_str(), &sa) != 0 || lstat((b + p).c_str(), &sb) != 0) return std::string("missing ") + p;
    if (sa.st_mode != sb.st_mode || sa.st_uid != sb.st_uid || sa.st_gid != sb.st_gid) return std::string("owner/mode ") + p;
    // Compares whole seconds, for files and the fifo. Links are left out, and of the directories
    // only /data/sub is compared, on the next line.
    if (!S_ISLNK(sa.st_mode) && !S_ISDIR(sa.st_mode) && sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) return std::string("mtime ") + p;
    if (S_ISDIR(sa.st_mode) && std::string(p) == "/data/sub" && sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) return "dir mtime";
    if (S_ISREG(sa.st_mode) && sa.st_size != sb.st_size) return std::string("size ") + p;
  }
  struct stat h1 {}, h2 {};
  // Equal sizes and times would also fit two separate files; one inode number for both names
  // proves that the copy kept the hard link.
  stat((b + "/data/table.db").c_str(), &h1);
  stat((b + "/data/hard").c_str(), &h2);
  if (h1.st_ino != h2.st_ino) return "hard link";
  if (stdfs::read_symlink(b + "/data/link") != "../data/table.db") return "link target";
  return "";
}

TEST(TreeMoveTest, CopiesExactlyAndMovesAcrossFilesystems) {
  int64_t uid = 0, gid = 0;
  // Giving files to another user needs root, so without it or without that user the test is
  // skipped.
  if (!FakeDravikdHost::DravikUser(&uid, &gid)) GTEST_SKIP() << "needs root and the dravik user";
  tests::support::TempDir dir;
  MakeTree(dir / "src", uid, gid);
  // Built the same way as the source and never touched again, to compare the copy with.
  MakeTree(dir / "ref", uid, gid);
  ASSERT_FALSE(system::CopyTreeExact(dir / "src", dir / "copy"));
  EXPECT_EQ(Compare(dir / "ref", dir / "copy"), "");
  // A copy that cannot be made leaves nothing behind.
  EXPECT_TRUE(system::CopyTreeExact(dir / "src", dir / "missing/copy"));
  EXPECT_FALSE(stdfs::exists(dir / "missing"));

  // Across two file systems, in a mount namespace of a child of its own.
  pid_t child = fork();
  // The child leaves by _exit and never returns into the test framework, which would otherwise go
  // on running in two processes. Each step has its own code, so the parent's failure message names
  // the step that went wrong.
  if (child == 0) {
    auto fail = [](int code) { _exit(code); };
    if (unshare(CLONE_NEWNS) != 0) fail(10);
    // Making every mount private keeps the mounts below from spreading to the rest of the system,
    // even in a new namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(11);
    std::string a = dir / "a", b = dir / "b";
    stdfs::create_directories(a);
    stdfs::create_directories(b);
    if (mount("tmpfs", a.c_str(), "tmpfs", 0, "size=64m") != 0 || mount("tmpfs", b.c_str(), "tmpfs", 0, "size=64m") != 0) {
      fail(12);
    }
    MakeTree(a + "/node", uid, gid);
    MakeTree(a + "/ref", uid, gid);
    // Proves that a plain rename fails here with EXDEV, so the success of MoveTree below must come
    // from copying.
    if (rename((a + "/node").c_str(), (b + "/node").c_str()) == 0 || errno != EXDEV) fail(13);
    if (system::MoveTree(a + "/node", b + "/node")) fail(14);
    if (stdfs::exists(a + "/node")) fail(15);
    if (!Compare(a + "/ref", b + "/node").empty()) fail(16);
    // A failed copy keeps the source: the target's file system is full.
    if (mount("tmpfs", b.c_str(), "tmpfs", 0, "size=64k") != 0) fail(17);
    // The new mount covers the earlier one at b, so only 64k are free there and table.db with its
    // 300000 bytes cannot be copied.
    MakeTree(a + "/big", uid, gid);
    if (!system::MoveTree(a + "/big", b + "/big")) fail(18);
    // After the failed move the source must equal the reference, and no partial tree may be left
    // at the target.
    if (!Compare(a + "/ref", a + "/big").empty() || stdfs::exists(b + "/big")) fail(19);
    _exit(0);
  }
  int status = 0;
  // A child killed by a signal has no exit code, so that is checked before the code is read.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace traskel::db::node_control::lowlevel

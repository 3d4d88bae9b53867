/*
 * Checks the file operations of local and remote connections, the privileged ones and the
 * temporary nodes. The local tests work on real files in a temporary directory and run real
 * commands as the current user. The remote ones give RemoteFs or RemoteConnection a FakeCommander,
 * which answers by script and records the command lines that are then compared word for word. Some
 * tests change TMPDIR for the whole process, so they must not share it with tests running at the
 * same time.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/proc/exec.h"
#include "base/proc/fake_commander_testing.h"
#include "host/connection/connection.h"
#include "host/connection/privileged.h"
#include "host/connection/temp_nodes.h"
#include "tests/support/temp_dir.h"

namespace traskel::host::connection {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

base::core::ContextPtr Bg() { return base::core::Context::Background(); }

// Three rounds of all 256 byte values and a 15-byte tail, 783 bytes in all. NUL, bytes above 127
// and mixed line endings would reveal any text conversion or a stop at the first NUL.
std::string AllBytes() {
  std::string data;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) data += static_cast<char>(b);
  }
  return data + "line\r\nlone\rcr\n\n";
}

// A path that cannot be examined gives 0, the same as a file without any permission bits. Symbolic
// links are followed, and the mask 07777 keeps the set-id and sticky bits.
mode_t PermOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The members depend on their order: conn_ is built from os_, and fs_ from conn_. GoogleTest makes
// a new fixture for each test, so each starts with its own dir_.
class LocalFsTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::fs::Fs> os_ = base::fs::NewOsFs();
  std::shared_ptr<LocalConnection> conn_ = Local(base::proc::NewCommander({base::proc::Execer}), os_);
  std::unique_ptr<Fs> fs_ = conn_->Fs();
  tests::support::TempDir dir_;
};

TEST_F(LocalFsTest, ExistsTouchAndModes) {
  std::string f = dir_ / "f";
  EXPECT_FALSE(*fs_->Exists(Bg(), f));
  ASSERT_TRUE(fs_->Touch(Bg(), f, 0640).ok());
  EXPECT_TRUE(*fs_->Exists(Bg(), f));
  // The mask ~0u removes nothing, so exactly 0640 is expected. That needs a umask that spares
  // these bits, as 022 does: 0640 & ~022 is still 0640.
  EXPECT_EQ(PermOf(f), 0640u & ~0u);
  ASSERT_TRUE(fs_->WriteFile(Bg(), f, "keep", 0640).ok());
  ASSERT_TRUE(fs_->Touch(Bg(), f, 0600).ok());  // an existing file stays as it is
  EXPECT_EQ(*fs_->ReadFile(Bg(), f), "keep");
  EXPECT_EQ(PermOf(f), 0640u);
  // A path under a file cannot be examined: false with the error.
  auto bad = fs_->Exists(Bg(), f + "/x");
  // The system reports "not a directory" here, which is different from "does not exist", so Exists
  // must not turn it into a plain false.
  EXPECT_FALSE(bad.ok());
}

TEST_F(LocalFsTest, ReadWriteStreamAndSendAreByteExact) {
  std::string data = AllBytes();
  std::string f = dir_ / "data";
  ASSERT_TRUE(fs_->WriteFile(Bg(), f, data, 0600).ok());
  EXPECT_EQ(*fs_->ReadFile(Bg(), f), data);

  auto stream = fs_->ReadFileStream(Bg(), f);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(*base::core::ReadAll(**stream), data);
  EXPECT_TRUE((*stream)->Close().ok());

  // Onto a longer file: exactly the source's bytes, and the source's mode for
  // a new file.
  std::string longer = dir_ / "longer";
  // 5000 bytes against the source's 783: without truncation the rest of the x's would remain after
  // the copy.
  ASSERT_TRUE(fs_->WriteFile(Bg(), longer, std::string(5000, 'x'), 0644).ok());
  ASSERT_TRUE(fs_->SendFile(Bg(), f, longer).ok());
  EXPECT_EQ(*fs_->ReadFile(Bg(), longer), data);
  ASSERT_TRUE(fs_->SendFile(Bg(), f, dir_ / "new").ok());
  EXPECT_EQ(PermOf(dir_ / "new"), 0600u);

  EXPECT_FALSE(fs_->ReadFileStream(Bg(), dir_ / "missing").ok());
  EXPECT_FALSE(fs_->SendFile(Bg(), dir_ / "missing", dir_ / "x").ok());

  // A whole read ends at the bound of a remote host's.
  auto endless = fs_->ReadFile(Bg(), "/dev/zero");
  // /dev/zero never reports an end, so only the bound can stop this read. Reaching it is an error,
  // not a shortened result. The expected text names 64 MiB and has to follow any change of the
  // limit.
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().Message(), "/dev/zero is larger than 64 MiB, more than such a file may hold");
}

TEST_F(LocalFsTest, ListDirSortsAndCountsLinksAsFiles) {
  ASSERT_TRUE(fs_->MkdirAll(Bg(), dir_ / "d/sub b", 0750).ok());
  EXPECT_EQ(PermOf(dir_ / "d/sub b"), 0750u);
  ASSERT_TRUE(fs_->MkdirAll(Bg(), dir_ / "d/a", 0755).ok());
  ASSERT_TRUE(fs_->WriteFile(Bg(), dir_ / "d/z", "", 0644).ok());
  ASSERT_TRUE(fs_->WriteFile(Bg(), dir_ / "d/line\nfeed", "", 0644).ok());
  // The link points to the directory d/a and is still expected among the files, so links are not
  // followed when entries are sorted into the two lists.
  ASSERT_EQ(symlink("a", (dir_ / "d/link").c_str()), 0);
  auto listing = fs_->ListDir(Bg(), dir_ / "d");
  ASSERT_TRUE(listing.ok());
  // Byte order puts "line\nfeed" before "link", since 'e' is smaller than 'k' at the fourth
  // character. The line feed inside the name must not split it in two.
  EXPECT_THAT(listing->files, ElementsAre("line\nfeed", "link", "z"));
  EXPECT_THAT(listing->dirs, ElementsAre("a", "sub b"));
  auto empty = fs_->ListDir(Bg(), dir_ / "d/a");
  EXPECT_TRUE(empty->files.empty() && empty->dirs.empty());

  ASSERT_TRUE(fs_->Remove(Bg(), dir_ / "d/z").ok());
  EXPECT_FALSE(fs_->Remove(Bg(), dir_ / "d").ok());  // not empty
  ASSERT_TRUE(fs_->RemoveAll(Bg(), dir_ / "d").ok());
  EXPECT_FALSE(*fs_->Exists(Bg(), dir_ / "d"));
}

TEST_F(LocalFsTest, TempFileInTheGivenDirectoryWithItsMode) {
  auto path = fs_->TempFile(Bg(), dir_.path(), "pre", 0640);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_THAT(*path, StartsWith(dir_ / "pre"));
  EXPECT_EQ(PermOf(*path), 0640u);
  // A missing directory is an error here; TempFile does not move to another place as
  // CreateLocalTempDir does.
  EXPECT_FALSE(fs_->TempFile(Bg(), dir_ / "missing", "pre", 0640).ok());
}

TEST_F(LocalFsTest, PrivilegedOperationsThroughTheRunner) {
  // Unescalated here: the runner is this user's, and so is the result.
  std::string target = dir_ / "-unit file";
  // The blank in the target's name shows that the path reaches install, cat and rm as a single
  // argument.
  ASSERT_TRUE(PrivilegedWriteFile(Bg(), "content\n", *conn_, target, 0640).ok());
  EXPECT_EQ(*fs_->ReadFile(Bg(), target), "content\n");
  EXPECT_EQ(PermOf(target), 0640u);
  EXPECT_EQ(*PrivilegedReadFile(Bg(), *conn_, target), "content\n");
  ASSERT_TRUE(PrivilegedRemoveFile(Bg(), *conn_, target).ok());
  EXPECT_FALSE(*fs_->Exists(Bg(), target));

  // A directory where the file should be is an error, not a place to put it.
  ASSERT_TRUE(fs_->MkdirAll(Bg(), dir_ / "isdir", 0755).ok());
  // install runs with -T, so it refuses the directory instead of creating a file inside it, and
  // the listing stays empty.
  EXPECT_FALSE(PrivilegedWriteFile(Bg(), "x", *conn_, dir_ / "isdir", 0644).ok());
  EXPECT_TRUE(fs_->ListDir(Bg(), dir_ / "isdir")->files.empty());
}

TEST_F(LocalFsTest, PrivilegedWriteLeavesNoPrivateDirectoryBehind) {
  tests::support::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old serves only to
  // tell an unset variable from an empty one.
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  // One write succeeds and one fails in install, since the private directory must go either way.
  // EXPECT rather than ASSERT lets the test go on to restore TMPDIR.
  EXPECT_TRUE(PrivilegedWriteFile(Bg(), "x", *conn_, dir_ / "ok", 0644).ok());
  EXPECT_FALSE(PrivilegedWriteFile(Bg(), "x", *conn_, dir_ / "missing/dir/f", 0644).ok());
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  auto left = fs_->ListDir(Bg(), tmp.path());
  EXPECT_TRUE(left->files.empty() && left->dirs.empty());
}

TEST(TempNodesTest, LocalFallsBackToTheSystemTemporaryDirectory) {
  auto os = base::fs::NewOsFs();
  tests::support::TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  // The requested directory does not exist, so both calls must end up under TMPDIR and still use
  // the given prefix.
  auto file = CreateLocalTempFile(*os, "/nonexistent/dir", "globalInfo");
  auto dir = CreateLocalTempDir(*os, "/nonexistent/dir", "plenk-report");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_THAT((*file)->Name(), StartsWith(tmp / "globalInfo"));
  (*file)->Close().Ignore();
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_THAT(*dir, StartsWith(tmp / "plenk-report"));
  EXPECT_EQ(PermOf(*dir), 0700u);

  // Now neither place exists, and the message has to name both attempts.
  setenv("TMPDIR", "/nonexistent/tmp", 1);
  auto both = CreateLocalTempDir(*os, "/nonexistent/dir", "p");
  EXPECT_THAT(both.error().Message(),
              StartsWith("failed to create tempfile in temp-dir and in $TMPDIR: "));
  // With no directory requested, only TMPDIR is tried. Its error comes back without the temp-dir
  // wording and is still recognised by IsNotExist.
  auto unwrapped = CreateLocalTempDir(*os, "", "p");
  EXPECT_TRUE(base::fs::IsNotExist(unwrapped.error()));
  EXPECT_THAT(unwrapped.error().Message(), ::testing::Not(HasSubstr("temp-dir")));
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
}

// A run killed before it removed its temporary directory leaves it; the next
// run that makes one there removes it, and only those of runs that are gone.
TEST(TempNodesTest, DirectoriesOfRunsThatAreGoneAreRemoved) {
  auto os = base::fs::NewOsFs();
  tests::support::TempDir tmp;
  // Gives a process id whose process is gone: the child ends at once, and waitpid reaps it, as an
  // unreaped child would still hold its id. _exit keeps the child from running the exit handlers
  // inherited from the test program.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // A directory name to create beforehand, and whether it must survive the making of a new one.
  struct Case {
    std::string name;
    bool stays;
  };
  const std::string machine = MachineTag();
  const Case cases[] = {
      {"plenk-report" + machine + std::to_string(child) + "-000000001", false},  // its run is gone
      {"plenk-report" + machine + "1-000000002", true},                          // pid 1 lives
      {"plenk-report" + RunTag() + "-000000003", true},                          // this run's own
      {"plenk-report" + std::string("0123456789ab-") + std::to_string(child) + "-4", true},  // another machine's
      {"plenk-report123456789", true},                                          // no run tag
      {"other" + machine + std::to_string(child) + "-5", true},                 // another prefix
  };
  for (const Case& c : cases) std::filesystem::create_directory(tmp / c.name);
  // Removal happens as part of making a directory, so this single call decides the fate of all the
  // cases.
  auto made = CreateLocalTempDir(*os, tmp.path(), "plenk-report");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_THAT(*made, StartsWith(tmp / ("plenk-report" + RunTag() + "-")));
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(tmp / c.name), c.stays) << c.name;
}

TEST(TempNodesTest, RemoteNodesByMktemp) {
  // Only a call whose last argument is --tmpdir=/missing fails. The good reply ends in \r\n, which
  // must not be part of the returned path.
  base::proc::FakeCommander fake([](const base::proc::FakeCall& c) {
    bool bad_dir = !c.args.empty() && c.args.back() == "--tmpdir=/missing";
    if (bad_dir) return base::proc::FakeReply{"", "mktemp: failed", 1};
    return base::proc::FakeReply{"/tmp/tmp.abc\r\n"};
  });
  // The first attempt fails in /missing, and the second leaves out --tmpdir. That makes two
  // recorded calls.
  auto dir = CreateRemoteTempFSNode(Bg(), fake.Get(), "/missing", true);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, "/tmp/tmp.abc");
  EXPECT_THAT(fake.CommandLines(),
              ElementsAre("mktemp --directory --tmpdir=/missing", "mktemp --directory"));
  auto once = CreateRemoteTempFSNodeWithNoRetry(Bg(), fake.Get(), "/missing", false);
  EXPECT_FALSE(once.ok());
  // Two calls from the retrying variant and one from this one: a second attempt here would make
  // four.
  EXPECT_EQ(fake.Calls().size(), 3u);
}

// The remote operations as commands, through a scripted runner.
TEST(RemoteFsCommandsTest, CommandLines) {
  std::vector<std::string> lines;
  base::proc::FakeCommander fake([](const base::proc::FakeCall& c) {
    if (c.program == "test") return base::proc::FakeReply{"", "", c.args[1] == "/exists" ? 0 : 1};
    if (c.program == "mktemp") return base::proc::FakeReply{"/tmp/tmp.1\r\n"};
    if (c.program == "chmod" && c.args[1] == "/tmp/tmp.1") return base::proc::FakeReply{"", "no", 1};
    return base::proc::FakeReply{};
  });
  auto local = Local(base::proc::NewCommander({base::proc::Execer}), base::fs::NewOsFs());
  // The local connection is never used for these operations; all the expected commands go to the
  // fake runner.
  RemoteFs fs(*local, fake.Get(), ScpInfo{"/s/1.socket", "db1"});
  ASSERT_TRUE(fs.MkdirAll(Bg(), "/d", 0750).ok());
  ASSERT_TRUE(fs.Touch(Bg(), "/exists", 0600).ok());
  ASSERT_TRUE(fs.Touch(Bg(), "-new", 0640).ok());
  ASSERT_TRUE(fs.RemoveAll(Bg(), "-rf").ok());
  // Directory and prefix do not appear in the mktemp command. The scripted chmod then fails, so
  // the new file must be removed again, and the error names the chmod.
  auto tmp = fs.TempFile(Bg(), "/ignored", "ignored", 0644);
  EXPECT_THAT(tmp.error().Message(), HasSubstr("chmod 644 /tmp/tmp.1"));
  // A touch is one command: the existence test, the file and its mode.
  const std::string touch = "sh -c test -e \"$2\" || { touch \"$2\" && chmod \"$1\" \"$2\"; } sh ";
  // The script text is constant: "sh" becomes $0, the mode $1 and the path $2, so the path needs
  // no quoting of its own. Paths with a leading dash get "./" in front, or rm would read -rf as
  // options.
  EXPECT_THAT(fake.CommandLines(), ElementsAre("mkdir -p -m 750 /d", touch + "600 /exists", touch + "640 ./-new",
                                               "rm -rf ./-rf", "mktemp", "chmod 644 /tmp/tmp.1", "rm /tmp/tmp.1"));
}

TEST(RemoteFsCommandsTest, SendFileWithNeitherScpNorRsyncTransfersNothing) {
  // Every remote command exits with 1, so both lookups fail. The check comes before the transfer,
  // which is why the local runner records nothing.
  base::proc::FakeCommander remote([](const base::proc::FakeCall&) { return base::proc::FakeReply{"", "", 1}; });
  base::proc::FakeCommander local([](const base::proc::FakeCall&) { return base::proc::FakeReply{}; });
  LocalConnection local_conn(local.Get(), base::fs::NewOsFs());
  RemoteFs fs(local_conn, remote.Get(), ScpInfo{"/s/1.socket", "db1"});
  EXPECT_EQ(fs.SendFile(Bg(), "/etc/hostname", "/tmp/x").Message(),
            "Neither 'scp' nor 'rsync' can be found on the remote host");
  EXPECT_THAT(remote.CommandLines(), ElementsAre("which scp", "which rsync"));
  EXPECT_TRUE(local.Calls().empty());
}

TEST(RemoteFsCommandsTest, TheTransferProgramIsChosenOncePerConnection) {
  base::proc::FakeCommander remote([](const base::proc::FakeCall& c) {
    // Only "which rsync" succeeds, so the choice has to pass over scp and settle on rsync.
    return base::proc::FakeReply{"", "", c.args == std::vector<std::string>{"rsync"} ? 0 : 1};
  });
  base::proc::FakeCommander local([](const base::proc::FakeCall&) { return base::proc::FakeReply{}; });
  RemoteConnection conn(LocalConnection(local.Get(), base::fs::NewOsFs()), remote.Get(),
                        ScpInfo{"/s/1.socket", "fd00::5"});
  // Each call to Fs() may give a new object, yet the two lookups appear only once for both
  // transfers: the choice outlives a single Fs.
  ASSERT_TRUE(conn.Fs()->SendFile(Bg(), "-a", "/x").ok());
  ASSERT_TRUE(conn.Fs()->SendFile(Bg(), "/b", "/y y").ok());
  EXPECT_THAT(remote.CommandLines(), ElementsAre("which scp", "which rsync"));
  // ProxyCommand=false makes ssh fail at once instead of opening a connection of its own when the
  // control socket cannot be used. --protect-args keeps the remote shell from splitting "/y y",
  // and the brackets keep the colons of the IPv6 address apart from the one before the path.
  EXPECT_THAT(local.CommandLines(), ElementsAre("rsync -a -v --protect-args --rsh ssh '-oControlPath=/s/1.socket' "
                                                "'-oControlMaster=no' '-oProxyCommand=false' ./-a [fd00::5]:/x",
                                                "rsync -a -v --protect-args --rsh ssh '-oControlPath=/s/1.socket' "
                                                "'-oControlMaster=no' '-oProxyCommand=false' /b [fd00::5]:/y y"));
}

TEST(RemoteFsCommandsTest, TransferTargets) {
  EXPECT_EQ(*TransferTarget("db1", "/a b"), "db1:/a b");
  EXPECT_EQ(*TransferTarget("fd00::1", "/x"), "[fd00::1]:/x");
  // A host that already has brackets must not get a second pair.
  EXPECT_EQ(*TransferTarget("[fd00::1]", "/x"), "[fd00::1]:/x");
  // A host with a leading dash is refused, because the transfer program could take it for an
  // option.
  EXPECT_FALSE(TransferTarget("-oProxyCommand=x", "/x").ok());
  EXPECT_EQ(PathOperand("-x"), "./-x");
  // An opening parenthesis gets the same "./" as a dash, since programs such as find read it as
  // part of an expression. An absolute path needs no prefix.
  EXPECT_EQ(PathOperand("(x"), "./(x");
  EXPECT_EQ(PathOperand("/-x"), "/-x");
  EXPECT_EQ(ModeText(0750), "750");
  // Only the nine permission bits are written, in octal: 04755 & 0777 is 0755, so the set-user-id
  // bit is lost.
  EXPECT_EQ(ModeText(04755), "755");
  EXPECT_EQ(ModeText(0), "0");
}

}  // namespace
}  // namespace traskel::host::connection

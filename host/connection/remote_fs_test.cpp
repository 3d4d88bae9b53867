// Connections to the real SSH test hosts.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/proc/framed_runs.h"
#include "base/proc/run_output.h"
#include "base/proc/sudo.h"
#include "host/connection/connection.h"
#include "host/connection/privileged.h"
#include "host/connection/temp_nodes.h"
#include "tests/support/ssh_session.h"
#include "tests/support/temp_dir.h"

namespace traskel::host::connection {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tests::support::SessionOptions;
using tests::support::SshHosts;
using tests::support::SshSession;

base::core::ContextPtr Long() {
  return base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(60)).first;
}

std::string Binary(size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::mt19937 rng(seed);
  for (auto& c : data) c = static_cast<char>(rng());
  return data + "\r\n\n\r";
}

// Names that a shell, an option parser or a line-based reader would change.
const std::vector<std::string>& TrickyNames() {
  static const std::vector<std::string> names = {
      "plain", "with blank", "it's", "\"dq\"", "$(touch pwned)", "`touch pwned`", "semi;colon",
      "line\nfeed", "-leading", "star*", "trailing ", "tab\tname"};
  return names;
}

// A test's connection to a host, as a login user, optionally through sudo.
struct Remote {
  explicit Remote(const std::string& host, SessionOptions opts = {}, bool ipv6_name = false)
      : session(host, opts) {
    start_err = session.Start();
    if (start_err) return;
    local = std::make_shared<LocalConnection>(session.Base(), base::fs::NewOsFs());
    std::string name = ipv6_name ? session.Host().ipv6 : session.Address();
    scp = ScpInfo{session.Master().ControlPath(), name};
    conn = std::make_shared<RemoteConnection>(*local, session.Remote(), scp);
  }

  // The same host's connection with the runner under sudo.
  std::shared_ptr<RemoteConnection> Sudo(const std::string& user, const std::string& password) {
    return std::make_shared<RemoteConnection>(*local, base::proc::WithSudo(user, password)(session.Remote()), scp);
  }

  // Runs a shell line on the host as the login user; its output.
  std::string Sh(const std::string& script) {
    base::proc::CmdPtr cmd = session.Remote()(Long(), "sh", {"-c", script});
    cmd->SetBinaryOutput();
    auto o = base::proc::RunAndGetOutput(*cmd);
    EXPECT_TRUE(o.err.ok()) << o.err.Message();
    return o.out;
  }

  // `stat -c FORMAT PATH` on the host, as the login user or through `runner`.
  std::string Stat(const std::string& format, const std::string& path, const base::proc::Commander* runner = nullptr) {
    base::proc::CmdPtr cmd = (runner ? *runner : session.Remote())(Long(), "stat", {"-c", format, "--", path});
    cmd->SetBinaryOutput();
    auto o = base::proc::RunAndGetOutput(*cmd);
    EXPECT_TRUE(o.err.ok()) << o.err.Message();
    return o.out;
  }

  // A fresh directory on the host.
  std::string MakeDir() {
    auto dir = CreateRemoteTempFSNode(Long(), session.Remote(), "", true);
    EXPECT_TRUE(dir.ok());
    dirs.push_back(*dir);
    return *dir;
  }

  ~Remote() {
    for (const auto& d : dirs) Sh("chmod -R u+w '" + d + "' 2>/dev/null; rm -rf '" + d + "'");
  }

  SshSession session;
  base::core::Error start_err;
  std::shared_ptr<LocalConnection> local;
  ScpInfo scp;
  std::shared_ptr<RemoteConnection> conn;
  std::vector<std::string> dirs;
};

// `inner`, each command it makes counted in `commands`.
base::proc::Commander Counting(int& commands, base::proc::Commander inner) {
  return [&commands, inner = std::move(inner)](const base::core::ContextPtr& ctx, const std::string& program,
                                               const std::vector<std::string>& args) {
    ++commands;
    return inner(ctx, program, args);
  };
}

class RemoteFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSH_HOSTS();
  }
  tests::support::TempDir local_dir_;
};

TEST_F(RemoteFsTest, RoundTripsAreByteExactForEveryKindOfName) {
  Remote h("h1");
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto fs = h.conn->Fs();
  std::string dir = h.MakeDir();
  unsigned seed = 1;
  for (const auto& name : TrickyNames()) {
    SCOPED_TRACE(name);
    std::string path = dir + "/" + name;
    std::string data = Binary(20000, seed++);
    ASSERT_TRUE(fs->WriteFile(Long(), path, data, 0640).ok());
    auto back = fs->ReadFile(Long(), path);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE(*back == data) << back->size() << " bytes back for " << data.size();
  }
  // Text, and a stream of a large file.
  std::string text = "one\ntwo\r\nthree\n\nno end";
  ASSERT_TRUE(fs->WriteFile(Long(), dir + "/line\nfeed", text, 0600).ok());
  EXPECT_EQ(*fs->ReadFile(Long(), dir + "/line\nfeed"), text);
  EXPECT_EQ(h.Stat("%a", dir + "/line\nfeed"), "600\n");
  std::string big = Binary(3 << 20, 77);
  ASSERT_TRUE(fs->WriteFile(Long(), dir + "/-leading", big, 0644).ok());
  auto stream = fs->ReadFileStream(Long(), dir + "/-leading");
  ASSERT_TRUE(stream.ok());
  auto streamed = base::core::ReadAll(**stream);
  ASSERT_TRUE(streamed.ok()) << streamed.error().Message();
  EXPECT_TRUE(*streamed == big);
  auto listing = fs->ListDir(Long(), dir);
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  std::vector<std::string> sorted = TrickyNames();
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listing->files, sorted);
  EXPECT_TRUE(listing->dirs.empty());
  // Nothing in the names ran.
  EXPECT_EQ(h.Sh("ls -a ~ /tmp | grep -c pwned || true"), "0\n");
}

// The copy of a file written to a host is staged in this machine's
// temporary directory, in a directory named after the run. A run killed
// while it sent its copy leaves that directory; the next write from here
// removes it, and leaves nothing of its own.
TEST_F(RemoteFsTest, AWriteLeavesNoCopyAndRemovesTheCopiesOfRunsThatAreGone) {
  Remote h("h1");
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto fs = h.conn->Fs();
  const std::string dir = h.MakeDir();
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::filesystem::path tmp = local_dir_.path();
  const std::filesystem::path left = tmp / ("traskel-staging-" + MachineTag() + std::to_string(child) + "-000000001");
  std::filesystem::create_directory(left);
  std::ofstream(left / "copy") << "what a killed run was sending";
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  base::core::Error written = fs->WriteFile(Long(), dir + "/packages.hcl", "package {}\n", 0600);
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_FALSE(written) << written.Message();
  EXPECT_EQ(*fs->ReadFile(Long(), dir + "/packages.hcl"), "package {}\n");
  EXPECT_EQ(h.Stat("%a", dir + "/packages.hcl"), "600\n");
  std::vector<std::string> staged;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) staged.push_back(entry.path().filename());
  EXPECT_THAT(staged, ::testing::IsEmpty());
}

TEST_F(RemoteFsTest, ExistsTouchMkdirRemove) {
  Remote h("h1");
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto fs = h.conn->Fs();
  std::string dir = h.MakeDir();
  EXPECT_FALSE(*fs->Exists(Long(), dir + "/missing"));
  base::core::Error touched = fs->Touch(Long(), dir + "/t", 0640);
  ASSERT_TRUE(touched.ok()) << touched.Message();
  EXPECT_TRUE(*fs->Exists(Long(), dir + "/t"));
  ASSERT_TRUE(h.Sh("chmod 600 '" + dir + "/t'").empty());
  ASSERT_TRUE(fs->Touch(Long(), dir + "/t", 0644).ok());  // keeps its mode
  EXPECT_EQ(h.Stat("%a", dir + "/t"), "600\n");
  ASSERT_TRUE(fs->MkdirAll(Long(), dir + "/a/b c", 0750).ok());
  EXPECT_EQ(h.Stat("%a", dir + "/a/b c"), "750\n");
  auto listing = fs->ListDir(Long(), dir + "/a/b c");
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing->files.empty() && listing->dirs.empty());
  EXPECT_THAT(fs->ListDir(Long(), dir)->dirs, ElementsAre("a"));
  ASSERT_TRUE(fs->Remove(Long(), dir + "/t").ok());
  EXPECT_FALSE(fs->Remove(Long(), dir + "/a").ok());
  ASSERT_TRUE(fs->RemoveAll(Long(), dir + "/a").ok());
  EXPECT_FALSE(*fs->Exists(Long(), dir + "/a"));
  auto tmp = fs->TempFile(Long(), "", "", 0604);
  ASSERT_TRUE(tmp.ok()) << tmp.error().Message();
  EXPECT_EQ(h.Stat("%a", *tmp), "604\n");
  ASSERT_TRUE(fs->Remove(Long(), *tmp).ok());
}

TEST_F(RemoteFsTest, RelativePathsThatLookLikeOptionsStayPaths) {
  Remote h("h1");
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto fs = h.conn->Fs();
  // Relative paths are from the login user's home.
  std::string name = "-delete-" + std::to_string(getpid());
  std::string keep = "traskel-keep-" + std::to_string(getpid());
  ASSERT_TRUE(fs->MkdirAll(Long(), name, 0755).ok());
  ASSERT_TRUE(fs->Touch(Long(), keep, 0644).ok());
  ASSERT_TRUE(fs->Touch(Long(), name + "/inside", 0644).ok());
  auto listing = fs->ListDir(Long(), name);
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_THAT(listing->files, ElementsAre("inside"));
  EXPECT_TRUE(*fs->Exists(Long(), keep));  // find took no "-delete" action
  EXPECT_TRUE(fs->RemoveAll(Long(), name).ok());
  base::core::Error removed = fs->Remove(Long(), keep);
  EXPECT_TRUE(removed.ok()) << removed.Message();
  EXPECT_FALSE(*fs->Exists(Long(), name));
}

TEST_F(RemoteFsTest, ExistsReportsAnUnreachableHost) {
  Remote h("h1");
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  ASSERT_TRUE(h.session.Master().Stop(Long()).ok());
  // Without the master every command is ssh's own failure.
  ssh::SSHHostConfig gone{"", "203.0.113.7", 0, ""};
  base::proc::Commander dead =
      ssh::Execer(gone, "ssh", h.scp.ControlPath, nullptr)(base::proc::NewCommander({base::proc::Execer}));
  RemoteFs fs(*h.local, dead, h.scp);
  auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), std::chrono::seconds(20));
  auto r = fs.Exists(ctx, "/tmp");
  cancel();
  EXPECT_FALSE(r.ok());
}

// A command whose session ends without a status of the command's own (its
// login shell on the host killed under it: ssh then ends with 255, its own
// status) fails as the runner words it, not as the host command's failure:
// a read, a removal, an existence test, a stream's end, a privileged read.
TEST_F(RemoteFsTest, SshsOwnEndIsNotTheHostCommandsFailure) {
  Remote h("h1");
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  base::proc::Commander cut = [&h](const base::core::ContextPtr& ctx, const std::string&,
                                   const std::vector<std::string>&) {
    return h.session.Remote()(ctx, "sh", {"-c", "kill -9 $PPID"});
  };
  base::proc::CmdPtr alone = cut(Long(), "sh", {});
  alone->SetBinaryOutput();
  const base::proc::Output ended = base::proc::RunAndGetOutput(*alone);
  ASSERT_EQ(ended.code, 255) << ended.err.Message();
  const std::string said = ended.err.Message();
  RemoteFs fs(*h.local, cut, h.scp);
  const RemoteConnection conn(*h.local, cut, h.scp);
  struct Case {
    std::string name;
    std::function<base::core::Error()> run;
  };
  const std::vector<Case> cases = {
      {"a read", [&] { return fs.ReadFile(Long(), "/etc/hostname").error(); }},
      {"a removal", [&] { return fs.RemoveAll(Long(), "/tmp/absent"); }},
      {"an existence test", [&] { return fs.Exists(Long(), "/tmp").error(); }},
      {"a stream's end",
       [&]() -> base::core::Error {
         auto stream = fs.ReadFileStream(Long(), "/etc/hostname");
         if (!stream.ok()) return stream.error();
         return base::core::ReadAll(**stream).error();
       }},
      {"a privileged read", [&] { return PrivilegedReadFile(Long(), conn, "/etc/hostname").error(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::core::Error err = c.run();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), Not(HasSubstr("on host " + h.scp.Hostname)));
    EXPECT_EQ(err.Message(), said);
  }
}

TEST_F(RemoteFsTest, ReadFileStreamEndsWithTheCommandsError) {
  Remote h("h1");
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto fs = h.conn->Fs();
  auto stream = fs->ReadFileStream(Long(), "/nonexistent/file");
  ASSERT_TRUE(stream.ok());
  auto all = base::core::ReadAll(**stream);
  ASSERT_FALSE(all.ok());
  EXPECT_THAT(all.error().Message(), HasSubstr("error running command: `"));
  EXPECT_THAT(all.error().Message(), HasSubstr("No such file or directory"));

  // Closing early is fine and the slot comes back.
  std::string dir = h.MakeDir();
  ASSERT_TRUE(fs->WriteFile(Long(), dir + "/big", std::string(4 << 20, 'b'), 0600).ok());
  auto partial = fs->ReadFileStream(Long(), dir + "/big");
  ASSERT_TRUE(partial.ok());
  char buf[100];
  ASSERT_TRUE((*partial)->Read(buf, sizeof buf).ok());
  EXPECT_TRUE((*partial)->Close().ok());
  partial->reset();
  EXPECT_TRUE(*fs->Exists(Long(), dir + "/big"));
}

// A file of the host that never ends (a device): a whole read stops at the
// bound of a command's output, well before the context's end, and a read of
// several files refuses it by its type before any of its bytes; each names
// the file or the command.
TEST_F(RemoteFsTest, AFileWithoutEndIsReadNoFurtherThanItsBound) {
  Remote h("h1");
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto fs = h.conn->Fs();
  struct Case {
    std::string name;
    std::function<base::core::Error()> read;
    std::string said;
  };
  size_t taken = 0;
  const std::vector<Case> cases = {
      {"a whole read", [&] { return fs->ReadFile(Long(), "/dev/zero").error(); },
       "`cat /dev/zero` printed more than 64 MiB on its standard output"},
      {"a privileged read", [&] { return PrivilegedReadFile(Long(), *h.conn, "/dev/zero").error(); },
       "`cat /dev/zero` printed more than 64 MiB on its standard output"},
      {"a read of several files",
       [&] {
         return fs->ReadEachFile(Long(), {"/dev/zero"}, [&](size_t, std::string_view bytes) {
           taken += bytes.size();
           return base::core::Error();
         });
       },
       "\"/dev/zero\" is not a regular file (character special file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reading = std::async(std::launch::async, c.read);
    // Long() ends a read after 60 s: an answer before then came at the bound.
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(50)), std::future_status::ready) << "the read goes on";
    base::core::Error err = reading.get();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.said));
    EXPECT_LT(err.Message().size(), 1000u);
  }
  EXPECT_EQ(taken, 0u);
}

TEST_F(RemoteFsTest, SendFileByScpAndByRsyncAlsoToIPv6Names) {
  std::string data = Binary(300000, 9);
  std::string src = local_dir_ / "-src file";
  ASSERT_TRUE(base::fs::WriteFile(*base::fs::NewOsFs(), src, data, 0640).ok());
  struct Case {
    std::string user;
    bool ipv6;
  };
  for (const Case& c : {Case{tests::support::kLoginUser, false}, Case{tests::support::kLoginUser, true},
                        Case{tests::support::kNoScpUser, false}, Case{tests::support::kNoScpUser, true}}) {
    SCOPED_TRACE(c.user + (c.ipv6 ? " over IPv6" : ""));
    SessionOptions opts;
    opts.user = c.user;
    opts.ipv6 = c.ipv6;
    Remote h("h1", opts, c.ipv6);
    ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
    auto fs = h.conn->Fs();
    std::string dir = h.MakeDir();
    std::string dst = dir + "/dst $(touch pwned) it's";
    base::core::Error err = fs->SendFile(Long(), src, dst);
    ASSERT_TRUE(err.ok()) << err.Message();
    EXPECT_TRUE(*fs->ReadFile(Long(), dst) == data);
    EXPECT_EQ(h.Stat("%a", dst), "640\n");  // scp and rsync keep the mode
    std::string log = h.session.Log().Joined();
    EXPECT_THAT(log, HasSubstr(c.user == tests::support::kNoScpUser ? "rsync" : "scp"));
    if (c.ipv6) {
      EXPECT_THAT(log, HasSubstr("[" + h.session.Host().ipv6 + "]:"));
    }
  }
}

// A copy that fails says why and names the host: one that does not fit in
// the destination's file system (scp says only "Failure" of it) gives the
// room there and the room needed; one whose host's master has gone says
// that the host stopped answering.
TEST_F(RemoteFsTest, AFailedCopySaysWhyAndNamesTheHost) {
  const std::string src = local_dir_ / "package";
  ASSERT_TRUE(base::fs::WriteFile(*base::fs::NewOsFs(), src, std::string(600000, 'p'), 0644).ok());
  SessionOptions opts;
  opts.user = tests::support::kSudoUser;
  Remote h("h1", opts);
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto fs = h.conn->Fs();
  const std::string small = "/var/tmp/traskel-small-" + std::to_string(::getpid());
  h.Sh("sudo -n mkdir -p " + small + " && sudo -n mount -t tmpfs -o size=256k tmpfs " + small +
       " && sudo -n chmod 1777 " + small);
  base::core::Error full = fs->SendFile(Long(), src, small + "/copy");
  h.Sh("sudo -n umount " + small + " && sudo -n rmdir " + small);
  ASSERT_TRUE(full);
  const std::string host = h.scp.Hostname;
  EXPECT_THAT(full.Message(),
              ::testing::StartsWith("could not copy " + src + " to " + small + "/copy on host " + host +
                                    ": No space left on device: " + small + " on host " + host + " has "));
  EXPECT_THAT(full.Message(), HasSubstr(" KiB free, the file needs 586 KiB"));

  ASSERT_TRUE(h.session.Master().Stop(Long()).ok());
  base::core::Error gone = fs->SendFile(Long(), src, "/tmp/copy");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.Message(), "could not copy " + src + " to /tmp/copy on host " + host + ": host " + host +
                                " stopped answering: its SSH connection has ended: exit status 255");
}

TEST_F(RemoteFsTest, FileOperationsThroughSudo) {
  SessionOptions opts;
  opts.user = tests::support::kSudoPwUser;
  Remote h("h1", opts);
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto root = h.Sudo("root", SshHosts::Get()->Password(tests::support::kSudoPwUser));
  auto fs = root->Fs();
  base::proc::Commander as_root = root->Commander();
  std::string dir = h.MakeDir() + "/root only";
  ASSERT_TRUE(fs->MkdirAll(Long(), dir, 0750).ok());
  EXPECT_EQ(h.Stat("%U %a", dir), "root 750\n");
  ASSERT_TRUE(fs->Touch(Long(), dir + "/t", 0600).ok());
  EXPECT_EQ(h.Stat("%U %a", dir + "/t", &as_root), "root 600\n");
  EXPECT_TRUE(*fs->Exists(Long(), dir + "/t"));
  EXPECT_FALSE(*h.conn->Fs()->Exists(Long(), dir + "/t"));  // the login user cannot look in
  std::string data = Binary(100000, 5);
  ASSERT_TRUE(PrivilegedWriteFile(Long(), data, *root, dir + "/line\nfeed", 0600).ok());
  auto listing = fs->ListDir(Long(), dir);
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_THAT(listing->files, ElementsAre("line\nfeed", "t"));
  auto back = fs->ReadFile(Long(), dir + "/line\nfeed");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(*back == data);
  auto stream = fs->ReadFileStream(Long(), dir + "/line\nfeed");
  ASSERT_TRUE(stream.ok());
  auto streamed = base::core::ReadAll(**stream);
  ASSERT_TRUE(streamed.ok()) << streamed.error().Message();
  EXPECT_TRUE(*streamed == data);
  auto tmp = fs->TempFile(Long(), "", "", 0640);
  ASSERT_TRUE(tmp.ok()) << tmp.error().Message();
  EXPECT_EQ(h.Stat("%U %a", *tmp, &as_root), "root 640\n");
  ASSERT_TRUE(fs->Remove(Long(), *tmp).ok());
  // Transfers arrive as the login user, whatever the runner's escalation.
  std::string own = h.MakeDir() + "/sent";
  ASSERT_TRUE(fs->WriteFile(Long(), own, "x", 0644).ok());
  EXPECT_EQ(h.Stat("%U", own), std::string(tests::support::kSudoPwUser) + "\n");
  ASSERT_TRUE(fs->RemoveAll(Long(), dir).ok());
  EXPECT_FALSE(*fs->Exists(Long(), dir));
}

// A file operation that fails on the host names the command as it was
// asked, the host and the host's own cause, through sudo as without it;
// the ssh, sudo and watcher lines that carried it stay out of the text
// (they are in the -v log).
TEST_F(RemoteFsTest, AFailedFileOperationNamesThePathAndTheHostsOwnCause) {
  SessionOptions opts;
  opts.user = tests::support::kSudoPwUser;
  Remote h("h1", opts);
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto root = h.Sudo("root", SshHosts::Get()->Password(tests::support::kSudoPwUser));
  const std::string host = h.scp.Hostname;
  const std::string dir = h.MakeDir();
  const std::string locked = dir + "/locked";
  ASSERT_TRUE(root->Fs()->MkdirAll(Long(), locked, 0755).ok());
  ASSERT_TRUE(PrivilegedWriteFile(Long(), "x", *root, locked + "/it's", 0644).ok());
  const std::string src = local_dir_ / "small";
  ASSERT_TRUE(base::fs::WriteFile(*base::fs::NewOsFs(), src, "s", 0644).ok());
  std::unique_ptr<Fs> login = h.conn->Fs(), sudo = root->Fs();
  // Every command ends as ssh ends when it cannot reach the host: that end
  // is the runner's, and its error stays as the runner words it.
  const std::vector<std::string> unreachable = {
      "-c", "echo 'ssh: connect to host h1 port 22: Connection refused' >&2; exit 255"};
  base::proc::Commander lost_runner = [&h, unreachable](const base::core::ContextPtr& ctx, const std::string&,
                                                        const std::vector<std::string>&) {
    return h.local->Commander()(ctx, "sh", unreachable);
  };
  RemoteFs lost(*h.local, lost_runner, h.scp);
  base::proc::CmdPtr ssh_end = lost_runner(Long(), "sh", {});
  ssh_end->SetBinaryOutput();
  const std::string ssh_said = base::proc::RunAndGetOutput(*ssh_end).err.Message();
  ASSERT_THAT(ssh_said, ::testing::EndsWith("exit status 255: ssh: connect to host h1 port 22: Connection refused"));
  struct Case {
    std::string name;
    std::function<base::core::Error()> run;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a removal", [&] { return login->RemoveAll(Long(), locked + "/it's"); },
       "error running command: `rm -rf '" + locked + "/it'\\''s'` on host " + host +
           ": exit status 1: rm: cannot remove \"" + locked + "/it's\": Permission denied"},
      {"a read through sudo", [&] { return sudo->ReadFile(Long(), dir + "/absent").error(); },
       "error running command: `cat " + dir + "/absent` on host " + host + ": exit status 1: cat: " + dir +
           "/absent: No such file or directory"},
      {"a stream's end through sudo",
       [&]() -> base::core::Error {
         auto stream = sudo->ReadFileStream(Long(), dir + "/absent");
         if (!stream.ok()) return stream.error();
         return base::core::ReadAll(**stream).error();
       },
       "error running command: `cat " + dir + "/absent` on host " + host + ": exit status 1: cat: " + dir +
           "/absent: No such file or directory"},
      {"a privileged write", [&] { return PrivilegedWriteFile(Long(), "x", *root, dir + "/no/file", 0644); },
       "error running command: `install -m 644 " + dir + "/no/file` on host " + host +
           ": exit status 1: install: cannot create regular file '" + dir + "/no/file': No such file or directory"},
      {"a copy", [&] { return login->SendFile(Long(), src, locked + "/copy"); },
       "could not copy " + src + " to " + locked + "/copy on host " + host +
           ": scp ended with exit status 1: scp: dest open \"" + locked +
           "/copy\": Permission denied\n    scp: failed to upload file " + src + " to " + locked + "/copy"},
      // ssh's own end (255): the connection failed, not the command.
      {"a removal whose ssh could not connect", [&] { return lost.RemoveAll(Long(), dir + "/gone"); }, ssh_said},
      {"a read whose ssh could not connect", [&] { return lost.ReadFile(Long(), dir + "/gone").error(); }, ssh_said},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::core::Error err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.said);
  }
  // A user without scp copies with rsync: its own line is the cause too.
  SessionOptions no_scp;
  no_scp.user = tests::support::kNoScpUser;
  Remote other("h1", no_scp);
  ASSERT_TRUE(other.start_err.ok()) << other.start_err.Message();
  base::core::Error rsync = other.conn->Fs()->SendFile(Long(), src, locked + "/copy");
  ASSERT_TRUE(rsync);
  EXPECT_THAT(rsync.Message(),
              ::testing::AllOf(::testing::StartsWith("could not copy " + src + " to " + locked + "/copy on host " +
                                                     other.scp.Hostname + ": rsync ended with exit status "),
                               HasSubstr("Permission denied"), Not(HasSubstr("ControlPath"))));
  ASSERT_TRUE(sudo->RemoveAll(Long(), locked).ok());
}

// A read of a path that may be absent is one command, also through sudo
// with a password: the content byte for byte, a null stream for a missing
// path, and the command's error for a path it cannot read. So are an
// existence test of many paths (also of several lists of them), a read of
// several files and a listing.
TEST_F(RemoteFsTest, ReadIfExistsFirstMissingAndListDirAreOneCommandEach) {
  SessionOptions opts;
  opts.user = tests::support::kSudoPwUser;
  Remote h("h1", opts);
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto root = h.Sudo("root", SshHosts::Get()->Password(tests::support::kSudoPwUser));
  int commands = 0;
  base::proc::Commander counting = Counting(commands, root->Commander());
  RemoteFs fs(*h.local, counting, h.scp);
  std::string dir = h.MakeDir() + "/root only";
  ASSERT_TRUE(root->Fs()->MkdirAll(Long(), dir, 0700).ok());
  const std::string big = Binary(3 << 20, 9);
  ASSERT_TRUE(PrivilegedWriteFile(Long(), big, *root, dir + "/-big", 0600).ok());
  ASSERT_TRUE(PrivilegedWriteFile(Long(), "", *root, dir + "/empty", 0600).ok());
  ASSERT_TRUE(PrivilegedWriteFile(Long(), "x\r\n", *root, dir + "/$(touch pwned)", 0600).ok());
  struct Case {
    std::string path;
    std::optional<std::string> content;  // none: absent
    std::string error;                    // a part of the error, if it fails
  };
  const std::vector<Case> cases = {
      {dir + "/-big", big, ""},
      {dir + "/empty", "", ""},
      {dir + "/$(touch pwned)", "x\r\n", ""},
      {dir + "/absent", std::nullopt, ""},
      {"/nonexistent/dir/file", std::nullopt, ""},
      {dir, std::nullopt, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    commands = 0;
    auto stream = fs.ReadFileStreamIfExists(Long(), c.path);
    EXPECT_EQ(commands, 1);
    if (!c.error.empty()) {
      ASSERT_FALSE(stream.ok());
      EXPECT_THAT(stream.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(stream.ok()) << stream.error().Message();
    if (!c.content) {
      EXPECT_EQ(*stream, nullptr);
      continue;
    }
    ASSERT_NE(*stream, nullptr);
    auto all = base::core::ReadAll(**stream);
    ASSERT_TRUE(all.ok()) << all.error().Message();
    EXPECT_TRUE(*all == *c.content) << all->size() << " bytes back for " << c.content->size();
  }
  // So is an existence test of many paths, up to the first absent one.
  const std::vector<std::pair<std::vector<std::string>, size_t>> tests = {
      {{dir + "/-big", dir + "/empty", dir + "/absent", dir + "/-big"}, 2},
      {{dir + "/-big", dir + "/$(touch pwned)", dir}, 3},
      {{"/nonexistent/dir/file"}, 0},
  };
  for (const auto& [paths, first] : tests) {
    commands = 0;
    auto missing = fs.FirstMissing(Long(), paths);
    EXPECT_EQ(commands, 1);
    ASSERT_TRUE(missing.ok()) << missing.error().Message();
    EXPECT_EQ(*missing, first) << paths.front();
  }
  // And so is that test for several lists, each counted to its own gap.
  commands = 0;
  auto each = fs.FirstMissingOfEach(Long(), {{dir + "/-big", dir + "/absent", dir + "/empty"},
                                             {},
                                             {dir + "/$(touch pwned)", dir, dir + "/-big"},
                                             {"/nonexistent/dir/file", dir + "/empty"}});
  EXPECT_EQ(commands, 1);
  ASSERT_TRUE(each.ok()) << each.error().Message();
  EXPECT_THAT(*each, ElementsAre(1, 0, 3, 0));
  // A read of several files is one command per few hundred files: each
  // file's bytes in order. A file that is absent or not a regular file fails
  // the read before any byte is handed over; one that gives other than its
  // size (as in /proc) fails it after the last.
  struct Read {
    std::vector<std::string> paths;
    size_t commands;
    std::string error;    // a part of the error, if it fails
    size_t files_before;  // files handed over whole before the error
  };
  const std::string tricky = dir + "/$(touch pwned)";
  const std::vector<Read> reads = {
      {{dir + "/-big", dir + "/empty", tricky, dir + "/-big"}, 1, "", 4},
      {std::vector<std::string>(300, tricky), 2, "", 300},
      {{dir + "/-big", dir + "/absent", dir + "/empty"}, 1, "No such file", 0},
      {{dir + "/empty", dir}, 1, "is not a regular file (directory)", 0},
      {{"/proc/version", dir + "/empty"}, 1, "unexpected bytes after", 2},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.paths.front() + " and " + std::to_string(r.paths.size() - 1) + " more");
    commands = 0;
    std::vector<std::string> got(r.paths.size());
    size_t last = 0;
    base::core::Error err = fs.ReadEachFile(Long(), r.paths, [&](size_t i, std::string_view bytes) {
      EXPECT_GE(i, last);
      last = i;
      got.at(i).append(bytes);
      return base::core::Error();
    });
    EXPECT_EQ(commands, r.commands);
    if (r.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_THAT(err.Message(), HasSubstr(r.error));
    }
    for (size_t i = 0; i < r.files_before; ++i) {
      const std::string want = r.paths[i] == dir + "/-big" ? big : r.paths[i] == tricky ? "x\r\n" : "";
      EXPECT_TRUE(got[i] == want) << i << ": " << got[i].size() << " bytes for " << want.size();
    }
    for (size_t i = r.files_before; i < r.paths.size(); ++i) EXPECT_EQ(got[i], "") << i;
  }
  // A listing is one command too.
  ASSERT_TRUE(root->Fs()->MkdirAll(Long(), dir + "/sub dir", 0700).ok());
  commands = 0;
  auto listing = fs.ListDir(Long(), dir);
  EXPECT_EQ(commands, 1);
  ASSERT_TRUE(listing.ok()) << listing.error().Message();
  EXPECT_THAT(listing->files, ElementsAre("$(touch pwned)", "-big", "empty"));
  EXPECT_THAT(listing->dirs, ElementsAre("sub dir"));
  ASSERT_TRUE(fs.ListDir(Long(), dir + "/sub dir").ok());
  EXPECT_TRUE(fs.ListDir(Long(), dir + "/sub dir")->files.empty());
  // Nothing there is no directory, as a local listing says it.
  auto absent = fs.ListDir(Long(), dir + "/absent");
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(base::fs::IsNotExist(absent.error())) << absent.error().Message();
  EXPECT_EQ(absent.error().Message(), "open " + dir + "/absent: no such file or directory");
  EXPECT_EQ(h.Sh("ls -a ~ /tmp | grep -c pwned || true"), "0\n");
  ASSERT_TRUE(root->Fs()->RemoveAll(Long(), dir).ok());
}

// Removing many paths that may be absent is one command per few hundred
// paths: each answered absent or removed, in order, and up to the first gap
// when asked so; a directory goes with what it holds. A path that will not
// go (here: in a directory of root's, for the login user) fails with the
// error RemoveAll alone gives it. A host whose rm lies cannot make a path
// that stays pass for removed.
TEST_F(RemoteFsTest, RemoveEachExistingIsOneCommandPerBatch) {
  SessionOptions opts;
  opts.user = tests::support::kSudoPwUser;
  Remote h("h1", opts);
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto root = h.Sudo("root", SshHosts::Get()->Password(tests::support::kSudoPwUser));
  int commands = 0;
  base::proc::Commander counting = Counting(commands, h.session.Remote());
  RemoteFs fs(*h.local, counting, h.scp);
  const std::string dir = h.MakeDir();
  const std::string locked = dir + "/locked";
  ASSERT_TRUE(root->Fs()->MkdirAll(Long(), locked, 0755).ok());
  ASSERT_TRUE(PrivilegedWriteFile(Long(), "x", *root, locked + "/stays", 0644).ok());
  // A host whose rm lies about two paths: of one it prints "1" and fails,
  // of the other it says nothing and ends well, and both stay.
  const std::string liar_bin = h.MakeDir();
  h.Sh(
      "printf '%s\\n' '#!/bin/sh' 'case \"$*\" in *printing-liar*) echo 1; exit 1;; *silent-liar*) exit 0;; esac' "
      "'exec /usr/bin/rm \"$@\"' > '" +
      liar_bin + "/rm' && chmod 755 '" + liar_bin + "/rm'");
  RemoteFs lying(*h.local,
                 Counting(commands,
                          [&h, liar_bin](const base::core::ContextPtr& ctx, const std::string& program,
                                         const std::vector<std::string>& args) {
                            std::vector<std::string> with_path = {"PATH=" + liar_bin + ":/usr/bin:/bin", program};
                            with_path.insert(with_path.end(), args.begin(), args.end());
                            return h.session.Remote()(ctx, "env", with_path);
                          }),
                 h.scp);
  // Made by the login user, in one command.
  auto make = [&](bool many_too) {
    h.Sh("cd '" + dir + "' && : > a && : > '$(touch pwned)' && : > ./-b && mkdir -p d/e && : > d/e/f" +
         " && : > printing-liar && : > silent-liar" +
         (many_too ? "; i=0; while [ $i -lt 300 ]; do : > m$i; i=$((i+1)); done" : ""));
  };
  const std::string tricky = "$(touch pwned)";
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool to_first_gap;
    std::string answers;  // per path answered: 0 absent, 1 removed, 2 not removed
    int commands;
    Fs* with = nullptr;                     // the fs asked; none: the honest host's
    std::string why = "Permission denied";  // what a path that was not removed fails with
  };
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(dir + "/m" + std::to_string(i));
  const std::string printing = dir + "/printing-liar", silent = dir + "/silent-liar";
  const std::vector<Case> cases = {
      {"all of them", {dir + "/a", dir + "/absent", dir + "/" + tricky, dir + "/-b"}, false, "1011", 1},
      {"up to the first gap", {dir + "/a", dir + "/absent", dir + "/-b"}, true, "10", 1},
      {"a path that will not go", {dir + "/a", locked + "/stays", dir + "/-b"}, false, "121", 2},
      {"a path that will not go ends a series", {dir + "/a", locked + "/stays", dir + "/-b"}, true, "12", 2},
      {"more than one batch", many, false, std::string(300, '1'), 2},
      // The last path decides nothing about the others' answers.
      {"the last path absent", {dir + "/a", dir + "/" + tricky, dir + "/absent"}, false, "110", 1},
      {"the last path will not go", {dir + "/a", dir + "/-b", locked + "/stays"}, false, "112", 2},
      {"the only path absent, in a series", {dir + "/absent"}, true, "0", 1},
      {"a directory goes with what it holds", {dir + "/d", dir + "/a"}, false, "11", 1},
      // What rm prints is no answer of the batch: the series stops at the
      // path that stayed.
      {"an rm that prints 1 and fails ends a series",
       {dir + "/a", printing, dir + "/-b"},
       true,
       "12",
       2,
       &lying,
       "exit status 1: 1"},
      // A path that rm says it removed and that is still there is not removed.
      {"an rm that ends well and removes nothing",
       {dir + "/a", silent, dir + "/-b"},
       false,
       "121",
       3,
       &lying,
       "`rm -rf " + silent + "` on host " + h.scp.Hostname + ": it ended with exit status 0, yet " + silent +
           " is still there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.paths.size() == many.size());
    Fs& asked = c.with ? *c.with : fs;
    commands = 0;
    std::vector<Fs::Removal> done = asked.RemoveEachExisting(Long(), c.paths, c.to_first_gap);
    // The batch, and RemoveAll once more for a path that would not go (and
    // then an existence test where rm said it went).
    EXPECT_EQ(commands, c.commands);
    std::string answers;
    // '?': the path could not be told (neither absent nor removed).
    for (const Fs::Removal& r : done) answers += !r.existed ? (r.err ? '?' : '0') : r.err ? '2' : '1';
    EXPECT_EQ(answers, c.answers);
    for (size_t i = 0; i < done.size() && i < c.answers.size(); ++i) {
      if (c.answers[i] == '2') {
        EXPECT_THAT(done[i].err.Message(), HasSubstr(c.why));
        EXPECT_TRUE(*fs.Exists(Long(), c.paths[i])) << c.paths[i];
        if (!c.with) {
          EXPECT_EQ(done[i].err.Message(), fs.RemoveAll(Long(), c.paths[i]).Message());
        }
      }
      if (c.answers[i] == '1') {
        EXPECT_FALSE(*fs.Exists(Long(), c.paths[i])) << c.paths[i];
      }
    }
    if (c.to_first_gap) {
      EXPECT_TRUE(*fs.Exists(Long(), dir + "/-b"));
    }
  }
  EXPECT_EQ(h.Sh("ls -a ~ /tmp | grep -c pwned || true"), "0\n");

  // A batch whose answer cannot be read (its shell killed after its first
  // answer, as a dropped session ends it) tells nothing of its paths: each
  // fails, none is taken for absent.
  base::proc::Commander killed = [&h](const base::core::ContextPtr& ctx, const std::string& program,
                                      const std::vector<std::string>& args) {
    if (program != "sh") return h.session.Remote()(ctx, program, args);
    return h.session.Remote()(ctx, "sh", {"-c", "echo 1; kill -9 $$"});
  };
  RemoteFs cut(*h.local, killed, h.scp);
  for (bool series : {false, true}) {
    SCOPED_TRACE(series ? "a series" : "all of them");
    make(false);
    std::vector<Fs::Removal> done = cut.RemoveEachExisting(Long(), {dir + "/a", dir + "/absent", dir + "/-b"}, series);
    ASSERT_EQ(done.size(), series ? 1u : 3u);
    for (const Fs::Removal& r : done) {
      EXPECT_FALSE(r.existed);
      EXPECT_TRUE(r.err);
    }
  }
  ASSERT_TRUE(root->Fs()->RemoveAll(Long(), locked).ok());
}

// Many directories listed with one command: each listing as ListDir gives
// it, a directory that is not there failing as not there, one that does not
// list failing with ListDir's own error (it is listed again alone), in the
// directories' order.
TEST_F(RemoteFsTest, ListDirEachIsOneCommandPerBatch) {
  Remote h("h1");
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  int commands = 0;
  RemoteFs fs(*h.local, Counting(commands, h.session.Remote()), h.scp);
  const std::string dir = h.MakeDir();
  h.Sh("cd '" + dir +
       "' && mkdir a empty '$(touch pwned)' && : > a/f && mkdir a/sub && : > 'a/line\nfeed' && "
       ": > '$(touch pwned)/-x' && mkdir locked && chmod 0 locked");
  const std::vector<std::string> dirs = {dir + "/a", dir + "/absent", dir + "/empty", dir + "/$(touch pwned)",
                                         dir + "/locked"};
  auto listings = fs.ListDirEach(Long(), dirs);
  // The batch, and the one that would not list once more.
  EXPECT_EQ(commands, 2);
  ASSERT_EQ(listings.size(), dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) {
    SCOPED_TRACE(dirs[i]);
    auto alone = fs.ListDir(Long(), dirs[i]);
    ASSERT_EQ(listings[i].ok(), alone.ok());
    if (!alone.ok()) {
      EXPECT_EQ(listings[i].error().Message(), alone.error().Message());
      continue;
    }
    EXPECT_EQ(listings[i]->files, alone->files);
    EXPECT_EQ(listings[i]->dirs, alone->dirs);
  }
  ASSERT_TRUE(listings[0].ok());
  EXPECT_THAT(listings[0]->files, ::testing::ElementsAre("f", "line\nfeed"));
  EXPECT_THAT(listings[0]->dirs, ::testing::ElementsAre("sub"));
  ASSERT_FALSE(listings[1].ok());
  EXPECT_TRUE(base::fs::IsNotExist(listings[1].error())) << listings[1].error().Message();
  ASSERT_TRUE(listings[2].ok());
  EXPECT_TRUE(listings[2]->files.empty() && listings[2]->dirs.empty());
  ASSERT_TRUE(listings[3].ok());
  EXPECT_THAT(listings[3]->files, ::testing::ElementsAre("-x"));
  EXPECT_FALSE(listings[4].ok());
  h.Sh("chmod 0755 '" + dir + "/locked'");
  EXPECT_EQ(h.Sh("ls -a ~ /tmp | grep -c pwned || true"), "0\n");
}

// The first bytes of many small files in one command, through sudo with its
// password: each answer as a read of the file alone gives it (absent, or its
// bytes up to the bound, a carriage return at the end kept); a file that
// would not read is left unknown, for its own read and error.
TEST_F(RemoteFsTest, ReadHeadEachIsOneCommandPerBatch) {
  SessionOptions opts;
  opts.user = tests::support::kSudoPwUser;
  Remote h("h1", opts);
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  auto root = h.Sudo("root", SshHosts::Get()->Password(tests::support::kSudoPwUser));
  int commands = 0;
  RemoteFs fs(*h.local, Counting(commands, root->Commander()), h.scp);
  const std::string dir = h.MakeDir() + "/root only";
  ASSERT_TRUE(root->Fs()->MkdirAll(Long(), dir, 0700).ok());
  const std::string binary = Binary(5000, 3);
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"-meta", "{\"a\":1}\n::batch-x:: 0 0\r\n"}, {"empty", ""}, {"$(touch pwned)", "x\r"}, {"bin", binary}}) {
    ASSERT_TRUE(PrivilegedWriteFile(Long(), data, *root, dir + "/" + name, 0600).ok());
  }
  struct Case {
    std::string path;
    bool known;
    std::optional<std::string> bytes;  // none: absent
  };
  const std::vector<Case> cases = {
      {dir + "/-meta", true, "{\"a\":1}\n::batch-x:: 0 0\r\n"},
      {dir + "/absent", true, std::nullopt},
      {dir, false, std::nullopt},  // a directory does not read
      {dir + "/empty", true, ""},
      {dir + "/$(touch pwned)", true, "x\r"},
      {dir + "/bin", true, binary.substr(0, 4096)},  // the bound
      {"/nonexistent/dir/file", true, std::nullopt},
  };
  std::vector<std::string> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  auto heads = fs.ReadHeadEach(Long(), paths, 4096);
  EXPECT_EQ(commands, 1);
  ASSERT_EQ(heads.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(heads[i].known, cases[i].known);
    if (!cases[i].known) continue;
    EXPECT_EQ(heads[i].exists, cases[i].bytes.has_value());
    if (cases[i].bytes) {
      EXPECT_TRUE(heads[i].bytes == *cases[i].bytes) << heads[i].bytes.size() << " bytes";
    }
  }
  // A batch of more paths than one command takes: one command per batch.
  commands = 0;
  std::vector<std::string> many(300, dir + "/empty");
  heads = fs.ReadHeadEach(Long(), many, 16);
  EXPECT_EQ(commands, 3);
  ASSERT_EQ(heads.size(), many.size());
  EXPECT_TRUE(std::all_of(heads.begin(), heads.end(), [](const Fs::Head& h) { return h.known && h.exists; }));
  EXPECT_EQ(h.Sh("ls -a ~ /tmp | grep -c pwned || true"), "0\n");
  ASSERT_TRUE(root->Fs()->RemoveAll(Long(), dir).ok());
}

// A host's file questions in one command, through sudo with its password:
// each answer as the question on its own gives it, a failed question's
// error its own (it is asked again alone), in the questions' order.
TEST_F(RemoteFsTest, OutputsOfAsksTheQuestionsInOneCommand) {
  SessionOptions opts;
  opts.user = tests::support::kSudoPwUser;
  Remote h("h1", opts);
  ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
  const std::string dir = h.MakeDir();
  h.Sh("cd '" + dir + "' && : > '$(touch pwned)' && chmod 0640 '$(touch pwned)' && mkdir -m 0751 sub");
  int commands = 0;
  base::proc::Commander root = Counting(
      commands,
      base::proc::WithSudo("root", SshHosts::Get()->Password(tests::support::kSudoPwUser))(h.session.Remote()));
  const std::vector<std::vector<std::string>> questions = {
      {"stat", "-c", "%a", "--", dir + "/$(touch pwned)"},
      {"stat", "-c", "%U,%f", dir + "/sub"},
      {"stat", "-c", "%a", "--", dir + "/absent"},
      {"printf", "%s", "no line end"},
      {"id", "-un"},
  };
  auto answers = base::proc::OutputsOf(Long(), root, questions);
  // The batch, and the failed question once more on its own.
  EXPECT_EQ(commands, 2);
  ASSERT_EQ(answers.size(), questions.size());
  for (size_t i = 0; i < questions.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<std::string>& q = questions[i];
    auto alone = base::proc::OutputOf(Long(), root, q[0], {q.begin() + 1, q.end()});
    ASSERT_EQ(answers[i].ok(), alone.ok());
    if (alone.ok()) {
      EXPECT_EQ(*answers[i], *alone);
    } else {
      EXPECT_EQ(answers[i].error().Message(), alone.error().Message());
    }
  }
  ASSERT_TRUE(answers[0].ok());
  EXPECT_EQ(*answers[0], "640\n");
  EXPECT_FALSE(answers[2].ok());
  EXPECT_THAT(answers[2].error().Message(), HasSubstr("exit status 1"));
  EXPECT_EQ(*answers[3], "no line end");
  EXPECT_EQ(*answers[4], "root\n");
  EXPECT_EQ(h.Sh("ls -a ~ /tmp | grep -c pwned || true"), "0\n");
}

TEST_F(RemoteFsTest, PrivilegedOperationsThroughSudo) {
  for (const std::string user : {tests::support::kSudoUser, tests::support::kSudoPwUser}) {
    SCOPED_TRACE(user);
    SessionOptions opts;
    opts.user = user;
    Remote h("h1", opts);
    ASSERT_TRUE(h.start_err.ok()) << h.start_err.Message();
    std::string password = user == tests::support::kSudoPwUser ? SshHosts::Get()->Password(user) : "";
    auto root = h.Sudo("root", password);
    std::string dir = h.MakeDir();
    // A directory only root may write to.
    base::proc::Output made =
        base::proc::RunAndGetOutput(*root->Commander()(Long(), "install", {"-d", "-m", "755", dir + "/etc"}));
    ASSERT_TRUE(made.err.ok()) << made.err.Message();
    std::string before = h.Sh("ls -a /tmp");

    std::string data = Binary(20000, 3);
    std::string target = dir + "/etc/unit file.service";
    auto commands_run = [&h] {
      const std::vector<std::string> lines = h.session.Log().Lines();
      return std::count_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("Running command #"); });
    };
    const auto commands = commands_run();
    base::core::Error err = PrivilegedWriteFile(Long(), data, *root, target, 0640);
    ASSERT_TRUE(err.ok()) << err.Message();
    // One remote command, whether sudo asked for its password or not.
    EXPECT_EQ(commands_run(), commands + 1);
    EXPECT_EQ(h.Stat("%U %a", target), "root 640\n");
    auto back = PrivilegedReadFile(Long(), *root, target);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE(*back == data);
    // The login user cannot read it, and no private directory is left.
    EXPECT_FALSE(h.conn->Fs()->ReadFile(Long(), target).ok());
    EXPECT_EQ(h.Sh("ls -a /tmp"), before);
    // Over an existing file: replaced, owned by root, the new mode.
    ASSERT_TRUE(PrivilegedWriteFile(Long(), "short\n", *root, target, 0644).ok());
    EXPECT_EQ(*PrivilegedReadFile(Long(), *root, target), "short\n");
    EXPECT_EQ(h.Stat("%U %a", target), "root 644\n");
    ASSERT_TRUE(PrivilegedRemoveFile(Long(), *root, target).ok());
    EXPECT_FALSE(*root->Fs()->Exists(Long(), target));
    // A failed write also leaves nothing behind.
    EXPECT_FALSE(PrivilegedWriteFile(Long(), "x", *root, dir + "/no/such/dir", 0644).ok());
    EXPECT_EQ(h.Sh("ls -a /tmp"), before);
    EXPECT_THAT(h.session.Log().Joined(), Not(HasSubstr(password.empty() ? "\x01" : password)));
    base::proc::RunAndGetOutput(*root->Commander()(Long(), "rm", {"-rf", dir + "/etc"})).err.Ignore();
  }
}

}  // namespace
}  // namespace traskel::host::connection

// plenk-report collect in process over the local host, simulated hosts and
// a host that cannot be reached, with builds of the program that differ only
// in their commit hash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "base/core/stream.h"
#include "fleet/system/host.h"
#include "model/cluster/world_testing.h"
#include "model/config/state.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/alerts.h"
#include "ops/report/driver/check.h"
#include "ops/report/driver/checker_registry.h"
#include "ops/report/driver/reader.h"
#include "ops/report/driver/validate_env.h"
#include "programs/report/root.h"
#include "programs/report/send_alert.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/processes.h"
#include "tests/support/program_session.h"
#include "tests/support/smtp_server.h"
#include "tests/support/ssh_hosts.h"
#include "tests/support/temp_dir.h"

namespace traskel::programs::report::world::collect {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Joins the directory in TRASKEL_BINARY_DIR, or the working directory when that is unset, with the
// name of one build: with /b, Build("same") gives
// /b/programs/report/world/collect/plenk-report-same-hash. Nothing here checks that the file
// exists.
std::string Build(const std::string& which) {
  const char* bin = std::getenv("TRASKEL_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/programs/report/world/collect/plenk-report-" + which + "-hash";
}

// The in-process program carries the test commit hash; this build has it too.
std::string SameBuild() { return Build("same"); }

// Hands SameBuild() to AddCommands as the program file, which is why the tests expect "Uploading "
// followed by that path in the log.
tests::support::AddCommandsFunc Commands() {
  return [](model::env::Env& env, const cli::Root& root) { AddCommands(env, root, SameBuild()); };
}

// A remote host on the loopback address that the tests count on failing: it has to show up as a
// failed host with collection errors, never as a collected one.
fleet::system::HostPtr DeadHost() {
  return fleet::system::NewRemoteHost("dead", "", "", "", "",
                                      fleet::system::Credentials{1, tests::support::kLoginUser, "127.0.0.1", ""});
}

// The file name the tests expect for an uploaded copy: the version, then the first ten characters
// of the commit hash. With the hash 0123456789abcdef... the name ends in "-0123456789". It is
// built here independently of the program, so a change to the program's naming has to be repeated
// here.
std::string UploadName() {
  return std::string("plenk-report-") + tests::support::kProgramVersion + "-" +
         std::string(tests::support::kProgramCommitHash).substr(0, 10);
}

// Every file and directory of an unpacked report, with each file's text.
struct Tree {
  // Relative to the unpacked directory, with directories included, in whatever order the iterator
  // visits them.
  std::vector<std::string> paths;
  // Keyed by the same relative paths, but for regular files alone; a directory is in paths and has
  // no entry here.
  std::map<std::string, std::string> files;
};
// Walks the directory recursively and reads each regular file whole. The paths are made relative
// so that a search for a host name in them cannot hit the name of the temporary directory above.
Tree ReadTree(const std::string& dir) {
  Tree t;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    std::string rel = fsys::relative(e.path(), dir).string();
    t.paths.push_back(rel);
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      t.files[rel] = ss.str();
    }
  }
  return t;
}

// Unpacks with the program's own UnpackReport and returns `into`, so that a call can stand where a
// path is needed. A failure is recorded with EXPECT, since ASSERT cannot return from a function
// that has a value to give; the caller then goes on with a directory that may be incomplete.
std::string Unpack(const std::string& archive, const std::string& into) {
  auto fs = base::fs::NewOsFs();
  base::core::Error err = ops::report::driver::UnpackReport(*fs, archive, into);
  EXPECT_FALSE(err) << err.Message();
  return into;
}

// A missing or malformed index.json makes parse throw, which ends the calling test as a failure
// instead of returning an empty index.
nlohmann::json Index(const std::string& dir) {
  std::ifstream in(dir + "/index.json");
  return nlohmann::json::parse(in);
}

// The session, its hosts reached as the plain login user.
class CollectWorldTest : public ::testing::Test {
 protected:
  // Without the SSH hosts session_ stays null, so each test has to pass REQUIRE_SSH_HOSTS before
  // it touches the session.
  static void SetUpTestSuite() {
    if (!tests::support::SshHosts::Get()) return;
    // The suite owns the session from here on; TearDownTestSuite deletes it.
    session_ = NewSession().release();
  }
  // A session of its own: its first command opens the hosts' connections.
  static std::unique_ptr<tests::support::ProgramSession> NewSession() {
    tests::support::SessionOptions options;
    options.login = tests::support::kLoginUser;
    // These join h1 and h2, so a collect without --host covers four hosts, one of which fails.
    options.extra = {fleet::system::NewLocalHost("local1", "", "", "", ""), DeadHost()};
    return std::make_unique<tests::support::ProgramSession>("plenk-report", Commands(),
                                                            std::vector<std::string>{"h1", "h2"}, options);
  }
  static void TearDownTestSuite() {
    // Also right when the set-up returned early, since deleting a null pointer does nothing.
    delete session_;
    session_ = nullptr;
  }
  // Shared by the suite's tests, so a test cannot assume that its command is the first to reach a
  // host; one that needs this takes a session from NewSession.
  static tests::support::ProgramSession* session_;
  // Made anew for each test, as the fixture object is, so archive names need to be unique within
  // one test alone.
  tests::support::TempDir dir_;
};
tests::support::ProgramSession* CollectWorldTest::session_ = nullptr;

TEST_F(CollectWorldTest, OneArchiveOfEveryHostWithTheDeadOneRecorded) {
  REQUIRE_SSH_HOSTS();
  // The remote hosts start without the copies that an earlier run left
  // there, and the session without their connections: this run uploads its
  // own copies, and its first command probes the hosts with the login.
  for (const char* host : {"h1", "h2"}) {
    // The sudo login does the removal because the copies belong to whichever user made them, and
    // the plain login could not remove another user's.
    ASSERT_EQ(model::cluster::world_testing::Ssh(host, tests::support::kSudoUser, "sudo -n rm -rf /tmp/plenk-report"),
              0)
        << host;
  }
  std::unique_ptr<tests::support::ProgramSession> session = NewSession();
  std::string out = dir_.path() + "/all.tar.gz";
  // No --host is given, so the session's four hosts are all collected, and the one that fails does
  // not turn the whole command into an error.
  tests::support::Ran ran = session->Run({"-vvv", "collect", "--only", "free,osRelease", "-o", out});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out << ran.log;
  for (const char* host : {"local1", "h1", "h2"}) {
    EXPECT_THAT(ran.out, HasSubstr(std::string("✓ Collected report for host ") + host + "\n"));
  }
  EXPECT_THAT(ran.out, HasSubstr("✘ Failed to collect report for host dead\n"));
  EXPECT_THAT(ran.out, HasSubstr("Report written to " + out));

  std::string unpacked = Unpack(out, dir_.path() + "/all");
  nlohmann::json index = Index(unpacked);
  // The dead host has its entry and directory in the index like the others; what tells it apart is
  // the collectionErrors file checked below.
  for (const char* host : {"local1", "h1", "h2", "dead"}) {
    ASSERT_TRUE(index["hosts"].contains(host)) << index.dump();
    EXPECT_EQ(index["hosts"][host]["directory"], host);
  }
  // rfind with position 0 is a test for a prefix: it returns 0 when the text starts with the
  // command and npos otherwise. The recorded command spells out the hosts although none was given,
  // and whatever follows them is left uncompared.
  EXPECT_EQ(index["generatedBy"].get<std::string>().rfind("collect --host h1 --host h2 --host local1 --host dead", 0),
            0u)
      << index["generatedBy"];
  for (const char* host : {"h1", "h2", "local1"}) {
    EXPECT_TRUE(fsys::exists(unpacked + "/" + host + "/free.files.json")) << host;
  }
  EXPECT_TRUE(fsys::exists(unpacked + "/dead/collectionErrors.files.json"));
  EXPECT_TRUE(fsys::is_directory(unpacked + "/globalInfo"));
  // The remote hosts got a copy, which stays for the next run.
  std::string upload = "/tmp/plenk-report/" + UploadName() + " on the host ";
  EXPECT_THAT(ran.log, HasSubstr("Uploading " + SameBuild() + " to " + upload + "h1\n"));
  // The local host is collected without any copy being uploaded for it.
  EXPECT_THAT(ran.log, Not(HasSubstr(" on the host local1")));
  // The login's own command found the scratch directory and looked for the
  // copy: no command of its own.
  EXPECT_THAT(ran.log, HasSubstr("the host h1 answered the probe with its login"));
  // The copies were removed at the start of the test, so the reason logged for not reusing one is
  // that it cannot be inspected.
  EXPECT_THAT(ran.log, HasSubstr("not reusing /tmp/plenk-report/" + UploadName() + " on the host h1: cannot inspect"));

  // The next run reuses it: no upload.
  ran = session->Run(
      {"-vvv", "collect", "--only", "free", "--host", "h1", "--exclude-global", "-o", dir_.path() + "/again.tar.gz"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.log;
  EXPECT_THAT(ran.out, HasSubstr("✓ Collected report for host h1"));
  // The first run did log an upload, so this also relies on each Ran holding the log of its own
  // command and not the session's whole log.
  EXPECT_THAT(ran.log, Not(HasSubstr("Uploading")));
  std::string again = Unpack(dir_.path() + "/again.tar.gz", dir_.path() + "/again");
  // --host cuts the index down to one entry, and --exclude-global leaves out the globalInfo
  // directory that the first archive had.
  EXPECT_EQ(Index(again)["hosts"].size(), 1u);
  EXPECT_FALSE(fsys::exists(again + "/globalInfo"));

  // A copy changed by one byte (still the user's own) is not this program:
  // it is uploaded again.
  ASSERT_EQ(model::cluster::world_testing::Ssh("h1", tests::support::kLoginUser,
                                               "printf '\\0' >>/tmp/plenk-report/" + UploadName()),
            0);
  ran = session->Run(
      {"-vvv", "collect", "--only", "free", "--host", "h1", "--exclude-global", "-o", dir_.path() + "/changed.tar.gz"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.log;
  // Appending keeps the file's name, owner and mode, so nothing but its content can give the
  // change away; hence the SHA-256 in the reason.
  EXPECT_THAT(ran.log, HasSubstr("/tmp/plenk-report/" + UploadName() + " is not a copy of this program (SHA-256 "));
  EXPECT_THAT(ran.log, HasSubstr("Uploading " + SameBuild() + " to " + upload + "h1\n"));
}

// A copy that another user planted in the shared upload directory is never
// run: the program uploads into a directory of its own instead.
TEST_F(CollectWorldTest, APlantedCopyInTheSharedDirectoryIsNotRun) {
  REQUIRE_SSH_HOSTS();
  // HostTmp is the host's /tmp as seen from this machine: what is created here under shared is
  // /tmp/planted on h2.
  std::string shared = tests::support::SshHosts::Get()->HostTmp("h2") + "/planted";
  fsys::create_directories(shared + "/plenk-report");
  // The modes are set by chmod because create_directories leaves them to the umask. The login user
  // must be able to write in /tmp/planted, where the program is to make its own directory, while
  // both directories belong to the user who runs this test.
  chmod(shared.c_str(), 0777);
  chmod((shared + "/plenk-report").c_str(), 0777);
  // The path as the script sees it on h2; from this side the same file is shared + "/ran".
  std::string marker = "/tmp/planted/ran";
  {
    // The inner block closes the file, so the script is complete on disk before the collection
    // starts.
    std::ofstream script(shared + "/plenk-report/" + UploadName());
    // The script answers with the very commit hash the program looks for, so its answer alone
    // would pass for the right build. It leaves the marker first, which shows any run, even one
    // whose output is then rejected.
    script << "#!/bin/sh\ntouch " << marker << "\necho '{\"version\": \"x\", \"commitHash\": \""
           << tests::support::kProgramCommitHash << "\"}'\n";
  }
  chmod((shared + "/plenk-report/" + UploadName()).c_str(), 0777);
  tests::support::Ran ran = session_->Run({"-vvv", "collect", "--only", "free", "--host", "h2", "--exclude-global",
                                           "--temp-dir", "/tmp/planted", "-o", dir_.path() + "/planted.tar.gz"});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.log;
  EXPECT_THAT(ran.out, HasSubstr("✓ Collected report for host h2"));
  // Looked for from this side of the shared directory, so no further command on the host is
  // needed.
  EXPECT_FALSE(fsys::exists(shared + "/ran")) << "the planted program ran";
  EXPECT_THAT(ran.log, HasSubstr("not reusing /tmp/planted/plenk-report/" + UploadName() +
                                 " on the host h2: /tmp/planted/plenk-report belongs to user ID"));
  EXPECT_THAT(ran.log, HasSubstr("is not the user's own"));
  // The upload's own directory is gone with the collection.
  for (const auto& e : fsys::directory_iterator(shared)) {
    // An entry with another name would be a directory of the upload that was left behind, or the
    // marker of the script.
    EXPECT_EQ(e.path().filename(), "plenk-report") << e.path();
  }
  std::string unpacked = Unpack(dir_.path() + "/planted.tar.gz", dir_.path() + "/planted");
  EXPECT_TRUE(fsys::exists(unpacked + "/h2/free.files.json"));
}

// The user's own copy of this very program is run again only while nobody
// else may change it: where its group may write the copy or its directory,
// the program uploads afresh.
TEST_F(CollectWorldTest, AGroupWritableCopyOfTheUsersOwnIsNotRun) {
  REQUIRE_SSH_HOSTS();
  // Both are paths as h2 sees them; the same tree on this machine lies under HostTmp("h2").
  const std::string dir = "/tmp/grouped/plenk-report", copy = dir + "/" + UploadName();
  struct Case {
    const char* name;
    std::string dir_mode, copy_mode;
    // The end of the log line that must explain the refusal, with the mode printed without its
    // leading zero.
    std::string why;
  };
  // Each case opens one thing to the group and keeps the other at 0755, so the logged reason can
  // come from that one mode: 0770 on the directory with 0755 on the copy, then 0755 with 0775.
  // Neither mode lets users outside the group write.
  const std::vector<Case> cases = {
      {"a directory its group may write", "0770", "0755", dir + " is writable by others (mode 770)"},
      {"a copy its group may write", "0755", "0775", copy + " is writable by others (mode 775)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A byte-for-byte copy of the program, made by the login user where
    // the upload would put it.
    const std::string host_tmp = tests::support::SshHosts::Get()->HostTmp("h2");
    // copy_file without options throws if the target exists, as it would after a run that broke
    // off; removing a file that is not there is no error.
    fsys::remove(host_tmp + "/grouped-program");
    fsys::copy_file(SameBuild(), host_tmp + "/grouped-program");
    // The file belongs to the user who runs the test, so the login user on h2 needs the read bit
    // for others to copy it.
    fsys::permissions(host_tmp + "/grouped-program", fsys::perms(0644));
    // cp run by the login user makes that user the owner, which rules out ownership as a reason
    // for refusal. The modes are set after the copy because the umask would otherwise decide them,
    // and /tmp/grouped is set to 0755 so that the parent gives no reason either.
    ASSERT_EQ(
        model::cluster::world_testing::Ssh("h2", tests::support::kLoginUser,
                                           "rm -rf /tmp/grouped && mkdir -p " + dir + " && cp /tmp/grouped-program " +
                                               copy + " && chmod 0755 /tmp/grouped && chmod " + c.dir_mode + " " + dir +
                                               " && chmod " + c.copy_mode + " " + copy),
        0);
    // --temp-dir makes /tmp/grouped/plenk-report the place where the program looks for its copy.
    tests::support::Ran ran =
        session_->Run({"-vvv", "collect", "--only", "free", "--host", "h2", "--exclude-global", "--temp-dir",
                       "/tmp/grouped", "-o", dir_.path() + "/grouped-" + c.copy_mode + ".tar.gz"});
    ASSERT_FALSE(ran.err) << ran.err.Message() << ran.log;
    EXPECT_THAT(ran.out, HasSubstr("✓ Collected report for host h2"));
    EXPECT_THAT(ran.log, HasSubstr("not reusing " + copy + " on the host h2: " + c.why));
    // The target is left open here, because a fresh upload must not go to the refused path and the
    // test does not fix which directory it takes.
    EXPECT_THAT(ran.log, HasSubstr("Uploading " + SameBuild() + " to ")) << "the copy there was run";
    // Done as the login user, who owns the tree, so that the next case starts from nothing.
    EXPECT_EQ(model::cluster::world_testing::Ssh("h2", tests::support::kLoginUser, "rm -rf /tmp/grouped"), 0);
    fsys::remove(host_tmp + "/grouped-program");
  }
}

TEST_F(CollectWorldTest, MaskingLeavesNoNameUserOrAddress) {
  REQUIRE_SSH_HOSTS();
  std::string out = dir_.path() + "/masked.tar.gz";
  // The mapping undoes the masking: an earlier one's mode goes with it.
  std::ofstream(dir_.path() + "/masked_names.txt") << "earlier";
  // Set wide on purpose: the 0600 expected at the end can then come from nothing but the command
  // itself.
  fsys::permissions(dir_.path() + "/masked_names.txt", fsys::perms(0644));
  tests::support::Ran ran = session_->Run(
      {"collect", "--mask-ip", "--only", "osRelease,hosts,free", "--host", "h1", "--host", "h2", "-o", out});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out << ran.log;
  EXPECT_THAT(ran.out, HasSubstr("The masked hostname is host_1"));
  std::string unpacked = Unpack(out, dir_.path() + "/masked");
  Tree tree = ReadTree(unpacked);
  const tests::support::SshHosts* world = tests::support::SshHosts::Get();
  // These are looked for as plain substrings anywhere in a file. The host names are left to the
  // loop below, because two letters need a stricter match.
  std::vector<std::string> secret = {world->Host("h1").ipv4, world->Host("h2").ipv4, tests::support::kLoginUser,
                                     tests::support::kRunner};
  for (const auto& [path, text] : tree.files) {
    for (const std::string& s : secret) EXPECT_THAT(text, Not(HasSubstr(s))) << path;
    for (const char* host : {"h1", "h2"}) {
      // The word boundaries keep a longer word such as "sh1" from counting as the host h1.
      EXPECT_FALSE(std::regex_search(text, std::regex(std::string("\\b") + host + "\\b"))) << path << ": " << host;
    }
  }
  // Directories are included here, since an unmasked report names a directory after each host.
  for (const std::string& path : tree.paths) {
    EXPECT_FALSE(std::regex_search(path, std::regex("\\bh[12]\\b"))) << path;
  }
  nlohmann::json index = Index(unpacked);
  // The key of the entry and the directory it points to are masked alike, so the masked report
  // still finds its files.
  EXPECT_EQ(index["hosts"]["host_1"]["directory"], "host_1");
  EXPECT_TRUE(fsys::exists(unpacked + "/host_2/osRelease.files.json"));
  EXPECT_EQ(fsys::status(dir_.path() + "/masked_names.txt").permissions(), fsys::perms(0600));
  std::ifstream names(dir_.path() + "/masked_names.txt");
  std::stringstream ss;
  ss << names.rdbuf();
  // An exact comparison, so order, repeats and the last newline count, and the text "earlier" must
  // have been replaced, not appended to. A user seen on both hosts keeps one masked name: trlogin
  // is user_1 under host_1 and host_2. The next name listed is user_3, not user_2.
  EXPECT_EQ(ss.str(), std::string("host_1: h1\nuser_1: trlogin\nhost_2: h2\nuser_1: trlogin\nuser_3: ") +
                          tests::support::kRunner + "\n");
}

// The ps collector stores the host's process list with the values of every
// form of secret masked, whoever's process holds them.
TEST_F(CollectWorldTest, ProcessListHoldsNoSecretOfAnyForm) {
  REQUIRE_SSH_HOSTS();
  // The process ID sets this run's words apart from those of other processes, which matters
  // because the listing covers the whole machine.
  const std::string tag = "Sec" + std::to_string(getpid());
  // The arguments below pick these by position, for example secrets[5] for the region, so a new
  // one belongs at the end. Each has its own suffix, which tells from a failure the form that was
  // not masked.
  const std::vector<std::string> secrets = {tag + "pw1",    tag + "pw2",    tag + "sealed", tag + "pw3",
                                            tag + "key",    tag + "region", tag + "pw4",    tag + "att",
                                            tag + "bind",   tag + "exp",    tag + "usr",    tag + "later",
                                            tag + "setexp", tag + "fn",     tag + "plugin"};
  // The Python process creates this file as its first act. With -c, the words after the script are
  // plain arguments: the first is this path, and the rest are never used, they just stand on the
  // command line for ps to list.
  const std::string ready = dir_.path() + "/ready";
  // The statements come first: in a listing, the words after a flag's value
  // up to the next "-" word are masked as part of that value.
  tests::support::StartedProgram holder("/usr/bin/python3",
                                        {"-c",
                                         "import sys, time; open(sys.argv[1], 'w').close(); time.sleep(600)",
                                         ready,
                                         "BACKUP DATABASE d TO S3 \"b\" CONFIG '{\"region\":\"" + secrets[5] +
                                             "\"}' CREDENTIALS '{\"aws_secret_access_key\":\"" + secrets[4] + "\"}'",
                                         "CREATE USER 'u'@'%' IDENTIFIED BY '" + secrets[6] + "'",
                                         "SET GLOBAL exporter_password = '" + secrets[12] + "'",
                                         "SET PASSWORD FOR 'u'@'%' = PASSWORD('" + secrets[13] + "')",
                                         "ALTER USER u IDENTIFIED WITH mysql_native_password AS '" + secrets[14] + "'",
                                         "--password",
                                         secrets[0],
                                         "--password=" + secrets[1],
                                         "--secure-password",
                                         secrets[2],
                                         "-p",
                                         secrets[3],
                                         "-p" + secrets[7],
                                         "--bind-credentials",
                                         secrets[8],
                                         "--exporter-password",
                                         secrets[9],
                                         "--user-password=" + secrets[10],
                                         "--password",
                                         "first " + secrets[11],
                                         "--",
                                         tag + "end"},
                                        {}, dir_.path());
  // Waits at most 60 seconds, 600 times 100 ms. The process sleeps for 600 seconds after creating
  // the file, so it is still there when the collection runs.
  for (int i = 0; i < 600 && !fsys::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fsys::exists(ready));

  std::string out = dir_.path() + "/ps.tar.gz";
  // The process was started on this machine, so local1 is the host whose listing holds it.
  tests::support::Ran ran = session_->Run({"collect", "--only", "ps", "--host", "local1", "-o", out});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out << ran.log;
  Tree tree = ReadTree(Unpack(out, dir_.path() + "/ps"));
  ASSERT_TRUE(tree.files.contains("local1/ps/ps_stdout")) << ::testing::PrintToString(tree.paths);
  const std::string& listing = tree.files["local1/ps/ps_stdout"];
  // The last argument is no secret and has to survive. Without this check, a listing that lacked
  // the process or cut its line short would pass the search below for the wrong reason.
  EXPECT_THAT(listing, HasSubstr(tag + "end"));
  // The listing holds every process of the machine: only the secret is named.
  for (const std::string& s : secrets) EXPECT_EQ(listing.find(s), std::string::npos) << s;
}

// check -i unpacks into a temporary directory, removed however the command
// ends short of kill -9: its output into a pipe nobody reads (`| head`), or
// Ctrl-C in the middle of the unpack, which ends it there.
TEST_F(CollectWorldTest, CheckRemovesItsUnpackedReportWhenItsOutputIsGoneOrItIsInterrupted) {
  REQUIRE_SSH_HOSTS();
  std::string out = dir_.path() + "/small.tar.gz";
  tests::support::Ran ran = session_->Run({"collect", "--only", "free", "--host", "local1", "-o", out});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out;
  // A directory of the test's own, empty at first, so whatever is found in it later was left by a
  // check command.
  const std::string tmp = dir_.path() + "/tmp";
  fsys::create_directories(tmp);
  // The children take TMPDIR from this process (a variable given to them
  // would come after the one it has).
  struct TmpDir {
    // An empty `before` means that TMPDIR was not set at all, which differs from set to an empty
    // string; the destructor uses this to choose between setting and unsetting it.
    explicit TmpDir(const std::string& dir) {
      if (const char* was = std::getenv("TMPDIR")) before = was;
      ::setenv("TMPDIR", dir.c_str(), 1);
    }
    // A destructor, so the variable is also put back when an ASSERT returns from the test early.
    ~TmpDir() {
      if (before) {
        ::setenv("TMPDIR", before->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
    std::optional<std::string> before;
  } tmpdir(tmp);
  // Points the XDG directories of the children into the test's directory, away from those of the
  // user who runs the test.
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir_.path() + "/config",
                                        "XDG_DATA_HOME=" + dir_.path() + "/data",
                                        "XDG_CACHE_HOME=" + dir_.path() + "/cache"};
  // Lists the directory afresh at each call: empty means nothing is unpacked there, or that it has
  // been removed again.
  auto left = [&] {
    std::vector<std::string> names;
    for (const auto& e : fsys::directory_iterator(tmp)) names.push_back(e.path().filename());
    return names;
  };

  // Standard output a pipe whose reader has gone: the first line fails.
  {
    // Python closes the pipe's read end, makes the write end standard output and then becomes the
    // program by execv. It has to restore SIGPIPE first: Python ignores that signal from its
    // start, and an ignored signal stays ignored across exec, which would hide the case under
    // test.
    tests::support::StartedProgram check(
        "/usr/bin/python3",
        {"-c",
         "import os, signal, sys\nr, w = os.pipe()\nos.close(r)\nos.dup2(w, 1)\n"
         "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\nos.execv(sys.argv[1], sys.argv[1:])",
         SameBuild(), "check", "-i", out},
        env, dir_.path());
    tests::support::Finished ended = check.Wait();
    // 128 + SIGPIPE is 141, the status for a process ended by the signal itself, which would have
    // had no chance to remove its directory.
    EXPECT_NE(ended.status, 128 + SIGPIPE) << ended.err;
    EXPECT_THAT(left(), ::testing::IsEmpty());
  }

  // The collected report with a large entry first: Ctrl-C while it is
  // written ends the unpack, and no check runs.
  const std::string big = dir_.path() + "/big.tar.gz";
  // Writes a new archive whose first entry is 1 << 30 zero bytes (1 GiB), followed by the members
  // of the real one. Zeros.read makes the bytes on demand, so they need no file, and they compress
  // to little. The entry goes under the archive's own top directory, taken from the first member's
  // name, to fit the layout of a report. Directories carry no data, so they are added with None.
  ASSERT_EQ(std::system(("/usr/bin/python3 -c '"
                         "import sys, tarfile\n"
                         "class Zeros:\n"
                         "  def read(self, n=-1):\n"
                         "    return bytes(max(n, 0))\n"
                         "with tarfile.open(sys.argv[1]) as src, tarfile.open(sys.argv[2], \"w:gz\", compresslevel=1) as t:\n"
                         "  members = src.getmembers()\n"
                         "  i = tarfile.TarInfo(members[0].name.split(\"/\")[0] + \"/local1/zeros\"); i.size = 1 << 30\n"
                         "  t.addfile(i, Zeros())\n"
                         "  for m in members:\n"
                         "    t.addfile(m, src.extractfile(m) if m.isfile() else None)\n' " +
                         out + " " + big)
                            .c_str()),
            0);
  // Started directly and not through Python, with the same environment, so its unpacked files land
  // in the watched directory.
  tests::support::StartedProgram check(SameBuild(), {"check", "-i", big}, env, dir_.path());
  bool started = false;
  // Polls every 20 ms, for about 12 seconds at most. The first entry in the directory shows that
  // the unpack has begun, and the large member keeps it busy long enough to be interrupted.
  for (int i = 0; i < 600 && !started; ++i) {
    started = !left().empty();
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If nothing was unpacked, an interrupt would prove nothing, so the test fails with the
  // program's own status and output.
  if (!started) {
    tests::support::Finished early = check.Wait();
    FAIL() << "no unpack began: " << early.status << " " << early.out << early.err;
  }
  check.Interrupt(/*group=*/false);
  tests::support::Finished ended = check.Wait();
  // 130 is 128 + 2, the usual status for an end by SIGINT.
  EXPECT_EQ(ended.status, 130) << ended.out << ended.err;
  EXPECT_EQ(ended.err, "interrupted\n");
  // Each check result line carries its status in brackets, such as [WARN], so no bracket in the
  // output means that no result was printed.
  EXPECT_THAT(ended.out, Not(HasSubstr("[")));
  EXPECT_THAT(left(), ::testing::IsEmpty());
}

// Archives made earlier merge into one report; what is no host archive is
// named and passed over.
TEST_F(CollectWorldTest, MergesArchivesAndSkipsWhatIsNoHostArchive) {
  REQUIRE_SSH_HOSTS();
  std::string merge = dir_.path() + "/merge";
  fsys::create_directories(merge);
  // Neither name is a host of the session, so finding them in the merged report shows that they
  // came out of the archives. Both are collected on this machine, with --hostname giving the name.
  for (const char* host : {"a1", "b2"}) {
    const std::string archive = merge + "/" + host + ".tar.gz";
    tests::support::Ran ran =
        session_->Run({"collect-local", "--only", "free", "--hostname", host, "--output-path", archive});
    ASSERT_FALSE(ran.err) << ran.err.Message();
    EXPECT_EQ(fsys::status(archive).permissions(), fsys::perms(0600)) << host;
  }
  // The name ends like the real archives, so the merge does try to open it; the content is what
  // fails.
  std::ofstream(merge + "/junk.tar.gz") << "not an archive";
  std::string out = dir_.path() + "/merged.tar.gz";
  tests::support::Ran ran = session_->Run({"collect", "--only", "free", "--merge-path", merge, "-o", out});
  // The archive that cannot be read is reported in the output and does not fail the command.
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.log;
  EXPECT_THAT(ran.out, HasSubstr("✘ Failed to get hostname from report " + merge + "/junk.tar.gz"));
  EXPECT_THAT(ran.out, HasSubstr("✓ Merged report for host a1"));
  std::string unpacked = Unpack(out, dir_.path() + "/merged");
  nlohmann::json index = Index(unpacked);
  // Exactly the two archives: with --merge-path and no --host, the session's own hosts are not
  // collected as well, and junk.tar.gz adds no entry.
  EXPECT_EQ(index["hosts"].size(), 2u);
  EXPECT_TRUE(fsys::exists(unpacked + "/b2/free.files.json"));
}

// Outside text output each missing host also reaches standard error.
TEST_F(CollectWorldTest, FailedHostsReachStandardErrorUnderJSON) {
  REQUIRE_SSH_HOSTS();
  tests::support::TempDir err_dir;
  std::string err_file = err_dir.path() + "/stderr";
  // The session runs inside this process, so what it writes to standard error goes to this
  // process's descriptor 2. That is pointed at a file for one command, with a duplicate kept to
  // restore it.
  int saved = dup(2);
  int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  tests::support::Ran ran = session_->Run(
      {"--json", "collect", "--only", "free", "--host", "dead", "--exclude-global", "-o", dir_.path() + "/d.tar.gz"});
  // Restored before the first assertion: an ASSERT that returned earlier would leave descriptor 2
  // on the file for the tests that follow.
  dup2(saved, 2);
  close(fd);
  close(saved);
  // Even with its one host failed the command succeeds and writes an archive, which is why the
  // message on standard error matters.
  ASSERT_FALSE(ran.err) << ran.err.Message();
  std::ifstream in(err_file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(ss.str(), HasSubstr("Failed to collect report for host dead: "));
  // The JSON result on standard output names the archive.
  EXPECT_THAT(ran.out, HasSubstr("\"path\": \"" + dir_.path() + "/d.tar.gz\""));
}

// check over an archive and over its unpacked directory, and
// collect-and-check over the hosts.
TEST_F(CollectWorldTest, CheckPrintsEveryStatusAndFailsOnFailures) {
  REQUIRE_SSH_HOSTS();
  std::string out = dir_.path() + "/c.tar.gz";
  ASSERT_FALSE(session_->Run({"collect", "--only", "free", "--host", "h1", "-o", out}).err);
  std::string unpacked = Unpack(out, dir_.path() + "/c");
  // Both forms of the same report must give the same results, so the assertions are shared.
  for (const std::string& path : {out, unpacked}) {
    tests::support::Ran ran = session_->Run({"check", "-i", path});
    EXPECT_FALSE(ran.err) << path << ": " << ran.err.Message();  // warnings alone pass
    EXPECT_THAT(ran.out, HasSubstr("✘ testWarning ................................... [WARN]\nWARN Warning on host h1\n"));
    EXPECT_THAT(ran.out, HasSubstr("? testSkip ...................................... [SKIP]\n"));
    EXPECT_THAT(ran.out, HasSubstr("could not be collected on your system: testUnavailable\n"));

    // Choosing the failing checkers turns the command into an error. Of the three, testSuccess
    // alone passes, hence "1 PASS", and an Error result is printed as FAIL like a failure.
    ran = session_->Run({"check", "-i", path, "--only", "testFailure,testError,testSuccess"});
    ASSERT_TRUE(ran.err) << path;
    EXPECT_THAT(ran.err.Message(), HasSubstr("some checks failed: "));
    EXPECT_THAT(ran.err.Message(), HasSubstr("1 PASS"));
    EXPECT_THAT(ran.out, HasSubstr("✘ testError ..................................... [FAIL]\nFAIL Error on host h1\n"));
  }
  EXPECT_TRUE(fsys::exists(unpacked + "/index.json"));  // a directory is read in place

  tests::support::Ran ran = session_->Run({"check", "-i", dir_.path() + "/none"});
  // The message calls the option --report-path although the command was given -i.
  EXPECT_EQ(ran.err.Message(), "--report-path must exist");

  // Collects and checks in one command, so no archive path is passed between two.
  ran = session_->Run({"collect-and-check", "--only", "free", "--host", "h2"});
  EXPECT_FALSE(ran.err) << ran.err.Message() << ran.log;
  EXPECT_THAT(ran.out, HasSubstr("✓ Collected report for host h2"));
  EXPECT_THAT(ran.out, HasSubstr("WARN Warning on host h2"));
}

// When nothing can be uploaded (a directory of the user's own stands where
// the copy would go), the copy installed on the host is used even though it
// is another build, and the log says so.
TEST_F(CollectWorldTest, AnOutdatedInstalledCopyIsUsedWhenNothingCanBeUploaded) {
  REQUIRE_SSH_HOSTS();
  tests::support::SshHosts* world = tests::support::SshHosts::Get();
  // A directory on this machine that h1 sees as /tmp/outdated, which is how the build reaches the
  // host without a copy over ssh.
  const std::string dir = world->HostTmp("h1") + "/outdated";
  fsys::create_directories(dir);
  // The build with the other commit hash; an existing file from an earlier run is overwritten
  // instead of raising an error.
  fsys::copy_file(Build("other"), dir + "/plenk-report", fsys::copy_options::overwrite_existing);
  chmod(dir.c_str(), 0755);
  chmod((dir + "/plenk-report").c_str(), 0755);
  // Returns the status of std::system, 0 when both ssh and the remote command succeed. The command
  // is put between single quotes for the local shell, so it must not contain one itself. BatchMode
  // makes ssh fail instead of asking for a password, and -F /dev/null keeps the user's own
  // configuration out.
  auto ssh = [&](const char* user, const std::string& command) {
    return std::system(("ssh -F /dev/null -i '" + world->PrivateKey() + "' -o UserKnownHostsFile='" +
                        world->KnownHosts() + "' -o StrictHostKeyChecking=no -o BatchMode=yes -o LogLevel=ERROR " +
                        user + "@" + world->Host("h1").ipv4 + " '" + command + "'")
                           .c_str());
  };
  ASSERT_EQ(ssh(tests::support::kSudoUser, "sudo install -m 0755 /tmp/outdated/plenk-report /usr/bin/plenk-report"), 0);
  // Makes a directory at the exact path where the copy would go, so that no file can take that
  // name.
  ASSERT_EQ(ssh(tests::support::kLoginUser, "mkdir -p -m 0755 /tmp/blocked/plenk-report/" + UploadName()), 0);
  tests::support::Ran ran = session_->Run({"-vvv", "collect", "--only", "free", "--host", "h1", "--exclude-global",
                                           "--temp-dir", "/tmp/blocked", "-o", dir_.path() + "/outdated.tar.gz"});
  // Taken away before the assertions about the run, so that a failed one cannot leave the
  // installed program on h1 for other tests.
  EXPECT_EQ(ssh(tests::support::kSudoUser, "sudo rm -f /usr/bin/plenk-report"), 0);
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.log;
  EXPECT_THAT(ran.out, HasSubstr("✓ Collected report for host h1"));
  // The hash belongs to the installed build and not to the running program, which shows which of
  // the two was used.
  EXPECT_THAT(ran.log, HasSubstr("using outdated report (with the commit hash fedcba9876543210fedcba9876543210fedcba98) "
                                 "on the host h1"))
      << ran.log;
  std::string unpacked = Unpack(dir_.path() + "/outdated.tar.gz", dir_.path() + "/outdated");
  EXPECT_TRUE(Index(unpacked)["hosts"].contains("h1"));
}

// send-alert's run over a registered host: the test checkers' failures and
// warnings mailed through a real SMTP server, nothing printed.
TEST_F(CollectWorldTest, SendAlertMailsFailuresThenWarnings) {
  REQUIRE_SSH_HOSTS();
  tests::support::SmtpServer smtp({.auth = false});
  ASSERT_EQ(smtp.Start(), "");
  ops::report::alerting::EmailSenderConfig config;
  // The user name and password stay empty, to match the server started without authentication.
  config.Server = {"127.0.0.1", smtp.port(), "", ""};
  config.Receivers = {ops::report::alerting::EmailAddress("ops@example.com")};
  struct Case {
    bool fail_only, summary_only;
    std::vector<std::string> subjects;
  };
  // fail_only drops the mail about warnings, leaving one of the two mails; summary_only drops the
  // lines about single hosts from a mail's body.
  const std::vector<Case> cases = {
      {false, false, {"Quarnel DB Cluster Alert: Cluster check failures", "Quarnel DB Cluster Alert: Cluster check warnings"}},
      {true, true, {"Quarnel DB Cluster Alert: Cluster check failures"}},
  };
  // The server keeps its mails over both cases, so each case reads from this index on: it goes
  // from 0 to 2, and ends at 3.
  size_t seen = 0;
  for (const Case& c : cases) {
    tests::support::WorldEnv w(tests::support::kLoginUser, {"h1"});
    auto state = std::make_shared<model::config::StateManager>();
    const auto hs = w.hosts;
    // The function given to Transaction returns the new host list and ignores the present one, so
    // the state ends up with exactly the hosts of this environment.
    ASSERT_FALSE(state->Transaction([&](const auto&) { return hs; }));
    w.env.State = state;
    // Version and commit hash are those that SameBuild carries, so the program file handed to
    // SendAlert below counts as this program's own build.
    w.env.Version = tests::support::kProgramVersion;
    w.env.CommitHash = tests::support::kProgramCommitHash;
    w.env.Io->SetVerbosity(1);
    std::unique_ptr<ops::report::schema::Registry> collectors = ops::report::collectors::Registry();
    collectors->Only = base::text::NewStringSet({"free"});
    std::unique_ptr<ops::report::schema::Registry> checkers = ops::report::driver::CheckerRegistry();
    checkers->AlertingRelatedOnly = true;
    auto sender = GetEmailSender(w.env, config);
    ASSERT_TRUE(sender.ok()) << sender.error().Message();
    base::core::Error err = ops::report::driver::SendAlert(w.env, *collectors, *checkers, c.fail_only, c.summary_only,
                                                           "prod", **sender, SameBuild());
    ASSERT_FALSE(err) << err.Message() << w.log->str();
    EXPECT_EQ(w.Out(), "");
    std::vector<tests::support::ReceivedMail> mails = smtp.Mails();
    // An ASSERT, because the loop below indexes mails by this count.
    ASSERT_EQ(mails.size(), seen + c.subjects.size());
    for (size_t i = 0; i < c.subjects.size(); ++i) {
      const tests::support::ReceivedMail& m = mails[seen + i];
      EXPECT_EQ(m.subject, c.subjects[i]);
      // The configuration names no sender, so the address is made from this machine's host name.
      EXPECT_EQ(m.mail_from, "quarnel-noreply@" + *ops::report::alerting::OsHostname());
      EXPECT_TRUE(m.defects.empty());
      EXPECT_THAT(w.log->str(), HasSubstr("Sending email " + c.subjects[i]));
    }
    // The mail about failures comes first in both cases, so mails[seen] is always that one.
    const std::string& failures = mails[seen].body;
    EXPECT_THAT(failures, HasSubstr("Quarnel DB cluster prod has generated the following failures:\n" +
                                    ops::report::driver::CheckMsg("testFailure", ops::report::check::Status::Failure)));
    EXPECT_THAT(failures, Not(HasSubstr("testError")));  // an Error result is no alert
    if (c.summary_only) {
      EXPECT_THAT(failures, Not(HasSubstr("on host h1")));
    } else {
      EXPECT_THAT(failures, HasSubstr("FAIL Failure on host h1"));
      // Reading the second mail is valid because the case without summary_only is also the one
      // without fail_only. A new case that sets just one of the flags has to change this branch.
      EXPECT_THAT(mails[seen + 1].body,
                  HasSubstr(ops::report::driver::CheckMsg("testWarning", ops::report::check::Status::Warning) +
                            "\nWARN Warning on host h1"));
      EXPECT_THAT(mails[seen + 1].body,
                  HasSubstr(ops::report::driver::CheckMsg("testUnavailable", ops::report::check::Status::Unavailable)));
      EXPECT_THAT(failures + mails[seen + 1].body, Not(HasSubstr("testSuccess")));
    }
    seen = mails.size();
  }
}

// send-alert as a user runs it, with the packed example configuration
// pointed at a real SMTP server: the cluster's name comes from its master
// aggregator, the example's thresholds load into the catalogue's checkers,
// and what they find is mailed.
TEST_F(CollectWorldTest, SendAlertWithTheExampleConfiguration) {
  REQUIRE_SSH_HOSTS();
  tests::support::SshHosts* world = tests::support::SshHosts::Get();
  const std::string ctl = world->Host("h1").dravikctl;
  // dravikctl on h1 as the node user, through the sudo login.
  auto as_dravik = [&](const std::vector<std::string>& args) {
    // The list is one ssh command line. ssh joins the words after the destination with spaces for
    // the shell on h1, so an argument with a space or a quote in it would be split or changed
    // there.
    std::vector<std::string> argv = {"ssh",
                                     "-F",
                                     "/dev/null",
                                     "-i",
                                     world->PrivateKey(),
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "LogLevel=ERROR",
                                     std::string(tests::support::kSudoUser) + "@" + world->Host("h1").ipv4,
                                     "sudo",
                                     "-n",
                                     "-u",
                                     tests::support::kDravikUser,
                                     ctl,
                                     "--json",
                                     "--yes"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    bool ok = tests::support::RunProgram(argv, &out) == 0;
    // Success and output go back together, so that a failed step can print what the tool said.
    return std::make_pair(ok, out);
  };
  auto [created, record] = as_dravik({"create-node", "--port", "3395", "--no-start"});
  ASSERT_TRUE(created) << record;
  // Anything printed ahead of the JSON is skipped by starting at the first brace.
  const std::string id = nlohmann::json::parse(record.substr(record.find('{')))["dravikId"];
  // Its destructor runs on each way out of the test, a failed ASSERT included, so a node that was
  // created is always asked to be deleted. It also turns the test checkers back on, which the
  // other tests rely on and this one turns off.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    as_dravik({"delete-node", "--dravik-id", id, "--stop"});
    ops::report::driver::UseTestCheckers(true);
  }};
  auto started = as_dravik({"start-node", "--dravik-id", id});
  ASSERT_TRUE(started.first) << started.second;
  auto boot = as_dravik({"bootstrap-aggregator", "--host", "h1", "--dravik-id", id});
  ASSERT_TRUE(boot.first) << boot.second;
  // A leaf that has gone offline: the example's leavesNotOnline threshold
  // makes it a warning.
  auto [leaf_made, leaf_record] = as_dravik({"create-node", "--port", "3396", "--no-start"});
  ASSERT_TRUE(leaf_made) << leaf_record;
  const std::string leaf = nlohmann::json::parse(leaf_record.substr(leaf_record.find('{')))["dravikId"];
  // Declared after the first cleanup and therefore destroyed before it: the leaf is removed while
  // the aggregator that knows it still runs. The results are ignored, since the test may have
  // stopped before the leaf was added.
  struct LeafCleanup {
    std::function<void()> fn;
    ~LeafCleanup() { fn(); }
  } leaf_cleanup{[&] {
    as_dravik({"remove-leaf", "--host", "h1", "--port", "3396", "--force"});
    as_dravik({"delete-node", "--dravik-id", leaf, "--stop"});
  }};
  // The order matters: the leaf is started so that it can be added, and stopped only afterwards,
  // which leaves it registered in the cluster but offline.
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"start-node", "--dravik-id", leaf},
        std::vector<std::string>{"add-leaf", "--host", "h1", "--port", "3396"},
        std::vector<std::string>{"stop-node", "--dravik-id", leaf}}) {
    auto done = as_dravik(step);
    ASSERT_TRUE(done.first) << step[0] << ": " << done.second;
  }
  std::string out;
  // Gives the simulated cluster the name that the mails must show; it stands in no alert
  // configuration, so finding it there proves that it was read from the cluster.
  ASSERT_EQ(tests::support::RunProgram(
                {tests::support::SshHosts::Get()->SimProgram(), "cluster", "--settings",
                 tests::support::SshHosts::Get()->SimSettings("h1"), "patch", R"({"clusterName": "east-prod"})"},
                &out),
            0)
      << out;

  tests::support::SmtpServer smtp({.auth = false});
  ASSERT_EQ(smtp.Start(), "");
  std::ifstream example(tests::support::SourceDir() + "/resources/alert-config.yaml");
  std::stringstream text;
  text << example.rdbuf();
  std::string config = text.str();
  const std::string server = "host: smtp.example.com\n      port: 25";
  // The text to replace spans two lines and includes their indentation, so a new layout of the
  // example file breaks the match. It is caught here, because replace would throw for a position
  // that was not found.
  ASSERT_NE(config.find(server), std::string::npos) << config;
  config.replace(config.find(server), server.size(),
                 "host: 127.0.0.1\n      port: " + std::to_string(smtp.port()));
  const std::string path = dir_.path() + "/alert-config.yaml";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // command reads it.
  std::ofstream(path) << config;

  // The master is asked as a member of the node user's group.
  tests::support::SessionOptions options;
  options.login = tests::support::kDravikGroupUser;
  tests::support::ProgramSession session("plenk-report", Commands(), {"h1"}, options);
  // A switch for the whole process, set by main to the test checkers; the first cleanup sets it
  // back.
  ops::report::driver::UseTestCheckers(false);
  tests::support::Ran ran = session.Run({"send-alert", "--config-file", path});
  ASSERT_FALSE(ran.err) << ran.err.Message() << ran.out << ran.log;
  EXPECT_EQ(ran.out, "");
  // The offline leaf is warned about, in a mail that names the cluster.
  std::vector<tests::support::ReceivedMail> mails = smtp.Mails();
  ASSERT_FALSE(mails.empty()) << ran.log;
  // Warnings are mailed after failures, so the last mail is the one about warnings whether or not
  // there were failures too.
  EXPECT_THAT(mails.back().subject, HasSubstr("warnings"));
  EXPECT_THAT(mails.back().body, HasSubstr("leavesNotOnline"));
  for (const tests::support::ReceivedMail& m : mails) {
    EXPECT_THAT(m.subject, ::testing::StartsWith("Quarnel DB Cluster Alert: Cluster check "));
    // Here the sender comes from the configuration and not from the machine's host name.
    EXPECT_EQ(m.mail_from, "traskel-alerts@example.com");
    EXPECT_THAT(m.body, HasSubstr("Quarnel DB cluster east-prod has generated the following "));
    EXPECT_TRUE(m.defects.empty());
  }
}

// Validation as add-leaf runs it: the program found by path or in the
// working directory, the user's answers read from standard input.
class ValidateEnvTest : public ::testing::Test {
 protected:
  struct Run {
    base::core::Error err;
    std::string out;
  };
  // ValidateEnv over `hosts` with PATH led by `path_dir` and the working
  // directory `cwd`, answering with `input`.
  Run Validate(const std::vector<std::string>& hosts, const std::string& path_dir, const std::string& cwd,
               const std::string& input) {
    // Limits the validation to one collector. It is set for the whole process and not put back.
    ops::report::driver::ValidationCollectorsForTesting() = {"free"};
    tests::support::WorldEnv w(tests::support::kLoginUser, {"h1"});
    // The dead host joins before the state and the snapshot are made from the list, so that a test
    // can name it in `hosts`.
    w.hosts.push_back(DeadHost());
    auto state = std::make_shared<model::config::StateManager>();
    const auto hs = w.hosts;
    // An EXPECT, as the function returns a value and an ASSERT could not be used in it.
    EXPECT_FALSE(state->Transaction([&](const auto&) { return hs; }));
    w.env.State = state;
    w.env.Version = tests::support::kProgramVersion;
    w.env.CommitHash = tests::support::kProgramCommitHash;
    w.env.Snapshot = model::cluster::LoadSnapshotFromDisk(*w.env.Fs, w.cache.path() + "/c.hcl", w.env.Io.get(),
                                                          w.env.ConnectionManager.get(), w.hosts, 4);
    // A second manager whose input is the given text, such as "n\n" for a refusal, and whose
    // outputs both go to w.out, where the tests look for the questions and results.
    auto io = std::shared_ptr<base::io::Manager>(
        base::io::NewManager(std::make_shared<base::core::StringReader>(input), w.out, w.out));
    io->SetInteractive(true);
    io->SetDisableSpinner(true);
    // The connection manager keeps writing to the first manager.
    std::shared_ptr<base::io::Manager> connections_io = w.env.Io;
    w.env.Io = io;
    std::string old_path = std::getenv("PATH");
    // Put in front of the present PATH, so that the directory wins over a program of the same name
    // further on, while tools such as ssh are still found.
    setenv("PATH", (path_dir + ":" + old_path).c_str(), 1);
    char old_cwd[4096];
    EXPECT_TRUE(getcwd(old_cwd, sizeof old_cwd));
    // The working directory and PATH belong to the whole process. Both are put back after the
    // call, and since no ASSERT stands between, no early return can skip that.
    EXPECT_EQ(chdir(cwd.c_str()), 0);
    base::core::Error err = ops::report::driver::ValidateEnv(w.env, hosts);
    EXPECT_EQ(chdir(old_cwd), 0);
    setenv("PATH", old_path.c_str(), 1);
    return {err, w.Out()};
  }
  // A directory holding `build` as plenk-report.
  std::string With(const std::string& name, const std::string& build) {
    // The file takes the plain name the validation looks for, whichever build it holds; the
    // directory's name is what tells them apart in the messages.
    std::string dir = tmp_.path() + "/" + name;
    fsys::create_directories(dir);
    fsys::copy_file(Build(build), dir + "/plenk-report", fsys::copy_options::overwrite_existing);
    return dir;
  }
  tests::support::TempDir tmp_;
};

TEST_F(ValidateEnvTest, FindsTheSameBuildAndAsksAboutAnotherOrProblems) {
  REQUIRE_SSH_HOSTS();
  // Stands in for a place without the program, both on the path and as the working directory.
  std::string empty = tmp_.path() + "/empty";
  fsys::create_directories(empty);
  std::string other = With("other", "other");
  std::string same = With("same", "same");

  // Nothing is found, so the validation is skipped with a warning and no question, and the input
  // can be empty. This needs a machine whose own PATH has no plenk-report.
  Run none = Validate({"h1"}, empty, empty, "");
  EXPECT_FALSE(none.err) << none.err.Message();
  EXPECT_THAT(none.out, HasSubstr("WARNING: Unable to find 'plenk-report' executable in PATH, skipping"));

  // Another build on the path: asked; no ends the command.
  Run asked = Validate({"h1"}, other, empty, "n\n");
  EXPECT_TRUE(asked.err);
  EXPECT_THAT(asked.err.Message(), HasSubstr("Changes aborted"));
  // The expected hash is the one set in the environment by Validate; the other is that of the
  // build found, of which the start is enough here.
  EXPECT_THAT(asked.out, HasSubstr("plenk-report binary at " + other +
                                   "/plenk-report has a different commit hash from the currently running command "
                                   "(expected 0123456789abcdef0123456789abcdef01234567, got fedcba98"));
  EXPECT_THAT(asked.out, HasSubstr("Would you like to continue without validating the environment?"));

  // The same build in the working directory wins over another on the path;
  // h1 passes with its warning.
  Run passed = Validate({"h1"}, other, same, "");
  // The empty input shows that nothing had to be answered. Warnings are printed but do not hold
  // the validation up, and passed checks are left out of the output.
  EXPECT_FALSE(passed.err) << passed.err.Message() << passed.out;
  EXPECT_THAT(passed.out, Not(HasSubstr("without validating")));
  EXPECT_THAT(passed.out, HasSubstr("✘ testWarning"));
  EXPECT_THAT(passed.out, Not(HasSubstr("testSuccess")));
  EXPECT_THAT(passed.out, HasSubstr("Passed environment validation"));

  // A host that cannot be collected is a problem to ask about.
  Run dead = Validate({"dead"}, same, empty, "n\n");
  EXPECT_TRUE(dead.err);
  // With the right build found, the question is about the host and not about the program; the "n"
  // again ends in an error.
  EXPECT_THAT(dead.out, HasSubstr("Some hosts could not be collected: [dead]"));
  EXPECT_THAT(dead.out, Not(HasSubstr("Passed environment validation")));
}

// A program in the working directory that others may change is never run.
TEST_F(ValidateEnvTest, AWritableProgramInTheWorkingDirectoryIsSkipped) {
  REQUIRE_SSH_HOSTS();
  std::string empty = tmp_.path() + "/empty";
  fsys::create_directories(empty);
  std::string same = With("writable", "same");
  // The content stays that of the same build, so the mode is the one difference from the program
  // that was accepted in the test above.
  chmod((same + "/plenk-report").c_str(), 0777);
  Run run = Validate({"h1"}, empty, same, "");
  // The program counts as not found: the validation is skipped with a warning, and the command
  // goes on.
  EXPECT_FALSE(run.err);
  EXPECT_THAT(run.out, HasSubstr("WARNING: Unable to find 'plenk-report'"));
}

}  // namespace
}  // namespace traskel::programs::report::world::collect

int main(int argc, char** argv) {
  // The check commands judge with one test checker per status.
  traskel::ops::report::driver::UseTestCheckers();
  // The tests name these two hosts throughout, so a test that needs another one has to add it here
  // as well.
  return traskel::tests::support::RunWithSshHosts(argc, argv, {"h1", "h2"});
}

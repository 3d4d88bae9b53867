/*
 * Exercises the node file functions on the real filesystem inside a temporary directory, as the
 * current user or, in the link test, as the database user when there is one. Configurations are
 * parsed from short texts; laying a node down creates its directories and files on disk, while
 * parsing alone touches nothing. The deletion tests set up files that must survive next to those
 * that must go, and check both after the call.
 */
#include "db/node_control/system/node_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/fake_dravikd.h"
#include "tests/support/temp_dir.h"

namespace traskel::db::node_control::system {
namespace {

namespace cnf = dravik::cnf;
namespace stdfs = std::filesystem;
using tests::support::FakeDravikdHost;

class NodeFilesTest : public ::testing::Test {
 protected:
  // Parses only and writes nothing, so a configuration may name paths that do not exist. With the
  // default text the directories fall back to places beside `cnfPath`. It uses EXPECT because the
  // ASSERT macros work only in functions returning void.
  cnf::ConfigFile Conf(const std::string& cnfPath, const std::string& text = "[server]\n") {
    auto conf = cnf::Unmarshal(cnfPath, text);
    EXPECT_TRUE(conf.ok());
    return *conf;
  }
  // A node laid down at `cnfPath` with its directories and files.
  cnf::ConfigFile LayDown(const std::string& cnfPath, const std::string& text = "[server]\n") {
    // The directories come first: the role file goes into the data directory and the .cnf into the
    // base directory.
    cnf::ConfigFile conf = Conf(cnfPath, text);
    EXPECT_FALSE(CreateNodeDirectories(*fs, conf, &me));
    EXPECT_FALSE(WriteNodeRoleFile(*fs, conf, &me));
    EXPECT_FALSE(WriteDravikCnf(*fs, conf, &me));
    return conf;
  }
  bool Exists(const std::string& p) { return base::fs::Exists(*fs, p); }

  // Has to stay declared before `install`, whose initializer uses its path; members are
  // initialized in order of declaration.
  tests::support::TempDir dir;
  std::string install = dir.path() + "/install";
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
  // Owner and process are the same user here, so no ownership has to change and the tests need no
  // special rights.
  base::fs::UserInfo me = base::fs::GetCurrentUserInfo();
  const std::string uuid = "7f1c2a3e-1b2c-4d5e-8f90-123456789abc";
};

TEST_F(NodeFilesTest, CreatesDirectoriesAndFiles) {
  std::string base = install + "/" + uuid;
  cnf::ConfigFile conf = Conf(base + "/dravik.cnf");
  std::vector<std::string> made;
  ASSERT_FALSE(CreateNodeDirectories(*fs, conf, &me, &made));
  // The temporary directory exists already, so the install directory is the outermost one that had
  // to be made.
  EXPECT_EQ(made.front(), install);
  EXPECT_EQ(made.size(), 6u);  // install, base and the four node directories
  for (const char* d : {"", "/data", "/plancache", "/tracelogs", "/auditlogs"}) {
    EXPECT_EQ(fs->Stat(base + d)->Perm(), 0750u) << d;
  }
  ASSERT_FALSE(WriteNodeRoleFile(*fs, conf, &me));
  EXPECT_EQ(*base::fs::ReadFile(*fs, base + "/data/dravik_role"), "UNKNOWN");
  ASSERT_FALSE(WriteDravikCnf(*fs, conf, &me));
  std::string text = *base::fs::ReadFile(*fs, base + "/dravik.cnf");
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the warning header.
  EXPECT_EQ(text.rfind(std::string(cnf::UserWarning), 0), 0u);
  EXPECT_EQ(fs->Stat(base + "/dravik.cnf")->Perm(), 0644u);
  // A second call makes nothing new.
  made.clear();
  ASSERT_FALSE(CreateNodeDirectories(*fs, conf, &me, &made));
  EXPECT_TRUE(made.empty());
}

TEST_F(NodeFilesTest, WritesReplaceLinksInsteadOfFollowingThem) {
  int64_t uid = 0, gid = 0;
  bool asDravik = FakeDravikdHost::DravikUser(&uid, &gid);
  // With a separate database user the writes really hand files over; otherwise the current user
  // stands in and the link checks still hold.
  base::fs::UserInfo owner = asDravik ? base::fs::UserInfo{uid, gid} : me;
  std::string base = dir.path() + "/node";
  cnf::ConfigFile conf = Conf(base + "/dravik.cnf");
  ASSERT_FALSE(CreateNodeDirectories(*fs, conf, &owner));
  // The directories' owner plants links where the files go.
  std::string victim = dir.path() + "/victim";
  FakeDravikdHost::WriteFile(victim, "precious");
  stdfs::create_symlink(victim, base + "/data/dravik_role");
  stdfs::create_symlink(victim, base + "/dravik.cnf");
  ASSERT_FALSE(WriteNodeRoleFile(*fs, conf, &owner));
  ASSERT_FALSE(WriteDravikCnf(*fs, conf, &owner));
  EXPECT_EQ(*base::fs::ReadFile(*fs, victim), "precious");
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  // A change of owner that followed the link would show up here even if the content had stayed
  // intact.
  EXPECT_EQ(st.st_uid, me.UID);
  for (const std::string& p : {base + "/data/dravik_role", base + "/dravik.cnf"}) {
    // Uses lstat, as stat would follow a link left in place and report the victim's type instead.
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << p;
    EXPECT_EQ(st.st_uid, owner.UID) << p;
    EXPECT_EQ(st.st_gid, owner.GID) << p;
  }
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(base + "/data"), stdfs::directory_iterator()), 1);
}

TEST_F(NodeFilesTest, Collisions) {
  struct Case {
    const char* a;
    const char* b;
    std::string want;
  };
  std::string p1 = dir.path() + "/n1/dravik.cnf", p2 = dir.path() + "/n2/dravik.cnf";
  // An empty `want` means no collision. Default directories lie beside each node's own .cnf, so
  // the two paths keep them apart. In the last case every directory and the pid file are set
  // differently, which leaves the default port as the only clash.
  std::vector<Case> cases = {
      {"[server]\nport=1\n", "[server]\nport=2\n", ""},
      {"[server]\nport=1\nbind_address=1.2.3.4\n", "[server]\nport=2\nbind_address=1.2.3.4\n", ""},
      {"[server]\nport=1\nauditlogsdir=/shared\n", "[server]\nport=2\nauditlogsdir=/shared\n", ""},
      {"[server]\nport=1\ndatadir=/d\n", "[server]\nport=2\ndatadir=/d\n", "colliding datadir: /d"},
      {"[server]\n", "[server]\ndatadir=/x\ntracelogsdir=/t\nplancachedir=/p\npid_file=/f\n", "colliding port: 3306"},
  };
  for (const Case& c : cases) {
    base::core::Error err = NodeCollides(Conf(p1, c.a), Conf(p2, c.b));
    EXPECT_EQ(err.Message(), c.want) << c.a << " / " << c.b;
  }
  // The ports differ, so only the shared .cnf path can cause this error.
  EXPECT_EQ(NodeCollides(Conf(p1, "[server]\nport=1\n"), Conf(p1, "[server]\nport=2\n")).Message(),
            "colliding config path: " + p1);
}

TEST_F(NodeFilesTest, DeletesANodeAndItsUUIDBaseDirectory) {
  std::string base = install + "/" + uuid;
  cnf::ConfigFile conf = LayDown(base + "/dravik.cnf");
  ASSERT_FALSE(DeleteNodeDirectories(*fs, install, conf));
  EXPECT_FALSE(Exists(base));
  EXPECT_TRUE(Exists(install));
  // Twice: nothing left to remove is no error.
  EXPECT_FALSE(DeleteNodeDirectories(*fs, install, conf));

  // A base directory with another name, or holding something else, stays.
  cnf::ConfigFile named = LayDown(install + "/named/dravik.cnf");
  ASSERT_FALSE(DeleteNodeDirectories(*fs, install, named));
  EXPECT_TRUE(Exists(install + "/named"));
  EXPECT_FALSE(Exists(install + "/named/data"));
  std::string other = install + "/" + uuid;
  // The same path as the node deleted above, laid down afresh. The extra file keeps the directory
  // from being empty, which is what saves it despite its UUID name.
  cnf::ConfigFile withExtra = LayDown(other + "/dravik.cnf");
  FakeDravikdHost::WriteFile(other + "/notes.txt", "mine");
  ASSERT_FALSE(DeleteNodeDirectories(*fs, install, withExtra));
  EXPECT_TRUE(Exists(other + "/notes.txt"));
}

TEST_F(NodeFilesTest, DeletionLeavesWhatTheNodeDoesNotOwn) {
  std::string base = install + "/" + uuid;
  FakeDravikdHost::WriteFile(dir.path() + "/sentinel", "keep");
  stdfs::create_directories(dir.path() + "/outside");
  FakeDravikdHost::WriteFile(dir.path() + "/outside/file", "keep");
  stdfs::create_directories(dir.path() + "/shared-audit");
  FakeDravikdHost::WriteFile(dir.path() + "/shared-audit/log", "keep");
  struct Case {
    const char* name;
    std::string value;  // the .cnf's datadir
    // A file that would disappear if the datadir value were deleted after all.
    std::string survivor;
  };
  std::vector<Case> cases = {
      {"the root", "/", dir.path() + "/sentinel"},
      {"a parent of the base directory", dir.path(), dir.path() + "/sentinel"},
      {"the install directory", install, dir.path() + "/sentinel"},
      {"the base directory", base, base + "/node-file"},
      {"another node's directory", dir.path() + "/shared-audit", dir.path() + "/shared-audit/log"},
  };
  // Never laid down on disk: its configuration alone has to protect the audit directory it names.
  cnf::ConfigFile neighbour = Conf(dir.path() + "/n2/dravik.cnf",
                                   "[server]\nport=2\nauditlogsdir=" + dir.path() + "/shared-audit\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cnf::ConfigFile conf = LayDown(base + "/dravik.cnf");
    // Changed after the node was laid down, so base/data exists but is no longer named by the
    // configuration, and the deletion meets the dangerous value instead.
    conf.SetManaged(cnf::DataDir, c.value);
    FakeDravikdHost::WriteFile(base + "/node-file", "in the base directory");
    ASSERT_FALSE(DeleteNodeDirectories(*fs, install, conf, {&neighbour}));
    EXPECT_TRUE(Exists(c.survivor));
    // Shows that refusing the datadir does not stop the removal of the node's other directories.
    EXPECT_FALSE(Exists(base + "/tracelogs"));
    // Clears what the deletion rightly left, base/data and node-file, so that the next case starts
    // from nothing.
    stdfs::remove_all(base);
  }
  // A relative path is never taken against the working directory.
  cnf::ConfigFile conf = LayDown(base + "/dravik.cnf");
  conf.SetManaged(cnf::DataDir, "outside");
  // From this working directory the relative value would resolve to the existing "outside"
  // directory, so a deletion that accepted it would take the file checked below.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  ASSERT_FALSE(DeleteNodeDirectories(*fs, install, conf));
  EXPECT_TRUE(Exists(dir.path() + "/outside/file"));
  // A link is removed, never followed.
  conf = LayDown(base + "/dravik.cnf");
  stdfs::remove_all(base + "/tracelogs");
  // Puts a link to a foreign directory where the node's trace logs were. Its removal must take the
  // link and leave the file behind it.
  stdfs::create_directory_symlink(dir.path() + "/outside", base + "/tracelogs");
  ASSERT_FALSE(DeleteNodeDirectories(*fs, install, conf));
  EXPECT_TRUE(Exists(dir.path() + "/outside/file"));
  EXPECT_FALSE(Exists(base + "/tracelogs"));
}

TEST(UUIDTest, TextForms) {
  // Covers the plain, braced and URN forms with versions 4, 0 and 5, and upper-case digits.
  for (const char* yes : {"7f1c2a3e-1b2c-4d5e-8f90-123456789abc", "{7F1C2A3E-1B2C-0D5E-8F90-123456789ABC}",
                          "urn:uuid:7f1c2a3e-1b2c-5d5e-8f90-123456789abc"}) {
    EXPECT_TRUE(IsUUID(yes)) << yes;
  }
  // Besides the empty text and a plain name, these fail on version 6, missing hyphens, the non-hex
  // digit "g", and an unclosed brace, which makes 37 characters and so fits none of the accepted
  // lengths.
  for (const char* no : {"", "node1", "7f1c2a3e-1b2c-6d5e-8f90-123456789abc", "7f1c2a3e1b2c4d5e8f90123456789abc",
                         "7f1c2a3e-1b2c-4d5e-8f90-123456789abg", "{7f1c2a3e-1b2c-4d5e-8f90-123456789abc"}) {
    EXPECT_FALSE(IsUUID(no)) << no;
  }
}

}  // namespace
}  // namespace traskel::db::node_control::system

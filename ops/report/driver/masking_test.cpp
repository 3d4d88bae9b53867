/*
 * Applies the shaping steps to a small report written to a temporary folder, then checks the
 * files, the index and the messages they leave. The fixture holds one host with readable nodes and
 * one without, because nearly every step treats the two differently. The tests call the steps in
 * working order, from the name map through the folder renames to the files and last the index,
 * since each uses what the previous one changed.
 */
#include "ops/report/driver/masking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/core/docs.h"
#include "base/core/stream.h"
#include "base/io/manager.h"
#include "model/config/state.h"
#include "ops/report/driver/archive_testing.h"
#include "ops/report/driver/collect.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::driver {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;

// A file that cannot be opened gives an empty string, so a wrong path shows up as a failed
// comparison.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders first. The temporary stream closes at the end of its statement,
// so the text is on disk when the function returns.
void Write(const std::string& path, const std::string& text) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path) << text;
}

// The host always has credentials, even when `user` is empty, so a test can cover an empty login
// name.
fleet::system::HostPtr Host(const std::string& name, const std::string& user) {
  return fleet::system::NewRemoteHost(name, "", "", "", "", fleet::system::Credentials{22, user, name, ""});
}

// A merged report of db1 (a master aggregator and a leaf, which knows
// itself as db1.internal) and db10, whose nodes could not be read.
struct Fixture {
  Fixture() {
    dir = tmp.path() + "/report";
    // The two literals join into one JSON array. Nodes A and B give the tags MA and LEAF, C has
    // failed and gives none, and only A carries an internal host name.
    Write(dir + "/db1/nodes.json",
          R"([{"DravikID":"A","Props":{"dravikId":"A","role":"Master","variables":{"hostname":"db1.internal"}}},)"
          R"({"DravikID":"B","Props":{"dravikId":"B","role":"Leaf"}},{"DravikID":"C","Err":"gone"}])");
    // The line mixes names that begin alike, db1, db10 and db1.internal, with words that masking
    // must leave alone, the IPv6 address and dravik.
    Write(dir + "/db1/free/free_stdout",
          "db1 db10 db1.internal trlogin 10.0.0.1 aa:bb:cc:dd:ee:ff fe80::1 dravik trrun\n");
    // This is only the beginning of the refusal message, so db10 counts as unreadable but not as
    // refused for want of the group.
    Write(dir + "/db10/nodes.error", "dravikctl is configured to require that users be in the 'dravik' group\n");
    Write(dir + "/db10/free/free_stdout", "I am db10 at 192.168.1.10\n");
    for (const char* h : {"db1", "db10"}) {
      ReportIndexHost e;
      e.Collectors = base::text::NewStringSet({"nodes", "free"});
      e.Directory = h;
      e.GeneratedBy = std::string("collect-local --hostname ") + h;
      index.Hosts[h] = e;
    }
    index.GeneratedBy = "collect --host db1 --host db10 --mask-ip";
  }
  tests::support::TempDir tmp;
  std::string dir;
  ReportIndex index;
  std::vector<fleet::system::HostPtr> hosts = {Host("db1", "trlogin"), Host("db10", "dravik")};
  // Both outputs of the manager go to this one writer, so a test finds every message in a single
  // text. It must be declared before io, whose initialiser uses it.
  std::shared_ptr<base::core::StringWriter> out = std::make_shared<base::core::StringWriter>();
  std::unique_ptr<base::io::Manager> io{base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, out)};
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
};

TEST(HostDirectoryTest, RolesNameTheDirectoriesOfReadableHosts) {
  Fixture f;
  MaskedNames names = BuildMaskedNames(*f.io, f.hosts, false);
  RenameWithRoles(*f.io, *f.fs, f.dir, f.index, names, false);
  EXPECT_EQ(f.index.Hosts["db1"].Directory, "db1-MA-LEAF");
  // Without masking, a host whose nodes cannot be read keeps its folder under its plain name.
  EXPECT_EQ(f.index.Hosts["db10"].Directory, "db10");
  EXPECT_TRUE(fsys::exists(f.dir + "/db1-MA-LEAF/free/free_stdout"));
  EXPECT_TRUE(fsys::exists(f.dir + "/db10/free/free_stdout"));
}

// Hosts whose dravikctl refused the login user for want of its group: one
// warning names them with that user and says how to register one that has
// the group, however many hosts there are.
TEST(HostDirectoryTest, AWrongLoginUserIsNamedOnceWithItsHosts) {
  Fixture f;
  // The message is spelled out here and not taken from the code under test, so a change of its
  // wording there makes this test fail. Only the base of the documentation address is shared.
  const std::string refusal =
      "dravikctl is configured to require that users be in the 'dravik' group for read access. Please rerun the "
      "command as a user in this group or the root user (for more information, see " +
      std::string(base::core::kDocsBase) + "/db/latest/reference/dravikctl-reference/read-access/)\n";
  // Replaces the fixture's shortened text for db10 with the full refusal. The new host db11 needs
  // both this file and an index entry to be looked at.
  Write(f.dir + "/db10/nodes.error", refusal);
  Write(f.dir + "/db11/nodes.error", refusal);
  ReportIndexHost e;
  e.Collectors = base::text::NewStringSet({"nodes"});
  e.Directory = "db11";
  f.index.Hosts["db11"] = e;
  // Both refused hosts share a login user, so they must appear in one group. The nodes of db1 are
  // readable, so its user trlogin must not be named.
  std::vector<fleet::system::HostPtr> hosts = {Host("db1", "trlogin"), Host("db10", "trsudo"), Host("db11", "trsudo")};
  MaskedNames names = BuildMaskedNames(*f.io, hosts, false);
  std::vector<std::string> refused = RenameWithRoles(*f.io, *f.fs, f.dir, f.index, names, false);
  EXPECT_EQ(refused, (std::vector<std::string>{"db10", "db11"}));
  WarnWrongUser(*f.io, refused, hosts);
  const std::string out = f.out->str();
  const std::string part = "The report does not contain complete information about the cluster";
  // The first and the last occurrence are at the same place, so the warning was printed once and
  // not once per host.
  EXPECT_EQ(out.find(part), out.rfind(part)) << out;
  EXPECT_THAT(out, HasSubstr("WARNING: " + part + ", since the command was executed from the wrong user. Please "
                             "rerun the command as a member of 'dravik' group.\nNot in the 'dravik' group: login user "
                             "trsudo on db10, db11. Register the hosts with a login user in that group, for example "
                             "'plenk-traskel-config unregister-host --host db10' and then 'plenk-traskel-config "
                             "register-host --host USER@db10 --identity-file KEY'"));
  f.out->clear();
  WarnWrongUser(*f.io, {}, hosts);
  EXPECT_EQ(f.out->str(), "");
}

TEST(HostDirectoryTest, MaskingReplacesEveryNameInOnePassAndRenamesEveryHost) {
  Fixture f;
  MaskedNames names = BuildMaskedNames(*f.io, f.hosts, true);
  // The user of db10 is dravik, which gets no mapping, so there is no user_2.
  EXPECT_EQ(names, (MaskedNames{{"db1", "host_1"}, {"db10", "host_2"}, {"trlogin", "user_1"}}));
  RenameWithRoles(*f.io, *f.fs, f.dir, f.index, names, true);
  // The host whose nodes are unreadable loses its real name too.
  EXPECT_EQ(f.index.Hosts["db1"].Directory, "host_1-MA-LEAF");
  EXPECT_EQ(f.index.Hosts["db10"].Directory, "host_2");
  // Adds the local user by hand, as BuildMaskedNames knows only hosts and their login users.
  names["trrun"] = "user_3";
  ASSERT_FALSE(MaskIPs(*f.io, *f.fs, f.dir, names, f.hosts, f.index));
  // The third word shows that db1.internal took over the mask of db1, and the second that db10 was
  // matched as a whole and not as db1 followed by a zero.
  EXPECT_EQ(Read(f.dir + "/host_1-MA-LEAF/free/free_stdout"),
            "host_1 host_2 host_1 user_1 [**Masked IP**] [**Masked MAC Address**] fe80::1 dravik user_3\n");
  EXPECT_EQ(Read(f.dir + "/host_2/free/free_stdout"), "I am host_2 at [**Masked IP**]\n");
  EXPECT_THAT(f.out->str(), HasSubstr("The internal name of the host db10 will not be masked"));

  std::string text = MaskIndex(f.index, names, f.hosts, "trrun");
  // The internal name db1.internal is not listed although it was masked, and neither is dravik,
  // which kept its name.
  EXPECT_EQ(text, "host_1: db1\nuser_1: trlogin\nhost_2: db10\nuser_3: trrun\n");
  // Still two entries: the masked keys replaced the real ones and were not added beside them.
  ASSERT_EQ(f.index.Hosts.size(), 2u);
  EXPECT_EQ(f.index.Hosts["host_1"].Directory, "host_1-MA-LEAF");
  EXPECT_EQ(f.index.Hosts["host_2"].GeneratedBy, "collect-local --hostname host_2");
  EXPECT_EQ(f.index.GeneratedBy, "collect --host host_1 --host host_2 --mask-ip");
}

TEST(HostDirectoryTest, UserNamesMapOnceAndNeverOverAHost) {
  auto out = std::make_shared<base::core::StringWriter>();
  std::unique_ptr<base::io::Manager> io{base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, out)};
  // ops is first met on host 1 and stays user_1 when host 3 uses it too. The user of host 2 is
  // named like host 1, so it keeps host_1 with a warning. dravik and the empty user add nothing,
  // which leaves five hosts and one user.
  MaskedNames names = BuildMaskedNames(
      *io, {Host("a", "ops"), Host("b", "a"), Host("c", "ops"), Host("d", "dravik"), Host("e", "")}, true);
  EXPECT_EQ(names, (MaskedNames{{"a", "host_1"}, {"b", "host_2"}, {"c", "host_3"}, {"d", "host_4"}, {"e", "host_5"},
                                {"ops", "user_1"}}));
  EXPECT_THAT(out->str(), HasSubstr("Username a will be masked as host_1"));
}

}  // namespace
}  // namespace traskel::ops::report::driver

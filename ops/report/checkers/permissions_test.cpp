/*
 * Checks the permission results for two hosts in one fake report, then the two text helpers on
 * their own. Stat and Node build the JSON of a path and of a node, with the parts that vary as
 * arguments, and Paths makes lists of a chosen length. The large test expects results in the order
 * of hosts, nodes and paths, and for one path the wrong mode comes before the foreign files.
 */
#include "ops/report/checkers/permissions.h"

#include <gtest/gtest.h>

#include "ops/report/checkers/checker_testing.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

base::core::Json Stat(int mode, const std::string& owner, base::core::Json foreign = base::core::Json::object()) {
  return {{"permissions", mode}, {"owner", owner}, {"nonDravikFilesOwners", foreign}};
}

// Nodes built here share the ID N1, and their plancache entry has an error, so each adds one
// statistics error; the zero mode beside it must not be reported.
base::core::Json Node(const std::string& user, base::core::Json data_stat, base::core::Json cnf_stat) {
  return {{"dravikID", "N1"},
          {"dravikUser", user},
          {"auditLogsStat", Stat(0750, "dravik")},
          {"dataStat", data_stat},
          {"dravikCnfStat", cnf_stat},
          {"traceLogsStat", Stat(0750, "dravik")},
          {"plancacheStat", {{"permissions", 0}, {"error", "lstat: no such file"}}}};
}

std::vector<std::string> Paths(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(InstalledPermissionsTest, ModesOwnersAndForeignFiles) {
  // Eleven paths for root pass the limit and are counted, two for other are listed. Owners come
  // out sorted by name, other before root.
  base::core::Json foreign = {{"root", Paths("/d/r", 11)}, {"other", Paths("/d/o", 2)}};
  FakeReport report;
  // The first node has a wrong mode, foreign files and a dravik.cnf owned by root. N2 has only an
  // error and gives one result. The last node has no user, so its owner dravik is not compared,
  // while the empty owner of its dravik.cnf gives a Warning.
  report.Data("h1", "installedPermissions",
              {{"nodes",
                {Node("dravik", Stat(0755, "dravik", foreign), Stat(0644, "root")),
                 {{"dravikID", "N2"}, {"err", "pid file missing"}},
                 Node("", Stat(0750, "dravik"), Stat(0644, ""))}}})
      .Files("h1", "installedPermissions", {{"installedPermissions_stderr", "x", ""}});
  // A record that holds just an error ends h2 with a single result.
  report.Data("h2", "installedPermissions", {{"error", "dravikctl failed"}});
  EXPECT_EQ(Got(InstalledPermissionsCheck(report.Reader())),
            (Want{{Status::Note,
                   "installedPermissions collector on h1 had non-empty stderr output, can be found at "
                   "installedPermissions/installedPermissions_stderr"},
                  {Status::Failure, "invalid permissions rwxr-xr-x for data directory on node N1: rwxr-x--- required"},
                  {Status::Failure,
                   "data directory contains files that are not owned by user dravik:\n\tOwned by other:\n\t\t/d/o0\n\t\t/d/o1\n"
                   "\tOwned by root: 11 files"},
                  {Status::Failure,
                   "dravik.cnf file is owned by root on node N1, when it should be owned by user dravik"},
                  {Status::Error, "error getting plancache directory statistics: lstat: no such file"},
                  {Status::Error, "installedPermissions collection error for node N2: pid file missing"},
                  {Status::Warning, "Unable to determine a dravik user for node N1"},
                  {Status::Warning, "unable to define dravik.cnf file owner"},
                  {Status::Error, "error getting plancache directory statistics: lstat: no such file"},
                  {Status::Error, "installedPermissions collection error for host h2: dravikctl failed"}}));
}

// ls's form of a plain file's mode without its leading "-"s.
TEST(PermissionStringTest, LeadingDashesGo) {
  // 0044 loses the three dashes in front and keeps those after the first r; 0 has nothing left.
  const std::pair<uint32_t, const char*> cases[] = {
      {0755, "rwxr-xr-x"}, {0644, "rw-r--r--"}, {0750, "rwxr-x---"}, {0044, "r--r--"}, {0004, "r--"}, {0001, "x"},
      {0, ""}};
  // A failing mode is printed in octal, the notation of the table.
  for (const auto& [bits, text] : cases) EXPECT_EQ(PermissionString(bits), text) << std::oct << bits;
}

TEST(PrintFilesWithInvalidOwnersTest, TenListedElevenCounted) {
  EXPECT_EQ(PrintFilesWithInvalidOwners(Paths("/p", 10)),
            "\t\t/p0\n\t\t/p1\n\t\t/p2\n\t\t/p3\n\t\t/p4\n\t\t/p5\n\t\t/p6\n\t\t/p7\n\t\t/p8\n\t\t/p9");
  EXPECT_EQ(PrintFilesWithInvalidOwners(Paths("/p", 11)), "\t\t11 files");
}

}  // namespace
}  // namespace traskel::ops::report::checkers

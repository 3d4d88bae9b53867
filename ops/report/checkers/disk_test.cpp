/*
 * Feeds made-up collector output for a few hosts into a FakeReport, runs a disk check on its
 * reader, and compares the statuses and texts with the wanted list. The latency checks and the
 * first usage runs are taken from Index(), so they also pin the limits registered there, while the
 * others call the check functions directly. The small builders Iostat, Df and Nodes write the
 * input in the form the collectors' readers parse. Message texts are compared in full, so a change
 * of wording in a check has to be repeated here.
 */
#include <gtest/gtest.h>

#include "ops/report/checkers/catalogue.h"
#include "ops/report/checkers/checker_testing.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/schema/thresholds.h"

namespace traskel::ops::report::checkers {
namespace {

using namespace helpers;
using namespace testing;

// Host a is slow in two of its three speeds and gets a single warning. Host b sits exactly at the
// minimum and yields nothing. Host c has a slow read speed as well as an error, and only the error
// is reported.
TEST(DiskBandwidthTest, SlowSpeedsInOneWarning) {
  FakeReport report;
  report.Data("a", "diskBandwidth", {{"readSpeed", 100}, {"writeSpeed", 200}, {"syncReadSpeed", 50}});
  report.Data("b", "diskBandwidth", {{"readSpeed", 128}, {"writeSpeed", 128}, {"syncReadSpeed", 128}});
  report.Data("c", "diskBandwidth", {{"readSpeed", 1}, {"error", "stress-ng not found"}});
  EXPECT_EQ(Got(DiskBandwidthCheck(report.Reader())),
            (Want{{Status::Warning,
                   "disk bandwidth issues for host a:\n"
                   "\tread speed 100.00 ops/s is lower than the recommended value 128.00 ops/s\n"
                   "\tsync read speed 50.00 ops/s is lower than the recommended value 128.00 ops/s"},
                  {Status::Warning, "disk bandwidth collection error for host c: stress-ng not found"}}));
}

// Builds a header and a single device row. Without `with_write`, both the w_await header and its
// value are dropped, so that the columns still line up.
std::string Iostat(const std::string& r_await, bool with_write = true) {
  return std::string("Device r/s rkB/s r_await") + (with_write ? " w_await" : "") + "\nsda 1.0 2.0 " + r_await +
         (with_write ? " 1.0" : "");
}

TEST(DiskLatencyTest, ThresholdsAndMissingColumns) {
  auto read = Index().at("diskLatencyRead")->Check;
  auto write = Index().at("diskLatencyWrite")->Check;
  const std::string text = "The average time the device takes to complete read requests on h1 is greater than ";
  struct Case {
    std::string value;
    // An empty list means that the check says nothing about the host. The values lie on and just
    // above the limits of 10 and 25 ms, to show that a value equal to a limit does not exceed it.
    Want want;
  } cases[] = {
      {"10", {}},
      {"10.5", {{Status::Warning, text + "10 ms. Please check disk performance"}}},
      {"25", {{Status::Warning, text + "10 ms. Please check disk performance"}}},
      {"25.01", {{Status::Failure, text + "25 ms. Please check disk performance"}}},
  };
  for (const auto& c : cases) {
    FakeReport report;
    report.Stdout("h1", "diskLatency", Iostat(c.value));
    EXPECT_EQ(Got(read(report.Reader())), c.want) << c.value;
  }
  // The same table serves both checks: the one for writes lacks its column and is unavailable,
  // while the one for reads still finds 11 ms above the warning limit.
  FakeReport no_write;
  no_write.Stdout("h1", "diskLatency", Iostat("11", false));
  EXPECT_EQ(Got(write(no_write.Reader())),
            (Want{{Status::Unavailable, "diskLatency unavailable on host h1: no header w_await found in table"}}));
  EXPECT_EQ(Got(read(no_write.Reader())), (Want{{Status::Warning, text + "10 ms. Please check disk performance"}}));
}

// The rows must follow the order of this header, with the inode percentage between the space
// percentage and the mount point.
std::string Df(const std::vector<std::string>& rows) {
  std::string out = "Filesystem      Size  Used Avail Use% IUse% Mounted on\n";
  for (const auto& r : rows) out += r + "\n";
  return out;
}

TEST(DiskUsageTest, CutThresholdsLoopDevicesAndInodes) {
  FakeReport report;
  // /dev/sda1 sits exactly at the failure limit of 80%, so it only warns, and /dev/sdb1 at 81%
  // fails. The "-" of /data stands for no inode figure and must not lead to a finding. The full
  // loop device must appear in neither list.
  report.Stdout("h1", "df",
                Df({"/dev/sda1        10G  8.0G  2.0G  80%   90% /", "/dev/sdb1        10G  8.1G  1.9G  81%    -  /data",
                    "/dev/loop0       64M   64M     0 100%  100% /snap/core", "/dev/sdc1        10G  1.0G  9.0G  71%   86% /var"}));
  auto usage = *Index().at("diskUsage");
  auto inodes = *Index().at("diskInodesUsage");
  EXPECT_EQ(Got(usage.Check(report.Reader())),
            (Want{{Status::Warning, "/ on h1 has > 70% usage (80%)"},
                  {Status::Failure, "/data on h1 has > 80% usage (81%)"},
                  {Status::Warning, "/var on h1 has > 70% usage (71%)"}}));
  EXPECT_EQ(Got(inodes.Check(report.Reader())),
            (Want{{Status::Failure, "/ on h1 has > 85% inodes usage (90%)"},
                  {Status::Failure, "/var on h1 has > 85% inodes usage (86%)"}}));

  // A fraction of a per cent in the limit is cut off for the comparison, not
  // for the message; a negative limit counts as 0.
  schema::FloatThreshold limits(80.9, -5);
  // The limit of 80.9 is compared as 80: a usage of 80 is not above it and falls through to the
  // warning, while 81 fails.
  EXPECT_EQ(Got(DiskUsageCheck(report.Reader(), limits)),
            (Want{{Status::Warning, "/ on h1 has > -5% usage (80%)"},
                  {Status::Failure, "/data on h1 has > 80.9% usage (81%)"},
                  {Status::Warning, "/var on h1 has > -5% usage (71%)"}}));
}

// Each tuple is a node's ID, its data directory and its error. A node with an error gets no Props
// at all. The others have an empty plancachedir, which exercises the skipping of directories a
// node doesn't have.
base::core::Json Nodes(const std::vector<std::tuple<std::string, std::string, std::string>>& nodes) {
  base::core::Json out = base::core::Json::array();
  for (const auto& [id, datadir, err] : nodes) {
    if (!err.empty()) {
      out.push_back({{"DravikID", id}, {"Err", err}});
      continue;
    }
    out.push_back({{"DravikID", id},
                   {"Props",
                    {{"role", "Leaf"},
                     {"datadir", datadir},
                     {"auditlogsdir", "/var/lib/dravik/audit"},
                     {"plancachedir", ""},
                     {"tracelogsdir", "/var/lib/dravik/tracelogs"}}}});
  }
  return out;
}

TEST(FilesystemTypeTest, NodeDirectoriesOnUnsupportedFilesystems) {
  // The mounts are nested, so N4 under /data/ok must resolve to the inner one and not to btrfs.
  // Its type is in capitals, which the check doesn't accept. The directories of N2 lie under the
  // root on xfs and give no result.
  const std::string mounts =
      "/dev/sda1 on / type xfs (rw)\n/dev/sdb1 on /data type btrfs (rw)\n/dev/sdc1 on /data/ok type EXT4 (rw)\n";
  FakeReport report;
  report.Data("h1", "dravikctlInfo", {{"Binary", {{"path", "/usr/bin/dravikctl"}}}})
      .Data("h1", "nodes", Nodes({{"N1", "/data/node1", ""}, {"N2", "/var/lib/dravik/data", ""}, {"N3", "", "boom"},
                                  {"N4", "/data/ok/x", ""}}))
      .Stdout("h1", "mount", mounts);
  // An empty binary path stands for a host without dravikctl, which is skipped with a result of
  // its own and needs no nodes or mounts here.
  report.Data("h2", "dravikctlInfo", {{"Binary", {{"path", ""}}}});
  EXPECT_EQ(Got(FilesystemTypeCheck(report.Reader())),
            (Want{{Status::Failure,
                   "Node h1:0 (N1) on h1 is running with node directories on unsupported filesystems\n  · /data/node1 on btrfs"},
                  {Status::Unavailable, "mount unavailable on node N3: boom"},
                  {Status::Failure,
                   "Node h1:0 (N4) on h1 is running with node directories on unsupported filesystems\n  · /data/ok/x on EXT4"},
                  {Status::SkipHost, "Skipping check on host h2 because dravikctl is not installed"}}));
}

TEST(ValidateSsdTest, RotationalFlags) {
  FakeReport report;
  report.Stdout("a", "lsblkRota", "ROTA\n   1\n");
  // A single 0 among the flags makes the host pass, so b is absent from the wanted list.
  report.Stdout("b", "lsblkRota", "ROTA\n   1\n   0\n");
  // The host exists but has no collector output, so it must turn out unavailable and not be
  // reported as lacking an SSD.
  report.Host("c");
  EXPECT_EQ(Got(ValidateSsdCheck(report.Reader())),
            (Want{{Status::Warning, "a host does not have SSD"},
                  {Status::Unavailable,
                   "validateSsd unavailable on host c: No collector found with ID lsblkRota on host c"}}));
}

TEST(PartitionsConsistencyTest, StartSectorsInBytes) {
  FakeReport report;
  // Starts of 2048 and 8192 are multiples of 8 sectors and pass. 63 and 1001 are not: 1001 times
  // 512 is 512512, which is 512 bytes past a multiple of 4096. sda4 carries an error and is
  // reported for that only. The error at the top level doesn't keep the disks from being judged.
  report.Data("h1", "partitionsStart",
              {{"discs",
                {{{"name", "sda"},
                  {"partitions",
                   {{{"name", "sda1"}, {"start", 2048}},
                    {{"name", "sda2"}, {"start", 8192}},
                    {{"name", "sda3"}, {"start", 63}},
                    {{"name", "sda4"}, {"start", 0}, {"error", "EIO"}},
                    {{"name", "sda5"}, {"start", 1001}}}}},
                 {{"name", "sdb"}, {"error", "ls failed"}}}},
               {"error", "lsblk warned"}})
      .Files("h1", "partitionsStart", {{"partitionsStart_stderr", "", ""}});
  // The order is part of what is checked: the structure error first, then for sda the partition
  // error before the misaligned names, then sdb, and the stderr note last.
  EXPECT_EQ(Got(PartitionsConsistencyCheck(report.Reader())),
            (Want{{Status::Warning, "discs structure collector on h1 encountered error: lsblk warned"},
                  {Status::Warning, "info collector for sda4 partition on h1 encountered error: EIO"},
                  {Status::Warning,
                   "Some partitions start sector on sda are inconsistent (should be a multiple of 4096): [sda3 sda5]"},
                  {Status::Warning, "partitions info collector for sdb on h1 encountered error: ls failed"},
                  {Status::Note,
                   "partitions info collector on h1 had non-empty stderr output, can be found at "
                   "partitionsStart/partitionsStart_stderr"}}));
}

}  // namespace
}  // namespace traskel::ops::report::checkers

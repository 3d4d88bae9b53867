// The readers' parsers on small fixtures: df, mount, numactl, free, sysctl,
// cgroup lists, the disk benchmark's metrics and the pseudo-collector of
// collection errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "ops/report/collectors/collection_errors.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/helpers/helpers_testing.h"
#include "ops/report/collectors/host.h"
#include "tests/support/temp_dir.h"

namespace traskel::ops::report::collectors {
namespace {

using helpers::kHost;
using helpers::OneEntry;
using helpers::TestReport;
using ::testing::HasSubstr;

// A double, so that fractional sizes such as 5.5 * kG can be written directly.
constexpr double kG = 1024.0 * 1024 * 1024;
const char* kDfHeader = "Filesystem      Size  Used Avail Use% IUse% Mounted on\n";

// The first row is an ordinary one; the second gathers the odd forms: a decimal comma, a size
// without a unit, a dash for the inode use and a mount point with a space.
TEST(DfTest, ParsesSizesUnitsAndMountPoints) {
  auto parsed = ParseDf(std::string(kDfHeader) +
                        "/dev/sda1        20G  5.5G   14G  29%    3% /\n"
                        "/dev/sdb1       1,5T  1.1K     0   1%     - /mnt/my disk\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 2u);
  const DfInfo& root = (*parsed)[0];
  EXPECT_EQ(root.Filesystem, "/dev/sda1");
  EXPECT_EQ(root.Size, 20 * kG);
  // 5.5 * 1073741824 is exactly 5905580032, so the truncation changes nothing here; it states the
  // rule that fractions of a byte are dropped.
  EXPECT_EQ(root.Used, std::trunc(5.5 * kG));
  EXPECT_EQ(root.Avail, 14 * kG);
  EXPECT_EQ(root.UsePercent, 29u);
  EXPECT_EQ(root.IUsePercent, 3u);
  EXPECT_EQ(root.MountedOn, "/");
  const DfInfo& other = (*parsed)[1];
  // The comma in 1,5T is read as a decimal point, giving 1.5 * 1024 GiB.
  EXPECT_EQ(other.Size, 1.5 * 1024 * kG);
  // 1.1 * 1024 = 1126.4, cut down to 1126 and not rounded up.
  EXPECT_EQ(other.Used, 1126);
  EXPECT_EQ(other.Avail, 0);
  // A dash in the IUse% column counts as 0, since some file systems report no inodes.
  EXPECT_EQ(other.IUsePercent, 0u);
  EXPECT_EQ(other.MountedOn, "/mnt/my disk");

  // Without a header the first line is data and must not be thrown away.
  auto headerless = ParseDf("/dev/sda1 20G 5.5G 14G 29% 3% /\n");
  ASSERT_TRUE(headerless.ok());
  EXPECT_EQ(headerless->size(), 1u);
  EXPECT_TRUE(ParseDf("")->empty());
  // The dash that is accepted for IUse% is an error in the Use% column. The message quotes the
  // line without its line break.
  auto bad = ParseDf(std::string(kDfHeader) + "/dev/sda1 20G 5.5G 14G - 3% /\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "bad df line '/dev/sda1 20G 5.5G 14G - 3% /'");
}

// Covers the parsing of mount lines and the choice of the mount that a path belongs to.
TEST(MountTest, ParsesLinesAndFindsTheFileSystemOfAPath) {
  auto mounts = ParseMounts("/dev/sda2 on / type ext4 (rw)\n/dev/sda1 on /data type xfs (rw,noatime)\n");
  ASSERT_TRUE(mounts.ok()) << mounts.error().Message();
  ASSERT_EQ(mounts->size(), 2u);
  EXPECT_EQ((*mounts)[1].Filesystem, "/dev/sda1");
  EXPECT_EQ((*mounts)[1].MountedOn, "/data");
  EXPECT_EQ((*mounts)[1].Type, "xfs");
  EXPECT_EQ((*mounts)[1].Options, "rw,noatime");
  // The deepest matching mount wins: /data/db/x lies under both / and /data and gets /data.
  // Matching goes by whole path components, so /database belongs to /. A relative or empty path
  // falls back to the root mount.
  struct Case {
    std::string path, mount;
  } cases[] = {{"/data/db/x", "/data"}, {"/var/lib", "/"}, {"/data", "/data"}, {"/data/", "/data"},
               {"/database", "/"},     {"relative/dir", "/"}, {"", "/"}};
  for (const Case& c : cases) EXPECT_EQ(mounts->FindForPath(c.path).MountedOn, c.mount) << c.path;
  // With no root mount there may be no match at all; the answer is then an entry with empty
  // fields, which callers can tell by its empty MountedOn.
  Mounts no_root;
  no_root.push_back({"/dev/sda1", "/data", "xfs", "rw"});
  EXPECT_EQ(no_root.FindForPath("/var").MountedOn, "");
  EXPECT_EQ(ParseMounts("garbage line\n").error().Message(), "bad mount line 'garbage line'");
}

TEST(NumactlTest, ReadsNodesSizesAndCpus) {
  // Node 1 has memory but no processors, and the distance table at the end has lines that also
  // begin with "node"; the parser has to pass over them without an error.
  auto nodes = NumactlNodesReaderFromString(
      "available: 2 nodes (0-1)\n"
      "node 0 cpus: 0 1 2 3\n"
      "node 0 size: 512 MB\n"
      "node 0 free: 42\n"
      "node 1 cpus:\n"
      "node 1 size: 1 GB\n"
      "node 1 free: 0 MB\n"
      "node distances:\n"
      "node   0   1 \n"
      "  0:  10  20 \n");
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].Cpus, (std::vector<int64_t>{0, 1, 2, 3}));
  // The units are powers of two: 512 MB is 512 * 1048576 = 536870912 bytes.
  EXPECT_EQ((*nodes)[0].Size, 512LL << 20);
  // A number without a unit is taken as bytes.
  EXPECT_EQ((*nodes)[0].Free, 42);
  EXPECT_TRUE((*nodes)[1].Cpus.empty());
  EXPECT_EQ((*nodes)[1].Size, 1LL << 30);
  // kB is not among the units the parser knows, and it fails instead of guessing a factor.
  auto bad_unit = NumactlNodesReaderFromString("node 0 free: 12 kB\n");
  ASSERT_FALSE(bad_unit.ok());
  EXPECT_EQ(bad_unit.error().Message(), "unexpected error parsing numactl node size unit capture ('kB')");
  EXPECT_THAT(ParseSize("x").error().Message(), HasSubstr("unexpected error parsing numactl node size capture ('x')"));
}

// Newer versions of free print an "available" column; older ones print "cached" there and add a
// line between Mem and Swap.
TEST(FreeTest, ReadsMemoryAndSwapInBothLayouts) {
  TestReport report;
  report.Add("free",
             helpers::OneEntry("free_stdout",
                               "               total        used        free      shared  buff/cache   available\n"
                               "Mem:           15911        2043       10234         120        3634       13499\n"
                               "Swap:           2047           0        2047\n"));
  auto read = FreeReader(report.Reader(), helpers::kHost);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  // The figures are kept as printed, with no conversion to bytes.
  EXPECT_EQ(read->Memory.Total, 15911);
  EXPECT_EQ(read->Memory.Available, 13499);
  EXPECT_EQ(read->SwapSpace.Total, 2047);

  TestReport old_layout;
  // The extra buffers/cache line pushes Swap to the fourth line, so the reader cannot take it from
  // a fixed position.
  old_layout.Add("free", helpers::OneEntry("free_stdout",
                                           "             total       used       free     shared    buffers     cached\n"
                                           "Mem:          7983       7793        189          0        190       6302\n"
                                           "-/+ buffers/cache:       1300       6682\n"
                                           "Swap:         2047          5       2042\n"));
  auto old = FreeReader(old_layout.Reader(), helpers::kHost);
  ASSERT_TRUE(old.ok()) << old.error().Message();
  EXPECT_EQ(old->SwapSpace.Used, 5);

  TestReport short_output;
  // Two lines are too few to hold both memory and swap, which gives an error of its own.
  short_output.Add("free", helpers::OneEntry("free_stdout", "total\nMem: 1 2 3 4 5 6"));
  EXPECT_EQ(FreeReader(short_output.Reader(), helpers::kHost).error().Message(),
            "failed to read information about memory and swap");
  // German labels cannot be read: why every command runs in the C locale.
  TestReport localised;
  // The number of lines is right this time, so the failure comes from the labels, as the different
  // message shows.
  localised.Add("free", helpers::OneEntry("free_stdout", "gesamt\nSpeicher: 1 2 3 4 5 6\nAuslagerung: 1 2 3\n"));
  EXPECT_THAT(FreeReader(localised.Reader(), helpers::kHost).error().Message(),
              HasSubstr("cannot parse memory information"));
}

TEST(SysctlTest, ReadsIntegerSettings) {
  TestReport report;
  // One setting with a single number, one with several, and one whose value itself contains '='.
  report.Add("sysctl", helpers::OneEntry("sysctl_stdout", "vm.swappiness = 1\nkernel.printk = 4 4 1 7\nx = a=b\n"));
  EXPECT_EQ(*SysctlReader(report.Reader(), helpers::kHost, "vm.swappiness"), 1u);
  // ParseSysctl keeps this line; the failure comes later, when the value is read as one integer.
  EXPECT_THAT(SysctlReader(report.Reader(), helpers::kHost, "kernel.printk").error().Message(),
              HasSubstr("failed to parse sysctl 'kernel.printk' value '4 4 1 7' as integer"));
  EXPECT_EQ(SysctlReader(report.Reader(), helpers::kHost, "kernel.foo").error().Message(),
            "'kernel.foo' not in sysctl");
  // The second '=' makes three pieces, so the line is dropped and the name is absent, not stored
  // with a cut-off value.
  EXPECT_EQ(ParseSysctl("x = a=b\n").count("x"), 0u);
}

TEST(DiskBandwidthTest, TakesTheRateFromTheMetricsLine) {
  // The fixture is found through the source directory given at build time. If the file cannot be
  // opened, the recorded text stays empty.
  std::ifstream in(std::string(TRASKEL_TEST_SOURCE_DIR) + "/testdata/stress-ng-hdd.txt");
  std::stringstream recorded;
  recorded << in.rdbuf();
  // The program ends with summary lines after its metrics line.
  auto rate = BandwidthFromResult(recorded.str());
  ASSERT_TRUE(rate.ok()) << rate.error().Message();
  // An exact comparison of doubles works because the rate is expected to be read straight from the
  // text, with no arithmetic on it.
  EXPECT_EQ(*rate, 950.41);
  // Output of nothing but line breaks counts as empty, while text without a usable metrics line is
  // a format error that quotes it.
  EXPECT_EQ(BandwidthFromResult("\n\n").error().Message(), "empty command output");
  EXPECT_EQ(BandwidthFromResult("a b c d e f g h").error().Message(), "invalid command output format: a b c d e f g h");
}

// Checks the parsing of /proc/<pid>/cgroup lines and then the directory worked out for each group.
TEST(CGroupTest, ParsesListsAndFindsGroupDirectories) {
  ParsedCGroups parsed = ParseCGroupsDataFromDescription(
      {"4:cpu,cpuacct:/user.slice", "12:memory:/docker/abc", "0::/user.slice/x.scope", "1:name=systemd:/user.slice",
       "", "bad:line"},
      "N1", "dravikd");
  // Six lines go in and three groups come out: the named systemd hierarchy and the empty line are
  // dropped silently, and "bad:line" is the one error.
  ASSERT_EQ(parsed.Groups.size(), 3u);
  ASSERT_EQ(parsed.Errors.size(), 1u);
  EXPECT_EQ(parsed.Errors[0].Message(), "Invalid cgroup description bad:line on node N1 for process dravikd");
  // The 0:: line names no controller; it is the version 2 hierarchy and gets a name of its own.
  EXPECT_EQ(parsed.Groups[2].Name, "cgroupv2");
  EXPECT_EQ(parsed.Groups[2].Version, 2);
  // The file system starts empty, so these first answers are for a host where no cgroup directory
  // can be found.
  auto fs = base::fs::NewMemFs();
  EXPECT_EQ(GetPathToCGroupFiles(parsed.Groups[0], *fs), "/sys/fs/cgroup/cpu,cpuacct/user.slice");
  // The /docker/abc part is dropped: inside a container the group's files appear at the
  // controller's root, while the path names a place on the host.
  EXPECT_EQ(GetPathToCGroupFiles(parsed.Groups[1], *fs), "/sys/fs/cgroup/memory");
  EXPECT_EQ(GetPathToCGroupFiles(parsed.Groups[2], *fs), "/sys/fs/cgroup/user.slice/x.scope");
  CGroupData docker2{2, "cgroupv2", "/docker/abc"};
  EXPECT_EQ(GetPathToCGroupFiles(docker2, *fs), "/sys/fs/cgroup");
  // Creating this directory changes both version 2 answers. The unified directory now comes into
  // the path, and since /docker/abc exists below it, that part is kept. The user.slice path is
  // used although it was never created.
  ASSERT_FALSE(fs->MkdirAll("/sys/fs/cgroup/unified/docker/abc", 0755));
  EXPECT_EQ(GetPathToCGroupFiles(parsed.Groups[2], *fs), "/sys/fs/cgroup/unified/user.slice/x.scope");
  EXPECT_EQ(GetPathToCGroupFiles(docker2, *fs), "/sys/fs/cgroup/unified/docker/abc");
}

// A pseudo-collector stores an error as a file in the report, and its reader gives the message
// back as a string.
TEST(CollectionErrorsTest, RecordsTheErrorAndReadsItBack) {
  schema::Collector c = CollectionErrors(base::core::MakeError("ssh: connection refused"));
  EXPECT_EQ(c.Description, "Records errors during report collection");
  TestReport report;
  report.Add(kCollectionErrorsID, c.Collect(base::core::Context::Background(), {}, {}));
  // A second collector makes sure that the reader picks its entry by ID.
  report.Add("other", helpers::OneEntry("x", "y"));
  EXPECT_EQ(*CollectionErrorsReader(report.Reader(), helpers::kHost), "ssh: connection refused");
  // With no error there is no Output at all, so nothing is added to the report.
  EXPECT_FALSE(CollectionErrors({}).Collect(base::core::Context::Background(), {}, {}).Output);

  TestReport wrong;
  // The collector is present but lacks the file named "error", which is a failure and not "no
  // error".
  wrong.Add(kCollectionErrorsID, helpers::OneEntry("x", "y"));
  EXPECT_EQ(CollectionErrorsReader(wrong.Reader(), helpers::kHost).error().Message(),
            "missing file 'error' from collector 'collectionErrors'");
  // A report without this collector means that nothing went wrong while collecting, so the reader
  // gives an empty string and succeeds.
  TestReport none;
  none.Add("other", helpers::OneEntry("x", "y"));
  EXPECT_EQ(*CollectionErrorsReader(none.Reader(), helpers::kHost), "");
  // An entry may carry both a read error and a body; the error wins and the body is ignored.
  schema::FileInfo both{"error", {}, "read failed", schema::NewBytesBody("body")};
  EXPECT_EQ(ReadFileEntry(both).error().Message(), "read failed");
}

// The file collectors' readers: every entry in the collector's order, a
// missing file as an entry carrying its read error, and a named entry's
// error or absence as the error of the named reader.
TEST(FileCollectorReadersTest, TransparentHugepageAndProcEntries) {
  auto fs = base::fs::NewMemFs();
  ASSERT_FALSE(fs->MkdirAll("/sys/kernel/mm/transparent_hugepage", 0755));
  // The fixture creates enabled and defrag but not the other two files, so the collector has to
  // record two read errors.
  ASSERT_FALSE(
      base::fs::WriteFile(*fs, "/sys/kernel/mm/transparent_hugepage/enabled", "always [madvise] never\n", 0644));
  ASSERT_FALSE(base::fs::WriteFile(*fs, "/sys/kernel/mm/transparent_hugepage/defrag", "[never]\n", 0644));
  ASSERT_FALSE(fs->MkdirAll("/proc", 0755));
  ASSERT_FALSE(base::fs::WriteFile(*fs, "/proc/meminfo", "MemTotal: 1 kB\n", 0644));
  schema::CollectorEnv env;
  // The environment holds a plain pointer, so fs must live until the collectors have run.
  env.Fs = fs.get();
  TestReport report;
  report.Add("transparentHugepage", CollectTransparentHugepage(base::core::Context::Background(), env, {}));
  report.Add("proc", CollectProc(base::core::Context::Background(), env, {}));

  auto thp = TransparentHugepageReader(report.Reader(), helpers::kHost);
  ASSERT_TRUE(thp.ok()) << thp.error().Message();
  std::vector<std::string> paths;
  for (const schema::FileInfo& f : *thp) paths.push_back(f.Path + (f.Err.empty() ? "" : " (error)"));
  // The order is the collector's own and not alphabetical, and the missing files keep their
  // places.
  EXPECT_THAT(paths, ::testing::ElementsAre("use_zero_page (error)", "defrag", "shmem_enabled (error)", "enabled"));
  auto enabled = TransparentHugepageFileReader(report.Reader(), helpers::kHost, "enabled");
  ASSERT_TRUE(enabled.ok()) << enabled.error().Message();
  EXPECT_EQ(helpers::Body(*enabled), "always [madvise] never\n");
  auto unreadable = TransparentHugepageFileReader(report.Reader(), helpers::kHost, "use_zero_page");
  ASSERT_FALSE(unreadable.ok());
  // The named reader must return the very error stored in the entry, so the cause noted during
  // collection is not lost.
  EXPECT_EQ(unreadable.error().Message(), (*thp)[0].Err);
  EXPECT_THAT(unreadable.error().Message(), HasSubstr("use_zero_page"));
  // khugepaged was never collected. That gives a different error from a file that was collected
  // but could not be read.
  EXPECT_EQ(TransparentHugepageFileReader(report.Reader(), helpers::kHost, "khugepaged").error().Message(),
            "khugepaged not found among files");

  auto proc = ProcReader(report.Reader(), helpers::kHost);
  ASSERT_TRUE(proc.ok()) << proc.error().Message();
  // All 19 names in CollectProc are present although just one file exists; adding or removing a
  // name there changes this number.
  ASSERT_EQ(proc->size(), 19u);
  EXPECT_EQ(proc->front().Path, "cmdline");
  EXPECT_EQ(proc->back().Path, "sys/net/core/rmem_max");
  size_t readable = 0;
  for (const schema::FileInfo& f : *proc) readable += f.Err.empty() ? 1 : 0;
  // meminfo is the one /proc file that the fixture created.
  EXPECT_EQ(readable, 1u);
  EXPECT_EQ(helpers::Body(*ProcFileReader(report.Reader(), helpers::kHost, "meminfo")), "MemTotal: 1 kB\n");
  EXPECT_EQ(ProcFileReader(report.Reader(), helpers::kHost, "nope").error().Message(), "nope not found among files");

  // A report without the collectors: the readers fail.
  TestReport none;
  // The report holds another collector, so these failures come from the missing IDs and not from
  // an empty report. CollectionErrorsReader differs here: for it, absence is a normal answer.
  none.Add("other", helpers::OneEntry("x", "y"));
  EXPECT_FALSE(TransparentHugepageReader(none.Reader(), helpers::kHost).ok());
  EXPECT_FALSE(ProcReader(none.Reader(), helpers::kHost).ok());
}

}  // namespace
}  // namespace traskel::ops::report::collectors

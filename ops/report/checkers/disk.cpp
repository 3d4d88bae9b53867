// Disk bandwidth and latency, space and inode usage, filesystem types of
// node directories, SSDs and partition alignment of every host.
#include <re2/re2.h>

#include <cmath>

#include "base/text/outline/outline.h"
#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/helpers/helpers.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/host.h"

namespace traskel::ops::report::checkers {

using namespace internal;

// Each host ends in one of three ways: unavailable if its record can't be read, a warning with the
// collector's own error, or a judgement of the three speeds. The collector's error comes first, so
// speeds that arrive with it are not judged.
Results DiskBandwidthCheck(schema::ReportReader& report) {
  constexpr double kMinimum = 128;
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = collectors::DiskBandwidthReader(report, host);
    if (!read.Err.ok()) {
      results.push_back(check::UnavailableForHost("diskBandwidth", host, read.Err));
      continue;
    }
    const auto& bw = *read.Record;
    if (!bw.Err.empty()) {
      results.push_back(Warningf("disk bandwidth collection error for host {}: {}", host, bw.Err));
      continue;
    }
    // A speed of exactly 128 passes, in step with the strict comparison in `line` below.
    if (bw.ReadSpeed >= kMinimum && bw.WriteSpeed >= kMinimum && bw.SyncReadSpeed >= kMinimum) continue;
    std::string msg = fmt::format("disk bandwidth issues for host {}:", host);
    // Appends to `msg` by reference, and only for a slow speed, so a host gets one warning however
    // many speeds are low. Speeds of 100, 200 and 50 list the read and the sync read.
    auto line = [&](const char* what, double speed) {
      if (speed < kMinimum) {
        msg += fmt::format("\n\t{} speed {:.2f} ops/s is lower than the recommended value {:.2f} ops/s", what, speed,
                           kMinimum);
      }
    };
    line("read", bw.ReadSpeed);
    line("write", bw.WriteSpeed);
    line("sync read", bw.SyncReadSpeed);
    results.push_back({Status::Warning, msg});
  }
  return results;
}

// `field` is the column header to look up in the host's latency table, and `request_type` only
// fills the message. An unreadable table or a missing column makes that host unavailable and the
// loop goes on with the next one.
Results CheckDiskLatency(schema::ReportReader& report, const std::string& field, const std::string& request_type,
                         const schema::FloatThreshold& limits) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto table = collectors::helpers::MakeShellOutputTableReader(collectors::DiskLatency, report, host);
    if (!table.ok()) {
      results.push_back(check::UnavailableForHost("diskLatency", host, table.error()));
      continue;
    }
    auto value = table->GetFloat(field, 0);
    if (!value.ok()) {
      results.push_back(check::UnavailableForHost("diskLatency", host, value.error()));
      continue;
    }
    // The placeholders are filled in the order request type, host, limit. The format is held in a
    // variable that is not a compile-time constant, so the calls below need fmt::runtime.
    const char* text = "The average time the device takes to complete {} requests on {} is greater than {} ms. "
                       "Please check disk performance";
    // The failure limit is tested first, since a value above it would normally exceed the warning
    // limit too. Both comparisons are strict: with limits of 10 and 25, a value of 25 is a warning
    // and 25.01 a failure.
    if (*value > limits.Fail) {
      results.push_back({Status::Failure, fmt::format(fmt::runtime(text), request_type, host, V(limits.Fail))});
    } else if (*value > limits.Warn) {
      results.push_back({Status::Warning, fmt::format(fmt::runtime(text), request_type, host, V(limits.Warn))});
    }
  }
  return results;
}

Results DiskLatencyReadCheck(schema::ReportReader& report, const schema::FloatThreshold& limits) {
  return CheckDiskLatency(report, "r_await", "read", limits);
}
Results DiskLatencyWriteCheck(schema::ReportReader& report, const schema::FloatThreshold& limits) {
  return CheckDiskLatency(report, "w_await", "write", limits);
}

namespace {

// A limit as a whole number of per cent; a negative limit counts as 0.
uint64_t Cut(double limit) { return limit > 0 ? static_cast<uint64_t>(std::trunc(limit)) : 0; }

// Shared by the space and the inode check: `field` picks the percentage from a row, and `msg` must
// take the mount point, the host, the limit and the value in that order. `field` is a plain
// function pointer, so the lambdas passed in can't capture anything.
Results CheckDiskUsage(schema::ReportReader& report, uint32_t (*field)(const collectors::DfInfo&),
                       const schema::FloatThreshold& limits, const char* msg) {
  static const RE2 loop("/dev/loop[0-9]+");
  Results results;
  for (const auto& host : report.Hosts()) {
    auto rows = collectors::DFReader(collectors::DF, report, host);
    if (!rows.ok()) {
      results.push_back(check::UnavailableForHost("df", host, rows.error()));
      continue;
    }
    for (const auto& row : *rows) {
      // Loop devices are left out whatever their usage, so an image mounted from /dev/loop0 at
      // 100% raises nothing. The match may lie anywhere in the device name.
      if (RE2::PartialMatch(row.Filesystem, loop)) continue;
      uint64_t value = field(row);
      // The value is a whole number, so it is compared with the cut limit while the message shows
      // the limit as given. With a limit of 80.9, a usage of 81 is above 80 and fails, and 80 does
      // not. With a warning limit of -5, anything from 1% up warns.
      if (value > Cut(limits.Fail)) {
        results.push_back({Status::Failure, fmt::format(fmt::runtime(msg), row.MountedOn, host, V(limits.Fail), value)});
      } else if (value > Cut(limits.Warn)) {
        results.push_back({Status::Warning, fmt::format(fmt::runtime(msg), row.MountedOn, host, V(limits.Warn), value)});
      }
    }
  }
  return results;
}

}  // namespace

Results DiskUsageCheck(schema::ReportReader& report, const schema::FloatThreshold& limits) {
  return CheckDiskUsage(report, [](const collectors::DfInfo& row) { return row.UsePercent; }, limits,
                        "{} on {} has > {}% usage ({}%)");
}
Results DiskInodesUsageCheck(schema::ReportReader& report, const schema::FloatThreshold& limits) {
  return CheckDiskUsage(report, [](const collectors::DfInfo& row) { return row.IUsePercent; }, limits,
                        "{} on {} has > {}% inodes usage ({}%)");
}

Results FilesystemTypeCheck(schema::ReportReader& report) {
  Results results;
  // The helper is handed `results` as well, and adds the entry for a host it skips, such as one
  // without dravikctl. A return inside the lambda ends the work for that host only.
  helpers::ForEachGuardedHost(report, results, [&](const std::string& host, const schema::NodesOutput& nodes) {
    auto mounts = collectors::MountReader(report, host);
    if (!mounts.ok()) {
      results.push_back(check::UnavailableForHost("mount", host, mounts.error()));
      return;
    }
    for (const auto& node : nodes) {
      // Props is dereferenced below, so a node without it must leave here even when it carries no
      // error. The other nodes of the host are still judged.
      if (!node.Err.empty() || !node.Props) {
        results.push_back(check::UnavailableForNode("mount", report.NodeInfo(node.DravikID),
                                                    node.Err.empty() ? std::string("no description of the node")
                                                                     : node.Err));
        continue;
      }
      std::vector<std::string> lines;
      for (const std::string* dir : {&node.Props->Datadir, &node.Props->Auditlogsdir, &node.Props->Plancachedir,
                                     &node.Props->Tracelogsdir}) {
        // A directory the node does not have is not judged.
        if (dir->empty()) continue;
        // The mount must be the one nearest to the directory: with /data on btrfs and /data/ok on
        // another mount, /data/ok/x belongs to the latter.
        std::string type = mounts->FindForPath(*dir).Type;
        // The comparison is case-sensitive, so "EXT4" counts as unsupported.
        if (type != "ext4" && type != "xfs") lines.push_back(fmt::format("{} on {}", *dir, type));
      }
      // A node gets at most one failure, which lists all its directories on other filesystems.
      if (lines.empty()) continue;
      base::text::outline::Tree tree;
      tree.Add(base::text::outline::OutlineStrings(lines));
      // Strips the newlines that end the rendered tree, so that the message ends with its last
      // directory.
      std::string text = tree.Render();
      while (!text.empty() && text.back() == '\n') text.pop_back();
      results.push_back(Failuref("Node {} on {} is running with node directories on unsupported filesystems\n{}",
                                 report.NodeInfo(node.DravikID), host, text));
    }
  });
  return results;
}

Results ValidateSsdCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto ssd = collectors::HostDiskTypeReader(report, host);
    if (!ssd.ok()) {
      results.push_back(check::UnavailableForHost("validateSsd", host, ssd.error()));
      continue;
    }
    // One non-rotational device is enough for a host to pass; the warning is for a host whose
    // devices are all rotational.
    if (!*ssd) results.push_back(Warningf("{} host does not have SSD", host));
  }
  return results;
}

// Works on data already read, so errors at each level become results of their own: for the whole
// structure, for a disk and for a partition. Misaligned partitions are gathered into one warning
// per disk, which follows the errors of that disk's partitions.
Results CheckPartitionsConsistency(const collectors::DisksStructure& disks, const std::vector<schema::FileInfo>& files,
                                   const std::string& host) {
  // Start sectors count 512-byte units; a partition is aligned when its
  // start in bytes is a multiple of 4096.
  constexpr int64_t kAlignment = 4096, kSectorSize = 512;
  Results results;
  // There is no return here: the disks that were collected despite the error are still judged.
  if (!disks.Err.empty()) {
    results.push_back(Warningf("discs structure collector on {} encountered error: {}", host, disks.Err));
  }
  for (const auto& disk : disks.Discs) {
    if (!disk.Err.empty()) {
      results.push_back(
          Warningf("partitions info collector for {} on {} encountered error: {}", disk.Name, host, disk.Err));
      continue;
    }
    std::vector<std::string> inconsistent;
    // A partition with an error is reported for that alone, and its start is not judged. Otherwise
    // a start of 2048 gives 1048576 bytes, which is 256 times 4096 and aligned, while 63 gives
    // 32256 bytes, which leaves a remainder of 3584. In effect the start sector must be a multiple
    // of 8.
    for (const auto& part : disk.Partitions) {
      if (!part.Err.empty()) {
        results.push_back(
            Warningf("info collector for {} partition on {} encountered error: {}", part.Name, host, part.Err));
      } else if ((part.Start * kSectorSize) % kAlignment != 0) {
        inconsistent.push_back(part.Name);
      }
    }
    if (!inconsistent.empty()) {
      results.push_back(Warningf("Some partitions start sector on {} are inconsistent (should be a multiple of {}): [{}]",
                                 disk.Name, kAlignment, fmt::join(inconsistent, " ")));
    }
  }
  // Stderr output is worth only a note, and the note names the first file even if there are
  // several.
  if (!files.empty()) {
    results.push_back(Notef("partitions info collector on {} had non-empty stderr output, can be found at {}/{}", host,
                            "partitionsStart", files.front().Path));
  }
  return results;
}

Results PartitionsConsistencyCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = collectors::PartitionsInfoReader(report, host);
    if (!read.Err.ok()) {
      results.push_back(check::UnavailableForHost("partitionsStart", host, read.Err));
      continue;
    }
    // The record is dereferenced only after the error check above.
    Results r = CheckPartitionsConsistency(*read.Record, read.Files, host);
    results.insert(results.end(), r.begin(), r.end());
  }
  return results;
}

}  // namespace traskel::ops::report::checkers

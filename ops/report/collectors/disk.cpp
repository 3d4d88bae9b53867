// Disk and filesystem collectors and their readers.
#include <re2/re2.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/helpers/shell.h"
#include "ops/report/collectors/helpers/text.h"
#include "ops/report/collectors/host.h"

namespace traskel::ops::report::collectors {
namespace {

using helpers::ExecCmd;

// A run of blanks splits into empty pieces; dropping them makes an index count columns, however
// the line is padded. Tabs do not separate fields here.
std::vector<std::string> BlankFields(const std::string& line) {
  std::vector<std::string> out;
  for (std::string& piece : helpers::Split(line, ' ')) {
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

// Turns the captured parts of a df size into bytes. "1", "5" and "G" give 1.5 * 2^30 = 1610612736.
// An empty unit means plain bytes, and an empty decimal part means a whole number.
base::core::Result<double> ScaleDfSizeCaptures(const std::string& whole, const std::string& decimal,
                                               const std::string& unit) {
  double scale = 1;
  if (!unit.empty()) {
    static const std::string units = "KMGTPE";
    // The position in the list gives the power of 1024: K is at 0 and scales by 2^10, E is at 5
    // and scales by 2^60. A longer unit or a lower-case letter is refused.
    size_t at = unit.size() == 1 ? units.find(unit[0]) : std::string::npos;
    if (at == std::string::npos) return base::core::Errorf("invalid unit '{}'", unit);
    scale = std::ldexp(1.0, 10 * static_cast<int>(at + 1));
  }
  auto number = base::core::ParseFloat(decimal.empty() ? whole : whole + "." + decimal);
  if (!number.ok()) return number.error();
  // A fraction of a byte is dropped: "1.3K" is 1331.2 and gives 1331.
  return std::trunc(scale * *number);
}

// One stress-ng run: the rate from its metrics, standard error first.
struct StressRun {
  // Set when the command itself failed; Speed then keeps its initial 0 and means nothing, so
  // callers test this first.
  base::core::Error RunErr;
  base::core::Result<double> Speed = 0.0;
  // The run's standard error, kept so that a caller can quote it when the rate cannot be parsed.
  std::string Buffer;
};

StressRun RunStress(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env, const std::string& options) {
  StressRun run;
  // The CPU count only sizes the file. sysconf gives -1 when it cannot tell, which DiskStressArgs
  // raises to one worker.
  auto ran =
      helpers::ExecCmd(ctx, env.Exec, run.Buffer, "stress-ng", DiskStressArgs(options, sysconf(_SC_NPROCESSORS_ONLN)));
  if (ran.Err) {
    run.RunErr = ran.Err;
    return run;
  }
  run.Speed = BandwidthFromResult(run.Buffer);
  if (!run.Speed.ok()) {
    auto from_stdout = BandwidthFromResult(ran.Stdout);
    // Standard output replaces the result only when it parses. If neither does, the error stays
    // the one about standard error, which is the text in Buffer that callers print beside it.
    if (from_stdout.ok()) run.Speed = from_stdout;
  }
  return run;
}

}  // namespace

std::vector<std::string> DiskStressArgs(const std::string& options, int64_t workers) {
  // The hdd stressor splits its file evenly among its workers, and a direct
  // write of a share that is not whole blocks fails (EINVAL) in every
  // worker. So the file is whole MiB per worker, about the program's own
  // default of 1 GiB in all.
  int64_t share_mib = std::max<int64_t>(1, 1024 / std::max<int64_t>(1, workers));
  // 16 workers get 64 MiB each, 1024m in all; 3 get 341 each, 1023m. Above 1024 workers the share
  // stays at 1 MiB and the total grows with them.
  std::string bytes = fmt::format("{}m", std::max<int64_t>(1, workers) * share_mib);
  // Each run lasts 20 seconds. The 1m write size matches the whole-MiB shares, and --metrics-brief
  // asks for the metrics that BandwidthFromResult reads.
  return {"--hdd", "0",           "--hdd-opts", options,          "-t", "20", "--hdd-write-size",
          "1m",    "--hdd-bytes", bytes,        "--metrics-brief"};
}

base::core::Result<double> BandwidthFromResult(const std::string& text) {
  // Without the trailing line feeds, lines.back() in the error below is the last line with text.
  std::string trimmed = helpers::Trim(text, "\n");
  if (trimmed.empty()) return base::core::MakeError("empty command output");
  std::vector<std::string> lines = helpers::SplitLines(trimmed);
  // The metrics line of the hdd stressor: the program goes on with summary
  // lines and, with several instances, "miscellaneous metrics" lines of the
  // same stressor whose ninth field is text; the rate is a number.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::vector<std::string> fields = BlankFields(*line);
    // The size test comes first because fields 3 and 8 are read after it. In "stress-ng: info: [7]
    // hdd 5000 20.00 0.10 1.50 250.00 3125.00", field 3 is the stressor and field 8 gives a rate
    // of 250.
    if (fields.size() <= 8 || fields[3] != "hdd") continue;
    auto rate = base::core::ParseFloat(fields[8]);
    if (rate.ok()) return rate;
  }
  return base::core::Errorf("invalid command output format: {}", lines.back());
}

// Runs the read, write and synchronous read tests one after another, so they do not compete for
// the disk. A failure goes into the data's Err, not the result's, and ends the collection; speeds
// measured before it are still reported.
schema::CollectResult CollectDiskBandwidth(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                           const schema::OptValues&) {
  schema::CollectResult result;
  result.Output = std::make_unique<schema::CollectorOutput>();
  DiskBandwidth data;
  // Turns the data into JSON at the moment of the call, so everything must be set in it before. It
  // moves the result out, so each path calls it once, as its last step.
  auto finish = [&] {
    result.Output->Data = ToJson(data);
    return std::move(result);
  };
  auto available = helpers::IsCommandAvailable(ctx, env.Exec, "stress-ng");
  if (!available.ok()) {
    data.Err = available.error().Message();
    return finish();
  }
  if (!*available) {
    data.Err = "Cannot collect disk bandwidth info because stress-ng is unavailable";
    return finish();
  }
  StressRun read = RunStress(ctx, env, "direct,rd-rnd");
  if (read.RunErr) {
    data.Err = read.RunErr.Message();
    return finish();
  }
  if (!read.Speed.ok()) {
    data.Err = fmt::format("Read bandwidth parse error: {}, value: {}", read.Speed.error().Message(), read.Buffer);
    return finish();
  }
  data.ReadSpeed = *read.Speed;
  StressRun write = RunStress(ctx, env, "direct,wr-rnd");
  if (write.RunErr) {
    data.Err = write.RunErr.Message();
    return finish();
  }
  if (!write.Speed.ok()) {
    data.Err = fmt::format("Write bandwidth parse error: {}, value: {}", write.Speed.error().Message(), write.Buffer);
    return finish();
  }
  data.WriteSpeed = *write.Speed;
  StressRun sync_read = RunStress(ctx, env, "direct,sync,rd-rnd");
  // This is the last run, so the branches need no early return: each falls through to the same
  // finish().
  if (sync_read.RunErr) {
    data.Err = sync_read.RunErr.Message();
  } else if (!sync_read.Speed.ok()) {
    data.Err = fmt::format("Sync read bandwidth parse error: {}, value: {}", sync_read.Speed.error().Message(),
                           sync_read.Buffer);
  } else {
    data.SyncReadSpeed = *sync_read.Speed;
  }
  return finish();
}

// Lists the disks, then each disk's directory under /sys/block, then reads the start of each
// partition. Errors are kept at the level where they happen, so one unreadable disk or partition
// does not hide the others. All the commands share one standard error text, added as a single
// entry at the end.
schema::CollectResult CollectPartitionsStart(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                             const schema::OptValues&) {
  std::string stderr_content;
  DisksStructure data;
  // -d leaves out the partitions and -n the heading, so each line is the bare name of a disk.
  auto disks = helpers::ExecCmd(ctx, env.Exec, stderr_content, "lsblk", {"-d", "-n", "-l", "-o", "NAME"});
  if (disks.Err) {
    data.Err = disks.Err.Message();
  } else {
    for (const std::string& disk : helpers::SplitLines(disks.Stdout)) {
      if (disk.empty()) continue;
      DiskInfo info{.Name = disk};
      auto listing = helpers::ExecCmd(ctx, env.Exec, stderr_content, "ls", {fmt::format("/sys/block/{}/", disk)});
      if (listing.Err) {
        info.Err = listing.Err.Message();
        data.Discs.push_back(std::move(info));
        continue;
      }
      for (const std::string& line : helpers::SplitLines(listing.Stdout)) {
        size_t at = line.find(disk);
        // Keeps the names that hold the disk's name with something after it: for "sda", "sda1"
        // passes, while "queue" and a plain "sda" do not.
        if (at == std::string::npos || at + disk.size() >= line.size()) continue;
        auto start =
            helpers::ExecCmd(ctx, env.Exec, stderr_content, "cat", {fmt::format("/sys/block/{}/{}/start", disk, line)});
        if (start.Err) {
          // A start of 0 beside an error text means unknown, not the beginning of the disk.
          info.Partitions.push_back({line, 0, start.Err.Message()});
          continue;
        }
        // The file ends in a line feed, which must go before the number is parsed. The kernel
        // counts the start in 512-byte sectors, so 2048 is 1 MiB into the disk; the number is kept
        // in sectors.
        auto number = base::core::ParseInt(helpers::Trim(start.Stdout, "\n "));
        if (!number.ok()) {
          info.Partitions.push_back({line, 0, number.error().Message()});
        } else {
          info.Partitions.push_back({line, *number, ""});
        }
      }
      data.Discs.push_back(std::move(info));
    }
  }
  schema::CollectResult result;
  result.Output = std::make_unique<schema::CollectorOutput>();
  result.Output->Data = ToJson(data);
  helpers::AddStderrEntry(*result.Output, "partitionsStart", stderr_content);
  return result;
}

// Walks the text match by match. Captures 1 to 13 are the fields of a good line, and 14 holds a
// line that did not fit. One bad line or number fails the whole parse, with no partial list; empty
// text gives an empty list.
base::core::Result<std::vector<DfInfo>> ParseDf(const std::string& text) {
  static const RE2 line_re(kParseDfRe);
  static const RE2 header_re(kDfHeaderRe);
  std::vector<DfInfo> out;
  re2::StringPiece g[15];
  size_t pos = 0;
  bool first = true;
  while (pos < text.size() && line_re.Match(text, pos, text.size(), RE2::UNANCHORED, g, 15)) {
    size_t end = static_cast<size_t>(g[0].data() - text.data()) + g[0].size();
    // An empty match would leave pos where it is and loop forever, so it steps one byte further.
    pos = g[0].empty() ? end + 1 : end;
    std::string other(g[14]);
    bool is_first = first;
    first = false;
    // The heading is accepted only as the first match; the same line later on is an error. Text
    // without a heading parses as well.
    if (is_first && !other.empty() && RE2::PartialMatch(other, header_re)) continue;
    if (!other.empty()) return base::core::Errorf("bad df line '{}'", other);
    auto capture = [&](int i) { return std::string(g[i]); };
    DfInfo info;
    const char* names[] = {"Size", "Used", "Avail"};
    double* fields[] = {&info.Size, &info.Used, &info.Avail};
    for (int k = 0; k < 3; ++k) {
      // Each size takes three captures, whole, decimal and unit: Size starts at 2, Used at 5 and
      // Avail at 8.
      int base = 2 + 3 * k;
      auto value = ScaleDfSizeCaptures(capture(base), capture(base + 1), capture(base + 2));
      if (!value.ok()) {
        return base::core::Wrapf(value.error(), "impossible error parsing df {} captures ('{}', '{}', '{}')", names[k],
                                 capture(base), capture(base + 1), capture(base + 2));
      }
      *fields[k] = *value;
    }
    auto use = base::core::ParseUint(capture(11), 32);
    if (!use.ok())
      return base::core::Wrapf(use.error(), "impossible error parsing df UsePercent capture ('{}')", capture(11));
    info.UsePercent = static_cast<uint32_t>(*use);
    // df prints "-" where a filesystem reports no inode usage; the field then keeps its default.
    if (capture(12) != "-") {
      std::string iuse = capture(12);
      if (!iuse.empty() && iuse.back() == '%') iuse.pop_back();
      auto parsed = base::core::ParseUint(iuse, 32);
      if (!parsed.ok()) {
        return base::core::Wrapf(parsed.error(), "impossible error parsing df IUsePercent capture ('{}')", capture(12));
      }
      info.IUsePercent = static_cast<uint32_t>(*parsed);
    }
    info.Filesystem = capture(1);
    info.MountedOn = capture(13);
    out.push_back(std::move(info));
  }
  return out;
}

// Works as ParseDf does, with captures 1 to 4 as the fields, in the order MountInfo declares them,
// and 5 as a line that did not fit, which fails the whole parse.
base::core::Result<Mounts> ParseMounts(const std::string& text) {
  static const RE2 re(kParseMountsRe);
  Mounts out;
  re2::StringPiece g[6];
  size_t pos = 0;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, g, 6)) {
    size_t end = static_cast<size_t>(g[0].data() - text.data()) + g[0].size();
    pos = g[0].empty() ? end + 1 : end;
    if (!g[5].empty()) return base::core::Errorf("bad mount line '{}'", std::string(g[5]));
    out.push_back({std::string(g[1]), std::string(g[2]), std::string(g[3]), std::string(g[4])});
  }
  return out;
}

MountInfo Mounts::FindForPath(const std::string& path) const {
  std::map<std::string, MountInfo> by_point;
  // With several mounts on one point the last in the list wins, as a later mount covers the
  // earlier one.
  for (const MountInfo& m : *this) by_point[m.MountedOn] = m;
  // A relative path has no mount of its own: it gets the root's entry.
  if (!path.empty() && path[0] == '/') {
    // Climbs from the path to its parents, so the deepest mount point wins: with "/" and "/var"
    // mounted, "/var/lib/x" tries itself, "/var/lib" and then finds "/var". Clean removes trailing
    // slashes and dots first, so the steps match the map's keys and end at "/".
    for (std::string at = base::fs::Clean(path); at != "/"; at = base::fs::Join(at, "..")) {
      auto found = by_point.find(at);
      if (found != by_point.end()) return found->second;
    }
  }
  auto root = by_point.find("/");
  return root == by_point.end() ? MountInfo{} : root->second;
}

// Takes the collector as a parameter, so any collector whose stored output has this df form can be
// read with it.
base::core::Result<std::vector<DfInfo>> DFReader(const schema::Collector& collector, schema::ReportReader& report,
                                                 const std::string& host) {
  auto out = helpers::MakeShellReader(collector.ID)(report, host);
  if (!out.ok()) return out.error();
  return ParseDf(out->Stdout);
}

base::core::Result<Mounts> MountReader(schema::ReportReader& report, const std::string& host) {
  auto out = helpers::MakeShellReader(Mount.ID)(report, host);
  if (!out.ok()) return out.error();
  return ParseMounts(out->Stdout);
}

// False means only that the pattern was found nowhere in the output; a failed read is an error
// instead.
base::core::Result<bool> HostDiskTypeReader(schema::ReportReader& report, const std::string& host) {
  auto out = LsBlkRotaReader(report, host);
  if (!out.ok()) return out.error();
  static const RE2 re(kReHostDiskType);
  return RE2::PartialMatch(out->Stdout, re);
}

}  // namespace traskel::ops::report::collectors

// CPU and memory collectors and their readers.
#include <re2/re2.h>

#include <charconv>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/helpers/readers.h"
#include "ops/report/collectors/helpers/shell.h"
#include "ops/report/collectors/helpers/text.h"
#include "ops/report/collectors/host.h"

namespace traskel::ops::report::collectors {
namespace {

using helpers::ExecCmd;
using helpers::IsCommandAvailable;

// Common ending of the collectors below. Their failures travel inside the data's Err field, not in
// the result's Err, so a partial answer and the collected stderr are still stored.
schema::CollectResult Finish(const std::string& id, base::core::Json data, const std::string& stderr_content) {
  schema::CollectResult result;
  result.Output = std::make_unique<schema::CollectorOutput>();
  result.Output->Data = std::move(data);
  helpers::AddStderrEntry(*result.Output, id, stderr_content);
  return result;
}

// Reads two kernel switches with opposite senses: in no_turbo "0" means turbo is on, while in
// boost a value other than "0" means boost is on. One readable switch is enough for the state to
// count as recognised.
void GetTurboModeState(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env, std::string& stderr_content,
                       CPUFreqInfo& info) {
  auto a = helpers::ExecCmd(ctx, env.Exec, stderr_content, "cat", {"/sys/devices/system/cpu/intel_pstate/no_turbo"});
  auto b = helpers::ExecCmd(ctx, env.Exec, stderr_content, "cat", {"/sys/devices/system/cpu/cpufreq/boost"});
  bool recognised = false;
  base::core::Error pending;
  if (a.Code == 1) {
    a.Stdout = "0";
  } else if (a.Err) {
    pending = a.Err;
  } else {
    recognised = true;
  }
  if (b.Code == 1) {
    b.Stdout = "1";
  } else if (b.Err) {
    pending = b.Err;
  } else {
    recognised = true;
  }
  // If both switches are absent the two flags keep their defaults and only Unrecognized is set. If
  // both commands fail otherwise, the second error is the one reported.
  info.Unrecognized = !recognised;
  if (recognised) {
    info.IntelPStateTurbo = helpers::Trim(a.Stdout, " \n") == "0";
    info.AcpiCPUFreqBoost = helpers::Trim(b.Stdout, " \n") != "0";
  }
  if (pending) info.Err = pending.Message();
}

// The count of logical processors that lscpu reports.
base::core::Result<int64_t> GetCPUCount(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                        std::string& stderr_content) {
  auto available = helpers::IsCommandAvailable(ctx, env.Exec, "lscpu");
  if (!available.ok()) return available.error();
  if (!*available) {
    return base::core::MakeError("impossible to collect cpu-memory bandwidth info due to lscpu unavailable");
  }
  auto run = helpers::ExecCmd(ctx, env.Exec, stderr_content, "lscpu", {});
  if (run.Err) return run.Err;
  // Compiled on the first call, when the start-up value it is built from has been set, and reused
  // afterwards.
  static const RE2 re(kCPUsCountRe);
  re2::StringPiece match;
  if (!re.Match(run.Stdout, 0, run.Stdout.size(), RE2::UNANCHORED, &match, 1)) {
    return base::core::Errorf("unexpected lscpu output, <{}> field missing: {}", "\nCPU(s):", run.Stdout);
  }
  std::string text(match.data(), match.size());
  // The match starts with a newline and "CPU(s):", 8 characters in all. For "\nCPU(s):   8" the
  // remainder is "   8", which trims and parses to 8. A match no longer than the prefix has no
  // number to parse.
  if (text.size() <= 8) {
    return base::core::Errorf("unexpected lscpu output, <{}> field missing: {}", "\nCPU(s):", run.Stdout);
  }
  return base::core::Atoi(helpers::Trim(text.substr(8), " \t"));
}

}  // namespace

// Collects the turbo state first, then the scaling governor of each processor. The turbo part is
// already in `info` when a later step fails, so the early returns still deliver it.
schema::CollectResult CollectCPUFreqInfo(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                         const schema::OptValues&) {
  std::string stderr_content;
  CPUFreqInfo info;
  GetTurboModeState(ctx, env, stderr_content, info);
  auto cpufreq = helpers::ExecCmd(ctx, env.Exec, stderr_content, "ls", {"/sys/devices/system/cpu/cpufreq"});
  // ls exits with 2 when it cannot access the directory it was given. That is recorded as power
  // saving being unrecognised, not as an error, and has to be tested before Err.
  if (cpufreq.Code == 2) {
    info.PowerSaveUnrecognized = true;
    return Finish("cpuFreqInfo", ToJson(info), stderr_content);
  }
  if (cpufreq.Err) {
    info.Err = cpufreq.Err.Message();
    return Finish("cpuFreqInfo", ToJson(info), stderr_content);
  }
  auto cpus = helpers::ExecCmd(ctx, env.Exec, stderr_content, "ls", {"/sys/devices/system/cpu"});
  if (cpus.Err) {
    info.Err = cpus.Err.Message();
    return Finish("cpuFreqInfo", ToJson(info), stderr_content);
  }
  static const RE2 cpu_re(kCPURe);
  for (const std::string& line : helpers::SplitLines(cpus.Stdout)) {
    // The directory also holds entries that are not processors, such as cpufreq itself; only names
    // that fit the pattern are asked for a governor.
    if (!RE2::PartialMatch(line, cpu_re)) continue;
    auto governor = helpers::ExecCmd(ctx, env.Exec, stderr_content, "cat",
                                     {fmt::format("/sys/devices/system/cpu/{}/cpufreq/scaling_governor", line)});
    // Each processor gets its own outcome, so one without a governor file or with a failed read
    // does not stop the loop.
    if (governor.Code == 1) {
      info.PowerSave.push_back({.CPU = line, .Unrecognized = true});
    } else if (governor.Err) {
      info.PowerSave.push_back({.CPU = line, .Err = governor.Err.Message()});
    } else {
      info.PowerSave.push_back({.CPU = line, .PowerSave = helpers::Trim(governor.Stdout, " \n") == "powersave"});
    }
  }
  return Finish("cpuFreqInfo", ToJson(info), stderr_content);
}

// Measures memory latency and bandwidth with mlc and divides the bandwidth by the logical
// processor count. If the last two columns are 85.5 and 160000.0 on a host with 16 processors, the
// result is 85.5 ns and 10000 MB/s per processor.
schema::CollectResult CollectCPUMemoryBandwidth(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                                const schema::OptValues&) {
  const std::string id = "cpuMemoryBandwidth";
  std::string stderr_content;
  CPUMemodyBandwidth data;
  auto available = helpers::IsCommandAvailable(ctx, env.Exec, "mlc");
  if (!available.ok() || !*available) {
    data.Err = !available.ok() ? available.error().Message()
                               : "Impossible to collect cpu-memory bandwidth info due to mlc unavailable";
    return Finish(id, ToJson(data), stderr_content);
  }
  auto run = helpers::ExecCmd(ctx, env.Exec, stderr_content, "mlc", {"--loaded_latency", "-W3", "-d0"});
  if (run.Err) {
    data.Err = run.Err.Message();
    return Finish(id, ToJson(data), stderr_content);
  }
  // Outer newlines are trimmed first so that the last tab-separated piece is the bare bandwidth.
  // Indexing from the end makes the text before the final columns irrelevant.
  std::vector<std::string> pieces = helpers::Split(helpers::Trim(run.Stdout, "\n"), '\t');
  if (pieces.size() < 4) {
    data.Err = fmt::format("Cannot parse mlc output: {}", run.Stdout);
    return Finish(id, ToJson(data), stderr_content);
  }
  const std::string& latency_text = pieces[pieces.size() - 2];
  std::string latency_trimmed = helpers::Trim(latency_text, " ");
  float latency = 0;
  auto [end, ec] = std::from_chars(latency_trimmed.data(), latency_trimmed.data() + latency_trimmed.size(), latency);
  // The whole text must be consumed, so trailing characters count as an error. Parsing again as a
  // double serves only the message: "1e39" fits a double but not a float, so it is reported as out
  // of range, while text that is no number keeps the parser's own message.
  if (ec != std::errc() || end != latency_trimmed.data() + latency_trimmed.size() || latency_trimmed.empty()) {
    auto err = base::core::ParseFloat(latency_trimmed);
    data.Err = fmt::format(
        "latency parse error: {}, value: {}",
        err.ok() ? "strconv.ParseFloat: parsing " + base::core::Quote(latency_trimmed) + ": value out of range"
                 : err.error().Message(),
        latency_text);
    return Finish(id, ToJson(data), stderr_content);
  }
  const std::string& bandwidth_text = pieces.back();
  auto bandwidth = base::core::ParseFloat(helpers::Trim(bandwidth_text, " "));
  if (!bandwidth.ok()) {
    // The latency was parsed successfully, so it is kept next to the bandwidth error.
    data.LatencyNS = latency;
    data.Err = fmt::format("bandwidth parse error: {}, value: {}", bandwidth.error().Message(), bandwidth_text);
    return Finish(id, ToJson(data), stderr_content);
  }
  // lscpu is run only once both mlc numbers are known to be usable.
  auto count = GetCPUCount(ctx, env, stderr_content);
  data.LatencyNS = latency;
  if (!count.ok()) {
    data.Err = count.error().Message();
  } else if (*count <= 0) {
    data.Err = fmt::format("Unexpected cpu count value: {}, should be bigger than 0", *count);
  } else {
    data.BandwidthMPS = *bandwidth / static_cast<double>(*count);
  }
  return Finish(id, ToJson(data), stderr_content);
}

// Derives hyper-threading from the threads per core that lscpu prints: 2 or more means enabled, 1
// means disabled.
schema::CollectResult CollectCPUThreadingInfo(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                              const schema::OptValues&) {
  const std::string id = "cpuThreadingInfo";
  std::string stderr_content;
  CPUThreadingInfo data;
  auto available = helpers::IsCommandAvailable(ctx, env.Exec, "lscpu");
  if (!available.ok() || !*available) {
    data.Err = !available.ok() ? available.error().Message()
                               : "Impossible to collect threading info due to lscpu unavailable";
    return Finish(id, ToJson(data), stderr_content);
  }
  auto run = helpers::ExecCmd(ctx, env.Exec, stderr_content, "lscpu", {});
  if (run.Err) {
    data.Err = run.Err.Message();
    return Finish(id, ToJson(data), stderr_content);
  }
  static const RE2 re(kThreadsRe);
  re2::StringPiece match;
  if (!re.Match(run.Stdout, 0, run.Stdout.size(), RE2::UNANCHORED, &match, 1)) {
    data.Err = fmt::format("Impossible to collect threading info due to missing lscpu output: {}", run.Stdout);
    return Finish(id, ToJson(data), stderr_content);
  }
  // "Thread(s) per core:" is 19 characters long, so cutting them leaves the number with its
  // padding: "Thread(s) per core:  2" gives "  2" and then 2. The pattern must keep matching from
  // the "T" for this offset to hold.
  auto threads = base::core::Atoi(helpers::Trim(std::string(match.substr(19)), " \t\r\n\v\f"));
  if (!threads.ok()) {
    data.Err = threads.error().Message();
  } else {
    data.HyperThreadingEnabled = *threads > 1;
  }
  return Finish(id, ToJson(data), stderr_content);
}

// Stores four kernel settings as raw files, with no parsing. Each is saved under its bare name,
// which is the name TransparentHugepageFileReader has to be given.
schema::CollectResult CollectTransparentHugepage(const base::core::ContextPtr&, const schema::CollectorEnv& env,
                                                 const schema::OptValues&) {
  schema::CollectResult result;
  result.Output = std::make_unique<schema::CollectorOutput>();
  for (const char* name : {"use_zero_page", "defrag", "shmem_enabled", "enabled"}) {
    result.Output->AddFileReadOnce(*env.Fs, base::fs::Join("/sys/kernel/mm/transparent_hugepage", name), name);
  }
  return result;
}

base::core::Result<std::vector<schema::FileInfo>> TransparentHugepageReader(schema::ReportReader& report,
                                                                            const std::string& host) {
  return helpers::FilesOfCollector(report, host, TransparentHugepage.ID);
}
base::core::Result<schema::FileInfo> TransparentHugepageFileReader(schema::ReportReader& report,
                                                                   const std::string& host, const std::string& name) {
  return helpers::FileOfCollector(report, host, TransparentHugepage.ID, name);
}

// Parses stored `free` output: a header line, then the memory line with six numbers, then the swap
// line with three. A missing or malformed line fails the whole read, so callers never get memory
// figures without swap figures.
base::core::Result<FreeRead> FreeReader(schema::ReportReader& report, const std::string& host) {
  static const helpers::ShellReader reader = helpers::MakeShellReader("free");
  auto out = reader(report, host);
  if (!out.ok()) return out.error();
  std::vector<std::string> pieces = helpers::SplitLines(out->Stdout);
  if (pieces.size() < 3) return base::core::MakeError("failed to read information about memory and swap");
  FreeRead read;
  auto mem = helpers::ScanInts(pieces[1], "Mem:", 6);
  if (!mem.ok()) return base::core::Wrap(mem.error(), "cannot parse memory information");
  read.Memory = {(*mem)[0], (*mem)[1], (*mem)[2], (*mem)[3], (*mem)[4], (*mem)[5]};
  // Some versions of free print a buffers/cache line between memory and swap, which moves swap to
  // the fourth line. The fourth is used only when the third lacks "Swap:" and a fourth exists;
  // otherwise the scan of the third line decides.
  const std::string& swap_line =
      pieces.size() > 3 && pieces[2].find("Swap:") == std::string::npos ? pieces[3] : pieces[2];
  auto swap = helpers::ScanInts(swap_line, "Swap:", 3);
  if (!swap.ok()) return base::core::Wrap(swap.error(), "cannot parse swap information");
  read.SwapSpace = {(*swap)[0], (*swap)[1], (*swap)[2]};
  return read;
}

// Converts a numactl size to bytes, with units as powers of 1024: "16 MB" gives 16 * 1048576 =
// 16777216. A number without a unit is returned unchanged, empty text is an error, and units match
// only in upper case.
base::core::Result<int64_t> ParseSize(const std::string& text) {
  std::vector<std::string> fields = helpers::Fields(text);
  auto number = fields.empty() ? base::core::Result<int64_t>(base::core::MakeError("unexpected EOF"))
                               : base::core::ParseInt(fields[0]);
  if (!number.ok()) {
    return base::core::Wrapf(number.error(), "unexpected error parsing numactl node size capture ('{}')", text);
  }
  if (fields.size() < 2) return *number;
  static const std::map<std::string, int64_t> units = {
      {"B", 1}, {"KB", 1LL << 10}, {"MB", 1LL << 20}, {"GB", 1LL << 30}, {"TB", 1LL << 40}};
  auto unit = units.find(fields[1]);
  if (unit == units.end()) {
    return base::core::Errorf("unexpected error parsing numactl node size unit capture ('{}')", fields[1]);
  }
  return *number * unit->second;
}

// Empty text gives an empty list without error, which suits a node that has memory but no
// processors. A single bad field fails the whole list.
base::core::Result<std::vector<int64_t>> ParseIntArray(const std::string& text) {
  std::vector<int64_t> out;
  for (const std::string& field : helpers::Fields(text)) {
    auto n = base::core::Atoi(field);
    if (!n.ok()) return base::core::Wrapf(n.error(), "unexpected error parsing numactl node cpu capture ('{}')", field);
    out.push_back(*n);
  }
  return out;
}

// Walks through the matching lines and merges them by node number. "node 0 cpus: 0 1" and "node 0
// size: 16 MB" fill the same entry, with Cpus {0, 1} and Size 16777216, so the order of the lines
// does not matter. Any value that fails to parse discards the whole result.
base::core::Result<std::map<int, NumaNodeInfo>> NumactlNodesReaderFromString(const std::string& text) {
  static const RE2 re(kReNumactlNodeLine);
  std::map<int, NumaNodeInfo> nodes;
  re2::StringPiece input(text);
  re2::StringPiece groups[4];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 4)) {
    // The match points into `text`, so pointer subtraction gives its offset. The next search
    // starts at its end, or one character further after an empty match, since otherwise the loop
    // would find the same empty match forever.
    size_t next = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = groups[0].empty() ? next + 1 : next;
    std::string index_text(groups[1]);
    auto index = base::core::Atoi(index_text);
    if (!index.ok()) {
      return base::core::Wrapf(
          index.error(), "unexpected error parsing int from numactl output for key 'index' value '{}'", index_text);
    }
    std::string key(groups[2]);
    std::string value = helpers::Trim(std::string(groups[3]), " \t\r\n\v\f");
    // Creates the node at its first line; later lines update the same entry, and a repeated key
    // overwrites the earlier value.
    NumaNodeInfo& node = nodes[static_cast<int>(*index)];
    if (key == "cpus") {
      auto cpus = ParseIntArray(value);
      if (!cpus.ok()) return cpus.error();
      node.Cpus = std::move(*cpus);
    } else if (key == "size" || key == "free") {
      auto size = ParseSize(value);
      if (!size.ok()) return size.error();
      (key == "size" ? node.Size : node.Free) = *size;
    }
  }
  return nodes;
}

// Fetches the stored output only; the parsing is kept apart in NumactlNodesReaderFromString so
// that it can run on plain text without a report.
base::core::Result<std::map<int, NumaNodeInfo>> NumactlNodesReader(schema::ReportReader& report,
                                                                   const std::string& host) {
  auto out = NumactlReader(report, host);
  if (!out.ok()) return out.error();
  return NumactlNodesReaderFromString(out->Stdout);
}

}  // namespace traskel::ops::report::collectors

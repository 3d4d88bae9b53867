// CPU extensions and models, frequency scaling, hyper-threading, idle time
// and CPU-memory bandwidth of every host.
#include <re2/re2.h>

#include <map>

#include "base/text/semver.h"
#include "db/dravik/server_version.h"
#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/helpers/helpers.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/host.h"

namespace traskel::ops::report::checkers {

using namespace internal;

namespace {

// Passed through Doc() in both version-dependent messages below, so either finding about AVX2
// missing from cpuinfo links to the same page.
constexpr const char* kAVX2Doc = "/dravik-report-redir/avx2-omitted-from-cpuid";

// A read failure is passed up unchanged, so callers can put its text into their Unavailable result
// instead of treating the host as lacking the feature or model.
base::core::Result<std::string> CPUInfo(schema::ReportReader& report, const std::string& host) {
  auto file = collectors::ProcFileReader(report, host, "cpuinfo");
  if (!file.ok()) return file.error();
  return Body(*file);
}

// Runs for hosts whose cpuinfo shows no AVX2 and looks for nodes that still report use_avx2 as ON.
// The node's version then sets the outcome: 6.7.3 gives nothing, 6.7.4 up to but not including
// 6.7.12 gives a Failure, and 6.7.12 or later gives a Warning.
Results CheckLoadDataCompile(schema::ReportReader& report, const std::string& host) {
  auto variables = helpers::ReadShowVariables(report, host);
  if (!variables.ok()) return {Warningf("Show variables output not obtained for host {}", host)};
  Results results;
  for (const auto& [id, node] : *variables) {
    std::string name = report.NodeInfo(id);
    // A node that failed to answer gets its own warning, and the loop goes on, so the host's other
    // nodes are still examined.
    if (!node.Err.ok()) {
      results.push_back(Warningf("show variables output not obtained for node {}", name));
      continue;
    }
    auto avx = node.Variables.find("use_avx2");
    // The comparison is case-sensitive and a missing variable counts as not enabled, so a value of
    // "on" ends here without a result.
    if (avx == node.Variables.end() || avx->second != "ON") continue;
    auto version_text = node.Variables.find("dravik_version");
    if (version_text == node.Variables.end()) {
      results.push_back(Failuref("dravik_version for {} not found in show variables output", name));
      continue;
    }
    // Both comparisons below need a parsed version. Text such as "7.0" is reported as a Failure
    // rather than guessed into a version band.
    auto version = base::text::ParseSemVer(version_text->second);
    if (!version.ok()) {
      results.push_back(Failuref("failed to parse dravik_version {}", version_text->second));
      continue;
    }
    if (base::text::CompareSemVer(*version, base::text::SemVer{6, 7, 4}) < 0) continue;
    if (base::text::CompareSemVer(*version, base::text::SemVer{6, 7, 12}) < 0) {
      results.push_back(Failuref("Unable to compile LOAD DATA on node {}. For details see {}", name, Doc(kAVX2Doc)));
    } else {
      results.push_back(Warningf("Important avx2 optimizations are be partially disabled, despite likely hardware "
                                 "support. This may be caused by an old or misconfigured hypervisor. Detected for "
                                 "node {}. For details see {}",
                                 name, Doc(kAVX2Doc)));
    }
  }
  return results;
}

}  // namespace

Results CpuFeaturesCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto text = CPUInfo(report, host);
    if (!text.ok()) {
      results.push_back(check::UnavailableForHost("cpuinfo", host, text.error()));
      continue;
    }
    if (!RE2::PartialMatch(*text, SseRe())) results.push_back(Failuref("SSE4.2 CPU extensions unavailable on {}", host));
    // Node variables are read only when this match fails, so a host with AVX2 does not need
    // showVariables data. Node results are appended after the host's own warning to keep the two
    // together.
    if (!RE2::PartialMatch(*text, AvxRe())) {
      results.push_back(Warningf("AVX2 CPU extensions unavailable on {}", host));
      Results nodes = CheckLoadDataCompile(report, host);
      results.insert(results.end(), nodes.begin(), nodes.end());
    }
  }
  return results;
}

// Works in two passes: each host's model names are counted first, then merged into a map from
// model to hosts. The two order vectors remember first appearance, because std::map iterates by
// key and would otherwise list Epyc before Xeon whatever the report order.
Results CpuModelCheck(schema::ReportReader& report) {
  Results results;
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> models;
  for (const auto& host : report.Hosts()) {
    auto text = CPUInfo(report, host);
    if (!text.ok()) {
      results.push_back(check::UnavailableForHost("cpuinfo", host, text.error()));
      continue;
    }
    std::vector<std::string> host_order;
    std::map<std::string, int> counts;
    // This is a view into *text that FindAndConsume moves past each match, so the loop ends once
    // no model name is left. The string must outlive the view.
    re2::StringPiece input(*text);
    std::string model;
    while (RE2::FindAndConsume(&input, CpuModelNameRe(), &model)) {
      // operator[] creates a missing count as 0, so the test is true just on a model's first
      // occurrence and host_order stays free of duplicates.
      if (counts[model]++ == 0) host_order.push_back(model);
    }
    // The file was readable but held no model name. The host is reported as Unavailable and stays
    // out of the comparison across hosts.
    if (counts.empty()) {
      results.push_back(check::UnavailableForHost("model name", host, "not found in cpuinfo"));
      continue;
    }
    if (counts.size() > 1) {
      results.push_back(Warningf("CPU models not the same on host {}", host));
      for (const auto& m : host_order) results.push_back(Notef("{} ({})", m, counts[m]));
    }
    // A host with two models is listed under both, so a single mixed host is enough to trigger the
    // report-wide warning as well.
    for (const auto& m : host_order) {
      if (!models.count(m)) order.push_back(m);
      models[m].push_back(host);
    }
  }
  // Size 0 also lands here when no host yielded a model; order is then empty and no note is added.
  if (models.size() <= 1) {
    for (const auto& m : order) results.push_back(Notef("{} on all", m));
  } else {
    results.push_back({Status::Warning, "Not all CPU models the same"});
    for (const auto& m : order) results.push_back(Notef("CPU model {} on {}", m, fmt::join(models[m], ", ")));
  }
  return results;
}

// Turns one host's record into results, with turbo, collector error and stderr findings first and
// the per-CPU governor state last. One turbo flag being set is enough to avoid the warning, and an
// unrecognized turbo state is not reported as disabled.
Results CheckCPUFreqInfo(const collectors::CPUFreqInfo& info, const std::vector<schema::FileInfo>& files,
                         const std::string& host) {
  Results results;
  if (!info.Unrecognized && !info.IntelPStateTurbo && !info.AcpiCPUFreqBoost) {
    results.push_back(Warningf("turbo mode is disabled for {}", host));
  }
  if (!info.Err.empty()) results.push_back(Warningf("cpu list collector on {} encountered error: {}", host, info.Err));
  if (!files.empty()) {
    results.push_back(Notef("cpu freq info collector on {} had non-empty stderr output, can be found at {}/{}", host,
                            "cpuFreqInfo", files.front().Path));
  }
  // Without a cpufreq driver the per-CPU entries carry no usable state, so the function returns
  // before reading them, even if one claims powersave.
  if (info.PowerSaveUnrecognized) {
    results.push_back(Notef(
        "wasn't able to get powersave state on {} due to cpufreq driver disabled for your kernel", host));
    return results;
  }
  std::vector<std::string> unrecognized, powersave;
  // An error outranks unrecognized, which outranks powersave, so a CPU falls into at most one
  // group. Errors are emitted inside the loop and thus precede the two grouped lines, which are
  // built afterwards.
  for (const auto& cpu : info.PowerSave) {
    if (!cpu.Err.empty()) {
      results.push_back(
          Warningf("power save info collector for {} on {} encountered error: {}", cpu.CPU, host, cpu.Err));
    } else if (cpu.Unrecognized) {
      unrecognized.push_back(cpu.CPU);
    } else if (cpu.PowerSave) {
      powersave.push_back(cpu.CPU);
    }
  }
  if (!powersave.empty()) {
    results.push_back(Warningf("powersave enabled for [{}] on {}", fmt::join(powersave, " "), host));
  }
  if (!unrecognized.empty()) {
    results.push_back(Notef("wasn't able to get powersave state for [{}] on {}: couldn't find governor info at "
                            "/sys/devices/system/cpu/<cpu>/cpufreq/scaling_governor",
                            fmt::join(unrecognized, " "), host));
  }
  return results;
}

Results CpuFreqPolicyCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = collectors::CPUFreqInfoReader(report, host);
    // Record is dereferenced below, so a failed read has to leave the iteration here.
    if (!read.Err.ok()) {
      results.push_back(check::UnavailableForHost("cpuFreqInfo", host, read.Err));
      continue;
    }
    Results r = CheckCPUFreqInfo(*read.Record, read.Files, host);
    results.insert(results.end(), r.begin(), r.end());
  }
  return results;
}

// A collector error does not stop the hyper-threading test, so one host can get both warnings.
Results CheckCPUThreadingInfo(const collectors::CPUThreadingInfo& info, const std::vector<schema::FileInfo>& files,
                              const std::string& host) {
  Results results;
  if (!info.Err.empty()) {
    results.push_back(Warningf("cpu threading collector on {} encountered error: {}", host, info.Err));
  }
  if (!info.HyperThreadingEnabled) results.push_back(Warningf("hyperthreading is disabled for {}", host));
  // Adds at most one note per host: entries without a body or with whitespace alone are passed
  // over, and the loop stops at the first one reported.
  for (const auto& file : files) {
    if (!file.Body) continue;
    auto text = Body(file);
    // An empty string also gives npos and counts as blank. If the body cannot be read, blank is
    // false and the file is still mentioned.
    bool blank = text.ok() && text->find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    if (blank) continue;
    results.push_back(Notef("cpu threading collector on {} had non-empty stderr output, can be found at {}/{}", host,
                            "cpuThreadingInfo", file.Path));
    break;
  }
  return results;
}

Results CpuHyperThreadingCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = collectors::CPUThreadingInfoReader(report, host);
    if (!read.Err.ok()) {
      results.push_back(check::UnavailableForHost("cpuThreadingInfo", host, read.Err));
      continue;
    }
    Results r = CheckCPUThreadingInfo(*read.Record, read.Files, host);
    results.insert(results.end(), r.begin(), r.end());
  }
  return results;
}

// Both limits are exclusive: with Fail 5 and Warn 25, 4.9 fails, 5 and 24.99 warn, and 25 passes.
// Fail is tested first, so the Warning branch is reachable only when Warn is greater than Fail.
Results CpuIdleCheck(schema::ReportReader& report, const schema::FloatThreshold& limits) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto table = collectors::helpers::MakeShellOutputTableReader(collectors::CPUUtilization, report, host);
    if (!table.ok()) {
      results.push_back(check::UnavailableForHost("cpuUtilization", host, table.error()));
      continue;
    }
    // Reads the column by its header from row 0. A missing column and a non-numeric cell both come
    // back as an error and make the host Unavailable.
    auto idle = table->GetFloat("%idle", 0);
    if (!idle.ok()) {
      results.push_back(check::UnavailableForHost("cpuUtilization", host, idle.error()));
      continue;
    }
    // One template serves both severities, with the crossed limit filled in rather than the
    // measured value. As a run-time pointer it needs fmt::runtime to get past compile-time format
    // checking.
    const char* text = "The CPU is idle less than {}% of the time on {}. Please check and throttle your workload";
    if (*idle < limits.Fail) {
      results.push_back({Status::Failure, fmt::format(fmt::runtime(text), V(limits.Fail), host)});
    } else if (*idle < limits.Warn) {
      results.push_back({Status::Warning, fmt::format(fmt::runtime(text), V(limits.Warn), host)});
    }
  }
  return results;
}

Results CheckCPUMemoryBandwidth(const collectors::CPUMemodyBandwidth& info,
                                const std::vector<schema::FileInfo>& files, const std::string& host) {
  Results results;
  // A collector error suppresses both limit tests, since readings left at 0 would otherwise be
  // reported as too little bandwidth.
  if (!info.Err.empty()) {
    results.push_back(Warningf("cpu-memory bandwidth collector on {} encountered error: {}", host, info.Err));
  } else {
    // 4096 Mb/s equals the 4 Gb/s named in the message (4 * 1024). Exactly 4096 passes and 4095.5
    // warns.
    if (info.BandwidthMPS < 4096) {
      results.push_back(Warningf("cpu-memory bandwidth on {} ({} Mb/s per CPU) is too low. It should be at least {} "
                                 "Gb/s per CPU",
                                 host, V(info.BandwidthMPS), 4));
    }
    // Exactly 500000 ns, half a millisecond, is still accepted; bandwidth and latency are judged
    // separately, so both can warn for one host.
    if (info.LatencyNS > 500000) {
      results.push_back(Warningf("cpu-memory latency on {} ({}ns) is too high. It should be {}ns at most", host,
                                 V(info.LatencyNS), 500000));
    }
  }
  // The presence of a file is enough here, whatever its content, unlike the hyper-threading check,
  // which skips blank ones.
  if (!files.empty()) {
    results.push_back(Notef("cpu-memory bandwidth collector on {} had non-empty stderr output, can be found at {}/{}",
                            host, "cpuMemoryBandwidth", files.front().Path));
  }
  return results;
}

Results CpuMemoryBandwidthCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = collectors::CPUMemoryBandwidthReader(report, host);
    if (!read.Err.ok()) {
      results.push_back(check::UnavailableForHost("cpuMemoryBandwidth", host, read.Err));
      continue;
    }
    Results r = CheckCPUMemoryBandwidth(*read.Record, read.Files, host);
    results.insert(results.end(), r.begin(), r.end());
  }
  return results;
}

}  // namespace traskel::ops::report::checkers

// Memory cgroups of node processes, committed memory, major page faults,
// swap use and size, and the out-of-memory killer on every host.
#include <limits>

#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/helpers/helpers.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/host.h"

namespace traskel::ops::report::checkers {

using namespace internal;

namespace {

// One process on one node, passed from CgroupMemoryUsageCheck to the check of its cgroup version.
// The file list is borrowed, so it must outlive this struct. The raw nodeID builds paths into that
// list, while formattedNodeID appears in messages; swapping them would make the lookups miss.
struct checkerData {
  const std::vector<schema::FileInfo>* files;
  schema::FloatThreshold threshold;
  std::string processType;
  std::string nodeID;
  std::string formattedNodeID;
  std::string cGroupName;
};

// Divides by 2^20, so 900 * 2^20 bytes print as 900.00 and a gibibyte as 1024.00.
double MB(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

// Returns 1 or 2 with the cgroup's name, or 0 when no memory controller is found. The prefix is
// "node/process", the same start of path that the version checks build for themselves. Missing or
// unreadable controller lists also end as 0, so the caller skips such a process without a result.
std::pair<int, std::string> GetCGroupMemoryControllerVersionAndName(const std::map<std::string, std::string>& groups,
                                                                    const std::vector<schema::FileInfo>& files,
                                                                    const std::string& prefix) {
  // A version 1 entry wins before any file is looked up. A process listed under both versions is
  // therefore judged by its version 1 files.
  if (auto memory = groups.find("memory"); memory != groups.end()) return {1, memory->second};
  auto controllers = helpers::FindFileInList(prefix + "/cgroupv2/cgroup.controllers", files);
  if (!controllers.ok()) return {0, ""};
  auto text = Body(*controllers);
  if (!text.ok()) return {0, ""};
  std::string line = *text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  size_t start = 0;
  // Walks the blank-separated names. For "cpu memory", start goes from 0 to 4, and the second name
  // ends at the line's length, 10. After the last name start is one past the length, which ends
  // the loop; an empty line ends after one pass.
  while (start <= line.size()) {
    size_t blank = line.find(' ', start);
    if (blank == std::string::npos) blank = line.size();
    // Compares the whole name, so a longer one that merely begins with "memory" does not match.
    if (line.compare(start, blank - start, "memory") == 0) {
      // The controller is there even when the process has no "cgroupv2" entry, so the version
      // stays 2 and just the name is empty.
      auto v2 = groups.find("cgroupv2");
      return {2, v2 == groups.end() ? "" : v2->second};
    }
    start = blank + 1;
  }
  return {0, ""};
}

// All or nothing: the first file that is missing, unreadable or not a number ends the call with
// its error. On success each requested name is a key, which is why callers can use at() without a
// test.
base::core::Result<std::map<std::string, uint64_t>> MapCGroupFilesValuesToFileNames(
    const std::string& prefix, const std::vector<std::string>& names, const std::vector<schema::FileInfo>& files) {
  std::map<std::string, uint64_t> values;
  for (const auto& name : names) {
    auto file = helpers::FindFileInList(prefix + "/" + name, files);
    if (!file.ok()) return file.error();
    auto text = Body(*file);
    if (!text.ok()) return text.error();
    std::string value = *text;
    // Text made of nothing but line breaks is handled too: the first search gives npos and erases
    // everything, then npos + 1 wraps to 0 and the second erase works on an empty string.
    value.erase(0, value.find_first_not_of("\r\n"));
    value.erase(value.find_last_not_of("\r\n") + 1);
    // "max" means no limit. The largest integer lets callers compare as usual: a gibibyte divided
    // by it is a tiny fraction of a percent, and no usage can exceed it.
    if (value == "max") {
      values[name] = std::numeric_limits<uint64_t>::max();
      continue;
    }
    auto number = base::core::ParseUint(value);
    if (!number.ok()) return number.error();
    values[name] = *number;
  }
  return values;
}

namespace {

Result GetProcessInsideMemoryCGroupNote(const checkerData& d) {
  return Notef("The process {} on node {} is running within the {} memory cgroup", d.processType, d.formattedNodeID,
               d.cGroupName);
}

// Here the note is given for the root cgroup "/" as well, and it precedes the unavailable result,
// so the reader learns which cgroup could not be judged.
Results Unreadable(const checkerData& d, const base::core::Error& err) {
  return {GetProcessInsideMemoryCGroupNote(d), check::UnavailableForNode("cgroupInfo", d.formattedNodeID, err)};
}

Results CheckMemoryCGroupV1(const checkerData& d) {
  auto values = MapCGroupFilesValuesToFileNames(d.nodeID + "/" + d.processType + "/memory",
                                                {"memory.usage_in_bytes", "memory.limit_in_bytes"}, *d.files);
  if (!values.ok()) return Unreadable(d, values.error());
  uint64_t usage = values->at("memory.usage_in_bytes"), limit = values->at("memory.limit_in_bytes");
  Results results;
  // The casts matter: integer division would give 0 for usage below the limit. With 900 MB of 1024
  // MB the result is about 87.9 percent. A zero limit does not trap in floating point; nonzero
  // usage gives infinity and warns.
  if (static_cast<double>(usage) / static_cast<double>(limit) * 100 > d.threshold.Warn) {
    results.push_back(Warningf("The {:.2f} MB memory usage of process {} on node {} running within the {} memory "
                               "cgroup is approaching the {:.2f} MB limit",
                               MB(usage), d.processType, d.formattedNodeID, d.cGroupName, MB(limit)));
  }
  // A warning already names the cgroup, so the note is added just when there is none, and not for
  // the root cgroup.
  if (results.empty() && d.cGroupName != "/") results.push_back(GetProcessInsideMemoryCGroupNote(d));
  return results;
}

// Tests two limits independently, so one process can get two warnings: nearing memory.max is
// relative to the Warn percentage, while passing memory.high is a plain comparison. All three
// files must be readable, or neither test runs.
Results CheckMemoryCGroupV2(const checkerData& d) {
  auto values = MapCGroupFilesValuesToFileNames(d.nodeID + "/" + d.processType + "/cgroupv2",
                                                {"memory.current", "memory.max", "memory.high"}, *d.files);
  if (!values.ok()) return Unreadable(d, values.error());
  uint64_t current = values->at("memory.current"), max = values->at("memory.max"), high = values->at("memory.high");
  Results results;
  if (static_cast<double>(current) / static_cast<double>(max) * 100 > d.threshold.Warn) {
    results.push_back(Warningf("The {:.2f} MB memory usage of process {} on node {} running within the {} memory "
                               "cgroupv2 is approaching the {:.2f} MB limit",
                               MB(current), d.processType, d.formattedNodeID, d.cGroupName, MB(max)));
  }
  // Strictly greater, so usage equal to the throttle limit is accepted. A "max" here was mapped to
  // the largest integer and cannot be passed.
  if (static_cast<double>(current) > static_cast<double>(high)) {
    results.push_back(Warningf("The {:.2f} MB memory usage of process {} on node {} running within the {} memory "
                               "cgroupv2 has surpassed the {:.2f} MB throttle limit and may degrade the node's "
                               "performance",
                               MB(current), d.processType, d.formattedNodeID, d.cGroupName, MB(high)));
  }
  if (results.empty() && d.cGroupName != "/") results.push_back(GetProcessInsideMemoryCGroupNote(d));
  return results;
}

}  // namespace

// An unreadable host yields one unavailable result and the loop goes on, so one bad host does not
// hide the others.
Results CgroupMemoryUsageCheck(schema::ReportReader& report, const schema::FloatThreshold& limits) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = collectors::CGroupInfoStatusReader(report, host);
    if (!read.Err.ok()) {
      results.push_back(check::UnavailableForHost("cgroupInfo", host, read.Err));
      continue;
    }
    for (const auto& [node_id, processes] : read.Record->Nodes) {
      for (const auto& [process_type, groups] : processes) {
        auto [version, name] =
            GetCGroupMemoryControllerVersionAndName(groups.CGroups, read.Files, node_id + "/" + process_type);
        if (version == 0) continue;
        // The pointer refers into read, which lives until this host's iteration ends; d must not
        // be kept longer.
        checkerData d{&read.Files, limits, process_type, node_id, report.NodeInfo(node_id), name};
        Results r = version == 1 ? CheckMemoryCGroupV1(d) : CheckMemoryCGroupV2(d);
        results.insert(results.end(), r.begin(), r.end());
      }
    }
  }
  return results;
}

namespace {

// Judges the first data row of one column per host. Because msg is a runtime format string, the
// compiler cannot check it: it must take the threshold first and the host second.
Results SampledRate(schema::ReportReader& report, const schema::Collector& collector, const char* column,
                    const char* msg, const schema::FloatThreshold& limits) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto table = collectors::helpers::MakeShellOutputTableReader(collector, report, host);
    if (!table.ok()) {
      results.push_back(check::UnavailableForHost(collector.ID, host, table.error()));
      continue;
    }
    auto value = table->GetFloat(column, 0);
    if (!value.ok()) {
      results.push_back(check::UnavailableForHost(collector.ID, host, value.error()));
      continue;
    }
    // Fail is tested before Warn so that a host gets one result, the more severe. Both tests are
    // strict: with limits 10 and 20, a value of 20 warns and 25 fails. The message shows the limit
    // crossed, not the measured value.
    if (*value > limits.Fail) {
      results.push_back({Status::Failure, fmt::format(fmt::runtime(msg), V(limits.Fail), host)});
    } else if (*value > limits.Warn) {
      results.push_back({Status::Warning, fmt::format(fmt::runtime(msg), V(limits.Warn), host)});
    }
  }
  return results;
}

}  // namespace

Results MemoryCommittedCheck(schema::ReportReader& report, const schema::FloatThreshold& limits) {
  return SampledRate(report, collectors::MemoryCommitted, "%commit",
                     "The workload requires over {}% more memory on host {}", limits);
}
Results MajorPageFaultsCheck(schema::ReportReader& report, const schema::FloatThreshold& limits) {
  return SampledRate(report, collectors::MajorPageFaults, "majflt/s",
                     "The system has made more than {} major page faults per second on {}. Please check workload "
                     "and memory utilization",
                     limits);
}
Results SwapUsageCheck(schema::ReportReader& report, const schema::FloatThreshold& limits) {
  return SampledRate(report, collectors::SwapUsage, "%swpused",
                     "The swap usage is more than {}% on {}. Please check your workload or add more memory", limits);
}

Results SwapEnabledCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto free = collectors::FreeReader(report, host);
    if (!free.ok()) {
      results.push_back(check::UnavailableForHost("free", host, free.error()));
      continue;
    }
    // Strictly below a tenth: with 16000 of memory, 1599 of swap fails and 1600 passes. A host
    // with memory but no swap at all fails as well.
    if (static_cast<double>(free->Memory.Total) * 0.1 > static_cast<double>(free->SwapSpace.Total)) {
      results.push_back(Failuref("The total swap memory on {} is less than 10% of the physical memory: [{}/{}]", host,
                                 free->SwapSpace.Total, free->Memory.Total));
    }
  }
  return results;
}

Results OutOfMemoryCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto dmesg = collectors::DmesgReader(report, host);
    if (!dmesg.ok()) {
      results.push_back(check::UnavailableForHost("dmesg", host, dmesg.error()));
      continue;
    }
    const std::string needle = "invoked oom-killer";
    int count = 0;
    // Each search resumes after the previous match, so occurrences are counted, not lines, and the
    // loop must advance to end.
    for (size_t pos = dmesg->Stdout.find(needle); pos != std::string::npos;
         pos = dmesg->Stdout.find(needle, pos + needle.size())) {
      ++count;
    }
    if (count > 0) {
      results.push_back(Failuref("Found {} invocations in dmesg of the Linux out-of-memory killer on {}", count, host));
    }
  }
  // Called once after the loop, with the results of all hosts, so the documentation note is not
  // repeated per host.
  AddDocNoteOnFailure(results, "/dravik-report-redir/oom-killer-invocations");
  return results;
}

}  // namespace traskel::ops::report::checkers

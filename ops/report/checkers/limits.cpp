// Open-file limits of the node processes, socket buffer ceilings and the
// kernel version of every host.
#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/helpers/helpers.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/collectors/helpers/readers.h"
#include "ops/report/collectors/host.h"

namespace traskel::ops::report::checkers {

using namespace internal;

namespace {

// Appears only in the text of results. The process data is read through DravikdProcessesReader,
// which is not given this ID.
constexpr const char* kProcessLimitsID = "dravikdProcessLimits";
constexpr int64_t kMinNodeOpenFiles = 1000000;
// fs.file-max has two thresholds: below kMinFileMax is a Failure, and from there to just under
// this value a Warning. So 127999 fails, 128000 warns and 1024000 gives no result.
constexpr uint64_t kRecommendedFileMax = 1024000;
constexpr uint64_t kMinFileMax = 128000;
constexpr int64_t kMinBufferMax = 8388606;

}  // namespace

// Finds the open-files row anywhere in the text and reads its two numbers. A row the pattern does
// not match, such as one with unlimited in both columns, is reported as not found, not as a number
// that failed to parse.
base::core::Result<Limits> ParseLimits(const std::string& text) {
  re2::StringPiece whole, soft, hard;
  if (!MaxOpenFilesRe().Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) {
    return base::core::MakeError("cannot find 'Max open file' limits in file");
  }
  // Group 0 is the whole match, quoted in the errors below; group 1 is the soft limit and group 2
  // the hard one. The pieces point into text and hold no copy of it.
  re2::StringPiece groups[3];
  MaxOpenFilesRe().Match(text, 0, text.size(), RE2::UNANCHORED, groups, 3);
  Limits limits;
  auto s = base::core::ParseInt(groups[1]);
  if (!s.ok()) return base::core::MakeError(fmt::format("failed to parse soft limit from '{}'", groups[0]));
  auto h = base::core::ParseInt(groups[2]);
  if (!h.ok()) return base::core::MakeError(fmt::format("failed to parse hard limit from '{}'", groups[0]));
  limits.Soft = *s;
  limits.Hard = *h;
  return limits;
}

// Returns the findings for one host and the lowest limit among its nodes, or -1 when no limit
// could be determined. A node whose limits cannot be found, read or parsed adds a Warning and is
// left out of the minimum, so the other nodes still count.
std::pair<Results, int64_t> CheckMaxOpenFilesLimit(const collectors::database::DravikdProcessesInfo& info,
                                                   const std::vector<schema::FileInfo>& files,
                                                   const std::string& host) {
  Results results;
  // A collector error ends the check with this one Warning, even when node IDs were listed, and
  // without the Failure for an undetermined limit.
  if (!info.Err.empty()) {
    results.push_back(Warningf("collector {} on host {} encountered error: {}", kProcessLimitsID, host, info.Err));
    return {results, -1};
  }
  // There is no return here: without nodes the list of limits stays empty, so the Failure below
  // follows this Warning.
  if (info.DravikIds.empty()) results.push_back(Warningf("there were no nodes on host {}", host));
  std::vector<int64_t> limits;
  for (const auto& id : info.DravikIds) {
    auto file = helpers::FindFileInList(id, files);
    if (!file.ok()) {
      results.push_back(Warningf("cannot find limits for node {} on host {}: {}", id, host, file.error().Message()));
      continue;
    }
    auto text = Body(*file);
    if (!text.ok()) {
      results.push_back(Warningf("cannot read limits for node {} on host {}: {}", id, host, text.error().Message()));
      continue;
    }
    auto parsed = ParseLimits(*text);
    if (!parsed.ok()) {
      results.push_back(
          Warningf("cannot parse limits for node {} on host {}: {}", id, host, parsed.error().Message()));
      continue;
    }
    if (parsed->Soft != parsed->Hard) {
      results.push_back(Notef("node {} on host {} had different soft and hard limits: {}, {}", id, host,
                              parsed->Soft, parsed->Hard));
    }
    // The smaller value stands for the node: soft 65536 with hard 1048576 counts as 65536.
    limits.push_back(std::min(parsed->Soft, parsed->Hard));
  }
  // Has to precede minmax_element, which returns end iterators for an empty range, and those must
  // not be dereferenced.
  if (limits.empty()) {
    results.push_back(Failuref("cannot determine 'Max open files limit' on host {}", host));
    return {results, -1};
  }
  auto [lo, hi] = std::minmax_element(limits.begin(), limits.end());
  if (*lo != *hi) {
    results.push_back(Notef("different nodes on host {} had different limits:  min - {}, max - {}", host, *lo, *hi));
  }
  if (*lo < kMinNodeOpenFiles) {
    results.push_back(Failuref("max open files limit too low on {} ({}), it must be at least {}", host, *lo,
                               kMinNodeOpenFiles));
  }
  return {results, *lo};
}

Results MaxOpenFilesCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = collectors::database::DravikdProcessesReader(report, host);
    if (!read.Err.ok()) {
      results.push_back(check::UnavailableForHost(kProcessLimitsID, host, read.Err));
      continue;
    }
    auto [host_results, host_limit] = CheckMaxOpenFilesLimit(*read.Record, read.Files, host);
    results.insert(results.end(), host_results.begin(), host_results.end());
    auto max = collectors::SysctlReader(report, host, "fs.file-max");
    if (!max.ok()) {
      results.push_back(check::UnavailableForHost("fs.file-max", host, max.error()));
      continue;
    }
    if (*max < kMinFileMax) {
      results.push_back(Failuref("fs.file-max = {} is too low on {}, recommended value is {}, minimum value is {}",
                                 *max, host, kRecommendedFileMax, kMinFileMax));
    } else if (*max < kRecommendedFileMax) {
      results.push_back(
          Warningf("fs.file-max = {} might be low on {}, recommended minimum is {}", *max, host, kRecommendedFileMax));
    }
    // The -1 of an undetermined limit must be ruled out before the cast, which would turn it into
    // the largest uint64_t and raise this Warning for nearly any fs.file-max.
    if (host_limit >= 0 && static_cast<uint64_t>(host_limit) > *max) {
      results.push_back(Warningf("max open files limit ({}) is set higher than fs.file-max value ({}) on {}",
                                 host_limit, *max, host));
    }
  }
  // Called once after the loop, so the documentation note comes after the findings of all hosts
  // and is not repeated for each.
  AddDocNoteOnFailure(results, "/dravik-report-redir/increase-file-descriptor-limit");
  return results;
}

namespace {

// Gives at most one result. A file that cannot be obtained is Unavailable, one that cannot be read
// or parsed is a Warning, and only a number below the minimum is a Failure.
Results CheckBufferMax(schema::ReportReader& report, const std::string& host, const std::string& parameter) {
  auto file = collectors::ProcFileReader(report, host, "sys/net/core/" + parameter);
  if (!file.ok()) return {check::UnavailableForHost("proc", host, file.error())};
  auto text = Body(*file);
  if (!text.ok()) {
    return {Warningf("cannot read /proc/sys/net/core/{} on host {}: {}", parameter, host, text.error().Message())};
  }
  std::string trimmed = *text;
  // If the text is all whitespace, this erase gets npos and empties the string. The next one then
  // computes npos + 1, which wraps to 0 and is valid on an empty string, so ParseInt is left to
  // report the problem.
  trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n\v\f"));
  trimmed.erase(trimmed.find_last_not_of(" \t\r\n\v\f") + 1);
  auto value = base::core::ParseInt(trimmed);
  if (!value.ok()) return {Warningf("cannot parse {} value on host {}: {}", parameter, host, value.error().Message())};
  if (*value < kMinBufferMax) {
    return {Failuref("{} value ({}) on host {} is too low. This value should be at least {}", parameter, *value,
                     host, kMinBufferMax)};
  }
  return {};
}

}  // namespace

Results NetworkBuffersMaxCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    // Each parameter is checked on its own, so trouble with one does not hide the result of the
    // other.
    for (const char* parameter : {"rmem_max", "wmem_max"}) {
      Results r = CheckBufferMax(report, host, parameter);
      results.insert(results.end(), r.begin(), r.end());
    }
  }
  return results;
}

Results KernelVersionsCheck(schema::ReportReader& report) {
  Results results;
  // Versions in the order they were first seen. The map sorts its keys as text, so the report
  // takes its order from here.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> versions;
  for (const auto& host : report.Hosts()) {
    auto file = collectors::ProcFileReader(report, host, "version");
    // Folds a failure to get the file and a failure to read it into one Result, so both end in the
    // same Unavailable below.
    base::core::Result<std::string> text = file.ok() ? Body(*file) : base::core::Result<std::string>(file.error());
    if (!text.ok()) {
      results.push_back(check::UnavailableForHost("/proc/version", host, text.error()));
      continue;
    }
    std::string version, major, minor;
    if (!RE2::PartialMatch(*text, KernelVersionRe(), &version, &major, &minor)) {
      results.push_back(check::UnavailableForHost("/proc/version", host, "not found in /proc/version"));
      continue;
    }
    // Kernels 2.0 to 2.6 are no longer supported. The major number is
    // compared as a number now that it may have more than one digit.
    auto major_number = base::core::ParseInt(major);
    if (major_number.ok() && *major_number <= 2 && minor <= "60") {
      results.push_back(Failuref("Kernel version {} is not supported on {}", version, host));
    }
    // Must run before the next line, whose operator[] creates the key; after it, count would be 1
    // and no version would enter order.
    if (!versions.count(version)) order.push_back(version);
    versions[version].push_back(host);
  }
  // Only hosts whose version was extracted are counted, including those just reported as
  // unsupported. If there were none, neither branch adds anything.
  if (versions.size() == 1) {
    results.push_back(Notef("{} on all", order.front()));
  } else if (versions.size() > 1) {
    results.push_back({Status::Failure, "Not all kernel versions the same"});
    for (const auto& version : order) {
      results.push_back(Notef("{} on {}", version, fmt::join(versions[version], ", ")));
    }
  }
  return results;
}

}  // namespace traskel::ops::report::checkers

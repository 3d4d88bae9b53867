// vm.max_map_count, vm.min_free_kbytes, overcommit, swappiness and
// transparent huge pages of every host.
#include <re2/re2.h>

#include <set>

#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/collectors/host.h"

namespace traskel::ops::report::checkers {

using namespace internal;

namespace {

constexpr const char* kVMSettingsDoc = "/dravik-report-redir/configure-linux-vm-settings";
constexpr const char* kTHPDoc = "/dravik-report-redir/transparent-hugepage";

// The host's meminfo text, or the Unavailable result.
base::core::Result<std::string> MemInfo(schema::ReportReader& report, const std::string& host, Results& results) {
  // Either failure below adds one result before the error is returned. Callers only move on to the
  // next host; a result of their own would report the same problem twice.
  auto file = collectors::ProcFileReader(report, host, "meminfo");
  if (!file.ok()) {
    results.push_back(check::UnavailableForHost("meminfo", host, file.error()));
    return file.error();
  }
  auto text = Body(*file);
  if (!text.ok()) results.push_back(check::UnavailableForHost("meminfo", host, text.error()));
  return text;
}

// Group 1 of `re` in `text`, or the Unavailable result for `resource`.
bool Group1(const RE2& re, const std::string& text, const char* resource, const std::string& host,
            std::string* out, Results& results) {
  // The pattern needs a capture group for `out`, which is filled only on a match. Callers leave
  // the host when this returns false, as the result has already been added.
  if (RE2::PartialMatch(text, re, out)) return true;
  results.push_back(check::UnavailableForHost(resource, host, "not found in meminfo"));
  return false;
}

}  // namespace

Results MaxMapCountCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto value = collectors::SysctlReader(report, host, "vm.max_map_count");
    if (!value.ok()) {
      results.push_back(check::UnavailableForHost("sysctl", host, value.error()));
      continue;
    }
    // The limit itself passes: 1000000000 is accepted and 999999999 fails.
    if (*value < 1000000000) results.push_back(Failuref("vm.max_map_count = {} too low on {}", *value, host));
  }
  // Called after the loop so that one note follows the results of all hosts. Hosts that are merely
  // unavailable do not bring it about.
  AddDocNoteOnFailure(results, kVMSettingsDoc);
  return results;
}

// A host yields at most one result besides the closing note, because each missing input ends its
// turn.
Results MinFreeKbytesCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto value = collectors::SysctlReader(report, host, "vm.min_free_kbytes");
    if (!value.ok()) {
      results.push_back(check::UnavailableForHost("sysctl", host, value.error()));
      continue;
    }
    auto meminfo = MemInfo(report, host, results);
    if (!meminfo.ok()) continue;
    std::string total_text;
    if (!Group1(MemTotalRe(), *meminfo, "MemTotal", host, &total_text, results)) continue;
    // The pattern can capture text that is not a number, such as "lots". That counts as a Failure
    // and so also brings the documentation note, unlike a missing MemTotal line.
    auto total = base::core::ParseUint(total_text);
    if (!total.ok()) {
      results.push_back(Failuref("expected MemTotal to be an integer on {}, got {}", host, total_text));
      continue;
    }
    // One percent of memory in kB, capped at 4 GiB. 16000000 kB gives 160000; 1073741824 kB would
    // give 10737418 and is cut to 4194304. The template argument is spelled out because the
    // literal is an int and the type could not be deduced.
    uint64_t minimum = std::min<uint64_t>(*total / 100, 4194304);
    if (*value < minimum) {
      results.push_back(Failuref("vm.min_free_kbytes = {} is too low on {}, and must be at least {}", *value,
                                 host, minimum));
    }
  }
  AddDocNoteOnFailure(results, kVMSettingsDoc);
  return results;
}

// All three inputs are read before anything is judged. A host without CommitLimit is therefore
// reported as unavailable even if its overcommit mode alone would earn a warning.
Results VmOvercommitCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto memory = collectors::SysctlReader(report, host, "vm.overcommit_memory");
    if (!memory.ok()) {
      results.push_back(check::UnavailableForHost("sysctl", host, memory.error()));
      continue;
    }
    auto ratio = collectors::SysctlReader(report, host, "vm.overcommit_ratio");
    if (!ratio.ok()) {
      results.push_back(check::UnavailableForHost("sysctl", host, ratio.error()));
      continue;
    }
    auto meminfo = MemInfo(report, host, results);
    if (!meminfo.ok()) continue;
    std::string limit;
    if (!Group1(CommitLimitRe(), *meminfo, "CommitLimit", host, &limit, results)) continue;
    // In mode 1 the ratio plays no part. Mode 0, and mode 2 with a ratio of 99 or more, add
    // nothing.
    if (*memory == 1) {
      results.push_back(Warningf(
          "vm.overcommit_memory = {} on {}. The Linux kernel will always overcommit memory, and never check if "
          "enough memory is available. This increases the risk of out-of-memory situations",
          *memory, host));
    } else if (*memory == 2 && *ratio < 99) {
      // The warning names only the host; the three notes after it carry the numbers, so their
      // order matters to the reader. A ratio of 98 gets here and 99 does not.
      results.push_back(
          Warningf("Abnormal configuration of vm.overcommit_memory and vm.overcommit_ratio detected on {}.", host));
      results.push_back(Notef("vm.overcommit_memory = {} on {}. The Linux kernel will not overcommit memory, and "
                              "only allocate as much memory as defined in overcommit_ratio",
                              *memory, host));
      results.push_back(Notef("vm.overcommit_ratio = {} on {}.", *ratio, host));
      // The limit is passed on as the captured text, unit included, and is never parsed as a
      // number.
      results.push_back(Notef("CommitLimit = {} on {}.", limit, host));
    }
  }
  return results;
}

Results VmSwappinessCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto value = collectors::SysctlReader(report, host, "vm.swappiness");
    if (!value.ok()) {
      results.push_back(check::UnavailableForHost("sysctl", host, value.error()));
      continue;
    }
    // Only zero is judged. A negative setting does not get this far, since the reader rejects it
    // as an invalid unsigned integer and the host becomes unavailable.
    if (*value == 0) {
      results.push_back(Failuref("A vm.swappiness value set to 0 (never swap) may negatively impact the behavior "
                                 "of the Linux out-of-memory killer on {}",
                                 host));
    }
  }
  return results;
}

// The kernel puts the active option in brackets: "always [madvise] never" gives "madvise". Text
// without a bracketed option is an error, not a default.
base::core::Result<std::string> ParseTransparentHugepage(const std::string& text) {
  std::string option;
  if (!RE2::PartialMatch(text, TransparentHugepageRe(), &option)) {
    return base::core::MakeError("failed to parse selected option");
  }
  return option;
}

// Works in two passes, first "enabled" and then "defrag" for all hosts, so the results are grouped
// by setting and not by host.
Results TransparentHugepageCheck(schema::ReportReader& report) {
  Results results;
  auto hosts = report.Hosts();
  // Hosts whose "enabled" is never, where the defrag setting no longer matters. A host whose
  // "enabled" could not be read is not entered, so its defrag is still judged.
  std::set<std::string> disabled;
  // Turns a missing file, an unreadable body and an unparsable text into one Unavailable result
  // under the full path, so both passes only need to skip the host.
  auto read = [&](const std::string& host, const std::string& name) -> base::core::Result<std::string> {
    std::string path = "/sys/kernel/mm/transparent_hugepage/" + name;
    auto file = collectors::TransparentHugepageFileReader(report, host, name);
    // `option` first holds the whole file text and is then replaced by the selected word. An error
    // from either step is carried through to the single report below.
    base::core::Result<std::string> option = file.ok() ? Body(*file) : base::core::Result<std::string>(file.error());
    if (option.ok()) option = ParseTransparentHugepage(*option);
    if (!option.ok()) results.push_back(check::UnavailableForHost(path, host, option.error()));
    return option;
  };
  for (const auto& host : hosts) {
    auto option = read(host, "enabled");
    if (!option.ok()) continue;
    if (*option == "never") {
      disabled.insert(host);
    } else if (*option != "madvise") {
      // madvise passes here without marking the host as disabled, so the second pass still looks
      // at its defrag.
      results.push_back(Failuref("/sys/kernel/mm/transparent_hugepage/enabled is [{}] on {}", *option, host));
    }
  }
  for (const auto& host : hosts) {
    if (disabled.count(host)) continue;
    auto option = read(host, "defrag");
    if (!option.ok()) continue;
    if (*option != "never" && *option != "madvise") {
      results.push_back(Failuref("/sys/kernel/mm/transparent_hugepage/defrag is [{}] on {}", *option, host));
    }
  }
  AddDocNoteOnFailure(results, kTHPDoc);
  return results;
}

}  // namespace traskel::ops::report::checkers

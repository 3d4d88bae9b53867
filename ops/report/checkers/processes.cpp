// The memory cgroup on the kernel command line, chronyd, defunct node
// processes, configuration-management agents and failed collections.
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/text/text_format.h"
#include "base/text/textwrap/textwrap.h"
#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/host_checks.h"
#include "ops/report/collectors/collection_errors.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/host.h"

namespace traskel::ops::report::checkers {

using namespace internal;

namespace {

// Tries the CPE file first and `os-release` second. `judge` returns true only when it has added
// the failure, and that ends the function, so a host gets at most one failure even when both files
// show 7 or later. A missing, unreadable or incomplete CPE file, another vendor, or a version
// below 7 falls through to `os-release`.
Results CheckRHEL(schema::ReportReader& report, const std::string& host) {
  static const RE2 version_re(R"([\d]+[\.]?[\d]*)");
  // Written in lower case because it runs on lowered text. The opening quote is optional, so both
  // `version_id=8.4` and `version_id="7.9"` match.
  static const RE2 version_line_re(R"re(version_id="?[\d]+[\.]?[\d]*)re");
  Results results;
  auto os_release = collectors::OSReleaseFileReader(report, host, "os-release");
  auto cpe = collectors::OSReleaseFileReader(report, host, "system-release-cpe");
  if (!os_release.ok() && !cpe.ok()) {
    results.push_back(Notef("cannot get OS release info on host {}, `os-release` and `system-release-cpe` files "
                            "are unavailable",
                            host));
    return results;
  }
  // True when the version decides the host.
  auto judge = [&](const std::string& version, const std::string& file) {
    // An empty string, left when no number was matched, fails to parse and becomes a note rather
    // than a verdict.
    auto number = base::core::ParseFloat(version);
    if (!number.ok()) {
      results.push_back(
          Notef("cannot parse Rad Hat version from `{}` on host {}: {}", file, host, number.error().Message()));
      return false;
    }
    if (*number >= 7) {
      results.push_back(Failuref("cgroup memory is not disabled on host {}. Run the kernel with the following "
                                 "arguments to disable it: `intel_pstate=disable cgroup_disable=memory`",
                                 host));
      return true;
    }
    return false;
  };
  if (cpe.ok()) {
    auto text = Body(*cpe);
    if (!text.ok()) {
      results.push_back(Notef("cannot read `system-release-cpe` file on host {}: {}", host, text.error().Message()));
    } else {
      std::string lower = base::text::Lower(*text);
      std::vector<std::string> parts;
      size_t start = 0;
      // Splits on colons: `cpe:/o:redhat:enterprise_linux:7.9:ga:server` gives `redhat` at index 2
      // and `7.9` at index 4.
      for (size_t colon; (colon = lower.find(':', start)) != std::string::npos; start = colon + 1) {
        parts.push_back(lower.substr(start, colon - start));
      }
      // The text after the last colon has no colon to end it; without this line the last field
      // would be lost.
      parts.push_back(lower.substr(start));
      // Index 4 is read below, so five fields are required. `cpe:/o:redhat` gives three and ends
      // in this note, after which `os-release` is still tried.
      if (parts.size() < 5) {
        results.push_back(Notef("data in `system-release-cpe` file is incomplete on host {}", host));
      } else if (parts[2] == "redhat") {
        re2::StringPiece match;
        std::string version;
        if (version_re.Match(parts[4], 0, parts[4].size(), RE2::UNANCHORED, &match, 1)) version = std::string(match);
        if (judge(version, "system-release-cpe")) return results;
      }
    }
  }
  if (os_release.ok()) {
    auto text = Body(*os_release);
    if (!text.ok()) {
      results.push_back(Notef("cannot read `os-release` file on host {}: {}", host, text.error().Message()));
    } else {
      std::string lower = base::text::Lower(*text);
      // The key must directly precede the value, so a line such as `id_like="rhel fedora"` does
      // not match.
      if (lower.find("id=rhel") != std::string::npos || lower.find("id=\"rhel\"") != std::string::npos) {
        re2::StringPiece line, number;
        std::string version;
        // Matches in two steps, first the version line and then the number inside it, so that
        // digits elsewhere in the file are not taken. For `version_id="7.9"` the first match is
        // `version_id="7.9` and the second is `7.9`.
        if (version_line_re.Match(lower, 0, lower.size(), RE2::UNANCHORED, &line, 1) &&
            version_re.Match(line, 0, line.size(), RE2::UNANCHORED, &number, 1)) {
          version = std::string(number);
        }
        judge(version, "os-release");
      }
    }
  }
  return results;
}

}  // namespace

Results CgroupDisabledCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto file = collectors::ProcFileReader(report, host, "cmdline");
    base::core::Result<std::string> text = file.ok() ? Body(*file) : base::core::Result<std::string>(file.error());
    if (!text.ok()) {
      results.push_back(check::UnavailableForHost("proc", host, text.error()));
      continue;
    }
    std::string cmdline = base::text::Lower(*text);
    // One argument alone is not enough: with only `cgroup_disable=memory` the host still goes on
    // to the version check.
    if (cmdline.find("intel_pstate=disable") != std::string::npos &&
        cmdline.find("cgroup_disable=memory") != std::string::npos) {
      continue;
    }
    // The value is not used; the call only separates a host whose OS release data is unavailable
    // from one whose files `CheckRHEL` can look into.
    auto os = collectors::OSReleaseReader(report, host);
    if (!os.ok()) {
      results.push_back(check::UnavailableForHost("osRelease", host, os.error()));
      continue;
    }
    Results r = CheckRHEL(report, host);
    results.insert(results.end(), r.begin(), r.end());
  }
  return results;
}

// The three conditions are tested independently, so one host can yield up to three results, and a
// status that carries an error is still tested for `Enabled`.
Results CheckChronydDisabled(const collectors::ChronydStatus& status, const std::vector<schema::FileInfo>& files,
                             const std::string& host) {
  Results results;
  if (!status.Err.empty()) {
    results.push_back(Warningf("chronyd (chrony) status collector on {} encountered error: {}", host, status.Err));
  }
  if (status.Enabled) {
    results.push_back(Warningf("chronyd (chrony) is enabled on {}. It should be disabled for ntp time sync", host));
  }
  if (!files.empty()) {
    results.push_back(Notef("chronyd (chrony) status collector on {} had non-empty stderr output, can be found at {}/{}",
                            host, "chronydStatus", files.front().Path));
  }
  return results;
}

Results ChronydDisabledCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto read = collectors::ChronydStatusReader(report, host);
    if (!read.Err.ok()) {
      results.push_back(check::UnavailableForHost("chronydStatus", host, read.Err));
      continue;
    }
    Results r = CheckChronydDisabled(*read.Record, read.Files, host);
    results.insert(results.end(), r.begin(), r.end());
  }
  return results;
}

Results DefunctProcessesCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto ps = collectors::PSReader(report, host);
    if (!ps.ok()) {
      results.push_back(check::UnavailableForHost("ps", host, ps.error()));
      continue;
    }
    std::vector<std::string> lines;
    re2::StringPiece input(ps->Stdout), line;
    // Each match is cut from the front of `input`, so the next search starts behind it and the
    // loop ends when nothing more matches.
    while (RE2::FindAndConsume(&input, DefunctProcessesRe(), &line)) {
      // The pattern covers the whole line but for the line feed.
      const char* begin = line.data();
      // `line` points into `ps->Stdout`, so the match can be widened in place to the whole line.
      // The bounds tests stop at the ends of the text, where the first or last line may have no
      // line feed beside it.
      const char* end = line.data() + line.size();
      while (begin > ps->Stdout.data() && begin[-1] != '\n') --begin;
      while (end < ps->Stdout.data() + ps->Stdout.size() && *end != '\n') ++end;
      lines.emplace_back(begin, end);
    }
    if (lines.empty()) continue;
    results.push_back(Warningf("defunct dravik process found on {}", host));
    for (const auto& l : lines) results.push_back(Notef("process: {}", l));
  }
  return results;
}

Results OrchestratorProcessesCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto ps = collectors::PSReader(report, host);
    if (!ps.ok()) {
      results.push_back(check::UnavailableForHost("ps", host, ps.error()));
      continue;
    }
    // One set per host, so a word is noted once for each host it occurs on. The comparison is
    // case-sensitive: `ansible` and `Ansible` give two notes.
    std::set<std::string> reported;
    re2::StringPiece input(ps->Stdout);
    std::string word;
    while (RE2::FindAndConsume(&input, OrchestratorProcessesRe(), &word)) {
      if (reported.insert(word).second) results.push_back(Notef("{} found on {}", word, host));
    }
  }
  return results;
}

// An unreadable record is a warning, an empty one gives nothing, and any other text gives a
// failure followed by a note in which the lines are indented by a tab.
Results CollectionErrorsCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto text = collectors::CollectionErrorsReader(report, host);
    if (!text.ok()) {
      results.push_back(Warningf("Failed to read report for host {}: {}", host, text.error().Message()));
      continue;
    }
    if (text->empty()) continue;
    results.push_back(Failuref("Collection failure on host {}", host));
    results.push_back(Notef("Error message:\n{}", base::text::textwrap::Indent(*text, "\t")));
  }
  return results;
}

}  // namespace traskel::ops::report::checkers

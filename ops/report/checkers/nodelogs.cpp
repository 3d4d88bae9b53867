// The checks of node trace logs and stack dumps. Logs are streamed: no
// check holds a whole log in memory.
#include <re2/re2.h>

#include <ctime>

#include "ops/report/checkers/checks_common.h"
#include "ops/report/checkers/cluster_checks.h"
#include "ops/report/checkers/helpers/helpers.h"
#include "ops/report/checkers/tracelog.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/database/files.h"
#include "ops/report/collectors/database/logs.h"

namespace traskel::ops::report::checkers {

using namespace internal;

namespace {

// Names the source in unavailable results of the count and codegen checks. WindowCheck uses a
// shorter name of its own, so changing this one leaves its messages alone.
constexpr const char* kTracelogsID = "dravikTracelogs";
// The window of WindowCheck. CodegenOfLog works out its seven days separately, and the messages
// spell out "7 days", so a change here has to be carried to those places by hand.
constexpr auto kWeek = std::chrono::seconds(7 * 86400);

// The keys of the map are node ids, which callers turn into display text with NodeInfo.
base::core::Result<std::map<std::string, schema::FileInfo>> TraceLogs(schema::ReportReader& report,
                                                                      const std::string& host) {
  return collectors::database::DravikLogsReader(report, collectors::DravikTracelogs, host);
}

// A reader over the whole log from its first byte, whatever the position of
// the body.
base::core::Result<schema::Body> WholeLog(const schema::Body& body) {
  // An entry can arrive without a body; this turns it into an error that callers report for the
  // node instead of dereferencing null.
  if (!body) return base::core::MakeError("the entry has no content");
  auto size = GetFileSize(*body);
  if (!size.ok()) return size.error();
  return NewSectionBody(body, 0, *size);
}

// What sets one CountCheck apart from another. Members are filled by position, so their order must
// match the initializers in the checks below.
struct CountMember {
  // Both the text searched for and the key under which its count is looked up afterwards.
  std::string text;
  // The count and the node text.
  std::string failure;
  // Advice added after the failures; an empty one is left out.
  std::string note;
};

// Counts one text in each node's whole log and fails a node on a single occurrence. Trouble with
// one log becomes an unavailable result for that node and the next log is still read.
Results CountCheck(schema::ReportReader& report, const CountMember& member) {
  Results results;
  bool failed = false;
  // The body is a lambda, so return leaves just this host, while continue in the inner loop leaves
  // just this node. Results and the failed flag are captured by reference and collect across
  // hosts.
  helpers::ForEachGuardedHost(report, results, [&](const std::string& host, const schema::NodesOutput&) {
    auto logs = TraceLogs(report, host);
    if (!logs.ok()) {
      results.push_back(check::UnavailableForHost(kTracelogsID, host, logs.error()));
      return;
    }
    for (const auto& [id, entry] : *logs) {
      std::string node = report.NodeInfo(id);
      if (!entry.Err.empty()) {
        results.push_back(check::UnavailableForNode(kTracelogsID, node, entry.Err));
        continue;
      }
      auto log = WholeLog(entry.Body);
      if (!log.ok()) {
        results.push_back(check::UnavailableForNode(kTracelogsID, node, log.error()));
        continue;
      }
      auto counts = CountTracelogMessagesContaining(**log, {member.text});
      if (!counts.ok()) {
        results.push_back(check::UnavailableForNode(kTracelogsID, node, counts.error()));
        continue;
      }
      int64_t count = counts->at(member.text);
      if (count > 0) {
        results.push_back({Status::Failure, fmt::format(fmt::runtime(member.failure), count, node)});
        failed = true;
      }
    }
  });
  // The flag is needed because results may hold nothing but unavailable entries, which do not call
  // for the note. Being after the loop, the note appears at most once.
  if (failed && !member.note.empty()) results.push_back({Status::Note, member.note});
  return results;
}

// The last line of a log: what follows the last line break before its final
// two bytes, or the whole log.
base::core::Result<int64_t> LastLineStart(schema::ReadSeekerAt& log, int64_t size) {
  // Leaving out the last two bytes keeps a closing "\n" or "\r\n" from being taken for the break
  // before the last line. For "ab\ncd\n", six bytes long, the search covers the first four, finds
  // the break at 2 and returns 3. Logs of two bytes or fewer skip the loop and return 0.
  int64_t end = size - 2;
  std::string buffer(static_cast<size_t>(kTracelogStep), '\0');
  while (end > 0) {
    // Steps backwards in adjoining blocks, clipped at the start of the log. No overlap is needed
    // because a line break is a single byte and cannot be split between blocks.
    int64_t start = std::max<int64_t>(end - kTracelogStep, 0);
    size_t want = static_cast<size_t>(end - start);
    size_t got = 0;
    // A read may deliver less than asked, so the block is filled in a loop before it is searched;
    // otherwise stale bytes of the buffer could be matched. A read of nothing is an error, since
    // the size promised more.
    while (got < want) {
      auto n = log.ReadAt(buffer.data() + got, want - got, start + static_cast<int64_t>(got));
      if (!n.ok()) return n.error();
      if (*n == 0) return base::core::MakeError("unexpected end of the log");
      got += *n;
    }
    const void* found = memrchr(buffer.data(), '\n', want);
    // Block offset plus position in the block gives the break; adding 1 gives the first byte after
    // it.
    if (found != nullptr) return start + (static_cast<const char*>(found) - buffer.data()) + 1;
    end = start;
  }
  return int64_t{0};
}

// The first "YYYY-MM-DD" of the text from `start` to the end of the log.
base::core::Result<std::optional<std::string>> FirstDate(schema::ReadSeekerAt& log, int64_t start, int64_t size) {
  // Static, so the pattern is compiled once and shared by later calls.
  static const RE2 date(R"((\d{4}-\d{2}-\d{2}))");
  constexpr int64_t kBlock = 1 << 16;
  std::string buffer;
  int64_t at = start;
  while (at < size) {
    // A date has 10 bytes, so at most 9 of them can lie at the end of the previous block. Carrying
    // those over finds a date split as "2026-" and "12-14", while memory stays at about one block.
    size_t keep = std::min<size_t>(buffer.size(), 9);
    buffer.erase(0, buffer.size() - keep);
    size_t old = buffer.size();
    size_t want = static_cast<size_t>(std::min(kBlock, size - at));
    buffer.resize(old + want);
    auto n = log.ReadAt(buffer.data() + old, want, at);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    // Cuts the buffer to what was really read, so that filler bytes after a short read are not
    // searched; the position then advances by the same amount.
    buffer.resize(old + *n);
    at += static_cast<int64_t>(*n);
    re2::StringPiece match;
    if (RE2::PartialMatch(buffer, date, &match)) return std::optional<std::string>(std::string(match));
  }
  // No date is a success with an empty value, distinct from a read error. The caller falls back to
  // today for the first and gives up on the log for the second.
  return std::optional<std::string>();
}

// Midnight UTC of a year-month-day text, or the reason it is none.
base::core::Result<int64_t> ParseDay(const std::string& text) {
  // Relies on the text having the shape FirstDate matches: fixed positions and digits. Other text
  // would make stoi throw.
  int y = std::stoi(text.substr(0, 4)), m = std::stoi(text.substr(5, 2)), d = std::stoi(text.substr(8, 2));
  auto fail = [&](const char* what) { return base::core::Errorf("parsing time \"{}\": {}", text, what); };
  if (m < 1 || m > 12) return fail("month out of range");
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not, since a century must also divide by 400.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The range has to be checked by hand because timegm quietly normalizes: February 30 of 2023
  // would become March 2. The month is checked first, as it indexes the table.
  if (d < 1 || d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return fail("day out of range");
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  return static_cast<int64_t>(timegm(&tm));
}

// The reverse of ParseDay. Both work in UTC, so a day survives the round trip unchanged whatever
// the host's time zone.
std::string DayText(int64_t time) {
  time_t t = static_cast<time_t>(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[16];
  strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

// Midnight UTC of today's local date.
int64_t Today() {
  // The local calendar date is taken and then read as if it were UTC, so DayText gives that same
  // date back. Subtracting multiples of 86400 seconds then moves by whole days, without shifts
  // from daylight saving time.
  time_t now = time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::tm day{};
  day.tm_year = local.tm_year;
  day.tm_mon = local.tm_mon;
  day.tm_mday = local.tm_mday;
  return static_cast<int64_t>(timegm(&day));
}

// The codegen failures of one log, or a reason to report it unavailable.
void CodegenOfLog(const schema::Body& body, const std::string& node, Results& results) {
  auto whole = WholeLog(body);
  if (!whole.ok()) {
    results.push_back(check::UnavailableForNode(kTracelogsID, node, whole.error()));
    return;
  }
  schema::ReadSeekerAt& log = **whole;
  auto size = GetFileSize(log);
  if (!size.ok()) {
    results.push_back(check::UnavailableForNode(kTracelogsID, node, size.error()));
    return;
  }
  // An empty log has no last line to date, so it gets a warning and nothing further is tried.
  if (*size == 0) {
    results.push_back(Warningf("tracelog empty for {}", node));
    return;
  }
  // A failure to find the last line is passed on as the error of the date, so one test below
  // covers both steps.
  auto last_line = LastLineStart(log, *size);
  auto date = last_line.ok() ? FirstDate(log, *last_line, *size)
                             : base::core::Result<std::optional<std::string>>(last_line.error());
  if (!date.ok()) {
    results.push_back(check::UnavailableForNode(kTracelogsID, node, date.error()));
    return;
  }
  // Stays empty when a date is found but is not a real day, such as month 13. The log is still
  // scanned then, but just for the last start-up.
  std::optional<int64_t> last_day;
  if (!date->has_value()) {
    results.push_back(Warningf("unable to find tracelog date for {}", node));
    last_day = Today();
  } else {
    auto day = ParseDay(**date);
    if (!day.ok()) {
      results.push_back(Warningf("error parsing date for {}: {}", node, day.error().Message()));
    } else {
      last_day = *day;
    }
  }
  // Where the last start-up is and where the date a week back first shows.
  const std::string opened = "INFO: Log opened";
  // The start-up text must stay first: the callback below tells the two marks apart by index.
  std::vector<std::string> marks = {opened};
  // With a last entry dated 2026-12-14 this searches for "2026-12-07".
  if (last_day) marks.push_back(DayText(*last_day - 7 * 86400));
  // Minus one stands for not seen, because offset 0 is a valid place for either mark.
  int64_t last_opened = -1, first_week_back = -1;
  // A reader of its own: the size was taken by seeking to the end.
  auto scan = NewSectionBody(*whole, 0, *size);
  // One pass finds both marks: the highest offset of the start-up text and the lowest of the date.
  // Taking maximum and minimum spares the callback from relying on the order of the calls.
  if (base::core::Error err = ForEachOccurrence(*scan, marks, [&](size_t index, int64_t at) {
        if (index == 0) {
          last_opened = std::max(last_opened, at);
        } else if (first_week_back < 0 || at < first_week_back) {
          first_week_back = at;
        }
      })) {
    results.push_back(check::UnavailableForNode(kTracelogsID, node, err));
    return;
  }
  int64_t from = 0;
  std::string period = "in last 7 days";
  // A start-up takes precedence over the date, even when it is older than a week, and the message
  // names the period used. With neither mark found, the count begins at the start of the log.
  if (last_opened >= 0) {
    from = last_opened;
    period = "since the last startup";
  } else if (first_week_back >= 0) {
    from = first_week_back;
  }
  const std::string text = "Failed to codegen.";
  // A section of its own again, beginning at the chosen offset, so the earlier scan's position
  // does not matter.
  auto part = NewSectionBody(*whole, from, *size);
  auto counts = CountTracelogMessagesContaining(*part, {text});
  if (!counts.ok()) {
    results.push_back(check::UnavailableForNode(kTracelogsID, node, counts.error()));
    return;
  }
  int64_t count = counts->at(text);
  if (count > 0) results.push_back(Failuref("{} codegen failures {} for {}", count, period, node));
}

// The counts of `texts` in the last week of every node's log; `judge`
// turns one node's counts into results.
Results WindowCheck(schema::ReportReader& report, const std::vector<std::string>& texts,
                    const std::function<void(const std::map<std::string, int64_t>&, const std::string&, Results&)>& judge) {
  // The name shown in unavailable results of the two window checks.
  const std::string resource = "tracelogs";
  Results results;
  for (const auto& host : report.Hosts()) {
    auto logs = TraceLogs(report, host);
    if (!logs.ok()) {
      results.push_back(check::UnavailableForHost(resource, host, logs.error()));
      continue;
    }
    for (const auto& [id, entry] : *logs) {
      if (!entry.Err.empty()) {
        results.push_back(check::UnavailableForNode(resource, host, base::core::MakeError(entry.Err)));
        continue;
      }
      auto whole = WholeLog(entry.Body);
      // If the whole log could not be opened, its error is passed through here, so the next test
      // handles both failures.
      auto window = whole.ok() ? TracelogTimeWindowReader(*whole, kWeek) : whole;
      if (!window.ok()) {
        results.push_back(check::UnavailableForNode(resource, host, window.error()));
        continue;
      }
      auto counts = CountTracelogMessagesContaining(**window, texts);
      if (!counts.ok()) {
        results.push_back(check::UnavailableForNode(resource, host, counts.error()));
        continue;
      }
      // Called for each log that was read, even when nothing was found, so judge itself must
      // ignore zero counts. It may add several results or none.
      judge(*counts, report.NodeInfo(id), results);
    }
  }
  return results;
}

}  // namespace

// The failure text is a runtime format string and must take the count first and the node second,
// as CountCheck passes them.
Results DelayedThreadLaunchesCheck(schema::ReportReader& report) {
  return CountCheck(report, {"milliseconds to launch a thread", "{} delayed thread launches detected on node {}",
                             "Thread creation latencies greater than 1 second are indicative of a host under heavy "
                             "load or swapping"});
}

Results FailedBackgroundThreadAllocationsCheck(schema::ReportReader& report) {
  return CountCheck(report, {"Failed to allocate ThreadId for background thread",
                             "{} failed background thread allocations on node {}", ""});
}

// Unlike the count checks, a single log can give two results here: a warning about its date and a
// failure with the codegen count, because a missing or invalid date does not stop the search.
Results FailedCodegenCheck(schema::ReportReader& report) {
  Results results;
  for (const auto& host : report.Hosts()) {
    auto logs = TraceLogs(report, host);
    if (!logs.ok()) {
      results.push_back(check::UnavailableForHost(kTracelogsID, host, logs.error()));
      continue;
    }
    for (const auto& [id, entry] : *logs) {
      std::string node = report.NodeInfo(id);
      if (!entry.Err.empty()) {
        results.push_back(check::UnavailableForNode(kTracelogsID, node, entry.Err));
        continue;
      }
      CodegenOfLog(entry.Body, node, results);
    }
  }
  return results;
}

// Works from the presence of stack files alone: each one is a failure with its path, node and
// source locations, and the contents are not read here.
Results DetectCrashStackTracesCheck(schema::ReportReader& report) {
  Results results;
  bool found = false;
  for (const auto& host : report.Hosts()) {
    auto stacks = collectors::database::DravikStacksReader(report, host);
    if (!stacks.ok()) {
      results.push_back(check::UnavailableForHost("data from DravikStacks collector", host, stacks.error()));
      continue;
    }
    for (const auto& [id, files] : *stacks) {
      for (const auto& f : files) {
        results.push_back(Failuref("{} found on {} (located at: [{}])", f.Path, report.NodeInfo(id),
                                   fmt::join(f.SourcePaths, " ")));
        found = true;
      }
    }
  }
  // Guarded by its own flag, since results can also hold unavailable hosts. The three notes
  // explain the files once, however many were found.
  if (found) {
    results.push_back({Status::Note, "A dmp.stack file (YYYY-MM-DD_HH:MM:SS.dmp.stack) is generated when dravik crashes."});
    results.push_back({Status::Note, "A dmp.stack file contains the stack trace for dravik at time of crash. The stack "
                                     "trace is useful for debugging the root cause of the crash."});
    results.push_back({Status::Note, "The presence of a dmp.stack file indicates dravik crashed at the date and time in "
                                     "the dmp.stack file name."});
  }
  return results;
}

Results TracelogOODCheck(schema::ReportReader& report) {
  return WindowCheck(report, {"disk space is below", "disk space remaining", "space left on device"},
                     [](const std::map<std::string, int64_t>& counts, const std::string& node, Results& results) {
                       int64_t sum = 0;
                       // The texts are different signs of the same problem, so their counts are
                       // added and a node gets at most one failure.
                       for (const auto& [text, n] : counts) sum += n;
                       if (sum > 0) results.push_back(Failuref("{} disk space issues in last 7 days for {}", sum, node));
                     });
}

Results TracelogOOMCheck(schema::ReportReader& report) {
  return WindowCheck(report,
                     {"Not enough memory available", "Low memory during replay", "buffer manager memory allocation failure"},
                     [](const std::map<std::string, int64_t>& counts, const std::string& node, Results& results) {
                       // Here each text found gives its own failure. They come in the sorted order
                       // of the map rather than the order listed above: "Low memory", "Not
                       // enough", then "buffer manager", as capitals sort before small letters.
                       for (const auto& [text, n] : counts) {
                         if (n > 0) results.push_back(Failuref("Found {} '{}' errors in last 7 days for {}", n, text, node));
                       }
                     });
}

}  // namespace traskel::ops::report::checkers

// Reading node trace logs: the last dated line of a log, found by reading
// it backwards in chunks; the first line of a date, found by bisection; a
// reader over the last days of a log; and counts of texts, streamed. None
// of these holds a whole log in memory, and none depends on the read
// position of the log, only on offsets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/core/result.h"
#include "base/core/stream.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::checkers {

// The backward scan steps back this far and reads a little more, so that a
// line head that crosses a step border is seen whole.
inline constexpr int64_t kTracelogStep = 32768;
inline constexpr int64_t kTracelogReadLength = kTracelogStep + 32;

// A dated line: midnight UTC of its date, as seconds since the epoch, and
// the offset of its first byte in the log.
struct DatedLine {
  int64_t Time = 0;
  int64_t Offset = 0;
};

// The size of the log.
base::core::Result<int64_t> GetFileSize(schema::ReadSeekerAt& log);
// The last dated line of the log; "unable to parse any dates from file"
// when it has none.
base::core::Result<DatedLine> GetLastTimestamp(schema::ReadSeekerAt& log);
// The offset of the first dated line whose date is not before `time`, in a
// log whose dates do not decrease.
base::core::Result<int64_t> BinarySearchTracelogForTimestamp(schema::ReadSeekerAt& log, int64_t time);
// A reader over the end of the log from its first line dated `window`
// before the log's last date.
base::core::Result<schema::Body> TracelogTimeWindowReader(const schema::Body& log, std::chrono::seconds window);
// Non-overlapping, case-sensitive occurrences of each text, each text
// present; the texts hold no line break. Only the reader's position is
// used.
base::core::Result<std::map<std::string, int64_t>> CountTracelogMessagesContaining(
    base::core::Reader& log, const std::vector<std::string>& texts);

// Calls `found` with the text's index and the offset of every
// non-overlapping occurrence of each text, text by text in the order of the
// stream; empty texts are never found.
base::core::Error ForEachOccurrence(base::core::Reader& log, const std::vector<std::string>& texts,
                                    const std::function<void(size_t, int64_t)>& found);

// The bytes [start, end) of `log` as a log of their own.
schema::Body NewSectionBody(schema::Body log, int64_t start, int64_t end);

}  // namespace traskel::ops::report::checkers

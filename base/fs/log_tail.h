// The end of a log file from a whole line on, and the error lines of a
// database node's trace log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace traskel::base::fs {
class File;
class Fs;
}  // namespace traskel::base::fs

namespace traskel::base::fs {

// The whole file when it is not longer than `offset` bytes; otherwise the
// text from the first line that begins within its last `offset` bytes (a line
// that begins exactly `offset` bytes before the end counts), empty when no
// line begins there. Reads about `offset` bytes whatever the file's size, and
// nothing written after its size was taken. When the file is longer than
// `offset`, the text comes behind `mark` (in the one buffer, so that the text
// is not copied to put it there). Open, stat, seek and read errors are
// returned and give no bytes.
core::Result<std::string> ReadFromEnd(traskel::base::fs::Fs& fs, const std::string& path, int64_t offset,
                                      std::string_view mark = {});

// Positions `file` at the start of the first line that begins within its last
// `offset` bytes (at the end of the file when none does; at the start when the
// file is not longer than `offset`).
core::Error SeekToLineFromEnd(traskel::base::fs::File& file, int64_t offset);

// The lines of a trace log, in order, that carry a level ERROR, FATAL or FAIL
// ("<n> <date> <time> ERROR: <message>") or the text "Log opened"; without
// their line feeds.
std::vector<std::string> GetTracelogErrors(std::string_view content);

}  // namespace traskel::base::fs

#include "base/fs/log_tail.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>

#include <re2/re2.h>

#include "base/core/detail.h"
#include "base/fs/fs.h"

namespace traskel::base::fs {
namespace {

using core::detail::WithStack;

constexpr size_t kChunk = 64 * 1024;

// Where reading starts: at 0 for a file not longer than `offset`; else one
// byte before size - offset, and the text begins after the first line feed
// read from there (so a line that begins exactly at size - offset counts).
struct Start {
  int64_t position;
  bool find_line_feed;
  int64_t size;
};

core::Result<Start> FindStart(traskel::base::fs::File& file, int64_t offset) {
  if (offset < 0) offset = 0;
  auto info = file.Stat();
  if (!info.ok()) return core::detail::WithStack(info.error());
  int64_t size = static_cast<int64_t>(info->size);
  if (size <= offset) return Start{0, false, size};
  return Start{size - offset - 1, true, size};
}

}  // namespace

core::Error SeekToLineFromEnd(traskel::base::fs::File& file, int64_t offset) {
  auto start = FindStart(file, offset);
  if (!start.ok()) return start.error();
  auto pos = file.Seek(start->position, SEEK_SET);
  if (!pos.ok()) return core::detail::WithStack(pos.error());
  if (!start->find_line_feed) return {};
  char c = 0;
  while (true) {
    auto n = file.Read(&c, 1);
    if (!n.ok()) return core::detail::WithStack(n.error());
    if (*n == 0 || c == '\n') return {};
  }
}

core::Result<std::string> ReadFromEnd(traskel::base::fs::Fs& fs, const std::string& path, int64_t offset,
                                      std::string_view mark) {
  auto opened = fs.OpenFile(path, O_RDONLY, 0);
  if (!opened.ok()) return core::detail::WithStack(opened.error());
  traskel::base::fs::File& file = **opened;
  auto result = [&]() -> core::Result<std::string> {
    auto start = FindStart(file, offset);
    if (!start.ok()) return start.error();
    auto pos = file.Seek(start->position, SEEK_SET);
    if (!pos.ok()) return core::detail::WithStack(pos.error());
    std::string out(start->find_line_feed ? mark : std::string_view());
    int64_t left = start->size - start->position;
    out.reserve(out.size() + static_cast<size_t>(left));
    // Reading in chunks from one byte before the budget and dropping the text
    // up to the first line feed is the same as stepping a byte at a time to
    // the next line start, and reads the same bytes. What is appended after
    // the size was taken stays out, so the text keeps to the budget.
    bool skipping = start->find_line_feed;
    std::string buffer(kChunk, '\0');
    while (left > 0) {
      auto n = file.Read(buffer.data(), static_cast<size_t>(std::min<int64_t>(left, kChunk)));
      if (!n.ok()) return core::detail::WithStack(n.error());
      if (*n == 0) break;
      left -= static_cast<int64_t>(*n);
      std::string_view chunk(buffer.data(), *n);
      if (skipping) {
        size_t line_feed = chunk.find('\n');
        if (line_feed == std::string_view::npos) continue;
        chunk.remove_prefix(line_feed + 1);
        skipping = false;
      }
      out.append(chunk);
    }
    return out;
  }();
  file.Close().Ignore();
  return result;
}

std::vector<std::string> GetTracelogErrors(std::string_view content) {
  static const re2::RE2 error_line(R"(^(\d+)\s+([\d-]+)\s+([\d:.]+)\s+(ERROR|FATAL|FAIL):\s+(.*)$)");
  std::vector<std::string> out;
  while (true) {
    size_t line_feed = content.find('\n');
    std::string_view line = content.substr(0, line_feed);
    if (line.find("Log opened") != std::string_view::npos || re2::RE2::FullMatch(line, error_line)) {
      out.emplace_back(line);
    }
    if (line_feed == std::string_view::npos) return out;
    content.remove_prefix(line_feed + 1);
  }
}

}  // namespace traskel::base::fs

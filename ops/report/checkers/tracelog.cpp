/*
 * Finds dated lines in a large log by offset, and searches a stream for fixed texts block by
 * block. The time window is built from the log's last date, through a bisection over prefixes of
 * the log, to a section that starts at the line found. Each prefix is itself a section, so one
 * backward scan serves both the whole log and its parts. The scans read by offset, while the text
 * search reads on from the current position. Taking a log's size moves that position to the end,
 * so seek before searching a log that was scanned.
 */
#include "ops/report/checkers/tracelog.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "ops/report/checkers/catalogue.h"

namespace traskel::ops::report::checkers {

namespace {

// A window onto [start, end) of a log, which must outlive it.
class SectionView : public schema::ReadSeekerAt {
 public:
  SectionView(schema::ReadSeekerAt& log, int64_t start, int64_t end) : log_(log), start_(start), end_(end) {}

  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    auto n = ReadAt(buffer, size, pos_);
    if (n.ok()) pos_ += static_cast<int64_t>(*n);
    return n;
  }
  base::core::Result<size_t> ReadAt(char* buffer, size_t size, int64_t offset) override {
    if (offset < 0) return base::core::MakeError("section: negative offset");
    int64_t length = end_ - start_;
    if (offset >= length) return size_t{0};
    // Cuts the read at the section's end. In a section [100, 150), 30 bytes asked for at offset 40
    // become 10 bytes read at 140.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - offset));
    return log_.ReadAt(buffer, n, start_ + offset);
  }
  base::core::Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : end_ - start_;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
      return base::core::MakeError("section: invalid whence");
    }
    // Only positions before the start are refused. One past the end is accepted, and reads from
    // there return 0 bytes.
    if (base + offset < 0) return base::core::MakeError("section: negative position");
    pos_ = base + offset;
    return pos_;
  }

 private:
  schema::ReadSeekerAt& log_;
  int64_t start_;
  int64_t end_;
  int64_t pos_ = 0;
};

// The same, owning a share of the log.
class SectionBody final : public SectionView {
 public:
  // The base is initialised before `log_`, so `*log` is taken while `log` still holds the pointer.
  // Moving the pointer leaves the log where it is, and the base's reference stays valid.
  SectionBody(schema::Body log, int64_t start, int64_t end) : SectionView(*log, start, end), log_(std::move(log)) {}
  // Closes the shared log itself, not just this section of it.
  base::core::Error Close() override { return log_->Close(); }

 private:
  schema::Body log_;
};

// Fills `buffer` from `offset` as far as the log goes.
base::core::Result<size_t> ReadFull(schema::ReadSeekerAt& log, char* buffer, size_t size, int64_t offset) {
  size_t got = 0;
  while (got < size) {
    // A read may return fewer bytes than asked for, so this goes on until the buffer is full or a
    // read returns 0.
    auto n = log.ReadAt(buffer + got, size - got, offset + static_cast<int64_t>(got));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Days from 1970-01-01 to the given date. Years are counted from March, which puts the leap day
// last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Midnight UTC of a "YYYY-MM-DD" calendar date, or nothing.
bool ParseDate(std::string_view text, int64_t* time) {
  // Does not test for digits, so the text must already have the shape of a date.
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  // Must come before the table lookup, where month 0 would index before the array.
  if (month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > days) return false;
  *time = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400;
  return true;
}

// Whether the text from the line break at `at` holds a dated line head.
bool DatedAt(std::string_view chunk, size_t at, int64_t* time) {
  // Most line heads are not dated: look at the next byte before the pattern.
  if (at + 1 >= chunk.size() || chunk[at + 1] < '0' || chunk[at + 1] > '9') return false;
  re2::StringPiece text(chunk.data(), chunk.size());
  re2::StringPiece group[2];
  if (!DateFormat().Match(text, at, chunk.size(), re2::RE2::ANCHOR_START, group, 2)) return false;
  return ParseDate(std::string_view(group[1].data(), group[1].size()), time);
}

}  // namespace

schema::Body NewSectionBody(schema::Body log, int64_t start, int64_t end) {
  return std::make_shared<SectionBody>(std::move(log), start, end);
}

base::core::Result<int64_t> GetFileSize(schema::ReadSeekerAt& log) { return log.Seek(0, SEEK_END); }

base::core::Result<DatedLine> GetLastTimestamp(schema::ReadSeekerAt& log) {
  auto size = GetFileSize(log);
  if (!size.ok()) return size.error();
  int64_t end = *size;
  // One byte ahead for the line break put before the log's first byte.
  std::string buffer(static_cast<size_t>(kTracelogReadLength) + 1, '\0');
  while (end > 0) {
    // Steps back by less than is read, so chunks overlap. A log of 40000 bytes is read from 7232
    // and then from 0.
    end = std::max<int64_t>(end - kTracelogStep, 0);
    auto n = ReadFull(log, buffer.data() + 1, static_cast<size_t>(kTracelogReadLength), end);
    if (!n.ok()) return n.error();
    std::string_view chunk(buffer.data() + 1, *n);
    if (end == 0) {
      buffer[0] = '\n';
      chunk = std::string_view(buffer.data(), *n + 1);
    }
    size_t at = chunk.size();
    while (at > 0) {
      // Searches only the bytes before `at`, so each round moves to an earlier line break. The
      // first dated one found is therefore the last in the chunk.
      const void* found = memrchr(chunk.data(), '\n', at);
      if (found == nullptr) break;
      at = static_cast<size_t>(static_cast<const char*>(found) - chunk.data());
      int64_t time = 0;
      if (DatedAt(chunk, at, &time)) {
        // The line starts one byte after its break. In the chunk at offset 0 the added line break
        // has already shifted the indexes by one, so `at` is the offset itself.
        return DatedLine{time, end == 0 ? static_cast<int64_t>(at) : end + static_cast<int64_t>(at) + 1};
      }
    }
  }
  return base::core::MakeError("unable to parse any dates from file");
}

// Bisects on the length of a prefix, not on lines. It seeks the shortest prefix whose last date
// reaches `time`; the last dated line in that prefix is the first one to do so. If no line reaches
// `time`, `right` never moves and the log's last dated line is returned.
base::core::Result<int64_t> BinarySearchTracelogForTimestamp(schema::ReadSeekerAt& log, int64_t time) {
  auto size = GetFileSize(log);
  if (!size.ok()) return size.error();
  int64_t left = 0, right = *size;
  while (right - left > 1) {
    int64_t middle = (left + right) / 2;
    SectionView prefix(log, 0, middle);
    auto last = GetLastTimestamp(prefix);
    // A prefix too short to hold a dated line counts as too early.
    if (!last.ok() || last->Time < time) {
      left = middle;
    } else {
      right = middle;
    }
  }
  SectionView prefix(log, 0, right);
  auto last = GetLastTimestamp(prefix);
  if (!last.ok()) return last.error();
  return last->Offset;
}

base::core::Result<schema::Body> TracelogTimeWindowReader(const schema::Body& log, std::chrono::seconds window) {
  auto size = GetFileSize(*log);
  if (!size.ok()) return size.error();
  auto last = GetLastTimestamp(*log);
  if (!last.ok()) return last.error();
  // Counts back from the log's own last date, not from the clock. With a last date of 2024-01-10
  // and a window of 172800 seconds, the section starts at the first line dated 2024-01-08 or
  // later.
  auto start = BinarySearchTracelogForTimestamp(*log, last->Time - window.count());
  if (!start.ok()) return start.error();
  return NewSectionBody(log, *start, *size);
}

base::core::Error ForEachOccurrence(base::core::Reader& log, const std::vector<std::string>& texts,
                                    const std::function<void(size_t, int64_t)>& found) {
  struct Text {
    std::string_view text;
    std::boyer_moore_horspool_searcher<std::string_view::const_iterator> searcher;
    size_t resume = 0;  // where the next occurrence may begin, in the window
    size_t index;
  };
  std::vector<Text> searches;
  size_t longest = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string_view text(texts[i]);
    // An empty text would match without moving `from` on, and the loop below would not end.
    // Indexes still refer to the caller's list.
    if (text.empty()) continue;
    searches.push_back({text, std::boyer_moore_horspool_searcher(text.begin(), text.end()), 0, i});
    longest = std::max(longest, text.size());
  }
  // The window holds the tail of the previous block that a text could still
  // start in, followed by the block just read; `base` is its offset.
  constexpr size_t kBlock = 1 << 16;
  std::string window;
  window.reserve(kBlock + longest);
  std::string block(kBlock, '\0');
  int64_t base = 0;
  for (;;) {
    auto n = log.Read(block.data(), block.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    window.append(block.data(), *n);
    std::string_view view(window);
    for (auto& s : searches) {
      size_t from = s.resume;
      while (from + s.text.size() <= view.size()) {
        auto it = std::search(view.begin() + static_cast<std::ptrdiff_t>(from), view.end(), s.searcher);
        if (it == view.end()) break;
        size_t at = static_cast<size_t>(it - view.begin());
        found(s.index, base + static_cast<int64_t>(at));
        // Goes on behind the whole match, so `aa` is found twice in `aaaa`, at 0 and 2.
        from = at + s.text.size();
      }
      // Every start before the last bytes was looked at.
      s.resume = std::max(from, view.size() >= s.text.size() ? view.size() - s.text.size() + 1 : 0);
    }
    size_t keep = std::min(window.size(), longest);
    size_t drop = window.size() - keep;
    window.erase(0, drop);
    // Keeps `base` plus a window index equal to the offset from where reading began.
    base += static_cast<int64_t>(drop);
    for (auto& s : searches) s.resume = s.resume >= drop ? s.resume - drop : 0;
  }
  return {};
}

base::core::Result<std::map<std::string, int64_t>> CountTracelogMessagesContaining(
    base::core::Reader& log, const std::vector<std::string>& texts) {
  std::map<std::string, int64_t> counts;
  std::vector<int64_t*> slots;
  // Creates a zero entry for each text, so texts that are not found still appear. Pointers to map
  // values stay valid while further entries are added.
  for (const auto& t : texts) slots.push_back(&counts[t]);
  base::core::Error err = ForEachOccurrence(log, texts, [&slots](size_t index, int64_t) { ++*slots[index]; });
  if (err) return err;
  return counts;
}

}  // namespace traskel::ops::report::checkers

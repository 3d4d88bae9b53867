/*
 * Checks the trace log reader and the text counter against a deliberately simple second
 * implementation, and then against small logs worked out by hand. A generated log goes both
 * through Walk, which tries the start of each line, and through the code under test as a body;
 * offset, time, window size and counts must agree. The remaining tests pin what random logs rarely
 * hit: line heads split by a scan step, impossible dates, a failing reader, and texts that lie
 * across two reads.
 */
#include "ops/report/checkers/tracelog.h"

#include <gtest/gtest.h>

#include <random>

#include "ops/report/checkers/checker_testing.h"

namespace traskel::ops::report::checkers {
namespace {

constexpr int64_t kDay = 86400;
// Must stay equal to the 7 * kDay that Walk uses, or the two sides would cut the window at
// different lines.
constexpr auto kWeek = std::chrono::seconds(7 * kDay);

// What the reader must find, from a plain walk over every line.
struct Reference {
  // While this is false the other members keep their zeros, which then say nothing about the log.
  bool dated = false;
  int64_t last_time = 0, last_offset = 0;
  int64_t window_start = 0;
  // Holds an entry for every text asked, zeros included, because the test compares whole maps.
  std::map<std::string, int64_t> counts;
};

// timegm turns an impossible date into a real one, so the result is converted back and compared:
// 2023-02-29 becomes March 1, whose day is not 29. The caller must pass ten characters with digits
// in the number places, as LineDate does; std::stoi throws on text without a number.
bool CivilDate(const std::string& s, int64_t* time) {
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  if (m < 1 || m > 12 || d < 1) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  time_t t = timegm(&tm);
  std::tm back{};
  gmtime_r(&t, &back);
  // The year needs no comparison. Two digits limit d to 99, so a day past the month's end always
  // lands in a different month.
  if (back.tm_mday != d || back.tm_mon != m - 1) return false;
  *time = t;
  return true;
}

// The date of a line that begins with digits, a blank and a calendar date.
bool LineDate(const std::string& log, size_t at, int64_t* time) {
  size_t i = at;
  while (i < log.size() && isdigit(static_cast<unsigned char>(log[i]))) ++i;
  // The blank and the ten date characters must fit: in "7 2024-02-29" the digits end at i = 1, and
  // 1 + 11 equals the 12 bytes, so a date that ends the log still counts.
  if (i == at || i >= log.size() || log[i] != ' ' || i + 11 > log.size()) return false;
  std::string date = log.substr(i + 1, 10);
  for (size_t k = 0; k < 10; ++k) {
    bool dash = k == 4 || k == 7;
    if (dash ? date[k] != '-' : !isdigit(static_cast<unsigned char>(date[k]))) return false;
  }
  return CivilDate(date, time);
}

// Resumes after the whole match, so "aa" is found twice in "aaaa", not three times. The needle
// must not be empty, since the search would then never advance.
int64_t CountIn(const std::string& text, const std::string& needle) {
  int64_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

Reference Walk(const std::string& log, const std::vector<std::string>& texts) {
  Reference ref;
  std::vector<std::pair<int64_t, int64_t>> dated;  // (offset, time)
  // The next line starts one past the line break; without a further break the position becomes
  // log.size(), which ends the loop after an unfinished last line.
  for (size_t at = 0; at < log.size(); at = log.find('\n', at) == std::string::npos ? log.size() : log.find('\n', at) + 1) {
    int64_t time = 0;
    if (LineDate(log, at, &time)) dated.emplace_back(at, time);
  }
  if (dated.empty()) return ref;
  ref.dated = true;
  ref.last_offset = dated.back().first;
  ref.last_time = dated.back().second;
  for (const auto& [offset, time] : dated) {
    // The limit is inclusive: with a last date of 2024-03-09, a line of 2024-03-02 is in and one
    // of 2024-03-01 is out. The last dated line itself always passes, so the loop always finds a
    // start.
    if (time >= ref.last_time - 7 * kDay) {
      ref.window_start = offset;
      break;
    }
  }
  // Counts run over everything from the window's first dated line on, so undated lines after it
  // are included and those before it are not.
  for (const auto& t : texts) ref.counts[t] = CountIn(log.substr(static_cast<size_t>(ref.window_start)), t);
  return ref;
}

const std::vector<std::string> kTexts = {"disk space is below", "disk space remaining", "space left on device"};

struct Shape {
  std::string name;
  // A lower bound: whole lines are added until it is reached, and undated_tail comes on top.
  size_t bytes;
  int day_every;        // a new day every this many lines on average
  int undated_tail;     // bytes of undated lines at the end
  bool invalid_dates;   // some lines carry impossible dates
};

// Lines of rising dates, with undated lines, digit-led lines without a
// date and the counted texts (sometimes two, overlapping, in one line).
std::string Generate(const Shape& shape, std::mt19937& rng) {
  std::string log;
  int64_t day = 19000;
  // The standard fixes the output of mt19937, and a plain modulo keeps it the same everywhere; a
  // standard distribution could give other logs with another library.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  while (log.size() < shape.bytes) {
    // A day_every of 0 must be tested first, as pick would divide by it; the day then never
    // changes and the whole log falls in the window. Otherwise a new day lies one to three days
    // on, so the dates never go back.
    if (shape.day_every > 0 && pick(shape.day_every) == 0) day += 1 + pick(3);
    int kind = pick(10);
    std::string digits = std::to_string(rng() % 100000000);
    time_t t = day * kDay;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[16];
    strftime(date, sizeof date, "%Y-%m-%d", &tm);
    std::string filler(static_cast<size_t>(pick(160)), 'x');
    // Kind 2 can carry month 13, which has the right shape and is refused only by CivilDate. Kind
    // 4 holds one text twice in a line, so counting lines instead of occurrences would fail.
    switch (kind) {
      case 0: log += "   continuation " + filler + "\n"; break;
      case 1: log += digits + " not a date " + filler + "\n"; break;
      case 2: log += shape.invalid_dates ? digits + " 2023-13-40 12:00:00 bad\n" : digits + " " + date + " ok\n"; break;
      case 3: log += digits + " " + date + " 10:00:00 ERROR disk space is below space left on device " + filler + "\n"; break;
      case 4: log += digits + " " + date + " 10:00:00 WARN disk space remaining: low, disk space remaining\n"; break;
      default: log += digits + " " + date + " 10:00:00.123 INFO " + filler + "\n";
    }
  }
  // These lines begin with blanks, so none is dated, and the last date has to be sought some 40000
  // bytes before the end.
  for (int written = 0; written < shape.undated_tail;) {
    std::string line = "  at frame " + std::to_string(written) + " " + std::string(60, 'y') + "\n";
    log += line;
    written += static_cast<int>(line.size());
  }
  if (!log.empty() && pick(2) == 0) log.pop_back();  // sometimes no final line break
  return log;
}

TEST(TracelogWindowTest, GeneratedLogsAgreeWithALinearWalk) {
  const Shape shapes[] = {
      {"kilobytes", 3000, 5, 0, false},
      {"chunk borders", 200 * 1024, 40, 0, false},
      {"undated tail", 150 * 1024, 60, 40000, false},
      {"invalid dates", 120 * 1024, 30, 0, true},
      {"one day", 100 * 1024, 0, 0, false},
      {"megabytes", 3 * 1024 * 1024, 500, 0, true},
  };
  std::mt19937 rng(27);
  for (const auto& shape : shapes) {
    for (int round = 0; round < 4; ++round) {
      std::string log = Generate(shape, rng);
      SCOPED_TRACE(shape.name + " round " + std::to_string(round) + " size " + std::to_string(log.size()));
      Reference ref = Walk(log, kTexts);
      ASSERT_TRUE(ref.dated);
      auto body = schema::NewBytesBody(log);
      auto last = GetLastTimestamp(*body);
      ASSERT_TRUE(last.ok()) << last.error().Message();
      EXPECT_EQ(last->Time, ref.last_time);
      EXPECT_EQ(last->Offset, ref.last_offset);
      auto window = TracelogTimeWindowReader(body, kWeek);
      ASSERT_TRUE(window.ok()) << window.error().Message();
      auto size = (*window)->Seek(0, SEEK_END);
      ASSERT_TRUE(size.ok());
      EXPECT_EQ(*size, static_cast<int64_t>(log.size()) - ref.window_start);
      // The size query left the window at its end, so without going back the counter would find
      // nothing to read.
      ASSERT_TRUE((*window)->Seek(0, SEEK_SET).ok());
      auto counts = CountTracelogMessagesContaining(**window, kTexts);
      ASSERT_TRUE(counts.ok());
      EXPECT_EQ(*counts, ref.counts);
    }
  }
}

// The last dated line's head placed just before, across and after the
// border between the last two steps of the backward scan.
TEST(TracelogWindowTest, LineHeadsAcrossStepBorders) {
  const int64_t size = 2 * kTracelogStep + 130;
  const int64_t border = size - kTracelogStep;
  const std::string head = "\n12345678 2024-01-09";  // 20 bytes with its line break
  // The head takes 20 bytes: a break at border - 20 ends it just before the border, border - 19
  // puts only its last digit beyond, and border - 1 makes the line itself start on the border.
  for (int64_t newline : {border - 40, border - 20, border - 19, border - 5, border - 1, border, border + 1}) {
    SCOPED_TRACE(newline - border);
    // An earlier dated line, so that a missed head shows up as offset 0 and the wrong date instead
    // of as an error.
    std::string log = "1 2024-01-01 first\n";
    log += std::string(static_cast<size_t>(newline) - log.size(), 'p');
    log += head + " last line";
    log += std::string(static_cast<size_t>(size) - log.size(), 'q');
    auto body = schema::NewBytesBody(log);
    auto last = GetLastTimestamp(*body);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(last->Offset, newline + 1);
    EXPECT_EQ(last->Time, 19731 * kDay);  // 2024-01-09
  }
}

TEST(TracelogWindowTest, EdgeLogs) {
  struct Case {
    std::string name, log;
    std::string err;  // of the window reader
    // Lines such as "1 2024-03-01 a" take 15 bytes with their break. After "x" and its break the
    // second dated line therefore starts at 2 + 15 = 17, and in the three-line case the lines
    // start at 0, 15 and 30.
    int64_t last_offset = 0;
    int64_t window_start = 0;
  } cases[] = {
      {"empty", "", "unable to parse any dates from file"},
      {"no dated line", "hello\n12 2023-13-40 bad\n  x\n", "unable to parse any dates from file"},
      {"first line is the only dated one", "7 2024-02-29 leap day\nmore\n", "", 0, 0},
      {"a dated line in the middle", "x\n1 2024-03-01 a\n2 2024-03-09 b\ny", "", 17, 17},
      {"last day and seven before are in", "1 2024-03-01 a\n2 2024-03-02 b\n3 2024-03-09 c\n", "", 30, 15},
      {"not a leap year", "1 2024-01-01 a\n2 2023-02-29 b\n", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = schema::NewBytesBody(c.log);
    auto window = TracelogTimeWindowReader(body, kWeek);
    if (!c.err.empty()) {
      ASSERT_FALSE(window.ok());
      EXPECT_EQ(window.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(window.ok()) << window.error().Message();
    EXPECT_EQ(GetLastTimestamp(*body)->Offset, c.last_offset);
    EXPECT_EQ(*(*window)->Seek(0, SEEK_END), static_cast<int64_t>(c.log.size()) - c.window_start);
  }
}

// A reader that fails after some bytes.
class Failing final : public base::core::Reader {
 public:
  // The first call delivers a complete "ab" and an unfinished line, and the next one fails, so the
  // counter already has a hit when the error comes and must still return the error.
  base::core::Result<size_t> Read(char* buffer, size_t size) override {
    if (sent_) return base::core::MakeError("read failed");
    sent_ = true;
    size_t n = std::min<size_t>(size, 5);
    memcpy(buffer, "ab\ncd", n);
    return n;
  }

 private:
  bool sent_ = false;
};

TEST(TracelogCountTest, TextsLinesAndErrors) {
  base::core::StringReader empty("");
  EXPECT_EQ(*CountTracelogMessagesContaining(empty, kTexts),
            (std::map<std::string, int64_t>{{kTexts[0], 0}, {kTexts[1], 0}, {kTexts[2], 0}}));
  // Non-overlapping, case-sensitive, and a last line without a line break.
  base::core::StringReader lines("aaaa\nAaa\naa");
  // "aa" is found twice in the first line, once in "Aaa" and once in the last line, which makes 4.
  EXPECT_EQ(*CountTracelogMessagesContaining(lines, {"aa", "Aa"}),
            (std::map<std::string, int64_t>{{"aa", 4}, {"Aa", 1}}));
  Failing failing;
  auto counts = CountTracelogMessagesContaining(failing, {"ab"});
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(counts.error().Message(), "read failed");
}

// A text that lies across the reads of the counter is counted once.
TEST(TracelogCountTest, TextsAcrossBlockBorders) {
  const std::string text = "Not enough memory available";
  // The text has 27 bytes, so these offsets place it across 65536, ending exactly there, starting
  // exactly there, and with a single byte before 131072.
  for (size_t at : {size_t{65536 - 10}, size_t{65536 - 27}, size_t{65536}, size_t{131072 - 1}}) {
    SCOPED_TRACE(at);
    std::string log(200000, 'z');
    log.replace(at, text.size(), text);
    // A second copy far from any border, so the expected 2 shows both a lost and a doubled match.
    log.replace(3, text.size(), text);
    base::core::StringReader reader(log);
    EXPECT_EQ((*CountTracelogMessagesContaining(reader, {text}))[text], 2);
  }
}

}  // namespace
}  // namespace traskel::ops::report::checkers

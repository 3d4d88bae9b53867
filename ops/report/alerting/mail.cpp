/*
 * Turns a Mail into the complete text of a message: BuildMail writes the headers, a blank line and
 * then the body. Header values and the body go through two different escapes that share Hex,
 * because encoded words have their own rules for blanks and length. No state is kept between
 * calls, but the date depends on the local time zone.
 */
#include "ops/report/alerting/mail.h"

#include <ctime>

#include <fmt/format.h>

namespace traskel::ops::report::alerting {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

std::string Hex(unsigned char c) { return {'=', kHex[c >> 4], kHex[c & 15]}; }

// The quoted-printable pieces of one line (without its line break).
std::vector<std::string> LinePieces(std::string_view line) {
  std::vector<std::string> pieces;
  for (size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    bool last = i + 1 == line.size();
    bool blank = c == ' ' || c == '\t';
    // A blank may stand as it is only when something follows it on the line, so "a " becomes
    // "a=20". Each piece is kept whole so that a soft break cannot fall inside an =XX.
    if ((blank && !last) || (c >= 33 && c <= 126 && c != '=')) {
      pieces.emplace_back(1, static_cast<char>(c));
    } else {
      pieces.push_back(Hex(c));
    }
  }
  return pieces;
}

// The length of the UTF-8 sequence that starts with `c` (1 for stray bytes).
size_t SequenceLength(unsigned char c) {
  // Bytes that cannot start a sequence, such as 0x80 to 0xC1 and those above 0xF4, count as single
  // characters.
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

bool NeedsEncoding(std::string_view value) {
  for (char ch : value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return true;
  }
  // Text that reads like an encoded word is encoded too, so it reaches the
  // reader as written.
  return value.find("=?") != std::string_view::npos;
}

std::string QChar(unsigned char c) {
  // In Q encoding "_" stands for a space, so a real underscore must be written in hex: "a b_c"
  // becomes "a_b=5Fc".
  if (c == ' ') return "_";
  if (c > 0x20 && c < 0x7F && c != '=' && c != '?' && c != '_') return std::string(1, static_cast<char>(c));
  return Hex(c);
}

}  // namespace

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    bool has_break = end != std::string_view::npos;
    text.remove_prefix(has_break ? end + 1 : text.size());
    // Only a "\r" directly before the "\n" belongs to the line break; one elsewhere is kept as
    // =0D.
    if (has_break && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t width = 0;
    for (const std::string& piece : LinePieces(line)) {
      // The limit of 75 leaves room for the "=" of the soft break. A line of 76 letters becomes 75
      // letters and "=", then one letter.
      if (width + piece.size() > 75) {
        out += "=\r\n";
        width = 0;
      }
      out += piece;
      width += piece.size();
    }
    // A last line without a line break does not gain one.
    if (has_break) out += "\r\n";
  }
  return out;
}

std::string EncodeHeaderValue(std::string_view value) {
  if (!NeedsEncoding(value)) return std::string(value);
  constexpr std::string_view kOpen = "=?UTF-8?q?", kClose = "?=";
  constexpr size_t kMaxWord = 75;
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < value.size();) {
    // The cap keeps a sequence cut off at the end of the value from reading past it.
    size_t n = std::min(SequenceLength(static_cast<unsigned char>(value[i])), value.size() - i);
    std::string encoded;
    for (size_t k = 0; k < n; ++k) encoded += QChar(static_cast<unsigned char>(value[i + k]));
    // A character's bytes stay in one word, since each word must decode by itself. The markers
    // take 12 of the 75 characters, leaving 63: seven three-byte characters of 9 each fit, and an
    // eighth starts a new word.
    if (!word.empty() && kOpen.size() + word.size() + encoded.size() + kClose.size() > kMaxWord) {
      words.push_back(std::string(kOpen) + word + std::string(kClose));
      word.clear();
    }
    word += encoded;
    i += n;
  }
  if (!word.empty()) words.push_back(std::string(kOpen) + word + std::string(kClose));
  // Readers drop the white space between neighbouring encoded words, so the fold adds no gap to
  // the text.
  return fmt::format("{}", fmt::join(words, "\r\n "));
}

std::string FormatMailDate(std::chrono::system_clock::time_point when) {
  // Mail dates need English names whatever the locale, hence the tables.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before the split into hours and minutes: -12600 seconds is -210 minutes
  // and prints as "-0330".
  if (offset < 0) offset = -offset;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 60,
                     offset % 60);
}

std::string BuildMail(const Mail& mail) {
  std::string out;
  // Writes the value unescaped, so text from the mail is encoded where needed before it gets here.
  auto header = [&](std::string_view name, std::string_view value) {
    out += fmt::format("{}: {}\r\n", name, value);
  };
  header("Mime-Version", "1.0");
  header("Date", FormatMailDate(mail.Date));
  // Addresses are checked when they are read: printable ASCII, written as
  // they are (an encoded word is no address).
  auto address = [](const std::string& a) {
    for (char c : a) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return EncodeHeaderValue(a);
    }
    return a;
  };
  std::vector<std::string> to;
  for (const std::string& a : mail.To) to.push_back(address(a));
  header("From", address(mail.From));
  header("To", fmt::format("{}", fmt::join(to, ", ")));
  header("Subject", EncodeHeaderValue(mail.Subject));
  header("Precedence", "Bulk");
  header("Content-Type", "text/plain; charset=UTF-8");
  header("Content-Transfer-Encoding", "quoted-printable");
  // The empty line ends the headers; whatever follows is read as the body.
  out += "\r\n";
  out += QuotedPrintable(mail.Body);
  return out;
}

}  // namespace traskel::ops::report::alerting

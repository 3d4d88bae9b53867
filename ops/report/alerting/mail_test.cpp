/*
 * Checks that mail text is turned into the exact bytes SMTP expects: the quoted-printable body,
 * encoded header values, the assembled message and its date. Small inputs are compared with
 * literal results. Long ones are split at their line ends, held against the length limits, decoded
 * by hand and compared with the input, which leaves the encoder free to choose where it breaks.
 * The date cases change the process-wide TZ variable and remove it when done.
 */
#include "ops/report/alerting/mail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace traskel::ops::report::alerting {
namespace {

// Cuts at CRLF and drops the terminators, so "a\r\n\r\n" gives "a" and an empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "unterminated line in " << text;
    // EXPECT_NE does not return, so the break is needed: npos + 2 wraps round to 1 and the loop
    // would scan the text again.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(QuotedPrintableTest, EncodesWhatMustBeEncodedAndKeepsLinesShort) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain text\n", "plain text\r\n"},
      {"a=b\r\nc", "a=3Db\r\nc"},
      {"trailing blank \nand tab\t\n", "trailing blank=20\r\nand tab=09\r\n"},
      {"inner  blanks\tkept\n", "inner  blanks\tkept\r\n"},
      {"Grüße\n", "Gr=C3=BC=C3=9Fe\r\n"},
      {"bell\x07\n", "bell=07\r\n"},
      {"\n\n", "\r\n\r\n"},
      {".\n", ".\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuotedPrintable(c.in), c.want) << c.in;

  // A long line is broken with soft breaks, never inside an escape.
  std::string long_line;
  for (int i = 0; i < 40; ++i) long_line += "ab=ü ";
  std::string encoded = QuotedPrintable(long_line + "\n");
  std::string decoded;
  for (const std::string& line : Lines(encoded)) {
    EXPECT_LE(line.size(), 76u) << line;
    EXPECT_FALSE(std::regex_search(line, std::regex("=[0-9A-F]?$")) && line.back() != '=') << line;
    // A final '=' is a soft break and joins the next line; any other end was a line feed in the
    // input.
    decoded += line.back() == '=' ? line.substr(0, line.size() - 1) : line + "\n";
  }
  std::string unescaped;
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '=') {
      unescaped += static_cast<char>(std::stoi(decoded.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      unescaped += decoded[i];
    }
  }
  EXPECT_EQ(unescaped, long_line + "\n");
}

TEST(EncodeHeaderValueTest, EncodedWordsOnlyWhereNeededAndNeverARawLineBreak) {
  EXPECT_EQ(EncodeHeaderValue("Quarnel DB Cluster Alert: Cluster check failures"),
            "Quarnel DB Cluster Alert: Cluster check failures");
  EXPECT_EQ(EncodeHeaderValue("Prüfung"), "=?UTF-8?q?Pr=C3=BCfung?=");
  EXPECT_EQ(EncodeHeaderValue("a_b c?=d"), "a_b c?=d");
  // The text holds "=?", which a reader would take for an encoded word, so it is encoded. There
  // '_' means a space, hence the underscore itself becomes =5F.
  EXPECT_EQ(EncodeHeaderValue("a_b =?c?= d"), "=?UTF-8?q?a=5Fb_=3D=3Fc=3F=3D_d?=");
  // CR and LF become =0D and =0A, so the text after them cannot start a header of its own.
  EXPECT_EQ(EncodeHeaderValue("x\r\nBcc: y@example.com"), "=?UTF-8?q?x=0D=0ABcc:_y@example.com?=");

  // A long value: several words of at most 75 characters, folded, no UTF-8
  // sequence cut in two.
  std::string value = "Cluster ";
  for (int i = 0; i < 30; ++i) value += "ünïcødé ";
  std::string encoded = EncodeHeaderValue(value);
  std::string joined;
  size_t start = 0;
  while (true) {
    size_t end = encoded.find("\r\n ", start);
    std::string word = encoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
    EXPECT_LE(word.size(), 75u);
    EXPECT_TRUE(std::regex_match(word, std::regex(R"(=\?UTF-8\?q\?[^ ?]*\?=)"))) << word;
    // The prefix =?UTF-8?q? takes 10 characters and the closing ?= takes 2, which leaves 63 of the
    // 75 for the payload.
    std::string payload = word.substr(10, word.size() - 12);
    // UTF-8 continuation bytes run from 0x80 to 0xBF; a payload that begins with one was cut
    // inside a character.
    EXPECT_FALSE(std::regex_search(payload, std::regex("^=(8|9|A|B)[0-9A-F]"))) << "cut sequence: " << word;
    joined += payload;
    if (end == std::string::npos) break;
    start = end + 3;
  }
  std::string decoded;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '=') {
      decoded += static_cast<char>(std::stoi(joined.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += joined[i] == '_' ? ' ' : joined[i];
    }
  }
  EXPECT_EQ(decoded, value);
}

TEST(BuildMailTest, HeadersInOrderThenTheEncodedBody) {
  Mail mail{"alerts@example.com", {"a@example.com", "b@example.com"}, "Cluster check failures",
            "first\nsecond line\n", std::chrono::system_clock::from_time_t(0)};
  std::string text = BuildMail(mail);
  std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Mime-Version: 1.0");
  // Second 0 is 1 January 1970 in UTC but still 31 December 1969 west of it, so both months are
  // accepted.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << lines[1];
  EXPECT_EQ(lines[2], "From: alerts@example.com");
  EXPECT_EQ(lines[3], "To: a@example.com, b@example.com");
  EXPECT_EQ(lines[4], "Subject: Cluster check failures");
  EXPECT_EQ(lines[5], "Precedence: Bulk");
  EXPECT_EQ(lines[6], "Content-Type: text/plain; charset=UTF-8");
  EXPECT_EQ(lines[7], "Content-Transfer-Encoding: quoted-printable");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "first");
  EXPECT_EQ(lines[10], "second line");
}

TEST(BuildMailTest, DateInTheLocalZoneWithANumericOffset) {
  // The three instants differ by the zone offsets, so each gives 15:04:05 on its own clock:
  // 1136239445 is 25200 seconds, or 7 hours, after 1136214245.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatMailDate(std::chrono::system_clock::from_time_t(1136214245)), "Mon, 02 Jan 2006 15:04:05 +0000");
  setenv("TZ", "America/Phoenix", 1);  // -0700 all year
  tzset();
  EXPECT_EQ(FormatMailDate(std::chrono::system_clock::from_time_t(1136239445)), "Mon, 02 Jan 2006 15:04:05 -0700");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(FormatMailDate(std::chrono::system_clock::from_time_t(1136194445)), "Mon, 02 Jan 2006 15:04:05 +0530");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace traskel::ops::report::alerting

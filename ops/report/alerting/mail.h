// The text of one alert mail: a single-part MIME message in UTF-8, its body
// quoted-printable and its header values encoded words where they need it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace traskel::ops::report::alerting {

struct Mail {
  std::string From;
  std::vector<std::string> To;
  std::string Subject;
  std::string Body;  // lines end with "\n" or "\r\n"
  std::chrono::system_clock::time_point Date;
};

// Quoted-printable (RFC 2045): lines end with CRLF and are at most 76
// characters long (soft breaks "=" CRLF), "=", controls, bytes above 126 and
// blanks at a line's end are written as =XX.
std::string QuotedPrintable(std::string_view text);

// `value` as it is when it is printable ASCII alone, else as encoded words
// (RFC 2047, UTF-8, Q encoding) of at most 75 characters each, folded onto
// continuation lines. Line breaks and other controls never reach the header
// as they are.
std::string EncodeHeaderValue(std::string_view value);

// "Mon, 02 Jan 2006 15:04:05 -0700" in the local time zone.
std::string FormatMailDate(std::chrono::system_clock::time_point when);

// Headers (Mime-Version, Date, From, To, Subject, Precedence: Bulk, the
// content type and transfer encoding), a blank line and the body; CRLF line
// ends throughout.
std::string BuildMail(const Mail& mail);

}  // namespace traskel::ops::report::alerting

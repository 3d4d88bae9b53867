/*
 * Reads numbered server errors back out of plain text and compares them with a list of expected
 * ones. `MatchDbErrors` walks to the innermost cause, hands its message to `ExtractMySQLError`,
 * then looks the number up in the caller's map. Exactly one match is required, as two would leave
 * it open which error is meant.
 */
#include "db/dravik/errors.h"

#include <fmt/format.h>

namespace traskel::db::dravik {

std::string MySQLError::Message() const { return fmt::format("Error {}: {}", Number, Text); }

const base::core::Error& InnermostCause(const base::core::Error& err) {
  // The result refers into the chain of `err`, or to `err` itself, so it must not outlive it.
  const base::core::Error* e = &err;
  while (e->Cause()) e = &e->Cause();
  return *e;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether "Error DDDD: " starts at `pos`: exactly four digits, then a colon
// and a blank ("Error 12345: " does not match).
bool MatchesAt(std::string_view text, size_t pos) {
  static constexpr std::string_view kWord = "Error ";
  if (text.substr(pos, kWord.size()) != kWord) return false;
  size_t d = pos + kWord.size();
  // Six bytes must follow the word: four digits, the colon and the blank. This keeps the indexing
  // below in range.
  if (text.size() < d + 6) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!IsDigit(text[d + i])) return false;
  }
  return text[d + 4] == ':' && text[d + 5] == ' ';
}

}  // namespace

base::core::Result<ServerError> ExtractMySQLError(std::string_view text) {
  size_t found = std::string_view::npos;
  int matches = 0;
  // Matches cannot overlap: each begins with "Error " and spans 12 bytes that
  // hold no other "Error ".
  for (size_t pos = text.find("Error "); pos != std::string_view::npos;
       pos = text.find("Error ", pos + 1)) {
    if (!MatchesAt(text, pos)) continue;
    if (++matches == 1) found = pos;
    // With the loop's own `pos + 1` the search resumes 12 bytes on, just past this match.
    pos += 11;
  }
  if (matches == 0) return base::core::MakeError("could not match MySQLError pattern");
  if (matches > 1) return base::core::MakeError("MySQLError pattern matched multiple times");
  ServerError out;
  std::string_view digits = text.substr(found + 6, 4);
  // Four digits reach at most 9999, which fits `uint16_t`: "1045" builds up as 1, 10, 104, 1045.
  for (char c : digits) out.Number = static_cast<uint16_t>(out.Number * 10 + (c - '0'));
  out.Message = std::string(text.substr(found + 12));
  return out;
}

base::core::Result<bool> MatchDbErrors(const base::core::Error& err,
                                       const std::map<uint16_t, std::vector<std::string>>& expected) {
  auto parsed = ExtractMySQLError(InnermostCause(err).Message());
  if (!parsed.ok()) {
    return base::core::Wrap(err,
                            fmt::format("could not parse MySQLError from ctl error: {}", parsed.error().Message()));
  }
  auto it = expected.find(parsed->Number);
  // A readable error with an unlisted number is a plain false, not a failure.
  if (it == expected.end()) return false;
  if (it->second.empty()) return true;
  for (const std::string& text : it->second) {
    if (parsed->Message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace traskel::db::dravik

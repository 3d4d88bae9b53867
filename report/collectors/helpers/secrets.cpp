#include "report/collectors/helpers/secrets.h"

#include <vector>

namespace report::collectors::helpers {

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether `text` at `at` starts with `word` in any letter case.
bool StartsWithWordAt(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// One character of a quoted literal: its raw bytes [begin, end) and the
// character it stands for.
struct LiteralChar {
  size_t begin, end;
  char value;
};

// Reads the literal whose opening quote is at text[open]. Returns its
// characters and sets `close` to the index of the closing quote (npos when
// the literal runs to the end).
std::vector<LiteralChar> ReadLiteral(std::string_view text, size_t open, size_t* close) {
  const char quote = text[open];
  std::vector<LiteralChar> chars;
  size_t i = open + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      char v = text[i + 1];
      switch (v) {
        case 'n': v = '\n'; break;
        case 't': v = '\t'; break;
        case 'r': v = '\r'; break;
        case '0': v = '\0'; break;
        default: break;
      }
      chars.push_back({i, i + 2, v});
      i += 2;
    } else if (c == quote && i + 1 < text.size() && text[i + 1] == quote) {
      chars.push_back({i, i + 2, quote});
      i += 2;
    } else if (c == quote) {
      *close = i;
      return chars;
    } else {
      chars.push_back({i, i + 1, c});
      ++i;
    }
  }
  *close = std::string_view::npos;
  return chars;
}

// The literal `chars` (raw text from `from` to `to`) with its secrets
// masked, in the literal's own raw form.
std::string MaskLiteral(std::string_view text, const std::vector<LiteralChar>& chars, size_t from,
                        size_t to) {
  std::string logical;
  for (const LiteralChar& c : chars) logical += c.value;
  if (!nlohmann::json::accept(logical)) return "*****";
  // Walk the JSON's string tokens; a string followed by ":" is a key. A
  // member's value is written as ': "*****"' (the colon, one blank and the
  // literal's own form of the quotes).
  std::string out;
  size_t raw = from;        // raw text copied up to here
  size_t last_token = SIZE_MAX;  // the last character that is no blank
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i].value != '"') {
      if (!IsSpace(chars[i].value)) last_token = i;
      continue;
    }
    size_t j = i + 1;
    while (j < chars.size() && chars[j].value != '"') j += chars[j].value == '\\' ? 2 : 1;
    if (j >= chars.size()) break;
    size_t k = j + 1;
    while (k < chars.size() && IsSpace(chars[k].value)) ++k;
    const bool key = k < chars.size() && chars[k].value == ':';
    if (!key) {
      const std::string_view open = text.substr(chars[i].begin, chars[i].end - chars[i].begin);
      const std::string_view close = text.substr(chars[j].begin, chars[j].end - chars[j].begin);
      if (last_token != SIZE_MAX && chars[last_token].value == ':') {
        out += text.substr(raw, chars[last_token].begin - raw);
        out += ": ";
      } else {
        out += text.substr(raw, chars[i].begin - raw);
      }
      out += open;
      out += "*****";
      out += close;
      raw = chars[j].end;
    }
    last_token = j;
    i = j;
  }
  out += text.substr(raw, to - raw);
  return out;
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t word = 0;
    if (StartsWithWordAt(text, i, "CONFIG")) word = 6;
    else if (StartsWithWordAt(text, i, "CREDENTIALS")) word = 11;
    if (word == 0) {
      ++i;
      continue;
    }
    size_t q = i + word;
    while (q < text.size() && IsSpace(text[q])) ++q;
    if (q >= text.size() || (text[q] != '\'' && text[q] != '"')) {
      i += word;
      continue;
    }
    size_t close = 0;
    std::vector<LiteralChar> chars = ReadLiteral(text, q, &close);
    const size_t end = close == std::string_view::npos ? text.size() : close;
    out += text.substr(copied, q + 1 - copied);
    out += MaskLiteral(text, chars, q + 1, end);
    copied = end;
    i = close == std::string_view::npos ? text.size() : close + 1;
  }
  out += text.substr(copied);
  return out;
}

namespace {

bool IsWordSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; }

// The literal after "IDENTIFIED BY [PASSWORD]" masked whole.
std::string MaskIdentifiedBy(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!StartsWithWordAt(text, i, "IDENTIFIED")) continue;
    size_t q = i + 10;
    size_t blanks = q;
    while (q < text.size() && IsSpace(text[q])) ++q;
    if (q == blanks || !StartsWithWordAt(text, q, "BY")) continue;
    q += 2;
    while (q < text.size() && IsSpace(text[q])) ++q;
    if (StartsWithWordAt(text, q, "PASSWORD")) {
      q += 8;
      while (q < text.size() && IsSpace(text[q])) ++q;
    }
    if (q >= text.size() || (text[q] != '\'' && text[q] != '"')) continue;
    size_t close = 0;
    ReadLiteral(text, q, &close);
    out += text.substr(copied, q + 1 - copied);
    out += "*****";
    if (close == std::string_view::npos) return out;
    copied = close;
    i = close;
  }
  out += text.substr(copied);
  return out;
}

}  // namespace

std::string MaskCommandLineSecrets(std::string_view text) {
  const std::string statements = MaskIdentifiedBy(MaskSecrets(text));
  const std::string_view s = statements;
  std::string out;
  out.reserve(s.size());
  bool value_next = false;  // the word after a password flag
  size_t i = 0;
  while (i < s.size()) {
    if (IsWordSeparator(s[i])) {
      // A listing's line ends its process's command line.
      if (s[i] == '\n') value_next = false;
      out += s[i++];
      continue;
    }
    size_t end = i;
    while (end < s.size() && !IsWordSeparator(s[end])) ++end;
    const std::string_view word = s.substr(i, end - i);
    if (value_next) {
      out += "*****";
      value_next = false;
    } else if (word == "--password" || word == "--secure-password" || word == "-p") {
      out += word;
      value_next = true;
    } else if (word.starts_with("--password=") || word.starts_with("--secure-password=")) {
      out += word.substr(0, word.find('=') + 1);
      out += "*****";
    } else {
      out += word;
    }
    i = end;
  }
  return out;
}

}  // namespace report::collectors::helpers

#include "ops/report/collectors/helpers/secrets.h"

#include <array>
#include <vector>

#include <nlohmann/json.hpp>

namespace traskel::ops::report::collectors::helpers {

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

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

bool IsQuote(char c) { return c == '\'' || c == '"'; }

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

// Copies `text` from `*copied` through the opening quote at `open`, then
// "*****" for the literal's content; returns the index of the closing quote
// (npos: the literal runs to the end, and the rest is masked with it).
size_t MaskLiteralAt(std::string_view text, size_t open, size_t* copied, std::string* out) {
  size_t close = 0;
  ReadLiteral(text, open, &close);
  *out += text.substr(*copied, open + 1 - *copied);
  *out += "*****";
  *copied = close == std::string_view::npos ? text.size() : close;
  return close;
}

// Skips one word or quoted literal at `at` (an authentication plugin's
// name); returns the index after it.
size_t SkipToken(std::string_view text, size_t at) {
  if (at < text.size() && IsQuote(text[at])) {
    size_t close = 0;
    ReadLiteral(text, at, &close);
    return close == std::string_view::npos ? text.size() : close + 1;
  }
  while (at < text.size() && !IsSpace(text[at]) && text[at] != ';') ++at;
  return at;
}

// The literal after "IDENTIFIED BY [PASSWORD]", and after "IDENTIFIED
// WITH|VIA <plugin> BY|AS|USING", masked whole.
std::string MaskIdentifiedBy(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!StartsWithWordAt(text, i, "IDENTIFIED")) continue;
    size_t q = i + 10;
    size_t blanks = q;
    q = SkipBlanks(text, q);
    if (q == blanks) continue;
    if (StartsWithWordAt(text, q, "WITH") || StartsWithWordAt(text, q, "VIA")) {
      q = SkipBlanks(text, q + (text[q] == 'W' || text[q] == 'w' ? 4 : 3));
      q = SkipBlanks(text, SkipToken(text, q));
      if (StartsWithWordAt(text, q, "BY") || StartsWithWordAt(text, q, "AS")) {
        q += 2;
      } else if (StartsWithWordAt(text, q, "USING")) {
        q += 5;
      } else {
        continue;
      }
    } else if (StartsWithWordAt(text, q, "BY")) {
      q += 2;
    } else {
      continue;
    }
    q = SkipBlanks(text, q);
    if (StartsWithWordAt(text, q, "PASSWORD")) q = SkipBlanks(text, q + 8);
    if (q >= text.size() || !IsQuote(text[q])) continue;
    const size_t close = MaskLiteralAt(text, q, &copied, &out);
    if (close == std::string_view::npos) return out;
    i = close;
  }
  out += text.substr(copied);
  return out;
}

// The literal of a password given in a statement: "PASSWORD('...')",
// "<anything>password = '...'" (as "SET GLOBAL exporter_password = '...'"
// or "SET PASSWORD = '...'"), and "SET PASSWORD FOR <account> = '...'".
std::string MaskPasswordLiterals(std::string_view text) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!StartsWithWordAt(text, i, "PASSWORD")) continue;
    size_t q = i + 8;
    if (q < text.size() && IsIdentifierChar(text[q])) continue;
    q = SkipBlanks(text, q);
    if (StartsWithWordAt(text, q, "FOR") && (i == 0 || !IsIdentifierChar(text[i - 1]))) {
      // The account, up to the "=" of the statement.
      q += 3;
      while (q < text.size() && text[q] != '=' && text[q] != ';' && text[q] != '\n') {
        if (IsQuote(text[q])) {
          size_t close = 0;
          ReadLiteral(text, q, &close);
          if (close == std::string_view::npos) break;
          q = close;
        }
        ++q;
      }
    }
    if (q >= text.size() || (text[q] != '=' && text[q] != '(')) continue;
    q = SkipBlanks(text, q + 1);
    if (q >= text.size() || !IsQuote(text[q])) {
      i = q - 1;  // "= PASSWORD('...')" is met next
      continue;
    }
    const size_t close = MaskLiteralAt(text, q, &copied, &out);
    if (close == std::string_view::npos) return out;
    i = close;
  }
  out += text.substr(copied);
  return out;
}

// The flags of these programs and of the database's clients whose value is
// a secret.
constexpr std::array<std::string_view, 6> kSecretFlags = {
    "--password", "--secure-password", "--bind-credentials", "--exporter-password", "--user-password", "-p"};

bool IsSecretFlag(std::string_view word) {
  for (std::string_view flag : kSecretFlags) {
    if (word == flag) return true;
  }
  return false;
}

// The length of "<flag>=" when `word` assigns a secret flag its value, or
// of "-p" when the short flag has its value attached ("-pSECRET"); else 0.
size_t SecretValueOffset(std::string_view word) {
  for (std::string_view flag : kSecretFlags) {
    if (flag == "-p") continue;
    if (word.size() > flag.size() && word.starts_with(flag) && word[flag.size()] == '=') return flag.size() + 1;
  }
  if (word.size() > 2 && word[0] == '-' && word[1] == 'p' && word[2] != '-') return 2;
  return 0;
}

// The length of "NAME=" when `word` sets an environment variable whose name
// says it holds a secret (AWS_SECRET_ACCESS_KEY=..., DRAVIK_PASSWORD=...).
size_t SecretVariableOffset(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos || eq + 1 >= word.size()) return 0;
  std::string name;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    if (!IsIdentifierChar(c) || c == '$' || (i == 0 && c >= '0' && c <= '9')) return 0;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    name += c;
  }
  // A file or path that holds the secret is no secret itself.
  if (name.ends_with("_FILE") || name.ends_with("_PATH")) return 0;
  for (std::string_view part : {"PASSWORD", "SECRET", "TOKEN", "CREDENTIALS", "PASSWD"}) {
    if (name.find(part) != std::string::npos) return eq + 1;
  }
  return 0;
}

// `word` with the password of a URL's user part ("scheme://user:pw@host")
// masked; unchanged without one.
std::string MaskUrlPassword(std::string_view word) {
  const size_t scheme = word.find("://");
  if (scheme == std::string_view::npos) return std::string(word);
  const size_t authority = scheme + 3;
  const size_t end = std::min(word.find('/', authority), word.size());
  const size_t at = word.rfind('@', end == word.size() ? std::string_view::npos : end);
  if (at == std::string_view::npos || at < authority) return std::string(word);
  const size_t colon = word.find(':', authority);
  if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::string(word);
  return std::string(word.substr(0, colon + 1)) + "*****" + std::string(word.substr(at));
}

}  // namespace

std::string MaskStatementSecrets(std::string_view text) {
  return MaskPasswordLiterals(MaskIdentifiedBy(MaskSecrets(text)));
}

std::string MaskCommandLineSecrets(std::string_view text) {
  const std::string statements = MaskStatementSecrets(text);
  const std::string_view s = statements;
  // A /proc/<pid>/cmdline parts its words with NUL bytes: a blank there is
  // inside a word. In a listing the words of one value and the next word
  // are told apart only by the next word's leading "-".
  const bool nul_separated = s.find('\0') != std::string_view::npos;
  std::string out;
  out.reserve(s.size());
  bool value_next = false;  // the word after a password flag
  bool in_value = false;    // a masked value that later words may go on
  size_t i = 0;
  while (i < s.size()) {
    if (IsWordSeparator(s[i])) {
      if (in_value && (s[i] == ' ' || s[i] == '\t')) {
        size_t next = i;
        while (next < s.size() && (s[next] == ' ' || s[next] == '\t')) ++next;
        if (next < s.size() && !IsWordSeparator(s[next]) && (nul_separated || s[next] != '-')) {
          // A later word of the same value: masked with it.
          while (next < s.size() && !IsWordSeparator(s[next])) ++next;
          i = next;
          continue;
        }
      }
      in_value = false;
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
      in_value = true;
    } else if (IsSecretFlag(word)) {
      out += word;
      value_next = true;
    } else if (const size_t at = SecretValueOffset(word); at != 0) {
      out += word.substr(0, at);
      out += "*****";
      in_value = true;
    } else if (const size_t var = SecretVariableOffset(word); var != 0) {
      out += word.substr(0, var);
      out += "*****";
    } else {
      out += MaskUrlPassword(word);
    }
    i = end;
  }
  return out;
}

bool IsSecretSettingName(std::string_view name) {
  std::string lower;
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "expire_root_password") return false;
  const size_t cut = lower.find_last_of("_-.");
  const std::string_view last = std::string_view(lower).substr(cut == std::string::npos ? 0 : cut + 1);
  return last == "password" || last == "passwd" || last == "passphrase" || last == "secret";
}

std::string MaskSettingValue(std::string_view name, std::string_view value) {
  if (value.empty() || !IsSecretSettingName(name)) return std::string(value);
  return "*****";
}

std::string MaskConfigFileSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(at, end - at);
    at = end;
    size_t body_end = line.size();
    while (body_end > 0 && (line[body_end - 1] == '\n' || line[body_end - 1] == '\r')) --body_end;
    const size_t eq = line.find('=');
    const size_t first = SkipBlanks(line, 0);
    if (eq == std::string_view::npos || eq >= body_end || first >= eq || line[first] == '#' || line[first] == ';' ||
        line[first] == '[') {
      out += line;
      continue;
    }
    size_t name_end = eq;
    while (name_end > first && IsSpace(line[name_end - 1])) --name_end;
    size_t value = eq + 1;
    while (value < body_end && (line[value] == ' ' || line[value] == '\t')) ++value;
    const std::string_view name = line.substr(first, name_end - first);
    const std::string_view current = line.substr(value, body_end - value);
    out += line.substr(0, value);
    out += MaskSettingValue(name, current);
    out += line.substr(body_end);
  }
  return out;
}

}  // namespace traskel::ops::report::collectors::helpers

/*
 * Reads INI text into a CnfFile and writes its server section back. UnmarshalCnf looks at the
 * first character of a line and hands key lines to ReadKey, which uses ReadValue; both share one
 * Lines cursor, so a value can consume the lines after its own. Values are stored raw, and
 * GetString expands their references on each call. Writing depends on the reader: Render tries
 * quoting forms in order and keeps the first that ReadsBackAs confirms, so a change to the reading
 * rules also changes what is written.
 */
#include "db/dravik/cnf/cnf_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/core/textcompat.h"
#include "base/core/utf8.h"

namespace traskel::db::dravik::cnf::internal {

namespace {

// The carriage return counts as white space, so trimming removes what a CRLF ending leaves behind
// when lines are split at the line feed.
constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kTripleQuote = R"(""")";
constexpr size_t kMaxRounds = 99;

std::string_view TrimLeft(std::string_view s) {
  size_t i = s.find_first_not_of(kSpace);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  size_t i = s.find_last_not_of(kSpace);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The lines of a document, read one after the other; values may take more.
class Lines {
 public:
  // Stores views, so the text must outlive this object. A final line feed adds no empty line:
  // "a\nb\n" gives "a" and "b", while "a\n\nb" gives three lines with an empty one in the middle.
  explicit Lines(std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) {
        if (start < text.size()) lines_.push_back(text.substr(start));
        break;
      }
      lines_.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  bool Done() const { return next_ >= lines_.size(); }
  // Neither Next nor Peek checks the range; call them only while Done() is false.
  std::string_view Next() { return lines_[next_++]; }
  std::string_view Peek() const { return lines_[next_]; }

 private:
  std::vector<std::string_view> lines_;
  size_t next_ = 0;
};

// A value after its delimiter (see the header for the rules).
base::core::Result<std::string> ReadValue(std::string_view text, Lines& lines) {
  std::string_view v = TrimLeft(text);
  std::string_view quote = StartsWith(v, kTripleQuote) ? kTripleQuote
                           : StartsWith(v, "`")        ? std::string_view("`")
                                                       : std::string_view();
  if (!quote.empty()) {
    std::string_view body = v.substr(quote.size());
    // Searching from the right lets the value contain its own quote: `a`b` reads as a`b. Whatever
    // follows the last quote on the line is dropped.
    size_t close = body.rfind(quote);
    if (close != std::string_view::npos) return std::string(body.substr(0, close));
    std::string value(body);
    std::string_view last = v;
    // No closing quote on the first line, so whole lines are taken untrimmed until one holds the
    // quote. "`a" followed by "b` c" gives "a", a line feed and "b".
    while (!lines.Done()) {
      last = lines.Next();
      value += '\n';
      close = last.rfind(quote);
      if (close != std::string_view::npos) {
        value += last.substr(0, close);
        return value;
      }
      value += last;
    }
    return base::core::Errorf("missing closing key quote from '{}' to '{}'", v, last);
  }

  v = Trim(v);
  // A continued value returns from this branch, so it is neither cut at "#" or ";" nor unquoted.
  // "a \" followed by "b # c" gives "a b # c": the space before the backslash stays, while each
  // further line is trimmed.
  if (!v.empty() && v.back() == '\\') {
    std::string value(v.substr(0, v.size() - 1));
    while (!lines.Done()) {
      std::string_view next = Trim(lines.Peek());
      // An empty line ends the value. It was only peeked at, so it stays for the caller to read.
      if (next.empty()) break;
      lines.Next();
      value += next;
      if (value.empty() || value.back() != '\\') break;
      value.pop_back();
    }
    return value;
  }

  // The cut comes before the quotes are looked at, so ' and " do not protect these characters:
  // 'a;b' reads as 'a with its opening quote kept. A value that needs them has to be enclosed in `
  // or """.
  size_t comment = v.find_first_of("#;");
  if (comment != std::string_view::npos) v = Trim(v.substr(0, comment));
  if (v.size() >= 2) {
    for (char q : {'\'', '"'}) {
      // Exactly two quotes means that the outer pair is the only one. 'it's' holds three and is
      // left as it is.
      if (v.front() == q && v.back() == q && std::count(v.begin(), v.end(), q) == 2) {
        return std::string(v.substr(1, v.size() - 2));
      }
    }
  }
  return std::string(v);
}

struct ParsedKey {
  std::string name;
  std::string value;
  bool boolean = false;
};

base::core::Result<ParsedKey> ReadKey(std::string_view line, Lines& lines) {
  ParsedKey key;
  // The triple quote has to be tested first, since a line that starts with it also starts with a
  // single ".
  std::string_view quote = StartsWith(line, kTripleQuote) ? kTripleQuote
                           : StartsWith(line, "\"")     ? std::string_view("\"")
                           : StartsWith(line, "`")      ? std::string_view("`")
                                                        : std::string_view();
  std::string_view rest;
  if (!quote.empty()) {
    // A name ends at the first closing quote, unlike a value, which ends at the last one on its
    // line. Text between that quote and the delimiter is ignored.
    size_t close = line.find(quote, quote.size());
    if (close == std::string_view::npos) {
      return base::core::Errorf("missing closing key quote: {}", Trim(line));
    }
    key.name = std::string(Trim(line.substr(quote.size(), close - quote.size())));
    rest = line.substr(close + quote.size());
    size_t delimiter = rest.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      key.boolean = true;
      rest = {};
    } else {
      rest = rest.substr(delimiter + 1);
    }
  } else {
    size_t delimiter = line.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      // Without a delimiter the whole line is the name, read by the rules for values: comments are
      // cut, continuations joined and quotes removed, so "some_flag # note" gives the name
      // "some_flag".
      base::core::Result<std::string> name = ReadValue(line, lines);
      if (!name) return name.error();
      key.name = std::string(Trim(*name));
      key.boolean = true;
    } else {
      key.name = std::string(Trim(line.substr(0, delimiter)));
      rest = line.substr(delimiter + 1);
    }
  }
  // Checked after all branches, so "= x" and an empty pair of quotes both fail here.
  if (key.name.empty()) return base::core::MakeError("error creating new key: empty key name");
  if (key.boolean) {
    key.value = "true";
    return key;
  }
  base::core::Result<std::string> value = ReadValue(rest, lines);
  if (!value) return value.error();
  key.value = std::move(value).value();
  return key;
}

// A reference "%(name)s" found in a value.
struct Reference {
  size_t pos = std::string::npos;
  // Both views point into the searched string, so copy what is needed before changing it.
  std::string_view text;
  std::string_view name;
};

Reference FindReference(std::string_view value, const std::set<std::string, std::less<>>& skip) {
  // The search moves on by one position after a rejected match, so nested forms are found. In
  // "%(%(a)s)s" the first candidate is "%(%(a)s" with the name "%(a"; once that is in skip, the
  // inner "%(a)s" is returned.
  for (size_t p = value.find("%("); p != std::string_view::npos; p = value.find("%(", p + 1)) {
    size_t close = value.find(')', p + 2);
    // With no ")" after this point, no later "%(" can be closed either.
    if (close == std::string_view::npos) break;
    if (close == p + 2 || close + 1 >= value.size() || value[close + 1] != 's') continue;
    std::string_view text = value.substr(p, close + 2 - p);
    if (skip.count(text)) continue;
    return {p, text, value.substr(p + 2, close - p - 2)};
  }
  return {};
}

base::core::Result<std::string> Expand(const CnfFile::Section& section, const CnfFile::Section& fallback,
                                       const CnfFile::Key& key) {
  std::string value = key.value;
  if (value.find('%') == std::string::npos) return value;
  std::set<std::string, std::less<>> unresolved;
  // A round deals with one distinct reference, either replacing all its occurrences or marking it
  // unresolved. The limit ends cycles between other keys, such as b and c referring to each other;
  // the value then keeps the reference left after the last round, without an error.
  for (size_t round = 0; round < kMaxRounds; ++round) {
    Reference ref = FindReference(value, unresolved);
    if (ref.pos == std::string::npos) break;
    // A key that refers to itself skips its own section and can only get the value from the
    // default section, which keeps it from expanding into itself.
    const CnfFile::Key* target = ref.name == key.name ? nullptr : section.Find(ref.name);
    if (!target) target = fallback.Find(ref.name);
    if (!target) {
      // Remembering the text keeps FindReference from returning the same unknown reference in
      // every round; it stays in the value literally.
      unresolved.emplace(ref.text);
      continue;
    }
    const std::string pattern(ref.text);
    size_t count = 0;
    for (size_t p = value.find(pattern); p != std::string::npos;
         p = value.find(pattern, p + pattern.size())) {
      ++count;
    }
    // Computed before anything is allocated, since repeated references can multiply the size in
    // each round. With d = "/x", the 15 bytes of "%(d)s/a:%(d)s/b" become 15 - 2*5 + 2*2 = 9,
    // which is "/x/a:/x/b". A result of exactly kMaxExpandedValue bytes is accepted.
    size_t grown = value.size() - count * pattern.size() + count * target->value.size();
    if (grown > kMaxExpandedValue) {
      return base::core::Errorf("value of key {} grows past {} bytes when its references are expanded",
                                base::core::Quote(key.name), kMaxExpandedValue);
    }
    std::string next;
    next.reserve(grown);
    size_t start = 0;
    // The search resumes after the copied pattern in the old string, so inserted text is not
    // scanned until the next round.
    for (size_t p = value.find(pattern); p != std::string::npos; p = value.find(pattern, start)) {
      next.append(value, start, p - start);
      next += target->value;
      start = p + pattern.size();
    }
    next.append(value, start);
    value = std::move(next);
  }
  return value;
}

// --- writing ---

size_t DisplayLength(std::string_view s) {
  // Counts decoded characters instead of bytes, so that padding lines up names outside ASCII.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += base::core::utf8::Decode(s, i).size) ++n;
  return n;
}

bool Contains(std::string_view s, std::string_view any_of) {
  // The second argument is a set of characters, not a substring: "\n`" matches a line feed or a
  // backtick anywhere.
  return s.find_first_of(any_of) != std::string_view::npos;
}

std::string Enclose(std::string_view s, std::string_view quote) {
  return std::string(quote) + std::string(s) + std::string(quote);
}

// The single key that a one-key document reads as, if it reads at all.
bool ReadsBackAs(const std::string& line, const CnfFile::Key& want) {
  Lines lines(line);
  if (lines.Done()) return false;
  std::string_view first = TrimLeft(lines.Next());
  // Repeats the dispatch of UnmarshalCnf, where such a line would be skipped or taken for a
  // section and never reach ReadKey.
  if (first.empty() || first[0] == '#' || first[0] == ';' || first[0] == '[') return false;
  base::core::Result<ParsedKey> got = ReadKey(first, lines);
  // All lines must be used up; otherwise part of the written form would be read as further lines
  // of the document.
  return got && lines.Done() && got->name == want.name && got->value == want.value &&
         got->boolean == want.boolean;
}

// The written forms of a name, the layout's choice first.
std::vector<std::string> NameForms(std::string_view name) {
  // These are candidates only, and Render tests each. A bare name is not offered when it holds a
  // delimiter or a quote character, and a name with a backtick but none of the other characters
  // can only take the triple quote.
  std::vector<std::string> forms;
  if (Contains(name, "\"=:")) {
    forms = {Enclose(name, "`"), Enclose(name, kTripleQuote)};
  } else if (Contains(name, "`")) {
    forms = {Enclose(name, kTripleQuote)};
  } else {
    forms = {std::string(name), Enclose(name, "`"), Enclose(name, kTripleQuote)};
  }
  return forms;
}

std::vector<std::string> ValueForms(std::string_view value) {
  // The order is a preference, not a guarantee. A value ending in a backslash is offered bare
  // first, but "k = a\" reads back as "a", so Render goes on to the backtick form.
  if (Contains(value, "\n`")) return {Enclose(value, kTripleQuote), Enclose(value, "`")};
  if (Contains(value, "#;")) return {Enclose(value, "`"), Enclose(value, kTripleQuote)};
  return {std::string(value), Enclose(value, "`"), Enclose(value, kTripleQuote)};
}

struct Rendered {
  std::string name;
  std::string value;  // empty for a bare boolean key
  bool bare_boolean = false;
};

base::core::Result<Rendered> Render(const CnfFile::Key& key) {
  Rendered out;
  // The name is tried with a harmless value, and further down the value with a harmless name, so
  // each gets its own quoting and an error can tell which of the two failed.
  const CnfFile::Key probe_name{key.name, "x", false};
  for (const std::string& form : NameForms(key.name)) {
    if (ReadsBackAs(form + " = x", probe_name)) {
      out.name = form;
      break;
    }
  }
  if (out.name.empty()) {
    return base::core::Errorf("cannot write key {}: no quoting form carries its name", base::core::Quote(key.name));
  }
  // The bare form needs its own test, because a line without a delimiter is read by other rules.
  // The name "a#b" passes with " = x" but alone reads as "a", so it is written as "a#b = true".
  if (key.boolean && key.value == "true" && ReadsBackAs(out.name, key)) {
    out.bare_boolean = true;
    return out;
  }
  const CnfFile::Key probe_value{"k", key.value, false};
  for (const std::string& form : ValueForms(key.value)) {
    if (ReadsBackAs("k = " + form, probe_value)) {
      out.value = form;
      return out;
    }
  }
  return base::core::Errorf("cannot write the value of key {}: no quoting form carries it",
                            base::core::Quote(key.name));
}

// Values a boolean key may hold.
constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True", "YES",
                                      "yes", "Yes", "y", "ON", "on", "On"};

}  // namespace

CnfFile::Key* CnfFile::Section::Find(std::string_view key) {
  for (Key& k : keys) {
    // The pointer leads into the vector and is valid only until keys are added or removed.
    if (k.name == key) return &k;
  }
  return nullptr;
}

const CnfFile::Key* CnfFile::Section::Find(std::string_view key) const {
  for (const Key& k : keys) {
    if (k.name == key) return &k;
  }
  return nullptr;
}

void CnfFile::Section::Set(std::string_view key, std::string value, bool boolean) {
  // Overwriting in place keeps the position of the first occurrence, whereas SetString moves the
  // key to the end.
  if (Key* k = Find(key)) {
    k->value = std::move(value);
    k->boolean = boolean;
    return;
  }
  keys.push_back({std::string(key), std::move(value), boolean});
}

std::vector<std::string> CnfFile::Keys() const {
  std::vector<std::string> names;
  for (const Key& k : server_.keys) names.push_back(k.name);
  return names;
}

bool CnfFile::HasKey(std::string_view name) const { return server_.Find(name) != nullptr; }

base::core::Error CnfFile::DeleteKey(std::string_view name) {
  // An absent name is no error, which lets SetString and SetBool call this without looking first.
  std::erase_if(server_.keys, [name](const Key& k) { return k.name == name; });
  return {};
}

base::core::Result<std::string> CnfFile::GetString(std::string_view name) const {
  const Key* key = server_.Find(name);
  if (!key) return std::string();
  return Expand(server_, default_, *key);
}

base::core::Error CnfFile::SetString(std::string_view name, std::string value) {
  if (name.empty()) return base::core::MakeError("error creating new key: empty key name");
  DeleteKey(name).Ignore();
  // With the flag false, even the text "true" is written as "name = true"; only SetBool and the
  // reader create bare boolean keys.
  server_.keys.push_back({std::string(name), std::move(value), false});
  return {};
}

bool CnfFile::GetBool(std::string_view name) const {
  base::core::Result<std::string> value = GetString(name);
  // False also stands for an absent key and a failed expansion, so callers cannot tell these from
  // a value that is not in kTrue. The match is exact: "Yes" counts, "yEs" does not.
  if (!value || !HasKey(name)) return false;
  return std::find(std::begin(kTrue), std::end(kTrue), *value) != std::end(kTrue);
}

base::core::Error CnfFile::SetBool(std::string_view name, bool value) {
  if (name.empty()) return base::core::MakeError("error creating new key: empty key name");
  DeleteKey(name).Ignore();
  server_.keys.push_back({std::string(name), value ? "true" : "false", value});
  return {};
}

CnfFile NewCnf() { return CnfFile(); }

base::core::Result<CnfFile> UnmarshalCnf(std::string_view bytes) {
  if (StartsWith(bytes, "\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
  } else if (StartsWith(bytes, "\xFE\xFF") || StartsWith(bytes, "\xFF\xFE")) {
    bytes.remove_prefix(2);
  }
  CnfFile file;
  // Keys of foreign sections still go through ReadKey, so their multi-line values are consumed
  // properly and their syntax errors still fail the load.
  CnfFile::Section other{"", {}};  // sections the model does not read
  // Only lines before the first header reach the default section, since no header switches back to
  // it. Its keys are not listed by Keys() and serve as targets for references.
  CnfFile::Section* section = &file.default_;
  Lines lines(bytes);
  while (!lines.Done()) {
    std::string_view line = TrimLeft(lines.Next());
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        return base::core::Errorf("unclosed section: {}", Trim(line));
      }
      std::string_view name = line.substr(1, close - 1);
      if (name.empty()) return base::core::MakeError("error creating new section: empty section name");
      // The comparison is exact, so "[ server ]" or "[Server]" counts as a foreign section. A
      // repeated "[server]" continues the same one.
      section = name == "server" ? &file.server_ : &other;
      continue;
    }
    base::core::Result<ParsedKey> key = ReadKey(line, lines);
    if (!key) return key.error();
    section->Set(key->name, std::move(key->value), key->boolean);
  }
  // Expands each value once and discards the result, so that an oversized expansion fails the load
  // instead of a later GetString.
  for (const CnfFile::Key& key : file.server_.keys) {
    base::core::Result<std::string> value = file.GetString(key.name);
    if (!value) return value.error();
  }
  return file;
}

base::core::Result<std::string> MarshalCnf(const CnfFile& file) {
  // The padding depends on the longest name, so all keys are rendered before any text is built; a
  // key that cannot be written thus fails without partial output.
  std::vector<Rendered> lines;
  size_t width = 0;
  for (const CnfFile::Key& key : file.server_.keys) {
    base::core::Result<Rendered> line = Render(key);
    if (!line) return line.error();
    width = std::max(width, DisplayLength(line->name));
    lines.push_back(std::move(line).value());
  }
  std::string out = "[server]\n";
  for (const Rendered& line : lines) {
    out += line.name;
    if (!line.bare_boolean) {
      // Pads to the common width: with "port" and "datadir" the width is 7, so "port" gets three
      // spaces before " = ". The reader drops this padding again, after bare and quoted names
      // alike.
      out.append(width - DisplayLength(line.name), ' ');
      out += " = ";
      out += line.value;
    }
    out += '\n';
  }
  out += '\n';
  return out;
}

}  // namespace traskel::db::dravik::cnf::internal

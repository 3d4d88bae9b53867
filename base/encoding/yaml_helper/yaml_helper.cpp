/*
 * Reads YAML text into a tree of Values, writes such a tree back in block style, and moves data
 * between trees and typed members. Parse feeds yaml-cpp's events to Builder, which assembles the
 * tree on a stack; scalars keep their text, and Resolve works out their type when a decoder,
 * ShortTag or the emitter needs it. Fields pairs mapping entries with members, while Decoder
 * collects errors with their lines for Result to report together. Finish has to follow the
 * lookups, since it reports the entries that none of them claimed.
 */
#include "base/encoding/yaml_helper/yaml_helper.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "base/core/textcompat.h"

namespace traskel::base::encoding::yaml_helper {
namespace {

// A plain scalar as the reader resolves it.
struct Resolved {
  std::string tag;  // "!!null", "!!bool", "!!int", "!!float", "!!str"
  bool boolean = false;
  bool negative = false;
  // The absolute value, with the sign kept apart, so that the whole of uint64_t and the lowest
  // int64_t both fit.
  uint64_t magnitude = 0;  // for !!int
  // When set, magnitude has wrapped around and the integer decoders refuse the value.
  bool int_overflow = false;
  double number = 0;  // for !!float (and !!int as a double)
};

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Checks the grammar by hand before converting, so that a word such as "inf" stays text whatever
// ParseFloat would make of it. "1." and ".5" pass, "." and "1e" do not. The output is written on
// success alone.
bool ParseFloatText(std::string_view s, double* out) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  if (i != s.size()) return false;
  auto v = core::ParseFloat(s);
  if (!v.ok()) return false;
  *out = *v;
  return true;
}

// Integers in decimal, 0x hex, 0o or leading-0 octal and 0b binary, with
// optional sign and "_" separators.
bool ParseIntText(std::string_view text, Resolved* r) {
  // Underscores are dropped wherever they stand: "1_000" reads as 1000. The result is left
  // untouched on failure, so that Resolve can go on to try a float.
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i >= s.size()) return false;
  int base = 10;
  // A prefix needs at least one digit after it. A bare "0x" drops to the leading-0 case and fails
  // there on the x, "0" alone stays decimal, and "010" gives 8.
  if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16, i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2, i += 2;
  } else if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
    base = 8, i += 2;
  } else if (s.size() - i > 1 && s[i] == '0') {
    base = 8, i += 1;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    int d;
    char c = s[i];
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tested before multiplying, as the product would wrap silently. In decimal,
    // 1844674407370955161 followed by 5 just fits and followed by 6 does not. The loop runs on
    // after an overflow, so that a bad digit further along still makes the text no integer.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  r->tag = "!!int";
  r->negative = negative;
  r->magnitude = value;
  r->int_overflow = overflow;
  // Filled for integers as well, so that DecodeFloat can take a plain 3 as 3.0.
  r->number = negative ? -static_cast<double>(value) : static_cast<double>(value);
  return true;
}

// Finds the type of a scalar from its tag, its quoting and its text, in that order. The text is
// matched against the fixed words first, then as an integer and last as a float: "12" fits both
// number grammars and has to come out as !!int.
Resolved Resolve(const Value& v) {
  Resolved r;
  if (v.kind == Value::Kind::kNull) {
    r.tag = "!!null";
    return r;
  }
  std::string_view s = v.scalar;
  // Any other explicit tag, !!str included, settles the type without a look at the text.
  if (!v.tag.empty() && v.tag != "!!int" && v.tag != "!!float" && v.tag != "!!bool" && v.tag != "!!null") {
    r.tag = v.tag;
    return r;
  }
  // Quoting makes it text whatever it says: a quoted true is !!str, a plain one !!bool.
  if (!v.plain && v.tag.empty()) {
    r.tag = "!!str";
    return r;
  }
  if (IsOneOf(s, {"", "~", "null", "Null", "NULL"})) {
    r.tag = "!!null";
  } else if (IsOneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    r.tag = "!!bool";
    r.boolean = true;
  } else if (IsOneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    r.tag = "!!bool";
  } else if (IsOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) {
    r.tag = "!!float";
    r.number = HUGE_VAL;
  } else if (IsOneOf(s, {"-.inf", "-.Inf", "-.INF"})) {
    r.tag = "!!float";
    r.number = -HUGE_VAL;
  } else if (IsOneOf(s, {".nan", ".NaN", ".NAN"})) {
    r.tag = "!!float";
    r.number = std::nan("");
  } else if (ParseIntText(s, &r)) {
  } else if (ParseFloatText(s, &r.number)) {
    r.tag = "!!float";
  } else {
    r.tag = "!!str";
  }
  // An explicit tag on a plain scalar keeps the resolved value only when it
  // agrees.
  if (!v.tag.empty() && v.tag != r.tag) r.tag = v.tag;
  return r;
}

// Turns the long form of a standard tag into the short one, such as "!!int", which Resolve
// compares against. Other tags pass unchanged.
std::string ShortenTag(const std::string& tag) {
  constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
  if (tag.rfind(kPrefix, 0) == 0) return "!!" + tag.substr(kPrefix.size());
  return tag;
}

// A document whose aliases would build more than it may hold: the reading
// stops at that alias.
struct ExcessiveAliasing {
  int line;
};

// Builds Values from the parser's events. An alias copies its anchor's node
// with all below it, so that nested aliases grow a document exponentially
// (ten aliases of ten aliases of ...): the nodes that aliases add are counted
// against the nodes the document writes itself, and the reading stops past
// the bound.
class Builder final : public YAML::EventHandler {
 public:
  // Set by the first node completed at the top level; empty until then.
  std::optional<Value> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Value v;
    // The parser counts lines from 0, messages from 1.
    v.line = mark.line + 1;
    ++written_;
    Add(std::move(v), anchor, 1);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // An anchor is stored when its node is complete, so an alias inside its own collection finds
    // nothing here. It becomes a null and counts as one node.
    const size_t nodes = it == anchors_.end() ? 1 : it->second.nodes;
    aliased_ += nodes;
    // Both bounds must be passed: a document with 50 nodes of its own may gain 100,000 from
    // aliases, one with 20,000 may gain 200,000. The test comes before the copy, so the tree that
    // breaks the bound is not built.
    if (aliased_ > kAliasedNodesFloor && aliased_ > kAliasedNodesPerWritten * written_) {
      throw ExcessiveAliasing{mark.line + 1};
    }
    Value v = it == anchors_.end() ? Value() : it->second.value;
    // The copy's top node takes the alias's line, so an error about it points to where it is used;
    // the nodes below keep the lines of the anchor.
    v.line = mark.line + 1;
    Add(std::move(v), 0, nodes);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Value v;
    v.kind = Value::Kind::kScalar;
    v.scalar = value;
    v.line = mark.line + 1;
    // "?" marks a plain scalar, "!" a quoted one without a tag.
    v.plain = tag == "?";
    if (tag != "?" && tag != "!") v.tag = ShortenTag(tag);
    ++written_;
    Add(std::move(v), anchor, 1);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Value v = Value::Sequence();
    v.line = mark.line + 1;
    ++written_;
    // The collection waits on the stack and joins its parent when it ends. Its count starts at 1
    // for itself; its tag is ignored.
    stack_.push_back({std::move(v), anchor, {}, false, 1});
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Value v = Value::Mapping();
    v.line = mark.line + 1;
    ++written_;
    stack_.push_back({std::move(v), anchor, {}, false, 1});
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Open {
    Value value;
    YAML::anchor_t anchor;
    Value key;  // of a mapping, while its value is awaited
    bool have_key;
    size_t nodes;  // in it and below it so far
  };
  struct Anchored {
    Value value;
    size_t nodes;
  };

  // Aliases may add this many nodes to any document, and more only up to
  // this many times the nodes that the document writes itself: far above
  // the shared blocks of a real file, far below what a nest of aliases
  // builds.
  static constexpr size_t kAliasedNodesFloor = 100'000;
  static constexpr size_t kAliasedNodesPerWritten = 10;

  void Close() {
    // Taken off the stack before Add runs, because Add treats the top of the stack as the parent.
    Open open = std::move(stack_.back());
    stack_.pop_back();
    Add(std::move(open.value), open.anchor, open.nodes);
  }

  // Hands a finished node to the innermost open collection, or makes it the root. An anchor of 0
  // means none.
  void Add(Value v, YAML::anchor_t anchor, size_t nodes) {
    // Has to copy v before it is moved away below.
    if (anchor != 0) anchors_[anchor] = Anchored{v, nodes};
    if (stack_.empty()) {
      if (!root) root = std::move(v);
      return;
    }
    Open& top = stack_.back();
    // Counts flow upwards, so an anchored {a: 1} weighs 3: the mapping, its key and its value. An
    // alias to it adds those 3 again.
    top.nodes += nodes;
    if (top.value.kind == Value::Kind::kSequence) {
      top.value.items.push_back(std::move(v));
    } else if (!top.have_key) {
      // A mapping gets its keys and values by turns: the first node is kept as the key, the next
      // completes the pair. Repeated keys are stored as they come, and Lookup reports them.
      top.key = std::move(v);
      top.have_key = true;
    } else {
      top.value.entries.emplace_back(std::move(top.key), std::move(v));
      top.have_key = false;
    }
  }

  std::vector<Open> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  size_t written_ = 0;  // nodes the document writes
  size_t aliased_ = 0;  // nodes its aliases add
};

std::string Indent(int n) { return std::string(static_cast<size_t>(n), ' '); }

bool IsNonEmptyCollection(const Value& v) {
  return (v.kind == Value::Kind::kMapping && !v.entries.empty()) ||
         (v.kind == Value::Kind::kSequence && !v.items.empty());
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where char is signed: the bytes of UTF-8 text would be negative and
        // count as control characters. They are copied as they are, while the byte 0x1B becomes
        // \x1B.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Judges only whether the characters can stand unquoted, not what type they would read as;
// ScalarText checks that apart. "a:b" passes, "a: b", "a #b" and "a:" do not.
bool PlainSafe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  // Refuses any text that starts with one of these signs, even where YAML would allow it, as in
  // "-x"; the cost is a pair of quotes.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string ScalarText(const Value& v) {
  if (v.kind == Value::Kind::kNull) return "null";
  if (v.kind == Value::Kind::kMapping) return "{}";
  if (v.kind == Value::Kind::kSequence) return "[]";
  // Plain text goes out exactly as it came in, so 0x10 is not rewritten as 16.
  if (v.plain) return v.scalar;
  // A text: plain where it reads back as the same text.
  Value probe = v;
  // Asks how the text would read without its quotes: "123" or "yes" would change type and so must
  // keep them, "hello" need not.
  probe.plain = true;
  bool reads_as_text = Resolve(probe).tag == "!!str";
  if (reads_as_text && PlainSafe(v.scalar)) return v.scalar;
  // Double quotes serve text that would change type and text with control characters, which need
  // escapes. What is left, such as "a: b", gets single quotes.
  if (!reads_as_text || v.scalar.find_first_of("\n\r\t") != std::string::npos ||
      v.scalar.find('\0') != std::string::npos) {
    return DoubleQuoted(v.scalar);
  }
  for (char c : v.scalar) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return DoubleQuoted(v.scalar);
  }
  std::string out = "'";
  for (char c : v.scalar) {
    out += c;
    // Doubling is the one escape inside single quotes: 'tis is written as '''tis'.
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

void EmitMapping(const Value& m, int indent, std::string& out);
void EmitSequence(const Value& s, int indent, std::string& out);

// A collection as an item of a sequence: its first line after "- ".
void EmitItem(const Value& item, int indent, std::string& out) {
  // Emits the item two columns deeper and then swaps the first line's leading spaces for the dash:
  // at indent 0, "  a: 1" and "  b: 2" become "- a: 1" and "  b: 2". The item must not be empty,
  // or the text would be too short for the cut.
  std::string nested;
  if (item.kind == Value::Kind::kMapping) {
    EmitMapping(item, indent + 2, nested);
  } else {
    EmitSequence(item, indent + 2, nested);
  }
  out += Indent(indent) + "- " + nested.substr(static_cast<size_t>(indent) + 2);
}

void EmitMapping(const Value& m, int indent, std::string& out) {
  for (const auto& [key, value] : m.entries) {
    out += Indent(indent) + ScalarText(key) + ":";
    if (value.kind == Value::Kind::kMapping && !value.entries.empty()) {
      out += "\n";
      EmitMapping(value, indent + 2, out);
    } else if (value.kind == Value::Kind::kSequence && !value.items.empty()) {
      out += "\n";
      // The dashes stand in the same column as the key, which YAML allows for a sequence under a
      // mapping key.
      EmitSequence(value, indent, out);
    } else {
      out += " " + ScalarText(value) + "\n";
    }
  }
}

void EmitSequence(const Value& s, int indent, std::string& out) {
  for (const Value& item : s.items) {
    if (IsNonEmptyCollection(item)) {
      EmitItem(item, indent, out);
    } else {
      out += Indent(indent) + "- " + ScalarText(item) + "\n";
    }
  }
}

}  // namespace

Value Value::Null() { return Value(); }

Value Value::String(std::string text) {
  Value v;
  v.kind = Kind::kScalar;
  v.scalar = std::move(text);
  // Marks the value as text, so that ScalarText adds quotes where "true" or "12" would otherwise
  // read back as another type.
  v.plain = false;
  return v;
}

// For text that is to be typed by its looks, such as 42. It is written without quotes or checks,
// so it must already be valid as a plain scalar.
Value Value::Plain(std::string text) {
  Value v;
  v.kind = Kind::kScalar;
  v.scalar = std::move(text);
  return v;
}

Value Value::Sequence() {
  Value v;
  v.kind = Kind::kSequence;
  return v;
}

Value Value::Mapping() {
  Value v;
  v.kind = Kind::kMapping;
  return v;
}

std::string ShortTag(const Value& value) {
  switch (value.kind) {
    case Value::Kind::kSequence: return "!!seq";
    case Value::Kind::kMapping: return "!!map";
    default: return Resolve(value).tag;
  }
}

void Decoder::TypeError(const Value& value, std::string_view type) {
  std::string text;
  if (value.kind == Value::Kind::kScalar || value.kind == Value::Kind::kNull) {
    std::string_view s = value.scalar;
    // Up to 10 bytes are shown whole; of longer text the first 7 and three dots, so "abcdefghijk"
    // appears as "abcdefg...".
    text = s.size() > 10 ? " `" + std::string(s.substr(0, 7)) + "...`" : " `" + std::string(s) + "`";
  }
  Fail(value.line, fmt::format("cannot unmarshal {}{} into {}", ShortTag(value), text, type));
}

// Records the error and returns, so that decoding goes on and one run can report several mistakes.
// The line is stored beside the text for sorting.
void Decoder::Fail(int line, std::string message) {
  errors_.emplace_back(line, "line " + std::to_string(line) + ": " + std::move(message));
}

void Decoder::Stop(core::Error err) {
  // The first error stays; later ones are dropped.
  if (!stopped_) stopped_ = std::move(err);
}

// An error from Stop is returned alone, in place of the collected ones. An empty error means
// success.
core::Error Decoder::Result() const {
  if (stopped_) return stopped_;
  if (errors_.empty()) return {};
  auto sorted = errors_;
  // Errors arrive in the order of the checks, with unknown fields coming from Finish, so they are
  // sorted by line. The stable sort keeps the order found within a line.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string message = "yaml: unmarshal errors:";
  for (const auto& [line, text] : sorted) message += "\n  " + text;
  return core::MakeError(std::move(message));
}

// Reads the first document only. The optional is empty when there is none, which differs from a
// document that is null.
core::Result<std::optional<Value>> Parse(std::string_view data) {
  // Checked before the text is copied into the stream.
  if (data.size() > kMaxDocumentBytes) {
    return core::Errorf("yaml: the document is {} bytes long, more than the {} MiB such a file may hold", data.size(),
                        kMaxDocumentBytes >> 20);
  }
  std::istringstream in{std::string(data)};
  Builder builder;
  // DeepRecursion is itself a YAML::Exception, so its handler has to stand first or the general
  // one would take it. ExcessiveAliasing is thrown by Builder from within the parser's call.
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return std::optional<Value>();
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own words ("bad file") name neither the nesting nor
    // its bound.
    return core::Errorf(
        "yaml: line {}: its collections nest deeper than the reader follows (a depth of {}); it is refused",
        e.mark.line + 1, e.depth());
  } catch (const YAML::Exception& e) {
    return core::Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const ExcessiveAliasing& e) {
    return core::Errorf(
        "yaml: line {}: the document's aliases repeat more than it may hold (nested aliases?); "
        "it is refused",
        e.line);
  }
  // A document that delivered no node counts as null.
  if (!builder.root) return std::optional<Value>(Value());
  return builder.root;
}

std::string Emit(const Value& value) {
  std::string out;
  if (value.kind == Value::Kind::kMapping && !value.entries.empty()) {
    EmitMapping(value, 0, out);
  } else if (value.kind == Value::Kind::kSequence && !value.items.empty()) {
    EmitSequence(value, 0, out);
  } else {
    out = ScalarText(value) + "\n";
  }
  return out;
}

Fields& Fields::Name(std::string_view name) {
  name_ = std::string(name);
  return *this;
}

// Keeps pointers to the decoder and the mapping, so both must outlive the Fields. claimed_ holds
// one flag per entry, in the order of the entries.
Fields Fields::ForDecoding(Decoder& d, const Value& mapping) {
  Fields f;
  f.decoder_ = &d;
  f.mapping_ = &mapping;
  f.claimed_.assign(mapping.entries.size(), false);
  return f;
}

Fields Fields::ForEncoding(Value& mapping) {
  Fields f;
  f.out_ = &mapping;
  return f;
}

const Value* Fields::Lookup(std::string_view key) {
  const Value* found = nullptr;
  // Runs through all entries instead of stopping at the first match, so that a repeated key is
  // reported. The first value wins, and the repeats are claimed too, which keeps Finish from
  // reporting them a second time.
  for (size_t i = 0; i < mapping_->entries.size(); ++i) {
    const auto& [k, v] = mapping_->entries[i];
    if (k.kind != Value::Kind::kScalar || k.scalar != key) continue;
    claimed_[i] = true;
    if (found == nullptr) {
      found = &v;
    } else {
      decoder_->Fail(k.line, "field " + std::string(key) + " already set in type " + name_);
    }
  }
  return found;
}

void Fields::Finish() {
  // Without a mapping to read, as when encoding, there is nothing to check.
  if (mapping_ == nullptr) return;
  for (size_t i = 0; i < mapping_->entries.size(); ++i) {
    if (claimed_[i]) continue;
    const Value& key = mapping_->entries[i].first;
    decoder_->Fail(key.line, "field " + key.scalar + " not found in type " + name_);
  }
}

void Fields::Append(std::string_view key, Value value) {
  // The key goes in as text, so one such as "on" is quoted when written and does not read back as
  // a bool.
  out_->entries.emplace_back(Value::String(std::string(key)), std::move(value));
}

namespace internal {

void DecodeBool(Decoder& d, const Value& v, bool& out) {
  Resolved r = Resolve(v);
  if (v.kind != Value::Kind::kScalar || r.tag != "!!bool") return d.TypeError(v, "bool");
  out = r.boolean;
}

void DecodeInt(Decoder& d, const Value& v, int64_t& out, int64_t min, int64_t max,
               std::string_view type) {
  Resolved r = Resolve(v);
  if (v.kind != Value::Kind::kScalar) return d.TypeError(v, type);
  if (r.tag == "!!int" && !r.int_overflow) {
    if (r.negative) {
      // -(min + 1) + 1 gives the size of min without overflowing: for -128 it is 127 + 1 = 128. A
      // value equal to min is assigned directly, because 2^63 has no positive int64_t to negate.
      if (r.magnitude <= static_cast<uint64_t>(-(min + 1)) + 1) {
        out = r.magnitude == static_cast<uint64_t>(-(min + 1)) + 1 ? min : -static_cast<int64_t>(r.magnitude);
        return;
      }
    } else if (r.magnitude <= static_cast<uint64_t>(max)) {
      out = static_cast<int64_t>(r.magnitude);
      return;
    }
  } else if (r.tag == "!!float" && std::isfinite(r.number) && r.number == std::trunc(r.number) &&
             r.number >= static_cast<double>(min) && r.number < static_cast<double>(max)) {
    // Whole floats count as integers, so 1e3 gives 1000. The upper bound is strict because
    // INT64_MAX as a double rounds up to 2^63, which the cast could not hold.
    out = static_cast<int64_t>(r.number);
    return;
  }
  d.TypeError(v, type);
}

void DecodeUint(Decoder& d, const Value& v, uint64_t& out, uint64_t max, std::string_view type) {
  Resolved r = Resolve(v);
  if (v.kind == Value::Kind::kScalar) {
    // A minus sign is tolerated on zero alone: -0 gives 0, -1 is a type error.
    if (r.tag == "!!int" && !r.int_overflow && (!r.negative || r.magnitude == 0) && r.magnitude <= max) {
      out = r.magnitude;
      return;
    }
    if (r.tag == "!!float" && std::isfinite(r.number) && r.number == std::trunc(r.number) &&
        r.number >= 0 && r.number < static_cast<double>(max)) {
      // The strict bound again: UINT64_MAX as a double is 2^64, one too many for the cast.
      out = static_cast<uint64_t>(r.number);
      return;
    }
  }
  d.TypeError(v, type);
}

void DecodeFloat(Decoder& d, const Value& v, double& out, std::string_view type) {
  Resolved r = Resolve(v);
  if (v.kind != Value::Kind::kScalar || (r.tag != "!!float" && r.tag != "!!int")) {
    return d.TypeError(v, type);
  }
  // Infinities and NaN are accepted here, unlike in the integer decoders.
  out = r.number;
}

void DecodeString(Decoder& d, const Value& v, std::string& out) {
  // Any scalar is taken by its text whatever its type, so 8080 becomes "8080". Nulls and
  // collections are type errors.
  if (v.kind != Value::Kind::kScalar) return d.TypeError(v, "string");
  out = v.scalar;
}

std::string FormatInt(int64_t v) { return std::to_string(v); }
std::string FormatUint(uint64_t v) { return std::to_string(v); }
// Spells the special values in words that Resolve knows, so that they read back as floats.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  return core::FormatFloat(v);
}

}  // namespace internal
}  // namespace traskel::base::encoding::yaml_helper

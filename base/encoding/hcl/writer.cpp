// The HCL 1 writer.
#include "base/core/textcompat.h"
#include "base/encoding/hcl/hcl.h"

namespace traskel::base::encoding::hcl {
namespace {

// Decides whether a key may stand without quotes: "a-b.c" may, "1a" may not. The empty key and the
// words true and false are quoted too, so that they are not taken for something other than a key.
bool IsIdent(std::string_view key) {
  if (key.empty() || key == "true" || key == "false") return false;
  auto letter = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  if (!letter(key[0])) return false;
  for (unsigned char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

std::string Key(std::string_view key) { return IsIdent(key) ? std::string(key) : QuoteString(key); }

bool IsScalar(const Value& v) { return !v.IsList() && !v.IsObject(); }

void Indent(std::string& out, int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

void WriteItems(std::string& out, const Object& items, int depth);

// Writes neither the indentation before the value nor the newline after it; both belong to the
// caller. depth is that of the line the value starts on, which is where a closing brace or bracket
// lines up.
void WriteValue(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Value::Kind::kNumber: out += v.Text(); return;
    case Value::Kind::kString: out += QuoteString(v.Text()); return;
    case Value::Kind::kObject:
      if (v.Items().empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      WriteItems(out, v.Items(), depth + 1);
      Indent(out, depth);
      out += "}";
      return;
    case Value::Kind::kList: {
      const List& list = v.Elements();
      // Stays true for an empty list, which gives "[]". A single nested list or object puts every
      // element on a line of its own, with a comma after the last one too.
      bool flat = true;
      for (const Value& e : list) flat = flat && IsScalar(e);
      if (flat) {
        out += "[";
        for (size_t i = 0; i < list.size(); ++i) {
          if (i > 0) out += ", ";
          WriteValue(out, list[i], depth);
        }
        out += "]";
        return;
      }
      out += "[\n";
      for (const Value& e : list) {
        Indent(out, depth + 1);
        WriteValue(out, e, depth + 1);
        out += ",\n";
      }
      Indent(out, depth);
      out += "]";
      return;
    }
  }
}

// An item whose value is an object is written as a block; labels are quoted.
// Labels before a value that is not an object stand for nested objects, and
// are written so.
void WriteItem(std::string& out, const Item& item, int depth) {
  Indent(out, depth);
  // An item without keys gets the key "" in quotes.
  out += Key(item.keys.empty() ? std::string_view() : std::string_view(item.keys[0]));
  if (item.value.IsObject()) {
    for (size_t i = 1; i < item.keys.size(); ++i) out += " " + QuoteString(item.keys[i]);
    out += " ";
    WriteValue(out, item.value, depth);
    out += "\n";
    return;
  }
  if (item.keys.size() > 1) {
    // Peels off the first key and recurses on the rest, so keys a, b, c with the value 1 become a
    // { b { c = 1 } }, spread over lines. The recursion ends at one key.
    Item inner{std::vector<std::string>(item.keys.begin() + 1, item.keys.end()), item.value, item.pos};
    out += " {\n";
    WriteItem(out, inner, depth + 1);
    Indent(out, depth);
    out += "}\n";
    return;
  }
  out += " = ";
  WriteValue(out, item.value, depth);
  out += "\n";
}

void WriteItems(std::string& out, const Object& items, int depth) {
  bool previous_block = false;
  for (size_t i = 0; i < items.size(); ++i) {
    bool block = items[i].value.IsObject() || items[i].keys.size() > 1;
    // A blank line sets a block off from its neighbours on both sides; plain assignments in a row
    // stay together.
    if (i > 0 && (block || previous_block)) out += "\n";
    WriteItem(out, items[i], depth);
    previous_block = block;
  }
}

}  // namespace

std::string QuoteString(std::string_view s) {
  // Printable ASCII without quotes, backslashes or "${" stands as it is.
  bool plain = true;
  for (size_t i = 0; i < s.size() && plain; ++i) {
    unsigned char c = s[i];
    // A dollar sign spoils the plain form only when a brace follows, so "$5" is copied as it is.
    plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && !(c == '$' && i + 1 < s.size() && s[i + 1] == '{');
  }
  if (plain) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out.append(s);
    out += '"';
    return out;
  }
  std::string quoted = core::Quote(s);
  // "${" would start an interpolation for other HCL 1 readers.
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '$' && i + 1 < quoted.size() && quoted[i + 1] == '{') {
      out += "\\u0024";
    } else {
      out += quoted[i];
    }
  }
  return out;
}

std::string Format(const Object& doc) {
  std::string out;
  out.reserve(doc.size() * 64);
  // The top-level items stand at depth 0 with no braces around them.
  WriteItems(out, doc, 0);
  return out;
}

}  // namespace traskel::base::encoding::hcl

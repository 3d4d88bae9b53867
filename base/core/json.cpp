/*
 * Turns JSON trees into text and text into trees, and converts bytes to and from base64. Writing
 * walks the tree recursively, appends to one string and stops at the first error, so the caller
 * gets either the whole text or an error. Parsing lets the library's event parser drive a tree
 * builder that records the fault and counts the open levels, and ParseJson turns a failure into an
 * Error. Binary values join the two halves: they are written as base64 strings.
 */
#include "base/core/json.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "base/core/textcompat.h"
#include "base/core/utf8.h"

namespace traskel::base::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    // A size of 1 marks a byte that doesn't decode. A U+FFFD really present in the text has the
    // same value but a larger size, and is copied as it stands.
    if (r.value == utf8::kRuneError && r.size == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush(i);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + r.size;
    }
    i += r.size;
  }
  flush(s.size());
  out += '"';
}

Error WriteNumber(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return Errorf("json: unsupported value: {}", FormatFloat(v));
  }
  double a = std::fabs(v);
  // Zero is tested first because it would otherwise count as below 1e-6 and get an exponent. The
  // bounds give 0.000001 for 1e-6, but 1e-7 and 1e+21 for those values.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  std::string text = FormatFloatAs(v, exp ? 'e' : 'f');
  if (exp) {
    // "1e-07" is written "1e-7".
    size_t n = text.size();
    // The test reads from the end, so 1e-10 keeps both of its exponent digits. Positive exponents
    // start at 21 here and have no leading zero to drop.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
  return {};
}

// depth is the level of the value itself: its children are indented by depth + 1 and its closing
// bracket by depth. The opening bracket follows whatever the caller has just written, so no indent
// is put before it.
Error Write(std::string& out, const Json& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    // Without an indent no line is broken, which is what makes the compact form.
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out.append(indent);
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case Json::value_t::number_float:
      return WriteNumber(out, v.get<double>());
    case Json::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      return {};
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      WriteString(out, Base64Encode(std::string_view(
                           reinterpret_cast<const char*>(bin.data()), bin.size())));
      return {};
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (auto err = Write(out, item, indent, depth + 1)) return err;
      }
      newline(depth);
      out += ']';
      return {};
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteString(out, key);
        out += indent.empty() ? ":" : ": ";
        if (auto err = Write(out, item, indent, depth + 1)) return err;
      }
      newline(depth);
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

Result<std::string> MarshalIndent(const Json& value, std::string_view indent) {
  std::string out;
  if (auto err = Write(out, value, indent, 0)) return err;
  return out;
}

Result<std::string> Marshal(const Json& value) { return MarshalIndent(value, ""); }

namespace {

// The library's tree builder, keeping the text of a fault instead of throwing
// it: a throw and its unwinding cost many times the parse of a short text, and
// servers parse whatever a client sends. The text is the one the throwing
// parse gives.
class KeepFaultSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  // The false turns off the base's own throwing, so faults arrive through parse_error.
  explicit KeepFaultSax(Json& root) : json_sax_dom_parser(root, false) {}

  // Nesting is bounded: the tree's copy and walks recurse once a level.
  bool start_object(std::size_t n) { return Deeper() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return Deeper() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

  // sax_parse is a template on the handler's type, so this method is called in place of the base's
  // although nothing is virtual. Returning false ends the parse.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& ex) {
    fault = ex.what();
    return false;
  }

  std::string fault;

 private:
  // Counts before testing, so kMaxJsonDepth open containers pass and the next one is refused. The
  // decrements at each end make this a count of open levels, not of containers seen: a long flat
  // list of arrays never nears the bound.
  bool Deeper() {
    if (++depth_ <= kMaxJsonDepth) return true;
    fault = "json: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }

  size_t depth_ = 0;
};

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  Json root;
  KeepFaultSax sax(root);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &sax) || !sax.fault.empty()) {
      return MakeError(sax.fault.empty() ? std::string("json: parse failed") : std::move(sax.fault));
    }
  } catch (const Json::exception& e) {
    return MakeError(e.what());
  }
  return root;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes gives four characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, with zero bits in place of the missing ones. M alone gives
    // 0x4D0000 and is written TQ==, while Ma is written TWE=.
    uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) {
    // Names the start of the incomplete group: 6 characters give 6 / 4 * 4 = 4.
    return Errorf("illegal base64 data at input byte {}", text.size() / 4 * 4);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      bool last_group = i + 4 == text.size();
      // Padding is accepted as the last character of the text, or as the last two together.
      // Anywhere else = falls through to the lookup, which gives -1 and so an error.
      if (c == '=' && last_group && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = value(c);
      if (v[k] < 0 || pad > 0) return Errorf("illegal base64 data at input byte {}", i + k);
    }
    uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out += char(n >> 16);
    // Each = takes away one output byte: TQ== gives n = 0x4D0000, of which only the top byte is
    // written.
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

}  // namespace traskel::base::core

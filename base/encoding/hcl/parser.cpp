// The HCL 1 reader: a scanner and a recursive-descent parser.
#include <cstring>
#include <optional>

#include "base/core/textcompat.h"
#include "base/encoding/hcl/hcl.h"

namespace traskel::base::encoding::hcl {
namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 200;

// `kBool` is kept apart from `kIdent`, so ParseItem, which takes identifiers and strings as keys,
// refuses `true = 1`.
enum class Tok { kEof, kIdent, kString, kNumber, kBool, kLBrace, kRBrace, kLBrack, kRBrack, kAssign, kComma };

// The scanner refills one token again and again. For `"a\tb"`, `text` holds the decoded tab while
// `raw` keeps the quotes and the backslash; punctuation leaves `text` empty.
struct Token {
  Tok type = Tok::kEof;
  std::string text;  // identifier, decoded string, number text, "true"/"false"
  std::string raw;   // as written, for messages
  Pos pos;
};

// Shared by Scanner and Parser; Parser::Failure turns it into the "At line:column: message" text.
struct ParseError {
  Pos pos;
  std::string message;
};

// Bytes from 0x80 up count as letters, so UTF-8 identifiers pass without being decoded: "é" is
// 0xC3 0xA9, and both bytes are accepted. The parameter must stay unsigned, as a signed char would
// make these bytes negative.
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked `c` with IsHex; other characters give a meaningless number. 'b'
// gives 98 - 97 + 10 = 11.
int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Expects a code point that Unescape has already checked: at most 0x10FFFF and no surrogate.
// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82 AC.
void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Works on a view of the source, which must outlive the scanner. Every step forward goes through
// Advance, which keeps the offset, line and column in agreement; moving `off_` directly would put
// later error positions wrong.
class Scanner {
 public:
  explicit Scanner(std::string_view src) : src_(src) {}

  // The next token; false with `error_` set on malformed input.
  bool Next(Token* tok) {
    if (!SkipSpaceAndComments()) return false;
    // Taken after blanks and comments are skipped, so the position is that of the token's first
    // character.
    tok->pos = Here();
    tok->text.clear();
    size_t start = off_;
    if (off_ >= src_.size()) {
      tok->type = Tok::kEof;
      tok->raw = "end of input";
      return true;
    }
    unsigned char c = src_[off_];
    auto single = [&](Tok type) {
      Advance();
      tok->type = type;
      tok->raw = std::string(1, static_cast<char>(c));
      return true;
    };
    switch (c) {
      case '{': return single(Tok::kLBrace);
      case '}': return single(Tok::kRBrace);
      case '[': return single(Tok::kLBrack);
      case ']': return single(Tok::kRBrack);
      case '=': return single(Tok::kAssign);
      case ',': return single(Tok::kComma);
      case '"': return ScanString(tok);
      case '<':
        // A single '<' leaves the switch and ends as an illegal character.
        if (Peek(1) == '<') return ScanHeredoc(tok);
        break;
      default: break;
    }
    // A minus sign starts a token only with a digit right behind it: `-5` is one number, while
    // `-x` is refused.
    if (IsDigit(c) || (c == '-' && IsDigit(Peek(1)))) return ScanNumber(tok);
    if (IsLetter(c)) {
      // After the first letter, '-' and '.' belong to the word, so `a.b-c` is one identifier. The
      // test for a boolean sees the whole word, which makes `true1` an identifier.
      while (off_ < src_.size()) {
        unsigned char d = src_[off_];
        if (!IsLetter(d) && !IsDigit(d) && d != '-' && d != '.') break;
        Advance();
      }
      tok->text = std::string(src_.substr(start, off_ - start));
      tok->raw = tok->text;
      tok->type = (tok->text == "true" || tok->text == "false") ? Tok::kBool : Tok::kIdent;
      return true;
    }
    return Fail(tok->pos, "illegal char " + core::Quote(std::string(1, static_cast<char>(c))));
  }

  const ParseError& error() const { return error_; }

 private:
  Pos Here() const { return {line_, col_}; }
  // Past the end this gives 0, which matches no character the scanner looks for, so loops such as
  // `while (IsDigit(Peek(0)))` stop there without a bounds check.
  unsigned char Peek(size_t ahead) const {
    return off_ + ahead < src_.size() ? static_cast<unsigned char>(src_[off_ + ahead]) : 0;
  }
  // Needs `off_` to be inside the source. UTF-8 continuation bytes (10xxxxxx) do not move the
  // column, so "é" takes two bytes but one column.
  void Advance() {
    unsigned char c = src_[off_++];
    if (c == '\n') {
      ++line_;
      col_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++col_;
    }
  }
  // Returns false so that callers can record the error and leave in one statement.
  bool Fail(Pos pos, std::string message) {
    error_ = {pos, std::move(message)};
    return false;
  }

  // Line breaks are dropped here like any blank, so the parser never sees where a line ends.
  bool SkipSpaceAndComments() {
    while (off_ < src_.size()) {
      unsigned char c = src_[off_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        Advance();
      } else if (c == '#' || (c == '/' && Peek(1) == '/')) {
        while (off_ < src_.size() && src_[off_] != '\n') Advance();
      } else if (c == '/' && Peek(1) == '*') {
        // Kept so that an unclosed comment is reported where it opens, not at the end of the
        // input.
        Pos start = Here();
        Advance();
        Advance();
        while (off_ < src_.size() && !(src_[off_] == '*' && Peek(1) == '/')) Advance();
        if (off_ >= src_.size()) return Fail(start, "comment not terminated");
        Advance();
        Advance();
      } else {
        break;
      }
    }
    return true;
  }

  // Only checks the form and keeps the number as written; no value is computed here, so a number
  // of any length passes.
  bool ScanNumber(Token* tok) {
    size_t start = off_;
    if (src_[off_] == '-') Advance();
    bool is_float = false;
    if (src_[off_] == '0' && (Peek(1) == 'x' || Peek(1) == 'X')) {
      Advance();
      Advance();
      if (!IsHex(Peek(0))) return Fail(tok->pos, "illegal hexadecimal number");
      while (IsHex(Peek(0))) Advance();
    } else {
      while (IsDigit(Peek(0))) Advance();
      // A dot belongs to the number only when a digit follows. In `1.` the number ends at 1 and
      // the dot is then refused as an illegal character.
      if (Peek(0) == '.' && IsDigit(Peek(1))) {
        is_float = true;
        Advance();
        while (IsDigit(Peek(0))) Advance();
      }
      if (Peek(0) == 'e' || Peek(0) == 'E') {
        // Offset of the first exponent digit: 2 in `1e+5`, 1 in `1e5`. Checking it before moving
        // on places the error for `1e` at the 'e'.
        size_t ahead = (Peek(1) == '+' || Peek(1) == '-') ? 2 : 1;
        if (!IsDigit(Peek(ahead))) return Fail(Here(), "illegal exponent in number");
        is_float = true;
        for (size_t i = 0; i < ahead; ++i) Advance();
        while (IsDigit(Peek(0))) Advance();
      }
    }
    (void)is_float;
    tok->type = Tok::kNumber;
    tok->text = std::string(src_.substr(start, off_ - start));
    tok->raw = tok->text;
    return true;
  }

  // A double-quoted string. Inside "${...}" nothing is unescaped and quotes do
  // not end the string, as other HCL 1 readers do it.
  bool ScanString(Token* tok) {
    size_t start = off_;
    Advance();  // opening quote
    std::string out;
    // Depth of open braces inside "${...}", 0 outside. In `"a${f("b")}c"` it is 1 from the "${" to
    // the "}", so the quotes around b are copied and only the last one ends the string.
    int braces = 0;
    for (;;) {
      if (off_ >= src_.size()) return Fail(tok->pos, "literal not terminated");
      unsigned char c = src_[off_];
      // Inside an interpolation a line break is allowed and copied.
      if (c == '\n' && braces == 0) return Fail(tok->pos, "literal not terminated");
      if (braces > 0) {
        if (c == '{') ++braces;
        if (c == '}') --braces;
        out += static_cast<char>(c);
        Advance();
        continue;
      }
      if (c == '"') {
        Advance();
        break;
      }
      if (c == '$' && Peek(1) == '{') {
        out += "${";
        Advance();
        Advance();
        braces = 1;
        continue;
      }
      if (c == '\\') {
        // Position of the backslash, where any fault in the escape is reported.
        Pos at = Here();
        Advance();
        if (!Unescape(at, out)) return false;
        continue;
      }
      out += static_cast<char>(c);
      Advance();
    }
    tok->type = Tok::kString;
    tok->text = std::move(out);
    tok->raw = std::string(src_.substr(start, off_ - start));
    return true;
  }

  // After a backslash: one escape sequence as in Go's double-quoted strings.
  bool Unescape(Pos at, std::string& out) {
    if (off_ >= src_.size() || src_[off_] == '\n') return Fail(at, "literal not terminated");
    unsigned char c = src_[off_];
    Advance();
    switch (c) {
      case 'a': out += '\a'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'v': out += '\v'; return true;
      case '\\': out += '\\'; return true;
      case '"': out += '"'; return true;
      case 'x':
      case 'u':
      case 'U': {
        int digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
        uint32_t v = 0;
        for (int i = 0; i < digits; ++i) {
          if (!IsHex(Peek(0))) return Fail(at, "invalid escape sequence in string");
          v = v * 16 + static_cast<uint32_t>(HexValue(Peek(0)));
          Advance();
        }
        if (c == 'x') {
          out += static_cast<char>(v);
        } else {
          // Surrogates (D800 to DFFF) are not characters on their own and have no valid UTF-8
          // form.
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
            return Fail(at, "invalid Unicode code point in string");
          }
          AppendUtf8(out, v);
        }
        return true;
      }
      default:
        // Octal escapes take exactly three digits, the first already read: `\101` is 65, 'A'.
        // Three digits can reach 511, hence the check against 255, which refuses `\400`.
        if (c >= '0' && c <= '7') {
          uint32_t v = c - '0';
          for (int i = 0; i < 2; ++i) {
            if (Peek(0) < '0' || Peek(0) > '7') return Fail(at, "invalid escape sequence in string");
            v = v * 8 + (Peek(0) - '0');
            Advance();
          }
          if (v > 255) return Fail(at, "invalid escape sequence in string");
          out += static_cast<char>(v);
          return true;
        }
        return Fail(at, "invalid escape sequence in string");
    }
  }

  // <<ANCHOR or <<-ANCHOR (indented: the common leading white space of the
  // lines is removed), up to a line that holds only the anchor.
  bool ScanHeredoc(Token* tok) {
    size_t start = off_;
    Advance();
    Advance();
    bool indented = false;
    if (Peek(0) == '-') {
      indented = true;
      Advance();
    }
    size_t anchor_start = off_;
    while (off_ < src_.size() && (IsLetter(Peek(0)) || IsDigit(Peek(0)) || Peek(0) == '-')) Advance();
    std::string_view anchor = src_.substr(anchor_start, off_ - anchor_start);
    if (anchor.empty()) return Fail(tok->pos, "heredoc anchor expected after <<");
    // Accepts CRLF line ends; the carriage return is also cut from each body line below.
    if (Peek(0) == '\r') Advance();
    if (Peek(0) != '\n') return Fail(tok->pos, "heredoc anchor must end its line");
    Advance();
    std::vector<std::string_view> lines;
    for (;;) {
      if (off_ >= src_.size()) return Fail(tok->pos, "heredoc not terminated");
      size_t line_start = off_;
      while (off_ < src_.size() && src_[off_] != '\n') Advance();
      std::string_view line = src_.substr(line_start, off_ - line_start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The closing anchor may be indented by blanks or tabs in both forms, not only after `<<-`.
      std::string_view trimmed = line;
      while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
        trimmed.remove_prefix(1);
      }
      // Tested before the end-of-input check below, so an anchor on the last line needs no line
      // feed after it.
      if (trimmed == anchor) break;
      lines.push_back(line);
      if (off_ >= src_.size()) return Fail(tok->pos, "heredoc not terminated");
      Advance();  // line feed
    }
    // Stays npos when the form is not indented or all lines are blank, and then nothing is
    // removed. With lines indented by 4 and 2 it becomes 2, leaving 2 and 0. A tab counts as one
    // character.
    size_t indent = std::string_view::npos;
    if (indented) {
      for (std::string_view line : lines) {
        size_t n = line.find_first_not_of(" \t");
        if (n == std::string_view::npos) continue;  // blank lines do not count
        indent = std::min(indent, n);
      }
    }
    std::string out;
    for (std::string_view line : lines) {
      // A blank line may be shorter than the common indent, so the cut is limited to its length.
      if (indent != std::string_view::npos) line.remove_prefix(std::min(indent, line.size()));
      out.append(line);
      // Each line gets its line feed, the last one too; a heredoc without lines is an empty
      // string.
      out += '\n';
    }
    tok->type = Tok::kString;
    tok->text = std::move(out);
    // Messages show only the opening, such as `<<EOF`, and not the body.
    tok->raw = std::string(src_.substr(start, anchor_start - start)) + std::string(anchor);
    return true;
  }

  std::string_view src_;
  size_t off_ = 0;
  int line_ = 1;
  int col_ = 1;
  ParseError error_;
};

// Looks one token ahead. Each parsing method starts with `tok_` on its first token and, on
// success, leaves it on the first token after what it read. A false return means `error_` is set,
// and callers pass it up unchanged until Document makes it the result.
class Parser {
 public:
  explicit Parser(std::string_view src) : scanner_(src) {}

  core::Result<Object> Document() {
    // Loads the first token, which Items expects to find in `tok_`.
    if (!Advance()) return Failure();
    Object doc;
    if (!Items(&doc, 0, false)) return Failure();
    return doc;
  }

 private:
  bool Advance() {
    if (!scanner_.Next(&tok_)) {
      error_ = scanner_.error();
      return false;
    }
    return true;
  }
  bool Fail(Pos pos, std::string message) {
    error_ = {pos, std::move(message)};
    return false;
  }
  bool Unexpected(std::string_view wanted) {
    return Fail(tok_.pos, fmt::format("expected {}, got {}", wanted, Describe(tok_)));
  }
  // The end of input has no spelling in the source, so it is shown without quotes.
  static std::string Describe(const Token& tok) { return tok.type == Tok::kEof ? tok.raw : core::Quote(tok.raw); }
  core::Error Failure() const {
    return core::Errorf("At {}:{}: {}", error_.pos.line, error_.pos.column, error_.message);
  }

  // Items up to the end of input (top level) or a closing brace (nested; the
  // brace is left for the caller). Items may be separated by commas.
  bool Items(Object* out, int depth, bool nested) {
    for (;;) {
      // Inside a block the end of input means a missing brace. A stray "}" at top level goes on to
      // ParseItem, which reports that it expected a key.
      if (tok_.type == Tok::kEof) {
        if (nested) return Unexpected("\"}\"");
        return true;
      }
      if (nested && tok_.type == Tok::kRBrace) return true;
      Item item;
      if (!ParseItem(&item, depth)) return false;
      out->push_back(std::move(item));
      // One comma is allowed after an item but none is required: `a = 1 b = 2` reads as two items,
      // while a second comma in a row fails as a missing key.
      if (tok_.type == Tok::kComma && !Advance()) return false;
    }
  }

  bool ParseItem(Item* item, int depth) {
    item->pos = tok_.pos;
    // Gathers the key and any labels: `node "n1" {` gives the keys node and n1.
    while (tok_.type == Tok::kIdent || tok_.type == Tok::kString) {
      item->keys.push_back(tok_.text);
      if (!Advance()) return false;
    }
    if (item->keys.empty()) return Unexpected("a key");
    if (tok_.type == Tok::kAssign) {
      // Labels belong to blocks only, so `a "b" = 1` is refused at the equals sign.
      if (item->keys.size() > 1) {
        return Fail(tok_.pos,
                    fmt::format("expected \"{{\" after the labels of {}, got \"=\"", core::Quote(item->keys[0])));
      }
      if (!Advance()) return false;
      return ParseValue(&item->value, depth + 1);
    }
    if (tok_.type == Tok::kLBrace) return ParseObject(&item->value, depth + 1);
    return Unexpected(fmt::format("\"=\" or \"{{\" after {}", core::Quote(item->keys.back())));
  }

  bool ParseValue(Value* value, int depth) {
    // Saved first because `tok_` moves on, and stored after the assignment below, which replaces
    // the whole value.
    Pos pos = tok_.pos;
    switch (tok_.type) {
      case Tok::kNumber: *value = Value::Number(tok_.text); break;
      case Tok::kString: *value = Value::String(tok_.text); break;
      case Tok::kBool: *value = Value::Bool(tok_.text == "true"); break;
      case Tok::kLBrace: return ParseObject(value, depth);
      case Tok::kLBrack: return ParseList(value, depth);
      default: return Unexpected("a value");
    }
    value->pos = pos;
    return Advance();
  }

  bool ParseObject(Value* value, int depth) {
    // Checked before going deeper. A top-level block has depth 1 and each block or list inside
    // adds 1, so 200 levels are accepted and the 201st is refused.
    if (depth > kMaxDepth) return Fail(tok_.pos, "nesting too deep");
    *value = Value::MakeObject();
    value->pos = tok_.pos;
    if (!Advance()) return false;  // "{"
    if (!Items(&value->Items(), depth, true)) return false;
    return Advance();  // "}"
  }

  bool ParseList(Value* value, int depth) {
    if (depth > kMaxDepth) return Fail(tok_.pos, "nesting too deep");
    *value = Value::MakeList();
    value->pos = tok_.pos;
    if (!Advance()) return false;  // "["
    // Reading the bracket at the top of the loop allows `[]` and a trailing comma, as in `[1,
    // 2,]`. `[1 2]` fails for want of a comma, and `[,]` for want of a value.
    for (;;) {
      if (tok_.type == Tok::kRBrack) return Advance();
      Value element;
      if (!ParseValue(&element, depth + 1)) return false;
      value->Elements().push_back(std::move(element));
      if (tok_.type == Tok::kComma) {
        if (!Advance()) return false;
      } else if (tok_.type != Tok::kRBrack) {
        return Unexpected("\",\" or \"]\" in list");
      }
    }
  }

  Scanner scanner_;
  Token tok_;
  ParseError error_;
};

}  // namespace

core::Result<Object> Parse(std::string_view text) { return Parser(text).Document(); }

}  // namespace traskel::base::encoding::hcl

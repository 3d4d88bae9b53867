// HCL (version 1) documents: the reader and the writer of every persistent
// file of the programs, and of the files shared with the node-control program.
//
// The reader takes what people and other HCL 1 programs write: attributes
// (`key = value`), blocks with and without labels (`host { ... }`,
// `node "n1" { ... }`), nested blocks, objects, lists (trailing commas
// allowed), strings with escapes, heredocs, numbers (decimal, hex, octal,
// floats), booleans and the three kinds of comments (`#`, `//`, `/* */`).
// Malformed input is refused with "At <line>:<column>: <reason>".
//
// The writer prints plain HCL 1 that such readers take back: two-space
// indentation, one attribute per line, blocks separated by empty lines,
// strings double-quoted with backslash escapes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace traskel::base::encoding::hcl {

// A place in the text; lines and columns count from 1, columns in characters.
struct Pos {
  int line = 0;
  int column = 0;
  bool operator==(const Pos&) const = default;
};

struct Item;
class Value;
using List = std::vector<Value>;
// The items of a document or of an object, in text order. Keys may repeat:
// repeated blocks (`host { } host { }`) are several items with one key.
using Object = std::vector<Item>;

class Value {
 public:
  enum class Kind { kBool, kNumber, kString, kList, kObject };

  // An empty object.
  Value();
  static Value Bool(bool b);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  // Fails for infinities and NaN, which HCL cannot write.
  static core::Result<Value> Float(double d);
  // A number as it stands in the text ("12", "-0x1f", "1.5e3").
  static Value Number(std::string text);
  static Value String(std::string s);
  static Value MakeList();
  static Value MakeList(List items);
  static Value MakeObject();
  static Value MakeObject(Object items);

  Kind kind() const { return kind_; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsList() const { return kind_ == Kind::kList; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  bool AsBool() const { return bool_; }
  // The string's content, or a number's text.
  const std::string& Text() const { return text_; }
  // A number as an integer (decimal, 0x hex or 0 octal, with sign); floats
  // and out-of-range values fail with strconv-style texts.
  core::Result<int64_t> AsInt() const;
  core::Result<uint64_t> AsUint() const;
  core::Result<double> AsFloat() const;
  const List& Elements() const { return list_; }
  List& Elements() { return list_; }
  const Object& Items() const { return object_; }
  Object& Items() { return object_; }

  // "bool", "number", "string", "list" or "object"; with the article ("an
  // object") when asked.
  std::string KindName(bool with_article = false) const;

  Pos pos;

  // Structural equality; positions are not compared, numbers compare by value.
  bool operator==(const Value& other) const;

 private:
  explicit Value(Kind kind);
  Kind kind_;
  bool bool_ = false;
  std::string text_;
  List list_;
  Object object_;
};

struct Item {
  // The key and then the labels: `node "n1" { }` has keys {"node", "n1"}.
  std::vector<std::string> keys;
  Value value;
  Pos pos;
  bool operator==(const Item& other) const { return keys == other.keys && value == other.value; }
};

// Reads a whole document.
core::Result<Object> Parse(std::string_view text);

// Writes a document; the text ends with a line feed unless it is empty.
std::string Format(const Object& doc);

// `s` as an HCL string literal, quotes included.
std::string QuoteString(std::string_view s);

}  // namespace traskel::base::encoding::hcl

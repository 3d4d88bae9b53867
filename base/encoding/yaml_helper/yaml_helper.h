// Strict YAML: every user-written YAML file is read into a record with the
// keys that the record lacks refused, and records are written back as YAML.
//
// A record lists its fields once, for both directions:
//
//   struct Server {
//     std::string host;
//     int64_t port = 0;
//     std::optional<std::string> password;
//     void YamlFields(base::encoding::yaml_helper::Fields& f) {
//       f.Name("config.ServerConfig");
//       f("host", host)("port", port)("password", password);
//     }
//   };
//
// Supported members: bool, integers, floating point, std::string,
// std::optional, std::vector, std::map with text keys, other records, and
// types with their own `void UnmarshalYAML(base::encoding::yaml_helper::Decoder&, const
// base::encoding::yaml_helper::Value&)` and `base::encoding::yaml_helper::Value MarshalYAML() const`.
//
// Decoding follows the rules of the YAML reader the files were written for:
// plain scalars resolve to null, booleans (also yes/no/on/off), integers and
// floats; any scalar reads into a text; null resets a member to its zero
// value; a key that the record lacks, a key given twice and a value of the
// wrong type are collected and reported together:
//
//   yaml: unmarshal errors:
//     line 3: field colour not found in type config.ServerConfig
//     line 4: cannot unmarshal !!str `abc` into int64
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/core/result.h"

namespace traskel::base::encoding::yaml_helper {

struct MappingEntry;

// One node of a YAML document.
struct Value {
  enum class Kind { kNull, kScalar, kSequence, kMapping };

  Kind kind = Kind::kNull;
  std::string scalar;
  // A plain scalar resolves by its text (true, 12, null); a quoted one, or
  // one with an explicit tag, is what its tag says.
  bool plain = true;
  // The explicit tag in short form ("!!str"), empty for none.
  std::string tag;
  int line = 0;  // 1-based line in the source; 0 for built values
  std::vector<Value> items;
  std::vector<MappingEntry> entries;

  static Value Null();
  // A text; written in quotes where it would otherwise read as another type.
  static Value String(std::string text);
  // A scalar written as it is (numbers, booleans).
  static Value Plain(std::string text);
  static Value Sequence();
  static Value Mapping();
};

// One key and its value in a mapping. (A std::pair of the node type would
// need the node complete inside its own definition.)
struct MappingEntry {
  MappingEntry(Value key, Value value) : first(std::move(key)), second(std::move(value)) {}
  Value first;
  Value second;
};

// The resolved tag in short form: "!!null", "!!bool", "!!int", "!!float",
// "!!str", "!!seq", "!!map".
std::string ShortTag(const Value& value);

// Collects the errors of one decoding.
class Decoder {
 public:
  // "line N: cannot unmarshal <tag> `<value>` into <type>".
  void TypeError(const Value& value, std::string_view type);
  void Fail(int line, std::string message);
  // Ends the decoding with a value's own error: the first one given is the
  // decoding's result as it is, without lines and whatever else failed.
  void Stop(core::Error err);
  bool Failed() const { return !errors_.empty() || stopped_; }
  // The error given to Stop; else "yaml: unmarshal errors:\n  line ...",
  // the lines in document order; no error when nothing failed.
  core::Error Result() const;

 private:
  std::vector<std::pair<int, std::string>> errors_;
  core::Error stopped_;
};

// The longest document read: a cluster, LDAP or alert file of thousands of
// hosts or entries is a few MiB; its nodes cost some fifty times its size.
inline constexpr size_t kMaxDocumentBytes = size_t{16} << 20;

// Parses the first document of `data`; no document (empty input, comments
// only) gives nothing. Syntax errors read "yaml: line N: <reason>". A
// document longer than kMaxDocumentBytes, or whose aliases would build many
// times the nodes it writes itself, is refused.
core::Result<std::optional<Value>> Parse(std::string_view data);

// The YAML text of `value`, block style with two blanks of indentation.
std::string Emit(const Value& value);

class Fields;

namespace internal {

template <class T>
concept HasFields = requires(T& t, Fields& f) { t.YamlFields(f); };
template <class T>
concept HasUnmarshal = requires(T& t, Decoder& d, const Value& v) { t.UnmarshalYAML(d, v); };
template <class T>
concept HasMarshal = requires(const T& t) { { t.MarshalYAML() } -> std::same_as<Value>; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

void DecodeBool(Decoder& d, const Value& v, bool& out);
void DecodeInt(Decoder& d, const Value& v, int64_t& out, int64_t min, int64_t max,
               std::string_view type);
void DecodeUint(Decoder& d, const Value& v, uint64_t& out, uint64_t max, std::string_view type);
void DecodeFloat(Decoder& d, const Value& v, double& out, std::string_view type);
void DecodeString(Decoder& d, const Value& v, std::string& out);
std::string FormatInt(int64_t v);
std::string FormatUint(uint64_t v);
std::string FormatFloat(double v);

// The type as messages name it ("int64", "[]string", "map[string]int").
template <class T>
std::string TypeName();

}  // namespace internal

template <class T>
void Decode(Decoder& d, const Value& v, T& out);
template <class T>
Value Encode(const T& in);

// The fields of one record, visited for reading or for writing.
class Fields {
 public:
  // The record's name in messages ("config.Sync"); "struct" when not given.
  // Call it first.
  Fields& Name(std::string_view name);
  const std::string& RecordName() const { return name_; }

  // A member under `key`.
  template <class T>
  Fields& operator()(std::string_view key, T& member) {
    return Field(key, member, false);
  }
  // A member that is not written when it holds its zero value.
  template <class T>
  Fields& OmitEmpty(std::string_view key, T& member) {
    return Field(key, member, true);
  }

  // For the decoder and encoder of records.
  static Fields ForDecoding(Decoder& d, const Value& mapping);
  static Fields ForEncoding(Value& mapping);
  // Reports the keys that no field claimed.
  void Finish();

 private:
  Fields() = default;
  template <class T>
  Fields& Field(std::string_view key, T& member, bool omit_empty);
  // The values of `key` in the mapping, marking it as known; a repeated key
  // is reported and only its first value is used.
  const Value* Lookup(std::string_view key);
  void Append(std::string_view key, Value value);

  Decoder* decoder_ = nullptr;
  const Value* mapping_ = nullptr;
  Value* out_ = nullptr;
  std::string name_ = "struct";
  std::vector<bool> claimed_;
};

// Decodes the first document of `data` into `target`; input without a
// document leaves it unchanged and is no error.
template <class T>
core::Error UnmarshalStrict(std::string_view data, T& target);

// The YAML text of `value`.
template <class T>
std::string Marshal(const T& value) {
  return Emit(Encode(value));
}

// --- implementation of the templates ---

namespace internal {

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;
  }
}

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_integral_v<T>) {
    std::string bits = sizeof(T) == 8 ? "64" : sizeof(T) == 4 ? "" : std::to_string(sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 4 ? "int" : "int" + bits;
    } else {
      return sizeof(T) == 4 ? "uint" : "uint" + bits;
    }
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    return "struct";
  }
}

}  // namespace internal

template <class T>
void Decode(Decoder& d, const Value& v, T& out) {
  if constexpr (internal::HasUnmarshal<T>) {
    out.UnmarshalYAML(d, v);
  } else if constexpr (internal::IsOptional<T>::value) {
    if (v.kind == Value::Kind::kNull || ShortTag(v) == "!!null") {
      out.reset();
      return;
    }
    typename T::value_type inner{};
    if (out.has_value()) inner = *out;
    Decode(d, v, inner);
    out = std::move(inner);
  } else if (ShortTag(v) == "!!null") {
    out = T{};
  } else if constexpr (std::is_same_v<T, bool>) {
    internal::DecodeBool(d, v, out);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    int64_t value = out;
    internal::DecodeInt(d, v, value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                        internal::TypeName<T>());
    out = static_cast<T>(value);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t value = out;
    internal::DecodeUint(d, v, value, std::numeric_limits<T>::max(), internal::TypeName<T>());
    out = static_cast<T>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    double value = out;
    internal::DecodeFloat(d, v, value, internal::TypeName<T>());
    out = static_cast<T>(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    internal::DecodeString(d, v, out);
  } else if constexpr (internal::IsVector<T>::value) {
    if (v.kind != Value::Kind::kSequence) {
      d.TypeError(v, internal::TypeName<T>());
      return;
    }
    T items(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) Decode(d, v.items[i], items[i]);
    out = std::move(items);
  } else if constexpr (internal::IsMap<T>::value) {
    if (v.kind != Value::Kind::kMapping) {
      d.TypeError(v, internal::TypeName<T>());
      return;
    }
    T entries;
    for (const auto& [key, value] : v.entries) {
      if (key.kind != Value::Kind::kScalar) {
        d.TypeError(key, "string");
        continue;
      }
      if (entries.count(key.scalar)) {
        d.Fail(key.line, "key \"" + key.scalar + "\" already set in map");
        continue;
      }
      Decode(d, value, entries[key.scalar]);
    }
    out = std::move(entries);
  } else if constexpr (internal::HasFields<T>) {
    if (v.kind != Value::Kind::kMapping) {
      // A scratch pass over an empty mapping learns the record's name.
      Value empty = Value::Mapping();
      Decoder scratch;
      Fields names = Fields::ForDecoding(scratch, empty);
      T probe{};
      probe.YamlFields(names);
      d.TypeError(v, names.RecordName());
      return;
    }
    Fields fields = Fields::ForDecoding(d, v);
    out.YamlFields(fields);
    fields.Finish();
  } else {
    static_assert(sizeof(T) == 0, "yaml_helper cannot decode this type");
  }
}

template <class T>
Value Encode(const T& in) {
  if constexpr (internal::HasMarshal<T>) {
    return in.MarshalYAML();
  } else if constexpr (internal::IsOptional<T>::value) {
    return in.has_value() ? Encode(*in) : Value::Null();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::Plain(in ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Value::Plain(internal::FormatInt(in));
  } else if constexpr (std::is_integral_v<T>) {
    return Value::Plain(internal::FormatUint(in));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value::Plain(internal::FormatFloat(in));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value::String(in);
  } else if constexpr (internal::IsVector<T>::value) {
    Value out = Value::Sequence();
    for (const auto& item : in) out.items.push_back(Encode(item));
    return out;
  } else if constexpr (internal::IsMap<T>::value) {
    Value out = Value::Mapping();
    for (const auto& [key, item] : in) out.entries.emplace_back(Value::String(key), Encode(item));
    return out;
  } else if constexpr (internal::HasFields<T>) {
    Value out = Value::Mapping();
    Fields fields = Fields::ForEncoding(out);
    // Writing only reads the members.
    const_cast<T&>(in).YamlFields(fields);
    return out;
  } else {
    static_assert(sizeof(T) == 0, "yaml_helper cannot encode this type");
  }
}

template <class T>
Fields& Fields::Field(std::string_view key, T& member, bool omit_empty) {
  if (out_ != nullptr) {
    if (!(omit_empty && internal::IsEmpty(member))) Append(key, Encode(member));
    return *this;
  }
  if (const Value* value = Lookup(key)) Decode(*decoder_, *value, member);
  return *this;
}

template <class T>
core::Error UnmarshalStrict(std::string_view data, T& target) {
  auto doc = Parse(data);
  if (!doc.ok()) return doc.error();
  if (!doc->has_value()) return {};
  Decoder d;
  if ((*doc)->kind != Value::Kind::kNull) Decode(d, **doc, target);
  return d.Result();
}

}  // namespace traskel::base::encoding::yaml_helper

// Records read from and written to HCL through their field bindings.
//
// A record lists its keys once, in `HclFields`, and the same list serves
// reading and writing:
//
//   struct Ssh {
//     std::string user; int64_t port = 0;
//     void HclFields(hcl::Fields& f) { f("user", user); f("port", port); }
//   };
//   struct Host {
//     std::string hostname; std::optional<Ssh> ssh; std::vector<std::string> tags;
//     void HclFields(hcl::Fields& f) {
//       f("hostname", hostname);
//       f("ssh", ssh);                    // a nested block, left out when absent
//       f("tags", tags, hcl::kOmitEmpty); // a list attribute
//     }
//   };
//   struct State {
//     std::vector<Host> hosts;
//     void HclFields(hcl::Fields& f) { f("host", hosts); }  // repeated blocks
//   };
//
// Field kinds: strings, booleans, integers, floating-point numbers, records
// (blocks), `std::optional` of any kind (absent = not written), `std::vector`
// (a list attribute, or repeated blocks for records) and
// `std::map<std::string, T>` (an object). `f.Label(name)` binds the block's
// label (`node "n1" { }`). Reading ignores unknown keys, leaves fields whose
// key is missing unchanged, and accepts both `key { }` and `key = { }` for
// records and `key = [{ }, { }]` for repeated blocks. Errors read
// "At <line>:<column>: <field path>: <reason>".
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/encoding/hcl/hcl.h"

namespace traskel::base::encoding::hcl {

// An unscoped enum, so that its values combine as bits and pass as the plain `unsigned` that
// Fields takes.
enum FieldOptions : unsigned {
  kNone = 0,
  // Leave the key out when the value is empty: "", false, 0, an empty list or
  // map, an absent optional.
  kOmitEmpty = 1,
};

class Fields;

// A type is a record when HclFields can be called on a non-const object. `Fields` is only declared
// at this point, which is enough for a reference.
template <class T>
concept Record = requires(T& t, Fields& f) { t.HclFields(f); };

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// Removes one level of `std::optional`, so DecodeField can choose its branch by the type inside.
template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};
template <class T>
struct IsMap : std::false_type {};
// Only maps with `std::string` keys match, since the keys come from HCL keys and labels.
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
concept Scalar = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                 std::is_integral_v<T> || std::is_floating_point_v<T>;

// "At <line>:<column>: <path>: <message>".
core::Error PosError(Pos pos, std::string_view path, std::string_view message);
std::string ChildPath(std::string_view path, std::string_view key);
std::string IndexPath(std::string_view path, size_t index);

core::Error DecodeScalar(const Value& v, std::string& out, std::string_view path);
core::Error DecodeScalar(const Value& v, bool& out, std::string_view path);
core::Error DecodeScalar(const Value& v, double& out, std::string_view path);
// Does the work for all integer widths. The limits arrive as widest types, and only the output
// that `is_signed` selects is written: `s` when true, `u` when false.
core::Error DecodeInteger(const Value& v, int64_t min, uint64_t max, bool is_signed, int64_t* s, uint64_t* u,
                          std::string_view path);

template <class T>
core::Error DecodeScalar(const Value& v, T& out,
                         std::string_view path) requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) {
  int64_t s = 0;
  uint64_t u = 0;
  core::Error err =
      DecodeInteger(v, static_cast<int64_t>(std::numeric_limits<T>::min()),
                    static_cast<uint64_t>(std::numeric_limits<T>::max()), std::is_signed_v<T>, &s, &u, path);
  // The cast cannot lose anything, because DecodeInteger has checked the value against the limits
  // of T.
  if (!err) out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
  return err;
}

template <class T>
core::Error DecodeScalar(const Value& v, T& out, std::string_view path) requires std::is_same_v<T, float> {
  // Reads at double precision and then narrows, so digits beyond what a float holds are rounded
  // away.
  double d = 0;
  core::Error err = DecodeScalar(v, d, path);
  if (!err) out = static_cast<float>(d);
  return err;
}

inline core::Result<Value> EncodeScalar(const std::string& s) { return Value::String(s); }
inline core::Result<Value> EncodeScalar(bool b) { return Value::Bool(b); }
template <class T>
core::Result<Value> EncodeScalar(T n) requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) {
  if constexpr (std::is_signed_v<T>) {
    return Value::Int(static_cast<int64_t>(n));
  } else {
    return Value::Uint(static_cast<uint64_t>(n));
  }
}
template <class T>
core::Result<Value> EncodeScalar(T d) requires std::is_floating_point_v<T> {
  return Value::Float(static_cast<double>(d));
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    // Only presence counts: an optional that holds 0 or "" is not empty.
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    // Records end here and are never empty, so kOmitEmpty has no effect on them.
    return false;
  }
}

// Vectors of records are written as repeated blocks, other vectors as one list attribute;
// EncodeField uses this to choose.
template <class T>
struct IsRecordVector : std::false_type {};
template <Record T, class A>
struct IsRecordVector<std::vector<T, A>> : std::true_type {};

// Declared ahead because reading is recursive: DecodeValue on a record calls its HclFields, which
// calls Fields for each key, which calls DecodeValue for the member.
template <class T>
core::Error DecodeValue(const Value& v, std::span<const std::string> labels, T& out, const std::string& path);
template <class T>
core::Result<Value> EncodeValue(const T& v, std::vector<std::string>* labels);

}  // namespace detail

// The binding of a record's keys to its members; see the top of this file.
class Fields {
 public:
  // Called by HclFields once for each key; what it does depends on the mode, so the one list
  // serves reading, writing and probing.
  template <class T>
  void operator()(std::string_view key, T& member, unsigned options = kNone);
  void Label(std::string& member);

  // For the reading and writing functions below.
  static Fields ForDecode(const Object* items, std::string path, std::string label);
  static Fields ForEncode() { return Fields(Mode::kEncode); }
  static Fields ForProbe() { return Fields(Mode::kProbe); }
  const core::Error& error() const { return err_; }
  // Moves the result out, so it is to be called once, after HclFields has run.
  Object TakeItems() { return std::move(out_); }
  std::vector<std::string> TakeLabels() { return std::move(out_labels_); }
  bool label_bound() const { return label_bound_; }

 private:
  // kProbe touches no member. It runs HclFields only to learn whether the record calls Label.
  enum class Mode { kDecode, kEncode, kProbe };
  explicit Fields(Mode mode) : mode_(mode) {}

  template <class T>
  void DecodeField(std::string_view key, T& member);
  template <class T>
  void EncodeField(std::string_view key, const T& member, unsigned options);

  Mode mode_;
  // Not owned and set only by ForDecode; the items must outlive this object.
  const Object* in_ = nullptr;
  std::string path_;
  std::string label_;
  // Holds the first error. HclFields cannot be stopped halfway, so the remaining fields return at
  // once when this is set.
  core::Error err_;
  Object out_;
  std::vector<std::string> out_labels_;
  bool label_bound_ = false;
};

namespace detail {

template <Record T>
core::Error DecodeRecord(const Value& v, std::span<const std::string> labels, T& out, const std::string& path) {
  if (!v.IsObject()) return PosError(v.pos, path, "expected a block, got " + v.KindName(true));
  bool takes_label = false;
  if (!labels.empty()) {
    // Whether the first label belongs to the record must be known before its fields are read, so
    // HclFields runs twice for a labelled block. It should do nothing but bind members.
    Fields probe = Fields::ForProbe();
    out.HclFields(probe);
    takes_label = probe.label_bound();
  }
  // Labels that the record does not take stand for nested blocks:
  // `a "b" { x = 1 }` reads as `a { b { x = 1 } }`.
  std::span<const std::string> nested = takes_label ? labels.subspan(1) : labels;
  // Declared outside the `if` because `fields` keeps a pointer to it until the end of the
  // function.
  Object synthetic;
  const Object* items = &v.Items();
  if (!nested.empty()) {
    synthetic.push_back(Item{std::vector<std::string>(nested.begin(), nested.end()), v, v.pos});
    items = &synthetic;
  }
  Fields fields = Fields::ForDecode(items, path, takes_label ? labels[0] : std::string());
  out.HclFields(fields);
  return fields.error();
}

template <class T>
core::Error DecodeValue(const Value& v, std::span<const std::string> labels, T& out, const std::string& path) {
  if constexpr (Record<T>) {
    return DecodeRecord(v, labels, out, path);
  } else if constexpr (IsOptional<T>::value) {
    // A value already present is kept and read into, so repeated blocks for an optional record
    // merge instead of starting afresh.
    if (!out.has_value()) out.emplace();
    return DecodeValue(v, labels, *out, path);
  } else if constexpr (IsVector<T>::value) {
    if (!v.IsList()) return PosError(v.pos, path, "expected a list, got " + v.KindName(true));
    // Filled on the side and moved over at the end, so an error in one element leaves `out` as it
    // was.
    T result;
    for (size_t i = 0; i < v.Elements().size(); ++i) {
      typename T::value_type element{};
      if (core::Error err = DecodeValue(v.Elements()[i], {}, element, IndexPath(path, i))) return err;
      result.push_back(std::move(element));
    }
    out = std::move(result);
    return {};
  } else if constexpr (IsMap<T>::value) {
    if (!v.IsObject()) return PosError(v.pos, path, "expected an object, got " + v.KindName(true));
    // `key "a" { ... }` is the entry "a" of the map.
    Object synthetic;
    const Object* items = &v.Items();
    if (!labels.empty()) {
      synthetic.push_back(Item{std::vector<std::string>(labels.begin(), labels.end()), v, v.pos});
      items = &synthetic;
    }
    for (const Item& item : *items) {
      typename T::mapped_type element{};
      auto it = out.find(item.keys[0]);
      // Starts from the entry already in the map, so record entries with the same key merge. For
      // scalars the later one wins: `a = 1` and then `a = 2` gives 2, without the error that a
      // repeated scalar field gets.
      if (it != out.end()) element = it->second;
      std::span<const std::string> item_labels(item.keys.data() + 1, item.keys.size() - 1);
      if (core::Error err = DecodeValue(item.value, item_labels, element, ChildPath(path, item.keys[0]))) {
        return err;
      }
      // Stored one by one, so after an error the entries read before it remain in `out`.
      out[item.keys[0]] = std::move(element);
    }
    return {};
  } else {
    static_assert(Scalar<T>, "unsupported HCL field type");
    // Labels come only with a block, so a scalar field refuses `port "x" { }` here with a clearer
    // reason than a wrong kind.
    if (!labels.empty()) {
      return PosError(v.pos, path, "expected an attribute, got a block with labels");
    }
    return DecodeScalar(v, out, path);
  }
}

template <Record T>
core::Result<Object> EncodeRecord(const T& record, std::vector<std::string>* labels) {
  Fields fields = Fields::ForEncode();
  // HclFields is not const because reading needs it to change members. While writing, Fields takes
  // members as const or copies them, so the record stays unchanged as long as HclFields only
  // binds.
  const_cast<T&>(record).HclFields(fields);
  if (fields.error()) return fields.error();
  // Replaces what `*labels` held. It may be null where there is no block header to carry a label,
  // as for a whole document.
  if (labels) *labels = fields.TakeLabels();
  return fields.TakeItems();
}

template <class T>
core::Result<Value> EncodeValue(const T& v, std::vector<std::string>* labels) {
  if constexpr (Record<T>) {
    auto items = EncodeRecord(v, labels);
    if (!items.ok()) return items.error();
    return Value::MakeObject(std::move(*items));
  } else if constexpr (IsOptional<T>::value) {
    return EncodeValue(*v, labels);
  } else if constexpr (IsVector<T>::value) {
    List list;
    for (const auto& element : v) {
      auto value = EncodeValue(element, nullptr);
      if (!value.ok()) return value.error();
      list.push_back(std::move(*value));
    }
    return Value::MakeList(std::move(list));
  } else if constexpr (IsMap<T>::value) {
    Object items;
    for (const auto& [key, element] : v) {
      std::vector<std::string> element_labels;
      auto value = EncodeValue(element, &element_labels);
      if (!value.ok()) return value.error();
      std::vector<std::string> keys = {key};
      // The map key comes first and the record's own label after it, the order in which
      // DecodeValue takes them apart again.
      keys.insert(keys.end(), element_labels.begin(), element_labels.end());
      items.push_back(Item{std::move(keys), std::move(*value), {}});
    }
    return Value::MakeObject(std::move(items));
  } else {
    static_assert(Scalar<T>, "unsupported HCL field type");
    return EncodeScalar(v);
  }
}

}  // namespace detail

template <class T>
void Fields::operator()(std::string_view key, T& member, unsigned options) {
  switch (mode_) {
    case Mode::kProbe: return;
    case Mode::kDecode: DecodeField(key, member); return;
    case Mode::kEncode: EncodeField(key, member, options); return;
  }
}

inline void Fields::Label(std::string& member) {
  // Set in every mode, as the probe reads nothing else.
  label_bound_ = true;
  if (mode_ == Mode::kDecode) {
    // A block without a label sets the member to the empty string.
    member = label_;
  } else if (mode_ == Mode::kEncode) {
    out_labels_ = {member};
  }
}

inline Fields Fields::ForDecode(const Object* items, std::string path, std::string label) {
  Fields f(Mode::kDecode);
  f.in_ = items;
  f.path_ = std::move(path);
  f.label_ = std::move(label);
  return f;
}

template <class T>
void Fields::DecodeField(std::string_view key, T& member) {
  if (err_) return;
  std::vector<const Item*> matches;
  // Scans all items for each field, so the order of keys in the text does not matter and unknown
  // keys are simply never asked for.
  for (const Item& item : *in_) {
    if (!item.keys.empty() && item.keys[0] == key) matches.push_back(&item);
  }
  if (matches.empty()) return;
  const std::string path = detail::ChildPath(path_, key);
  auto labels_of = [](const Item* item) {
    // Every match has at least its key, so the subtraction cannot wrap; what follows the key are
    // the labels.
    return std::span<const std::string>(item->keys.data() + 1, item->keys.size() - 1);
  };
  using Inner = typename detail::Unwrap<T>::type;
  if constexpr (detail::IsVector<Inner>::value) {
    // Repeated items add up; an unlabelled list attribute adds its elements.
    T result{};
    // Refers to the vector inside `result`. Emplacing an optional at once means that `tags = []`
    // gives a present but empty list, distinct from a missing key.
    Inner& list = [&]() -> Inner& {
      if constexpr (detail::IsOptional<T>::value) {
        return result.emplace();
      } else {
        return result;
      }
    }();
    for (const Item* item : matches) {
      // A list without labels is spread out: `host = [{ }, { }]` adds two elements, as two host
      // blocks would. A single other value adds one, so `tags = "a"` reads as a list of one.
      if (item->value.IsList() && item->keys.size() == 1) {
        for (const Value& v : item->value.Elements()) {
          typename Inner::value_type element{};
          // The index is the current length and runs on across items: after a list of two, the
          // next block is reported as `host[2]`.
          err_ = detail::DecodeValue(v, {}, element, detail::IndexPath(path, list.size()));
          if (err_) return;
          list.push_back(std::move(element));
        }
      } else {
        typename Inner::value_type element{};
        err_ = detail::DecodeValue(item->value, labels_of(item), element,
                                   detail::IndexPath(path, list.size()));
        if (err_) return;
        list.push_back(std::move(element));
      }
    }
    // Replaces the old contents, defaults included, and only after everything was read.
    member = std::move(result);
  } else if constexpr (Record<Inner> || detail::IsMap<Inner>::value) {
    // Repeated blocks for one record merge, later keys winning.
    for (const Item* item : matches) {
      err_ = detail::DecodeValue(item->value, labels_of(item), member, path);
      if (err_) return;
    }
  } else {
    if (matches.size() > 1) {
      // Points at the second setting, the one that clashes.
      err_ = detail::PosError(matches[1]->pos, path, "is set more than once");
      return;
    }
    err_ = detail::DecodeValue(matches[0]->value, labels_of(matches[0]), member, path);
  }
}

template <class T>
void Fields::EncodeField(std::string_view key, const T& member, unsigned options) {
  if (err_) return;
  if ((options & kOmitEmpty) && detail::IsEmpty(member)) return;
  if constexpr (detail::IsOptional<T>::value) {
    if (!member.has_value()) return;
    // kOmitEmpty has been answered by the optional being present, so it is cleared for the inner
    // value: an optional holding 0 is written as 0.
    EncodeField(key, *member, options & ~kOmitEmpty);
  } else if constexpr (detail::IsRecordVector<T>::value) {
    // An empty vector writes nothing, with or without kOmitEmpty.
    for (const auto& element : member) {
      std::vector<std::string> labels;
      auto items = detail::EncodeRecord(element, &labels);
      if (!items.ok()) {
        err_ = items.error();
        return;
      }
      std::vector<std::string> keys = {std::string(key)};
      // The label goes back behind the key: a host record labelled "a" gets the keys host and a.
      keys.insert(keys.end(), labels.begin(), labels.end());
      out_.push_back(Item{std::move(keys), Value::MakeObject(std::move(*items)), {}});
    }
  } else {
    std::vector<std::string> labels;
    auto value = detail::EncodeValue(member, &labels);
    if (!value.ok()) {
      err_ = detail::PosError({}, detail::ChildPath(path_, key), value.error().Message());
      return;
    }
    std::vector<std::string> keys = {std::string(key)};
    keys.insert(keys.end(), labels.begin(), labels.end());
    out_.push_back(Item{std::move(keys), std::move(*value), {}});
  }
}

// Reads a parsed document into a record.
template <Record T>
core::Error Decode(const Object& doc, T& out) {
  // The empty path makes top-level errors start with the bare key, and the empty label is what a
  // record calling Label would receive here.
  Fields fields = Fields::ForDecode(&doc, "", "");
  out.HclFields(fields);
  // After an error, members bound before the failing one have already been changed.
  return fields.error();
}

// The document of a record.
template <Record T>
core::Result<Object> Encode(const T& record) {
  return detail::EncodeRecord(record, nullptr);
}

// Parses `text` and reads it into `out`.
template <Record T>
core::Error Unmarshal(std::string_view text, T& out) {
  auto doc = Parse(text);
  // A syntax error returns before `out` is touched.
  if (!doc.ok()) return doc.error();
  return Decode(*doc, out);
}

// The HCL text of a record.
template <Record T>
core::Result<std::string> Marshal(const T& record) {
  auto doc = Encode(record);
  if (!doc.ok()) return doc.error();
  return Format(*doc);
}

}  // namespace traskel::base::encoding::hcl

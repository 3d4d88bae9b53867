// Lenient decoding of the JSON that the database's own programs print (the
// node-control records, backup metadata files).
//
// The rules are those of the decoder on the writing side, so that a record
// reads here exactly as its writer meant it:
//   - a member matches a field by its exact key, else by its key without
//     regard to ASCII case; members that a record does not know are ignored;
//   - a missing member, and null for a text, number or boolean, leave the
//     field as it is; null for a list or a map empties it;
//   - a value of the wrong kind fails with
//     "json: cannot unmarshal number into Go struct field Node.role of type string".
// Records offer `base::core::Error UnmarshalJSON(const base::core::Json&, T*)`; `Unmarshal<T>`
// parses text and decodes it in one step.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"

namespace traskel::db::dravik::json {

// The field being read, for messages: the record's type name and the JSON key.
struct Where {
  std::string_view type;
  std::string_view key;
};

// "string", "number", "number 3.5" (numbers that do not fit), "bool", "array",
// "object", "null": the kind of a JSON value as messages name it.
std::string Kind(const base::core::Json& value);

// "json: cannot unmarshal <kind> into Go struct field <type>.<key> of type <go_type>".
base::core::Error TypeError(const base::core::Json& value, Where where, std::string_view go_type);
// "json: cannot unmarshal <kind> into Go value of type <type>", for a whole
// record that is not an object.
base::core::Error ValueTypeError(const base::core::Json& value, std::string_view type);

base::core::Error Read(const base::core::Json& value, std::string* out, Where where);
base::core::Error Read(const base::core::Json& value, int64_t* out, Where where);
base::core::Error Read(const base::core::Json& value, uint64_t* out, Where where);
base::core::Error Read(const base::core::Json& value, bool* out, Where where);
// null reads as absent.
base::core::Error Read(const base::core::Json& value, std::optional<bool>* out, Where where);
base::core::Error Read(const base::core::Json& value, std::optional<std::string>* out, Where where);
base::core::Error Read(const base::core::Json& value, std::vector<std::string>* out, Where where);
// Entries whose value is null read as the empty text.
base::core::Error Read(const base::core::Json& value, std::map<std::string, std::string>* out, Where where);

// Calls `member(i, value)` for every member of `object` whose key matches
// `keys[i]`, in the order of the object (a later duplicate overwrites an
// earlier one). `object` must be an object or null (null reads nothing).
base::core::Error ForEachMember(const base::core::Json& object, std::string_view type,
                                std::span<const std::string_view> keys,
                                const std::function<base::core::Error(size_t, const base::core::Json&)>& member);

// A list of records, each read by its `UnmarshalJSON`; null empties the list.
// `go_type` names the list's type in messages ("[]outputv1.Node").
template <class T>
base::core::Error ReadList(const base::core::Json& value, std::vector<T>* out, Where where, std::string_view go_type);

// Parses `text` and decodes it into a new T.
template <class T>
base::core::Result<T> Unmarshal(std::string_view text);

// --- implementation of the templates ---

namespace internal {
bool IsNull(const base::core::Json& value);
bool IsArray(const base::core::Json& value);
size_t Size(const base::core::Json& value);
const base::core::Json& At(const base::core::Json& value, size_t i);
base::core::Error Parse(std::string_view text, const std::function<base::core::Error(const base::core::Json&)>& decode);
}  // namespace internal

template <class T>
base::core::Error ReadList(const base::core::Json& value, std::vector<T>* out, Where where, std::string_view go_type) {
  out->clear();
  if (internal::IsNull(value)) return {};
  if (!internal::IsArray(value)) return TypeError(value, where, go_type);
  size_t n = internal::Size(value);
  out->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    T element{};
    if (base::core::Error err = UnmarshalJSON(internal::At(value, i), &element)) return err;
    out->push_back(std::move(element));
  }
  return {};
}

template <class T>
base::core::Result<T> Unmarshal(std::string_view text) {
  T record{};
  base::core::Error err =
      internal::Parse(text, [&record](const base::core::Json& json) { return UnmarshalJSON(json, &record); });
  if (err) return err;
  return record;
}

}  // namespace traskel::db::dravik::json

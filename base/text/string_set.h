// StringSet: the set of texts that commands collect names in (flag values,
// node and host selections, backup tags, LDAP users and groups).
//
// A set that was declared but never filled has no hash set at all; every
// operation treats it as empty, but it stays distinguishable: `Copy`,
// `Intersect` and `Difference` of it are again never filled, and its JSON form
// is null where an empty set gives []. Elements have no order: every list made
// from a set comes out in the hash set's order; callers that need a stable
// order sort.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"

namespace traskel::base::text {

class StringSet {
 public:
  // A never-filled set.
  StringSet() = default;

  // Adds `text`, allocating the hash set first when there is none.
  void Add(std::string text);
  bool Has(std::string_view text) const;
  // True when `text` was present and has been removed.
  bool Remove(std::string_view text);
  // Every element, in no fixed order; empty for a never-filled set.
  std::vector<std::string> Elements() const;
  size_t Size() const { return set_ ? set_->size() : 0; }
  // False for a set that was never filled (no hash set).
  bool Allocated() const { return set_.has_value(); }

  // The results are fresh sets; neither operand changes.
  // A never-filled set gives a never-filled copy.
  StringSet Copy() const;
  // The elements of both; never filled only when both are.
  StringSet Union(const StringSet& b) const;
  // The elements of this set that b has; never filled when either is.
  StringSet Intersect(const StringSet& b) const;
  // The elements of this set that b lacks; never filled when this set is.
  StringSet Difference(const StringSet& b) const;
  // True when every element is in b (an empty set is a subset of anything).
  bool IsSubsetOf(const StringSet& b) const;

  // The JSON array of the elements; null for a never-filled set.
  core::Json MarshalJSON() const;
  // Replaces the elements by those of a JSON array of texts (null gives an
  // empty set; duplicates collapse).
  core::Error UnmarshalJSON(const core::Json& json);

 private:
  friend StringSet NewStringSet(const std::vector<std::string>& texts);
  friend StringSet NewStringSet(std::initializer_list<std::string_view> texts);
  std::optional<std::unordered_set<std::string>> set_;
};

// A set holding `texts`; allocated even for an empty list.
StringSet NewStringSet(const std::vector<std::string>& texts);
StringSet NewStringSet(std::initializer_list<std::string_view> texts);

// For the JSON decoding convention of records: `UnmarshalJSON(json, &field)`.
inline core::Error UnmarshalJSON(const core::Json& json, StringSet* set) { return set->UnmarshalJSON(json); }

// Relations such as members to groups: each key maps to a set.
using StringSetMap = std::map<std::string, StringSet>;

// For every element, `flag` followed by the element: {a, b} and "--tag" give
// --tag a --tag b (pairs in no fixed order). Empty for an empty set.
std::vector<std::string> StringSetToFlags(const StringSet& set, const std::string& flag);

// The keys of the map (also those with empty sets).
StringSet UnionKeys(const StringSetMap& map);
// The union of all the map's sets.
StringSet UnionValues(const StringSetMap& map);
// For every key k and element e of its set, the result's set under e holds k.
// Keys with empty sets leave no trace.
StringSetMap ReverseMap(const StringSetMap& map);

}  // namespace traskel::base::text

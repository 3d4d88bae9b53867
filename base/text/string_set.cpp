/*
 * The elements live in an optional hash set, and the operations settle what an absent one means
 * before they dereference it. Set algebra builds a new set and leaves its operands alone, while
 * the map helpers work through Add and Elements.
 */
#include "base/text/string_set.h"

#include <nlohmann/json.hpp>

namespace traskel::base::text {

void StringSet::Add(std::string text) {
  if (!set_) set_.emplace();
  set_->insert(std::move(text));
}

bool StringSet::Has(std::string_view text) const {
  return set_ && set_->find(std::string(text)) != set_->end();
}

bool StringSet::Remove(std::string_view text) {
  // Removing the last element keeps the hash set allocated, so the JSON form becomes [] and not
  // null.
  return set_ && set_->erase(std::string(text)) > 0;
}

std::vector<std::string> StringSet::Elements() const {
  if (!set_) return {};
  return std::vector<std::string>(set_->begin(), set_->end());
}

StringSet StringSet::Copy() const {
  StringSet out;
  out.set_ = set_;
  return out;
}

StringSet StringSet::Union(const StringSet& b) const {
  // Returning here guarantees that the copy below has a hash set to insert into.
  if (!set_) return b.Copy();
  StringSet out = Copy();
  if (b.set_) out.set_->insert(b.set_->begin(), b.set_->end());
  return out;
}

StringSet StringSet::Intersect(const StringSet& b) const {
  StringSet out;
  if (!set_ || !b.set_) return out;
  // Allocated before the loop so that two filled sets with nothing in common give an empty set,
  // not a never-filled one.
  out.set_.emplace();
  for (const std::string& e : *set_) {
    if (b.set_->count(e)) out.set_->insert(e);
  }
  return out;
}

StringSet StringSet::Difference(const StringSet& b) const {
  if (!set_) return StringSet();
  if (!b.set_) return Copy();
  StringSet out;
  out.set_.emplace();
  for (const std::string& e : *set_) {
    if (!b.set_->count(e)) out.set_->insert(e);
  }
  return out;
}

// Size counts a never-filled set as 0, so it is a subset of any set. For {a, b} against {b} the
// difference is {a}, and the answer is false.
bool StringSet::IsSubsetOf(const StringSet& b) const { return Difference(b).Size() == 0; }

core::Json StringSet::MarshalJSON() const {
  if (!set_) return core::Json();
  core::Json out = core::Json::array();
  for (const std::string& e : *set_) out.push_back(e);
  return out;
}

core::Error StringSet::UnmarshalJSON(const core::Json& json) {
  // Null is handled before each call; here it would be named "array".
  auto kind = [](const core::Json& j) -> const char* {
    if (j.is_string()) return "string";
    if (j.is_boolean()) return "bool";
    if (j.is_number()) return "number";
    if (j.is_object()) return "object";
    return "array";
  };
  // Elements are gathered aside and moved in only at the end, so a failure midway, as in ["a", 1],
  // leaves the old contents untouched.
  std::unordered_set<std::string> elements;
  if (!json.is_null()) {
    if (!json.is_array()) {
      return core::Errorf("json: cannot unmarshal {} into Go value of type []string", kind(json));
    }
    for (const core::Json& e : json) {
      if (e.is_null()) {
        elements.insert("");
        continue;
      }
      if (!e.is_string()) return core::Errorf("json: cannot unmarshal {} into Go value of type string", kind(e));
      elements.insert(e.get<std::string>());
    }
  }
  // This allocates even for null, so a never-filled set written as null reads back as an empty
  // one.
  set_ = std::move(elements);
  return {};
}

StringSet NewStringSet(const std::vector<std::string>& texts) {
  StringSet out;
  out.set_.emplace(texts.begin(), texts.end());
  return out;
}

StringSet NewStringSet(std::initializer_list<std::string_view> texts) {
  StringSet out;
  out.set_.emplace();
  for (std::string_view t : texts) out.set_->emplace(t);
  return out;
}

std::vector<std::string> StringSetToFlags(const StringSet& set, const std::string& flag) {
  std::vector<std::string> out;
  // Elements returns a fresh vector that lives for the whole loop, so moving out of it does not
  // disturb the set.
  for (std::string& e : set.Elements()) {
    out.push_back(flag);
    out.push_back(std::move(e));
  }
  return out;
}

StringSet UnionKeys(const StringSetMap& map) {
  // Starting from an allocated set makes an empty map give an empty set, not a never-filled one.
  StringSet out = NewStringSet({});
  for (const auto& [key, set] : map) out.Add(key);
  return out;
}

StringSet UnionValues(const StringSetMap& map) {
  StringSet out = NewStringSet({});
  for (const auto& [key, set] : map) {
    for (std::string& e : set.Elements()) out.Add(std::move(e));
  }
  return out;
}

StringSetMap ReverseMap(const StringSetMap& map) {
  StringSetMap out;
  for (const auto& [key, set] : map) {
    // With u: {g1, g2} and v: {g1} the result is g1: {u, v} and g2: {u}. Indexing creates a
    // missing entry as a never-filled set, which Add then allocates.
    for (std::string& e : set.Elements()) out[std::move(e)].Add(key);
  }
  return out;
}

}  // namespace traskel::base::text

/*
 * Holds the options and thresholds that configure a report's checks. Options are registered with
 * Add, then changed by text of the form namespace.key=value through Set; String and GetValues
 * combine the given values with the defaults. Thresholds are read from YAML on top of entries that
 * must already exist, each of which decodes its own part. The output level, fail or warn, is
 * converted between its enum and its YAML text.
 */
#include "ops/report/schema/options.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/text/text_format.h"
#include "ops/report/schema/thresholds.h"

namespace traskel::ops::report::schema {

namespace {

// Keeps empty parts, so n separators always give n + 1 parts: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty part.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// Needs at least two characters, a lower-case ASCII letter first and only ASCII letters after it.
// So maxAge passes, while x, MaxAge and disk2 do not.
bool IsCamelCase(std::string_view name) {
  if (name.size() < 2 || name[0] < 'a' || name[0] > 'z') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// Registers an option only after every check has passed, so an error leaves the set unchanged.
// Names are limited to letters, which keeps the separators that Set splits on out of them.
base::core::Error OptSet::Add(Opt opt) {
  if (opt.Namespace.empty()) return base::core::MakeError("option must have a namespace");
  if (!IsCamelCase(opt.Namespace)) return base::core::Errorf("`{}` must be camelCase", opt.Namespace);
  if (opt.Name.empty()) return base::core::MakeError("option must have a name");
  if (!IsCamelCase(opt.Name)) return base::core::Errorf("`{}` must be camelCase", opt.Name);
  if (opt.Help.empty()) {
    return base::core::Errorf("Help must be defined for option {}.{}", opt.Namespace, opt.Name);
  }
  if (opt.Default.empty()) {
    return base::core::Errorf("Default must be defined for option {}.{}", opt.Namespace, opt.Name);
  }
  // The default goes through the option's own validator here, because String and GetValues later
  // hand it out without another check.
  if (opt.Validate) {
    if (base::core::Error err = opt.Validate(opt.Default)) {
      return base::core::Wrapf(err, "The default value of option {}.{} doesn't pass its own validation", opt.Namespace,
                               opt.Name);
    }
  }
  for (const Opt& known : opts_) {
    if (known.Namespace == opt.Namespace && known.Name == opt.Name) {
      return base::core::Errorf("Option {}.{} is not unique", opt.Namespace, opt.Name);
    }
  }
  opts_.push_back(std::move(opt));
  return {};
}

// Applies the pieces from left to right and stops at the first error, with the earlier pieces
// already in force. Spaces around namespace, key and value are dropped. A value may contain a dot,
// as in disk.limit=0.5, but no comma or second equals sign. An empty text is a parse error, since
// it splits into one empty piece.
base::core::Error OptSet::Set(std::string_view text) {
  for (const std::string& piece : Split(text, ',')) {
    std::vector<std::string> kv = Split(piece, '=');
    std::vector<std::string> nk = kv.size() == 2 ? Split(kv[0], '.') : std::vector<std::string>{};
    if (kv.size() != 2 || nk.size() != 2) {
      return base::core::MakeError("parse error: must be a string of format namespace.key=value");
    }
    if (base::core::Error err =
            Apply(std::string(base::text::TrimSpace(nk[0])), std::string(base::text::TrimSpace(nk[1])),
                  std::string(base::text::TrimSpace(kv[1]))))
      return err;
  }
  return {};
}

// Validates before it stores, so a rejected value leaves the previous one in place. Setting the
// same option again replaces its value.
base::core::Error OptSet::Apply(const std::string& ns, const std::string& key, const std::string& value) {
  auto opt = std::find_if(opts_.begin(), opts_.end(),
                          [&](const Opt& o) { return o.Namespace == ns && o.Name == key; });
  if (opt == opts_.end()) return base::core::Errorf("no option found for `{}.{}`", ns, key);
  if (opt->Validate) {
    if (base::core::Error err = opt->Validate(value)) return err;
  }
  values_[{ns, key}] = value;
  used_namespaces_.Add(ns);
  return {};
}

// Lists every registered option, given or not, in the format that Set reads. Sorting the finished
// items makes the result independent of the order of registration.
std::string OptSet::String() const {
  std::vector<std::string> items;
  for (const Opt& opt : opts_) {
    auto given = values_.find({opt.Namespace, opt.Name});
    items.push_back(fmt::format("{}.{}={}", opt.Namespace, opt.Name,
                                given == values_.end() ? opt.Default : given->second));
  }
  std::sort(items.begin(), items.end());
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

// Keys are the bare option names without the namespace. A namespace with no options gives an empty
// map.
OptValues OptSet::GetValues(const std::string& ns) const {
  OptValues values;
  for (const Opt& opt : opts_) {
    if (opt.Namespace != ns) continue;
    auto given = values_.find({opt.Namespace, opt.Name});
    values[opt.Name] = given == values_.end() ? opt.Default : given->second;
  }
  return values;
}

// Changes thresholds in place and adds none. A null document leaves them all as they are. Entries
// are handled in document order, so those before a faulty one keep their new values.
void Thresholds::UnmarshalYAML(base::encoding::yaml_helper::Decoder& d,
                               const base::encoding::yaml_helper::Value& value) {
  if (base::encoding::yaml_helper::ShortTag(value) == "!!null") return;
  if (value.kind != base::encoding::yaml_helper::Value::Kind::kMapping) {
    d.TypeError(value, "map[schema.CheckerID]schema.Threshold");
    return;
  }
  for (const auto& [key, sub] : value.entries) {
    if (key.kind != base::encoding::yaml_helper::Value::Kind::kScalar) {
      d.TypeError(key, "schema.CheckerID");
      return;
    }
    // A checker that is present with a null threshold is treated like an unknown one, which also
    // protects the call through the pointer below.
    auto found = find(key.scalar);
    if (found == end() || !found->second) {
      d.Stop(
          base::core::Errorf("failed to update thresholds for the checker {}: no such "
                             "checker or the checker is not configurable",
                             key.scalar));
      return;
    }
    found->second->UnmarshalYAML(d, sub);
    if (d.Failed()) return;
  }
}

base::core::Error UnmarshalThresholds(std::string_view data, Thresholds& thresholds) {
  return base::encoding::yaml_helper::UnmarshalStrict(data, thresholds);
}

}  // namespace traskel::ops::report::schema

namespace traskel::ops::report::schema {

// A number outside the enum still gives readable text: 7 becomes OutputLevel(7).
std::string String(OutputLevel level) {
  switch (level) {
    case OutputLevel::Fail:
      return "fail";
    case OutputLevel::Warn:
      return "warn";
  }
  return fmt::format("OutputLevel({})", static_cast<int>(level));
}

void OutputLevelValue::UnmarshalYAML(base::encoding::yaml_helper::Decoder& d,
                                     const base::encoding::yaml_helper::Value& value) {
  if (value.kind != base::encoding::yaml_helper::Value::Kind::kScalar) {
    d.TypeError(value, "string");
    return;
  }
  // A YAML null counts as an empty text, which matches neither level and so ends in the error
  // below.
  std::string text = base::encoding::yaml_helper::ShortTag(value) == "!!null" ? "" : value.scalar;
  if (text == "fail") {
    Level = OutputLevel::Fail;
  } else if (text == "warn") {
    Level = OutputLevel::Warn;
  } else {
    // Level gets a defined value even on failure, and it is the stricter of the two.
    Level = OutputLevel::Fail;
    d.Stop(base::core::Errorf("{} does not belong to OutputLevel values", text));
  }
}

// Writes the same words, fail and warn, that UnmarshalYAML accepts.
base::encoding::yaml_helper::Value OutputLevelValue::MarshalYAML() const {
  return base::encoding::yaml_helper::Value::String(String(Level));
}

void OutputLevelThreshold::UnmarshalYAML(base::encoding::yaml_helper::Decoder& d,
                                         const base::encoding::yaml_helper::Value& value) {
  DecodeFields(d, value, *this);
}

base::encoding::yaml_helper::Value OutputLevelThreshold::MarshalYAML() const { return EncodeFields(*this); }

}  // namespace traskel::ops::report::schema

// Collector options and checker thresholds.
//
// Options travel as one text of comma-separated namespace.key=value items
// in byte order, on the command line (--opt) and towards the copies of the
// report program on remote hosts. Thresholds come from YAML: a mapping from
// checker ID to that checker's threshold record, decoded in place.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/encoding/yaml_helper/yaml_helper.h"
#include "base/flags/value.h"
#include "base/text/string_set.h"

namespace traskel::ops::report::schema {

using CheckerID = std::string;
using OptValidateFunc = std::function<base::core::Error(const std::string& value)>;
// The options of one namespace, each with its given or default value.
using OptValues = std::map<std::string, std::string>;

// The form of every ID and option name: a lower-case letter followed by at
// least one letter.
bool IsCamelCase(std::string_view name);

struct Opt {
  std::string Namespace;
  std::string Name;
  std::string Help;
  std::string Default;
  OptValidateFunc Validate;

  void SetNamespace(std::string ns) { Namespace = std::move(ns); }
};

// The value behind --opt.
class OptSet final : public base::flags::FlagValue {
 public:
  // Registers one option after checking it.
  base::core::Error Add(Opt opt);
  // One use of --opt: comma-separated namespace.key=value items.
  base::core::Error Set(std::string_view text) override;
  // Every option's current value, sorted, joined by ",".
  std::string String() const override;
  std::string Type() const override { return "key=value"; }

  OptValues GetValues(const std::string& ns) const;
  // In no fixed order.
  std::vector<std::string> GetUsedNamespaces() const { return used_namespaces_.Elements(); }
  const std::vector<Opt>& Opts() const { return opts_; }

 private:
  base::core::Error Apply(const std::string& ns, const std::string& key, const std::string& value);

  std::vector<Opt> opts_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
  base::text::StringSet used_namespaces_;
};

// A checker's threshold record; the registry's map and the checker share it,
// so decoding into the map changes what the checker compares against.
class ThresholdRecord {
 public:
  virtual ~ThresholdRecord() = default;
  // Replaces the fields whose keys the mapping holds; others keep their values.
  virtual void UnmarshalYAML(base::encoding::yaml_helper::Decoder& d,
                             const base::encoding::yaml_helper::Value& value) = 0;
  virtual base::encoding::yaml_helper::Value MarshalYAML() const = 0;
};
using Threshold = std::shared_ptr<ThresholdRecord>;

class Thresholds : public std::map<CheckerID, Threshold> {
 public:
  // Applies a document: each entry updates its checker's record in place.
  // The first failure ends it; entries applied before stay applied.
  void UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& value);
};

// Applies the YAML text `data` to `thresholds`.
base::core::Error UnmarshalThresholds(std::string_view data, Thresholds& thresholds);

}  // namespace traskel::ops::report::schema

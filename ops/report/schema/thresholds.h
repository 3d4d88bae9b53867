// The threshold records that configurable checkers compare against.
#pragma once

#include <cstdint>
#include <string>

#include "base/encoding/yaml_helper/yaml_helper.h"
#include "ops/report/schema/options.h"

namespace traskel::ops::report::schema {

// Which level a checker uses for what it finds.
enum class OutputLevel : int { Fail = 0, Warn = 1 };

// "fail", "warn", or "OutputLevel(N)".
std::string String(OutputLevel level);

// The level as a YAML member: written and read by name.
struct OutputLevelValue {
  // Starts as Fail, the enum's zero value, so a default-constructed threshold has the strict
  // level.
  OutputLevel Level = OutputLevel::Fail;
  void UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& value);
  base::encoding::yaml_helper::Value MarshalYAML() const;
};

// The name is a template argument so that two records of the same shape can still report different
// names in decoding errors.
template <class T, const char* kName>
struct Limits final : schema::ThresholdRecord {
  // Value-initialized, so a default-constructed record holds 0 for both limits.
  T Fail{};
  T Warn{};

  Limits() = default;
  Limits(T fail, T warn) : Fail(fail), Warn(warn) {}
  // One field list serves both directions: DecodeFields and EncodeFields pass in a Fields made for
  // their own. A new member has to be added here to be read and written.
  void YamlFields(base::encoding::yaml_helper::Fields& f) {
    f.Name(kName);
    f("fail", Fail)("warn", Warn);
  }
  void UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& value) override;
  base::encoding::yaml_helper::Value MarshalYAML() const override;
};

// A string literal cannot be a template argument, hence the named arrays. Being inline, each is
// one object across all translation units, which keeps FloatThreshold the same type everywhere.
inline constexpr char kFloatThresholdName[] = "thresholds.FloatThreshold";
inline constexpr char kIntThresholdName[] = "thresholds.IntThreshold";
using FloatThreshold = Limits<double, kFloatThresholdName>;
using IntThreshold = Limits<int64_t, kIntThresholdName>;

struct OutputLevelThreshold final : schema::ThresholdRecord {
  // The member hides the enum of the same name inside this struct, so the constructor has to spell
  // out schema::OutputLevel.
  OutputLevelValue OutputLevel;

  OutputLevelThreshold() = default;
  explicit OutputLevelThreshold(schema::OutputLevel level) { OutputLevel.Level = level; }
  void YamlFields(base::encoding::yaml_helper::Fields& f) {
    f.Name("thresholds.OutputLevelThreshold");
    f("output_level", OutputLevel);
  }
  void UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& value) override;
  base::encoding::yaml_helper::Value MarshalYAML() const override;
};

// Decodes a mapping into the record's fields in place.
template <class R>
void DecodeFields(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& value, R& record) {
  if (value.kind != base::encoding::yaml_helper::Value::Kind::kMapping) {
    // A null value leaves the record as it was and is no error.
    if (base::encoding::yaml_helper::ShortTag(value) == "!!null") return;
    // The record's name is known only to YamlFields, so it runs once over an empty mapping with a
    // scratch decoder. A scalar given for an IntThreshold is then reported under
    // "thresholds.IntThreshold".
    base::encoding::yaml_helper::Value empty = base::encoding::yaml_helper::Value::Mapping();
    base::encoding::yaml_helper::Decoder scratch;
    base::encoding::yaml_helper::Fields names = base::encoding::yaml_helper::Fields::ForDecoding(scratch, empty);
    record.YamlFields(names);
    d.TypeError(value, names.RecordName());
    return;
  }
  base::encoding::yaml_helper::Fields fields = base::encoding::yaml_helper::Fields::ForDecoding(d, value);
  record.YamlFields(fields);
  fields.Finish();
}

template <class R>
base::encoding::yaml_helper::Value EncodeFields(const R& record) {
  base::encoding::yaml_helper::Value out = base::encoding::yaml_helper::Value::Mapping();
  base::encoding::yaml_helper::Fields fields = base::encoding::yaml_helper::Fields::ForEncoding(out);
  // YamlFields is not const because decoding writes through it; the cast relies on encoding only
  // reading the fields.
  const_cast<R&>(record).YamlFields(fields);
  return out;
}

template <class T, const char* kName>
void Limits<T, kName>::UnmarshalYAML(base::encoding::yaml_helper::Decoder& d,
                                     const base::encoding::yaml_helper::Value& value) {
  DecodeFields(d, value, *this);
}
template <class T, const char* kName>
base::encoding::yaml_helper::Value Limits<T, kName>::MarshalYAML() const {
  return EncodeFields(*this);
}

}  // namespace traskel::ops::report::schema

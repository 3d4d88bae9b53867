// The threshold records that configurable checkers compare against.
#pragma once

#include <cstdint>
#include <string>

#include "base/encoding/yaml_helper/yaml_helper.h"
#include "ops/report/schema/options.h"

namespace report::thresholds {

// Which level a checker uses for what it finds.
enum class OutputLevel : int { Fail = 0, Warn = 1 };

// "fail", "warn", or "OutputLevel(N)".
std::string String(OutputLevel level);

// The level as a YAML member: written and read by name.
struct OutputLevelValue {
  OutputLevel Level = OutputLevel::Fail;
  void UnmarshalYAML(yaml_helper::Decoder& d, const yaml_helper::Value& value);
  yaml_helper::Value MarshalYAML() const;
};

template <class T, const char* kName>
struct Limits final : schema::ThresholdRecord {
  T Fail{};
  T Warn{};

  Limits() = default;
  Limits(T fail, T warn) : Fail(fail), Warn(warn) {}
  void YamlFields(yaml_helper::Fields& f) {
    f.Name(kName);
    f("fail", Fail)("warn", Warn);
  }
  void UnmarshalYAML(yaml_helper::Decoder& d, const yaml_helper::Value& value) override;
  yaml_helper::Value MarshalYAML() const override;
};

inline constexpr char kFloatThresholdName[] = "thresholds.FloatThreshold";
inline constexpr char kIntThresholdName[] = "thresholds.IntThreshold";
using FloatThreshold = Limits<double, kFloatThresholdName>;
using IntThreshold = Limits<int64_t, kIntThresholdName>;

struct OutputLevelThreshold final : schema::ThresholdRecord {
  OutputLevelValue OutputLevel;

  OutputLevelThreshold() = default;
  explicit OutputLevelThreshold(thresholds::OutputLevel level) { OutputLevel.Level = level; }
  void YamlFields(yaml_helper::Fields& f) {
    f.Name("thresholds.OutputLevelThreshold");
    f("output_level", OutputLevel);
  }
  void UnmarshalYAML(yaml_helper::Decoder& d, const yaml_helper::Value& value) override;
  yaml_helper::Value MarshalYAML() const override;
};

// Decodes a mapping into the record's fields in place.
template <class R>
void DecodeFields(yaml_helper::Decoder& d, const yaml_helper::Value& value, R& record) {
  if (value.kind != yaml_helper::Value::Kind::kMapping) {
    if (yaml_helper::ShortTag(value) == "!!null") return;
    yaml_helper::Value empty = yaml_helper::Value::Mapping();
    yaml_helper::Decoder scratch;
    yaml_helper::Fields names = yaml_helper::Fields::ForDecoding(scratch, empty);
    record.YamlFields(names);
    d.TypeError(value, names.RecordName());
    return;
  }
  yaml_helper::Fields fields = yaml_helper::Fields::ForDecoding(d, value);
  record.YamlFields(fields);
  fields.Finish();
}

template <class R>
yaml_helper::Value EncodeFields(const R& record) {
  yaml_helper::Value out = yaml_helper::Value::Mapping();
  yaml_helper::Fields fields = yaml_helper::Fields::ForEncoding(out);
  const_cast<R&>(record).YamlFields(fields);
  return out;
}

template <class T, const char* kName>
void Limits<T, kName>::UnmarshalYAML(yaml_helper::Decoder& d, const yaml_helper::Value& value) {
  DecodeFields(d, value, *this);
}
template <class T, const char* kName>
yaml_helper::Value Limits<T, kName>::MarshalYAML() const {
  return EncodeFields(*this);
}

}  // namespace report::thresholds

// Flag values that decode JSON or YAML into a target record. The value is
// either the path of an existing file (read through the attached filesystem)
// or the data itself.
//
//   Options opts;
//   PflagYAML config;
//   config.SetFs(env.Fs()).UnmarshalTo(&opts);
//   AddFlag(cmd, "--config-file", config, "...");
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/encoding/yaml_helper/yaml_helper.h"
#include "base/flags/paths.h"
#include "base/flags/value.h"

namespace traskel::base::flags {

// The part shared by PflagJSON and PflagYAML: where the data came from and
// the target that it decodes into.
// The longest file a data flag reads (its readers' own bound).
inline constexpr size_t kDataFileLimit = encoding::yaml_helper::kMaxDocumentBytes;

class MarshalledDataFlag {
 public:
  enum class Source { kNotSet = 0, kInline = 1, kFile = 2 };

  // Decodes data into the target / encodes the target as text.
  using Decoder = std::function<core::Error(std::string_view data)>;
  using Encoder = std::function<core::Result<std::string>()>;

  MarshalledDataFlag& SetFs(traskel::base::fs::Fs& fs) {
    fp_.SetFs(fs);
    fs_attached_ = true;
    return *this;
  }
  // Names the target; the decoder and encoder are bound to it.
  void SetTarget(Decoder decode, Encoder encode);

  // The file's content when `text` names an existing file (not a directory),
  // else `text` itself; the source is recorded before decoding, so a decoding
  // failure leaves the flag marked as given.
  core::Error Set(std::string_view text);
  // Empty while not set; else the encoded target (empty when encoding fails).
  std::string String() const;

  Source SetSource() const { return source_; }
  bool IsSet() const { return source_ != Source::kNotSet; }

 private:
  PflagFilePath fp_;
  bool fs_attached_ = false;
  Decoder decode_;
  Encoder encode_;
  Source source_ = Source::kNotSet;
};

// JSON into a target: `decode` fills the target from parsed JSON, `encode`
// gives its JSON (printed compact).
class PflagJSON final : public FlagValue {
 public:
  std::string String() const override { return m_.String(); }
  core::Error Set(std::string_view text) override { return m_.Set(text); }
  std::string Type() const override { return "JSON"; }

  PflagJSON& SetFs(traskel::base::fs::Fs& fs) {
    m_.SetFs(fs);
    return *this;
  }
  template <class T>
  PflagJSON& UnmarshalTo(T* target, std::function<core::Error(const core::Json&, T*)> decode,
                         std::function<core::Json(const T&)> encode);
  // For records with `Error UnmarshalJSON(const Json&, T*)` (found by
  // argument-dependent lookup) and a member `Json MarshalJSON() const`.
  template <class T>
  PflagJSON& UnmarshalTo(T* target) {
    return UnmarshalTo<T>(
        target, [](const core::Json& j, T* t) { return text::UnmarshalJSON(j, t); },
        [](const T& t) { return t.MarshalJSON(); });
  }
  bool IsSet() const { return m_.IsSet(); }
  MarshalledDataFlag::Source SetSource() const { return m_.SetSource(); }

 private:
  // Parses JSON text (failing with the parser's message) and hands it to
  // `decode`; the compact JSON text of `encode`'s result.
  static core::Error DecodeText(std::string_view data, const std::function<core::Error(const core::Json&)>& decode);
  static core::Result<std::string> EncodeText(const std::function<core::Json()>& encode);

  MarshalledDataFlag m_;
};

// YAML into a target record, decoded strictly (keys that the record lacks
// are errors) and printed as YAML.
class PflagYAML final : public FlagValue {
 public:
  std::string String() const override { return m_.String(); }
  core::Error Set(std::string_view text) override { return m_.Set(text); }
  std::string Type() const override { return "YAML"; }

  PflagYAML& SetFs(traskel::base::fs::Fs& fs) {
    m_.SetFs(fs);
    return *this;
  }
  template <class T>
  PflagYAML& UnmarshalTo(T* target) {
    if (target == nullptr) throw std::logic_error("PflagYAML::UnmarshalTo needs a target");
    m_.SetTarget([target](std::string_view data) { return encoding::yaml_helper::UnmarshalStrict(data, *target); },
                 [target]() -> core::Result<std::string> { return encoding::yaml_helper::Marshal(*target); });
    return *this;
  }
  bool IsSet() const { return m_.IsSet(); }
  MarshalledDataFlag::Source SetSource() const { return m_.SetSource(); }

 private:
  MarshalledDataFlag m_;
};

template <class T>
PflagJSON& PflagJSON::UnmarshalTo(T* target, std::function<core::Error(const core::Json&, T*)> decode,
                                  std::function<core::Json(const T&)> encode) {
  if (target == nullptr) throw std::logic_error("PflagJSON::UnmarshalTo needs a target");
  m_.SetTarget(
      [target, decode](std::string_view data) {
        return DecodeText(data, [&](const core::Json& json) { return decode(json, target); });
      },
      [target, encode]() { return EncodeText([&] { return encode(*target); }); });
  return *this;
}

}  // namespace traskel::base::flags

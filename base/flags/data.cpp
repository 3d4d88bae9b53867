/*
 * Holds a flag's value given either inline or as a data file, and passes the text to the decoder
 * that SetTarget installed, which must happen before Set. The JSON helpers parse or print around a
 * caller's conversion function.
 */
#include "base/flags/data.h"

#include <nlohmann/json.hpp>

namespace traskel::base::flags {

void MarshalledDataFlag::SetTarget(Decoder decode, Encoder encode) {
  decode_ = std::move(decode);
  encode_ = std::move(encode);
}

core::Error MarshalledDataFlag::Set(std::string_view text) {
  std::string data;
  // A path is tried first, and text that fp_ refuses becomes inline data. Once a path is accepted,
  // a failed read is an error with no fallback.
  if (fs_attached_ && fp_.Set(text).ok()) {
    // A data file is a configuration: its readers refuse longer ones anyway.
    auto content = fp_.ReadFile(kDataFileLimit);
    if (!content.ok()) return content.error();
    data = std::move(*content);
    source_ = Source::kFile;
  } else {
    data = std::string(text);
    source_ = Source::kInline;
  }
  if (!decode_) throw std::logic_error("data flag parsed before UnmarshalTo");
  return decode_(data);
}

std::string MarshalledDataFlag::String() const {
  if (source_ == Source::kNotSet || !encode_) return "";
  auto text = encode_();
  return text.ok() ? *text : "";
}

core::Error PflagJSON::DecodeText(std::string_view data, const std::function<core::Error(const core::Json&)>& decode) {
  auto json = core::ParseJson(data);
  if (!json.ok()) return json.error();
  return decode(*json);
}

core::Result<std::string> PflagJSON::EncodeText(const std::function<core::Json()>& encode) {
  return core::Marshal(encode());
}

}  // namespace traskel::base::flags

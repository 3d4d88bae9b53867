#include "base/flags/data.h"

#include <nlohmann/json.hpp>

namespace util {

void MarshalledDataFlag::SetTarget(Decoder decode, Encoder encode) {
  decode_ = std::move(decode);
  encode_ = std::move(encode);
}

Error MarshalledDataFlag::Set(std::string_view text) {
  std::string data;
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

Error PflagJSON::DecodeText(std::string_view data, const std::function<Error(const Json&)>& decode) {
  auto json = ParseJson(data);
  if (!json.ok()) return json.error();
  return decode(*json);
}

Result<std::string> PflagJSON::EncodeText(const std::function<Json()>& encode) {
  return Marshal(encode());
}

}  // namespace util

/*
 * Stores textual flag values after the little checking that each kind needs. PflagEnum and
 * PflagStringSet write through to an object owned by the caller, which must outlive them, while
 * the other types hold their own value. Node IDs and addresses are trimmed first and stored only
 * once they pass.
 */
#include "base/flags/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "base/core/detail.h"
#include "base/core/textcompat.h"

namespace traskel::base::flags {

using core::detail::TrimSpace;

core::Error PflagRequiredString::Set(std::string_view text) {
  value_ = std::string(text);
  set_ = true;
  return {};
}

core::Error PflagEnum::Set(std::string_view text) {
  if (target_ == nullptr) return core::MakeError("PflagEnum target must be a pointer");
  return target_->UnmarshalFlag(text);
}

std::string PflagEnum::Type() const {
  std::string out = "{";
  if (target_ != nullptr) {
    std::vector<std::string> words = target_->FlagValues();
    for (size_t i = 0; i < words.size(); ++i) {
      if (i > 0) out += ", ";
      out += words[i];
    }
  }
  return out + "}";
}

std::string PflagStringSet::String() const {
  std::string out;
  for (const std::string& e : set_->Elements()) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

core::Error PflagStringSet::Set(std::string_view text) {
  if (text.find(',') == std::string_view::npos) {
    set_->Add(std::string(text));
    return {};
  }
  // "a, b," adds "a", "b" and "". Without a further comma, substr takes the whole rest and the
  // loop ends after adding it.
  while (true) {
    size_t comma = text.find(',');
    set_->Add(std::string(core::detail::TrimSpace(text.substr(0, comma))));
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
}

core::Error PflagDravikID::Set(std::string_view text) {
  std::string_view id = core::detail::TrimSpace(text);
  // A MinLength of 0 stands for the default of 10. The length is counted in bytes after trimming,
  // so padding does not help a short ID.
  int64_t min = MinLength == 0 ? 10 : MinLength;
  if (static_cast<int64_t>(id.size()) < min) {
    return core::Errorf("dravik-id must be at least {} characters", min);
  }
  id_ = std::string(id);
  is_set_ = true;
  return {};
}

std::string PflagIPv4::String() const {
  if (!ip_) return "<nil>";
  const auto& b = *ip_;
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

core::Error PflagIPv4::Set(std::string_view text) {
  std::string trimmed(core::detail::TrimSpace(text));
  in_addr v4{};
  in6_addr v6{};
  std::array<uint8_t, 4> bytes{};
  if (inet_pton(AF_INET, trimmed.c_str(), &v4) == 1) {
    std::memcpy(bytes.data(), &v4, 4);
  } else if (inet_pton(AF_INET6, trimmed.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return core::MakeError("IPv6 is currently not supported by Quarnel DB");
    std::memcpy(bytes.data(), v6.s6_addr + 12, 4);
  } else {
    return core::Errorf("failed to parse IP: {}", core::Quote(text));
  }
  ip_ = bytes;
  return {};
}

}  // namespace traskel::base::flags

/*
 * Checks e-mail addresses as YAML is decoded, hands threshold decoding on to a registry's records,
 * and completes and checks the mail settings. A bad address stops the decoder with the address's
 * own message. Defaults and validation are separate steps that decoding does not run:
 * AddEmailDefaults fills in port and sender, ValidateEmailConfig looks at host and receivers.
 */
#include "ops/report/alerting/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace traskel::ops::report::alerting {
namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsLocalChar(char c) {
  return IsAlnum(c) || std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!IsAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

base::core::Error CheckEmailAddress(std::string_view address) {
  auto invalid = [&] { return base::core::Errorf("invalid format for email address {}", address); };
  size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0) return invalid();
  for (char c : address.substr(0, at)) {
    if (!IsLocalChar(c)) return invalid();
  }
  std::string_view domain = address.substr(at + 1);
  while (true) {
    size_t dot = domain.find('.');
    if (!IsLabel(domain.substr(0, dot))) return invalid();
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  return {};
}

void EmailAddress::UnmarshalYAML(base::encoding::yaml_helper::Decoder& d,
                                 const base::encoding::yaml_helper::Value& value) {
  // A null counts as no address, so AddEmailDefaults can still supply a sender; an explicit ""
  // goes on to the check and is refused.
  if (base::encoding::yaml_helper::ShortTag(value) == "!!null") {
    address_.clear();
    return;
  }
  // The value decoded as a string; its error is the address's own, the
  // decoder's report of it the cause.
  base::encoding::yaml_helper::Decoder as_string;
  std::string text;
  base::encoding::yaml_helper::Decode(as_string, value, text);
  if (as_string.Failed()) {
    d.Stop(base::core::Wrap(as_string.Result(), "failed to unmarshal email address"));
    return;
  }
  if (base::core::Error err = CheckEmailAddress(text)) {
    d.Stop(err);
    return;
  }
  // Reached only by text that passed the check; a failure leaves the earlier address in place.
  address_ = text;
}

void ThresholdsRef::UnmarshalYAML(base::encoding::yaml_helper::Decoder& d,
                                  const base::encoding::yaml_helper::Value& value) {
  if (Target == nullptr) {
    d.Fail(value.line, "no checker thresholds to set");
    return;
  }
  Target->UnmarshalYAML(d, value);
}

base::encoding::yaml_helper::Value ThresholdsRef::MarshalYAML() const {
  base::encoding::yaml_helper::Value out = base::encoding::yaml_helper::Value::Mapping();
  if (Target == nullptr) return out;
  for (const auto& [id, record] : *Target) {
    // Null records have nothing to write and are left out.
    if (record) out.entries.emplace_back(base::encoding::yaml_helper::Value::String(id), record->MarshalYAML());
  }
  return out;
}

base::core::Result<std::string> OsHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so the name is terminated even if gethostname cuts it short.
  if (gethostname(name, sizeof(name) - 1) != 0) return base::core::MakeError(std::strerror(errno));
  return std::string(name);
}

base::core::Result<EmailSenderConfig> AddEmailDefaults(
    EmailSenderConfig config, const std::function<base::core::Result<std::string>()>& hostname) {
  if (config.Server.Port == 0) config.Server.Port = 25;
  // The host name is looked up only when it is needed, so a failing lookup does no harm to a
  // configured sender.
  if (config.Sender.Empty()) {
    auto host = hostname();
    if (!host.ok()) return base::core::Wrap(host.error(), "setting the default sender name failed");
    config.Sender = EmailAddress(fmt::format("{}@{}", kDefaultSenderLocalPart, *host));
  }
  return config;
}

base::core::Error ValidateEmailConfig(const EmailSenderConfig& config) {
  if (config.Server.Host.empty()) return base::core::MakeError("server host must be specified");
  if (config.Receivers.empty()) return base::core::MakeError("empty receivers list");
  return {};
}

}  // namespace traskel::ops::report::alerting

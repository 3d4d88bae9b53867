#include "ops/report/alerting/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace report::alerting {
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

util::Error CheckEmailAddress(std::string_view address) {
  auto invalid = [&] { return util::Errorf("invalid format for email address {}", address); };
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

void EmailAddress::UnmarshalYAML(yaml_helper::Decoder& d, const yaml_helper::Value& value) {
  if (yaml_helper::ShortTag(value) == "!!null") {
    address_.clear();
    return;
  }
  // The value decoded as a string; its error is the address's own, the
  // decoder's report of it the cause.
  yaml_helper::Decoder as_string;
  std::string text;
  yaml_helper::Decode(as_string, value, text);
  if (as_string.Failed()) {
    d.Stop(util::Wrap(as_string.Result(), "failed to unmarshal email address"));
    return;
  }
  if (util::Error err = CheckEmailAddress(text)) {
    d.Stop(err);
    return;
  }
  address_ = text;
}

void ThresholdsRef::UnmarshalYAML(yaml_helper::Decoder& d, const yaml_helper::Value& value) {
  if (Target == nullptr) {
    d.Fail(value.line, "no checker thresholds to set");
    return;
  }
  Target->UnmarshalYAML(d, value);
}

yaml_helper::Value ThresholdsRef::MarshalYAML() const {
  yaml_helper::Value out = yaml_helper::Value::Mapping();
  if (Target == nullptr) return out;
  for (const auto& [id, record] : *Target) {
    if (record) out.entries.emplace_back(yaml_helper::Value::String(id), record->MarshalYAML());
  }
  return out;
}

util::Result<std::string> OsHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return util::MakeError(std::strerror(errno));
  return std::string(name);
}

util::Result<EmailSenderConfig> AddEmailDefaults(EmailSenderConfig config,
                                                 const std::function<util::Result<std::string>()>& hostname) {
  if (config.Server.Port == 0) config.Server.Port = 25;
  if (config.Sender.Empty()) {
    auto host = hostname();
    if (!host.ok()) return util::Wrap(host.error(), "setting the default sender name failed");
    config.Sender = EmailAddress(fmt::format("{}@{}", kDefaultSenderLocalPart, *host));
  }
  return config;
}

util::Error ValidateEmailConfig(const EmailSenderConfig& config) {
  if (config.Server.Host.empty()) return util::MakeError("server host must be specified");
  if (config.Receivers.empty()) return util::MakeError("empty receivers list");
  return {};
}

}  // namespace report::alerting

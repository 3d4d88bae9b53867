// The alerting configuration of send-alert: where alert mails go (the SMTP
// server, the sender and the receivers) and the checker thresholds, read
// from YAML.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/encoding/yaml_helper/yaml_helper.h"
#include "ops/report/schema/options.h"

namespace traskel::ops::report::alerting {

// An address in the form web forms accept for e-mail input fields; checked
// when it is read.
class EmailAddress {
 public:
  EmailAddress() = default;
  explicit EmailAddress(std::string address) : address_(std::move(address)) {}
  const std::string& String() const { return address_; }
  bool Empty() const { return address_.empty(); }
  bool operator==(const EmailAddress&) const = default;

  void UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& value);
  base::encoding::yaml_helper::Value MarshalYAML() const {
    return base::encoding::yaml_helper::Value::String(address_);
  }

 private:
  std::string address_;
};

// "invalid format for email address <address>" unless `address` is one
// or more of the letters, digits and .!#$%&'*+/=?^_`{|}~- then "@" then
// dot-separated labels of letters, digits and hyphens (1 to 63 long, no
// hyphen first or last).
base::core::Error CheckEmailAddress(std::string_view address);

struct ServerConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;  // used only to authenticate to the server
  void YamlFields(base::encoding::yaml_helper::Fields& f) {
    f.Name("config.ServerConfig");
    f("host", Host)("port", Port)("username", Username)("password", Password);
  }
};

struct EmailSenderConfig {
  ServerConfig Server;
  EmailAddress Sender;
  std::vector<EmailAddress> Receivers;
  void YamlFields(base::encoding::yaml_helper::Fields& f) {
    f.Name("config.EmailSenderConfig");
    f("server", Server)("sender", Sender)("receivers", Receivers);
  }
};

struct AlertLocationConfig {
  EmailSenderConfig Email;
  void YamlFields(base::encoding::yaml_helper::Fields& f) {
    f.Name("config.AlertLocationConfig");
    f("email", Email);
  }
};

// The checker thresholds of a configuration: decoding changes the records of
// the registry the reference points at.
struct ThresholdsRef {
  schema::Thresholds* Target = nullptr;
  void UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& value);
  base::encoding::yaml_helper::Value MarshalYAML() const;
};

struct Config {
  AlertLocationConfig Location;
  ThresholdsRef Thresholds;
  void YamlFields(base::encoding::yaml_helper::Fields& f) {
    f.Name("config.Config");
    f("location", Location)("thresholds", Thresholds);
  }
};

// The local part of the sender used when none is configured.
inline constexpr std::string_view kDefaultSenderLocalPart = "quarnel-noreply";

// This machine's host name as the operating system reports it.
base::core::Result<std::string> OsHostname();

// Port 0 becomes 25; no sender becomes quarnel-noreply@<host name>.
base::core::Result<EmailSenderConfig> AddEmailDefaults(
    EmailSenderConfig config, const std::function<base::core::Result<std::string>()>& hostname = OsHostname);
// The host first, then the receivers.
base::core::Error ValidateEmailConfig(const EmailSenderConfig& config);

}  // namespace traskel::ops::report::alerting

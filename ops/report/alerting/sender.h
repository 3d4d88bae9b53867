// Sending alerts: the `Sender` interface and its SMTP implementation, which
// sends every alert of one call over one connection (libcurl).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/io/api.h"
#include "ops/report/alerting/alert.h"
#include "ops/report/alerting/config.h"

namespace traskel::ops::report::alerting {

class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::core::Error Send(const std::vector<Alert>& alerts) = 0;
};

// What the configuration does not hold.
struct EmailSenderOptions {
  // Certificates trusted besides the system's (tests).
  std::string CAFile;
  std::function<std::chrono::system_clock::time_point()> Now = std::chrono::system_clock::now;
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds Deadline = std::chrono::seconds(60);
};

// Port 465 speaks TLS from the start; any other port upgrades with STARTTLS
// when the server offers it, and must when a user name is configured: the
// user name and password go only over TLS. The server certificate is checked
// against the configured host name. With a user name, the first of CRAM-MD5,
// PLAIN and LOGIN that the server offers authenticates.
class EmailSender final : public Sender {
 public:
  EmailSender(base::io::API& io, base::core::ContextPtr ctx, EmailSenderConfig config, EmailSenderOptions options);
  // Each alert is one mail, in order; a mail that fails does not stop the
  // others, and the failures come back combined. A failure to connect or
  // to authenticate ends the call at once.
  base::core::Error Send(const std::vector<Alert>& alerts) override;

 private:
  base::io::API& io_;
  base::core::ContextPtr ctx_;
  EmailSenderConfig config_;
  EmailSenderOptions options_;
};

// The password is registered as a secret with `io` first, so no log line or
// error shows it.
std::unique_ptr<EmailSender> NewEmailSender(base::io::API& io, base::core::ContextPtr ctx, EmailSenderConfig config,
                                            EmailSenderOptions options = {});

}  // namespace traskel::ops::report::alerting

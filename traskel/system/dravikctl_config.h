// Which dravikctl program and configuration file a host uses.
#pragma once

#include <string>

#include "traskel/system/host.h"
#include "util/core/error.h"

namespace traskel::system {

// The host has no dravikctl program: "failed to find dravikctl on host <id>".
// Callers test for it as the root cause of a failed escalation.
class ErrDravikctlNotInstalled final : public util::ErrorInfo {
 public:
  explicit ErrDravikctlNotInstalled(HostPtr host) : host_(std::move(host)) {}
  std::string Message() const override;
  const HostPtr& Host() const { return host_; }

 private:
  HostPtr host_;
};

}  // namespace traskel::system

// The error of a cluster set-up that needs the clean state and does not find
// it.
#pragma once

#include <string>

#include "base/core/error.h"

namespace traskel::ops::setup_cluster {

// The cluster is not in the clean state (no hosts, no nodes) that a set-up needs.
class AssertCleanStateFailedError final : public base::core::ErrorInfo {
 public:
  AssertCleanStateFailedError(std::string fail_reason, std::string assert_reason)
      : FailReason(std::move(fail_reason)), AssertReason(std::move(assert_reason)) {}
  std::string Message() const override;
  std::string FailReason;
  std::string AssertReason;
};

}  // namespace traskel::ops::setup_cluster

// The error of NUMA binding arguments that numactl refuses.
#pragma once

#include <string>

#include "base/core/error.h"

namespace traskel::db::node_control::lowlevel {

class InvalidNumaArgumentsError final : public base::core::ErrorInfo {
 public:
  std::string Message() const override;
};

}  // namespace traskel::db::node_control::lowlevel

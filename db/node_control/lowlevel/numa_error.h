// The error of NUMA binding arguments that numactl refuses.
#pragma once

#include <string>

#include "base/core/error.h"

namespace dravikctl::lowlevel {

class InvalidNumaArgumentsError final : public util::ErrorInfo {
 public:
  std::string Message() const override;
};

}  // namespace dravikctl::lowlevel

// The error of NUMA binding arguments that numactl refuses.
#pragma once

#include <string>

#include "util/core/error.h"

namespace util {

class InvalidNumaArgumentsError final : public ErrorInfo {
 public:
  std::string Message() const override;
};

}  // namespace util

#include "db/node_control/lowlevel/numa_error.h"

namespace dravikctl::lowlevel {

std::string InvalidNumaArgumentsError::Message() const { return "numactl arguments are not valid"; }

}  // namespace dravikctl::lowlevel

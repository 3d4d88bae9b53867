/*
 * Supplies one error's fixed message, which names none of the arguments.
 */
#include "dravikctl/lowlevel/numa_error.h"

namespace util {

std::string InvalidNumaArgumentsError::Message() const { return "numactl arguments are not valid"; }

}  // namespace util

/*
 * Supplies the fixed text of the error for refused numactl arguments.
 */
#include "db/node_control/lowlevel/numa_error.h"

namespace traskel::db::node_control::lowlevel {

std::string InvalidNumaArgumentsError::Message() const { return "numactl arguments are not valid"; }

}  // namespace traskel::db::node_control::lowlevel

// The client library's errors as the connections report them: its numbered
// errors, with a failed certificate check and a server without TLS told
// apart. For the connection files of dravik/ only.
#pragma once

#include <mysql.h>

#include "base/core/error.h"

namespace traskel::db::dravik::internal {

// The last error of `m`: a MySQLError; within a CAVerificationError when the
// server certificate failed the check, within ErrServerNoTLS when the server
// offers no TLS.
base::core::Error ClientError(MYSQL* m);

// Adds the current call stack, keeping the message.
base::core::Error WithStack(const base::core::Error& err);

}  // namespace traskel::db::dravik::internal

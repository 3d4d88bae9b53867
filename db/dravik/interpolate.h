// Statement arguments written in on the client side: each "?" outside
// quotes becomes its value's SQL text, strings escaped for the connection's
// character set. For the connection files of dravik/ only.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "base/core/result.h"
#include "db/dravik/connection.h"

namespace traskel::db::dravik::internal {

// "sql: expected more than N arguments" when the statement has more "?"
// than arguments, "sql: expected N arguments, got M" when fewer.
base::core::Result<std::string> Interpolate(MYSQL* m, std::string_view query, const SqlArgs& args);

}  // namespace traskel::db::dravik::internal

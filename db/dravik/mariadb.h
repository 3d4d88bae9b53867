// MariaDB Connector/C, opened when the first direct SQL connection is made:
// a program that never connects to a node never maps it nor the libraries it
// brings.
#pragma once

#include <mysql.h>

#include "base/core/result.h"

namespace traskel::db::dravik {

#define TRASKEL_MARIADB_FUNCTIONS(X)                                                             \
  X(mysql_server_init) X(mysql_init) X(mysql_options) X(mysql_real_connect_start)                \
  X(mysql_real_connect_cont) X(mysql_close) X(mysql_get_socket) X(mysql_get_ssl_cipher)          \
  X(mysql_get_timeout_value_ms) X(mysql_ping) X(mysql_real_query) X(mysql_errno) X(mysql_error)  \
  X(mysql_sqlstate) X(mysql_real_escape_string) X(mysql_field_count) X(mysql_use_result)         \
  X(mysql_fetch_row) X(mysql_fetch_lengths) X(mysql_fetch_fields) X(mysql_num_fields)            \
  X(mysql_free_result) X(mysql_more_results) X(mysql_next_result) X(mysql_affected_rows)         \
  X(mysql_insert_id)

// The functions of the client library the connections call, by their own
// names (mysql_library_init is mysql_server_init).
struct MariaDbApi {
#define TRASKEL_MARIADB_SLOT(name) decltype(&::name) name = nullptr;
  TRASKEL_MARIADB_FUNCTIONS(TRASKEL_MARIADB_SLOT)
#undef TRASKEL_MARIADB_SLOT
};

// The library with its global state set up, or why it cannot be loaded
// ("cannot load the MariaDB client library: ..."). Loaded once for the
// process, by the first caller, and never unloaded; safe from any thread.
const base::core::Result<MariaDbApi>& LoadMariaDb();

// For use once LoadMariaDb has succeeded.
inline const MariaDbApi& MariaDb() { return *LoadMariaDb(); }

}  // namespace traskel::db::dravik

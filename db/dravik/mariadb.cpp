/*
 * Opens the MariaDB client library, fills the function table from it and runs the library's global
 * setup, keeping the outcome for the whole process.
 */
#include "db/dravik/mariadb.h"

#include "base/core/shared_library.h"

namespace traskel::db::dravik {

const base::core::Result<MariaDbApi>& LoadMariaDb() {
  // A local static is initialised once even when threads race for it. A failure is kept too, so
  // later calls return the same error without trying again.
  static const base::core::Result<MariaDbApi> loaded = []() -> base::core::Result<MariaDbApi> {
    base::core::Result<base::core::SharedLibrary> lib =
        base::core::SharedLibrary::Open("libmariadb.so.3", "the MariaDB client library");
    if (!lib.ok()) return lib.error();
    MariaDbApi api;
#define TRASKEL_MARIADB_BIND(name) \
  if (base::core::Error err = lib->Bind(api.name, #name)) return err;
    TRASKEL_MARIADB_FUNCTIONS(TRASKEL_MARIADB_BIND)
#undef TRASKEL_MARIADB_BIND
    // The global state is set up once, before any thread uses the library.
    if (api.mysql_server_init(0, nullptr, nullptr) != 0) {
      return base::core::MakeError("cannot initialise the MariaDB client library");
    }
    return api;
  }();
  return loaded;
}

}  // namespace traskel::db::dravik

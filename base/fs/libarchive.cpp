/*
 * Opens libarchive on the first call and binds its functions into one table, kept in a
 * function-local static; a failed load is kept too, so later callers get the same error.
 */
#include "base/fs/libarchive.h"

#include "base/core/shared_library.h"

namespace traskel::base::fs {

const core::Result<ArchiveApi>& LoadArchive() {
  static const core::Result<ArchiveApi> loaded = []() -> core::Result<ArchiveApi> {
    core::Result<core::SharedLibrary> lib = core::SharedLibrary::Open("libarchive.so.13", "libarchive");
    if (!lib.ok()) return lib.error();
    ArchiveApi api;
#define TRASKEL_ARCHIVE_BIND(name) \
  if (core::Error err = lib->Bind(api.name, "archive_" #name)) return err;
    // The first name that fails to bind ends the load, so no table with empty slots is returned.
    TRASKEL_ARCHIVE_FUNCTIONS(TRASKEL_ARCHIVE_BIND)
#undef TRASKEL_ARCHIVE_BIND
    return api;
  }();
  return loaded;
}

}  // namespace traskel::base::fs

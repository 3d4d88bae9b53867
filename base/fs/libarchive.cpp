#include "base/fs/libarchive.h"

#include "base/core/shared_library.h"

namespace util {

const Result<ArchiveApi>& LoadArchive() {
  static const Result<ArchiveApi> loaded = []() -> Result<ArchiveApi> {
    Result<SharedLibrary> lib = SharedLibrary::Open("libarchive.so.13", "libarchive");
    if (!lib.ok()) return lib.error();
    ArchiveApi api;
#define TRASKEL_ARCHIVE_BIND(name) \
  if (Error err = lib->Bind(api.name, "archive_" #name)) return err;
    TRASKEL_ARCHIVE_FUNCTIONS(TRASKEL_ARCHIVE_BIND)
#undef TRASKEL_ARCHIVE_BIND
    return api;
  }();
  return loaded;
}

}  // namespace util

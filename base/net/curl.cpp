/*
 * Opens libcurl at run time and fills a table of its functions, once, keeping either the table or
 * the first error for every later caller.
 */
#include "base/net/curl.h"

#include "base/core/shared_library.h"

namespace traskel::base::net {

const core::Result<CurlApi>& LoadCurl() {
  static const core::Result<CurlApi> loaded = []() -> core::Result<CurlApi> {
    core::Result<core::SharedLibrary> lib = core::SharedLibrary::Open("libcurl.so.4", "libcurl");
    if (!lib.ok()) return lib.error();
    CurlApi api;
#define TRASKEL_CURL_BIND(name) \
  if (core::Error err = lib->Bind(api.name, "curl_" #name)) return err;
    TRASKEL_CURL_FUNCTIONS(TRASKEL_CURL_BIND)
#undef TRASKEL_CURL_BIND
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return core::MakeError("cannot initialise libcurl");
    // Reached only with every name bound and global_init done.
    return api;
  }();
  return loaded;
}

}  // namespace traskel::base::net

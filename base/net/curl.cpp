#include "base/net/curl.h"

#include "base/core/shared_library.h"

namespace util {

const Result<CurlApi>& LoadCurl() {
  static const Result<CurlApi> loaded = []() -> Result<CurlApi> {
    Result<SharedLibrary> lib = SharedLibrary::Open("libcurl.so.4", "libcurl");
    if (!lib.ok()) return lib.error();
    CurlApi api;
#define TRASKEL_CURL_BIND(name) \
  if (Error err = lib->Bind(api.name, "curl_" #name)) return err;
    TRASKEL_CURL_FUNCTIONS(TRASKEL_CURL_BIND)
#undef TRASKEL_CURL_BIND
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return MakeError("cannot initialise libcurl");
    return api;
  }();
  return loaded;
}

}  // namespace util

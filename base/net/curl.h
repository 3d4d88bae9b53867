// libcurl for the whole program (downloads, object stores, mail, the
// Kubernetes API), opened when the first transfer starts: a program that
// transfers nothing never maps it nor the libraries it brings.
#pragma once

#include <curl/curl.h>

#include "base/core/result.h"

namespace traskel::base::net {

#define TRASKEL_CURL_FUNCTIONS(X)                                                           \
  X(global_init) X(easy_init) X(easy_setopt) X(easy_perform) X(easy_getinfo)                \
  X(easy_cleanup) X(easy_reset) X(easy_strerror) X(easy_escape) X(easy_send) X(easy_recv)   \
  X(easy_pause)                                                                             \
  X(free) X(slist_append) X(slist_free_all) X(multi_init) X(multi_add_handle)               \
  X(multi_remove_handle) X(multi_cleanup) X(multi_perform) X(multi_info_read) X(multi_poll) \
  X(multi_wakeup) X(multi_strerror) X(url) X(url_set) X(url_cleanup) X(url_strerror)

// The functions of libcurl the programs call: curl_easy_init as easy_init.
struct CurlApi {
#define TRASKEL_CURL_SLOT(name) decltype(&::curl_##name) name = nullptr;
  TRASKEL_CURL_FUNCTIONS(TRASKEL_CURL_SLOT)
#undef TRASKEL_CURL_SLOT
};

// The library with curl_global_init done, or why it cannot be loaded
// ("cannot load libcurl: ..."). Loaded once for the process, by the first
// caller, and never unloaded; safe from any thread.
const core::Result<CurlApi>& LoadCurl();

// For use once LoadCurl has succeeded.
inline const CurlApi& Curl() { return *LoadCurl(); }

}  // namespace traskel::base::net

/*
 * Opens libcrypto at run time and fills one table of function pointers for the process. LoadCrypto
 * hands out that table or the load error, and Crypto turns the error into an exception.
 */
#include "base/crypto/libcrypto.h"

#include <stdexcept>

#include "base/core/shared_library.h"

namespace traskel::base::crypto {

const core::Result<CryptoApi>& LoadCrypto() {
  // A failed load is kept as well, so later callers get the same error without another attempt.
  static const core::Result<CryptoApi> loaded = []() -> core::Result<CryptoApi> {
    core::Result<core::SharedLibrary> lib = core::SharedLibrary::Open("libcrypto.so.3", "libcrypto");
    if (!lib.ok()) return lib.error();
    CryptoApi api;
#define TRASKEL_CRYPTO_BIND(name) \
  if (core::Error err = lib->Bind(api.name, #name)) return err;
    TRASKEL_CRYPTO_FUNCTIONS(TRASKEL_CRYPTO_BIND)
#undef TRASKEL_CRYPTO_BIND
    return api;
  }();
  return loaded;
}

const CryptoApi& Crypto() {
  const core::Result<CryptoApi>& loaded = LoadCrypto();
  if (!loaded.ok()) throw std::runtime_error(loaded.error().Message());
  return *loaded;
}

}  // namespace traskel::base::crypto

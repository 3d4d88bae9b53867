#include "base/crypto/libcrypto.h"

#include <stdexcept>

#include "base/core/shared_library.h"

namespace util {

const Result<CryptoApi>& LoadCrypto() {
  static const Result<CryptoApi> loaded = []() -> Result<CryptoApi> {
    Result<SharedLibrary> lib = SharedLibrary::Open("libcrypto.so.3", "libcrypto");
    if (!lib.ok()) return lib.error();
    CryptoApi api;
#define TRASKEL_CRYPTO_BIND(name) \
  if (Error err = lib->Bind(api.name, #name)) return err;
    TRASKEL_CRYPTO_FUNCTIONS(TRASKEL_CRYPTO_BIND)
#undef TRASKEL_CRYPTO_BIND
    return api;
  }();
  return loaded;
}

const CryptoApi& Crypto() {
  const Result<CryptoApi>& loaded = LoadCrypto();
  if (!loaded.ok()) throw std::runtime_error(loaded.error().Message());
  return *loaded;
}

}  // namespace util

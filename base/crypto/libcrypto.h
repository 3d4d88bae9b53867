// libcrypto, opened when the first digest, cipher, random key or certificate
// is asked for: most commands need none, and the library costs about half of
// a short command's start when it is linked.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/core/result.h"

namespace traskel::base::crypto {

// One row of names a line.
// clang-format off
#define TRASKEL_CRYPTO_FUNCTIONS(X)                                                                  \
  X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex) \
  X(EVP_Digest) X(EVP_sha256) X(EVP_md5) X(EVP_CIPHER_fetch) X(EVP_aes_128_gcm) X(EVP_aes_192_gcm)   \
  X(EVP_aes_256_gcm) X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_ctrl)              \
  X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_EncryptFinal_ex) X(EVP_DecryptInit_ex)             \
  X(EVP_DecryptUpdate) X(EVP_DecryptFinal_ex) X(EVP_EncodeBlock) X(EVP_DecodeBlock) X(HMAC) X(SHA1)   \
  X(RAND_bytes) X(CRYPTO_memcmp) X(OPENSSL_cleanse) X(ERR_get_error) X(ERR_error_string_n)            \
  X(ERR_clear_error) X(BIO_new) X(BIO_s_mem) X(BIO_new_mem_buf) X(BIO_ctrl) X(BIO_free) X(d2i_X509)   \
  X(PEM_read_bio_X509) X(PEM_read_bio_X509_AUX) X(PEM_write_bio_X509) X(X509_free)                    \
  X(X509_verify_cert_error_string) X(X509_STORE_new) X(X509_STORE_free) X(X509_STORE_add_cert)        \
  X(X509_STORE_set_default_paths) X(X509_STORE_CTX_new) X(X509_STORE_CTX_free) X(X509_STORE_CTX_init) \
  X(X509_verify_cert) X(X509_STORE_CTX_get_error) X(X509_check_host) X(X509_check_ip_asc)
// clang-format on

// The functions of libcrypto the programs call, under their own names:
// Crypto().EVP_sha256().
struct CryptoApi {
#define TRASKEL_CRYPTO_SLOT(name) decltype(&::name) name = nullptr;
  TRASKEL_CRYPTO_FUNCTIONS(TRASKEL_CRYPTO_SLOT)
#undef TRASKEL_CRYPTO_SLOT
};

// The library, or why it cannot be loaded ("cannot load libcrypto: ...").
// Loaded once for the process, by the first caller, and never unloaded; safe
// from any thread. A step that can fail asks this first and returns the
// error.
const core::Result<CryptoApi>& LoadCrypto();

// The library for a step that has no error to return; where it cannot be
// loaded this throws std::runtime_error with LoadCrypto's message instead of
// calling through an empty table.
const CryptoApi& Crypto();

}  // namespace traskel::base::crypto

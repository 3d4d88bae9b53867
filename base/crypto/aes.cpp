/*
 * Seals and opens messages with AES-GCM through OpenSSL. Encrypt goes by way of EncryptBytes and
 * Aes256Encrypt, which draws a nonce and hands it to Seal, and then wraps the sealed bytes in
 * base64; Decrypt takes the base64 off and passes through DecryptBytes to Aes256Decrypt. Both
 * directions first call GcmFor, which checks that the library is loaded and picks the cipher from
 * the key length, so it has to come before the other OpenSSL calls. Each operation has its own
 * context; the cipher pointers are shared.
 */
#include "base/crypto/aes.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "base/crypto/libcrypto.h"

namespace traskel::base::crypto {
namespace {

// GCM takes a 12-byte nonce straight into its counter block; other lengths are hashed first.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Frees the context on each early return of Seal and Aes256Decrypt. unique_ptr skips the call for
// a null pointer.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { Crypto().EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The provider's implementation, fetched once and kept for the life of the
// program: given the built-in table's cipher, OpenSSL looks the provider's up
// again on every initialisation, a third of the work of opening a short
// message.
const EVP_CIPHER* Fetched(const char* name, const EVP_CIPHER* builtin) {
  const EVP_CIPHER* fetched = Crypto().EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (fetched) return fetched;
  // The failed fetch leaves entries in OpenSSL's error queue, which a later OpenSslError would
  // report as its own cause.
  Crypto().ERR_clear_error();
  return builtin;
}

core::Result<const EVP_CIPHER*> GcmFor(std::string_view key) {
  if (!LoadCrypto().ok()) return LoadCrypto().error();
  // These statics call through Crypto(), so the load check has to stay above them. The first call
  // that passes it looks up all three, whatever its key length.
  static const EVP_CIPHER* const aes128 = Fetched("AES-128-GCM", Crypto().EVP_aes_128_gcm());
  static const EVP_CIPHER* const aes192 = Fetched("AES-192-GCM", Crypto().EVP_aes_192_gcm());
  static const EVP_CIPHER* const aes256 = Fetched("AES-256-GCM", Crypto().EVP_aes_256_gcm());
  switch (key.size()) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: return core::Errorf("crypto/aes: invalid key size {}", key.size());
  }
}

// Reports the oldest queued OpenSSL error and drops the rest, so call it straight after the
// failing call. With an empty queue the text ends in "unknown error".
core::Error OpenSslError(std::string_view what) {
  unsigned long code = Crypto().ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) Crypto().ERR_error_string_n(code, text, sizeof text);
  Crypto().ERR_clear_error();
  return core::Errorf("{}: {}", what, text);
}

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

core::Result<std::string> RandomBytes(size_t n) {
  if (!LoadCrypto().ok()) return LoadCrypto().error();
  std::string out(n, '\0');
  // RAND_bytes returns 1 for success and 0 or -1 for failure, hence the comparison with 1.
  if (Crypto().RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return OpenSslError("crypto/rand: reading the random source failed");
  }
  return out;
}

// Returns nonce, ciphertext and tag in one string: 5 bytes of plaintext give 12 + 5 + 16 = 33. A
// nonce must not be used twice with one key, as that exposes the XOR of the two plaintexts and
// makes tags forgeable.
core::Result<std::string> Seal(std::string_view plaintext, std::string_view key, std::string_view nonce) {
  auto cipher = GcmFor(key);
  if (!cipher.ok()) return cipher.error();
  CipherCtx ctx(Crypto().EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("aes-gcm");
  // The order matters: the nonce length can be set once a cipher is chosen, and it has to be in
  // force before the nonce itself is read.
  if (Crypto().EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      Crypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      Crypto().EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return OpenSslError("aes-gcm");
  }
  std::string out(nonce);
  out.resize(nonce.size() + plaintext.size() + kTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + nonce.size();
  int len = 0;
  // Empty plaintext skips the update and leaves len at 0; the tag is still made, giving 28 bytes.
  if (!plaintext.empty() &&
      Crypto().EVP_EncryptUpdate(ctx.get(), dst, &len, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return OpenSslError("aes-gcm");
  }
  int final_len = 0;
  // GCM has no padding, so this adds no bytes, but it completes the tag that is read next.
  if (Crypto().EVP_EncryptFinal_ex(ctx.get(), dst + len, &final_len) != 1) return OpenSslError("aes-gcm");
  if (Crypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plaintext.size()) != 1) {
    return OpenSslError("aes-gcm");
  }
  return out;
}

core::Result<std::string> Aes256Encrypt(std::string_view plaintext, std::string_view key) {
  // Looked up here as well as in Seal so that a bad key is reported before random bytes are drawn.
  if (auto cipher = GcmFor(key); !cipher.ok()) return cipher.error();
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce.ok()) return nonce.error();
  return Seal(plaintext, key, *nonce);
}

core::Result<std::string> Aes256Decrypt(std::string_view sealed, std::string_view key) {
  auto cipher = GcmFor(key);
  if (!cipher.ok()) return cipher.error();
  if (sealed.size() < kNonceSize) return core::MakeError("ciphertext too short");
  // With 12 to 27 bytes there is a nonce but no whole tag. This check also keeps the length
  // subtraction below from wrapping around; 28 bytes leave an empty body.
  if (sealed.size() < kNonceSize + kTagSize) return ErrMessageAuthentication;
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // A copy, because the control call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(Crypto().EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSslError("aes-gcm");
  if (Crypto().EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr) != 1 ||
      Crypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      Crypto().EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return OpenSslError("aes-gcm");
  }
  std::string plain(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  if (!body.empty() &&
      Crypto().EVP_DecryptUpdate(ctx.get(), dst, &len, Bytes(body), static_cast<int>(body.size())) != 1) {
    return OpenSslError("aes-gcm");
  }
  // The expected tag has to be set before the final call, which compares it.
  if (Crypto().EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    return OpenSslError("aes-gcm");
  }
  int final_len = 0;
  // The tag is checked here; nothing decrypted leaves before it matched.
  if (Crypto().EVP_DecryptFinal_ex(ctx.get(), dst + len, &final_len) != 1) {
    // Wipes the unverified plaintext before its memory is freed, and empties the error queue
    // because the sentinel is returned in place of OpenSSL's text.
    Crypto().OPENSSL_cleanse(plain.data(), plain.size());
    Crypto().ERR_clear_error();
    return ErrMessageAuthentication;
  }
  return plain;
}

}  // namespace

std::string String(Cipher c) { return c == Cipher::AES256 ? "AES256" : "UNKNOWN"; }

core::Json EncryptedBlobToJson(const EncryptedBlob& blob) {
  core::Json json = core::Json::object();
  json["cipherText"] = blob.CipherText;
  return json;
}

core::Result<EncryptedBlob> EncryptedBlobFromJson(const core::Json& json) {
  if (!json.is_object()) return core::MakeError("json: cannot unmarshal into an EncryptedBlob");
  EncryptedBlob blob;
  auto it = json.find("cipherText");
  // A null member counts as missing, and other members are ignored. The base64 is not checked
  // until Decrypt.
  if (it != json.end() && !it->is_null()) {
    if (!it->is_string()) {
      return core::MakeError("json: cannot unmarshal into Go struct field EncryptedBlob.cipherText of type string");
    }
    blob.CipherText = it->get<std::string>();
  }
  return blob;
}

// The algo value selects the scheme, while the key length selects the strength: a 16-byte key is
// accepted with AES256 and runs AES-128-GCM.
core::Result<std::string> EncryptBytes(std::string_view plaintext, std::string_view key, Cipher algo) {
  if (algo != Cipher::AES256) return core::MakeError("Only AES256 is supported");
  return Aes256Encrypt(plaintext, key);
}

core::Result<EncryptedBlob> Encrypt(std::string_view plaintext, std::string_view key, Cipher algo) {
  auto sealed = EncryptBytes(plaintext, key, algo);
  if (!sealed.ok()) return sealed.error();
  return EncryptedBlob{core::Base64Encode(*sealed)};
}

core::Result<std::string> DecryptBytes(std::string_view toDecrypt, std::string_view key, Cipher algo) {
  if (algo != Cipher::AES256) return core::Errorf("Unknown Cipher: {}", String(algo));
  return Aes256Decrypt(toDecrypt, key);
}

core::Result<std::string> Decrypt(const EncryptedBlob& blob, std::string_view key, Cipher algo) {
  auto sealed = core::Base64Decode(blob.CipherText);
  if (!sealed.ok()) return sealed.error();
  return DecryptBytes(*sealed, key, algo);
}

core::Result<std::string> GenerateEncryptionKey() { return RandomBytes(32); }

namespace detail {
core::Result<std::string> Aes256SealWithNonce(std::string_view plaintext, std::string_view key,
                                              std::string_view nonce) {
  // Seal would take other lengths, but Aes256Decrypt cuts exactly 12 bytes off the front and could
  // not open the result.
  if (nonce.size() != kNonceSize) return core::Errorf("nonce of {} bytes, want {}", nonce.size(), kNonceSize);
  return Seal(plaintext, key, nonce);
}
}  // namespace detail

}  // namespace traskel::base::crypto

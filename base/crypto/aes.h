// AES-256-GCM blobs: the construction shared with the node-control program
// for passwords in transit. Sealed bytes are a fresh 12-byte nonce, the
// ciphertext (as long as the plaintext) and the 16-byte tag; no associated
// data. An `EncryptedBlob` holds them in padded standard base64. The tag is
// checked before any plaintext is given back.
#pragma once

#include <string>
#include <string_view>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/encoding/hcl/record.h"

namespace traskel::base::crypto {

enum class Cipher : int { AES256 = 1 };

// "AES256", or "UNKNOWN" for any other value.
std::string String(Cipher c);

struct EncryptedBlob {
  std::string CipherText;  // "cipherText" in HCL and JSON

  void HclFields(encoding::hcl::Fields& f) { f("cipherText", CipherText); }
  bool operator==(const EncryptedBlob&) const = default;
};

core::Json EncryptedBlobToJson(const EncryptedBlob& blob);
// Reads {"cipherText": "..."}; a missing member reads as empty.
core::Result<EncryptedBlob> EncryptedBlobFromJson(const core::Json& json);

inline const core::Error ErrMessageAuthentication = core::NewSentinel("cipher: message authentication failed");

core::Result<EncryptedBlob> Encrypt(std::string_view plaintext, std::string_view key, Cipher algo);
core::Result<std::string> EncryptBytes(std::string_view plaintext, std::string_view key, Cipher algo);
core::Result<std::string> Decrypt(const EncryptedBlob& blob, std::string_view key, Cipher algo);
core::Result<std::string> DecryptBytes(std::string_view toDecrypt, std::string_view key, Cipher algo);

// 32 bytes from the system's cryptographic random source.
core::Result<std::string> GenerateEncryptionKey();

namespace detail {
// The seal with a given 12-byte nonce: nonce, ciphertext, tag. For checks
// against published vectors only; real encryption always takes a fresh nonce.
core::Result<std::string> Aes256SealWithNonce(std::string_view plaintext, std::string_view key, std::string_view nonce);
}  // namespace detail

}  // namespace traskel::base::crypto

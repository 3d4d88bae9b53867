/*
 * Computes SHA-256 through the run-time libcrypto table. New allocates and initialises a digest
 * context, Update feeds it, and HexDigest finalises it and prints the bytes as hexadecimal. The
 * string, stream and file helpers run through that same sequence with a context of their own.
 */
#include "base/crypto/sha256.h"

#include <fmt/format.h>

#include <stdexcept>

#include "base/crypto/libcrypto.h"

namespace traskel::base::crypto {

struct Sha256::State {
  EVP_MD_CTX* md = nullptr;
  ~State() {
    // A context is only ever set by New after the library has loaded, so Crypto() does not throw
    // from this destructor.
    if (md != nullptr) Crypto().EVP_MD_CTX_free(md);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

core::Result<std::unique_ptr<Sha256>> Sha256::New() {
  const core::Result<CryptoApi>& crypto = LoadCrypto();
  if (!crypto.ok()) return crypto.error();
  std::unique_ptr<Sha256> sha(new Sha256());
  sha->state_->md = crypto->EVP_MD_CTX_new();
  // When the setup fails here, the unique_ptr destroys the half-built digest, and State frees the
  // context if there is one.
  if (sha->state_->md == nullptr || crypto->EVP_DigestInit_ex(sha->state_->md, crypto->EVP_sha256(), nullptr) != 1) {
    return core::MakeError("SHA-256 is not available in libcrypto");
  }
  return sha;
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { Crypto().EVP_DigestUpdate(state_->md, data.data(), data.size()); }

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Crypto().EVP_DigestFinal_ex(state_->md, digest, &length);
  std::string hex;
  hex.reserve(2 * length);
  // The padding matters: a byte of 5 must give "05", so that 32 bytes give 64 digits.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string Sha256Hex(std::string_view data) {
  core::Result<std::unique_ptr<Sha256>> sha = Sha256::New();
  if (!sha.ok()) throw std::runtime_error(sha.error().Message());
  (*sha)->Update(data);
  return (*sha)->HexDigest();
}

core::Result<std::string> Sha256OfStream(core::Reader& in) {
  core::Result<std::unique_ptr<Sha256>> sha = Sha256::New();
  if (!sha.ok()) return sha.error();
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    core::Result<size_t> n = in.Read(buffer.data(), buffer.size());
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    (*sha)->Update(std::string_view(buffer.data(), *n));
  }
  return (*sha)->HexDigest();
}

core::Result<std::string> Sha256OfFile(fs::Fs& fs, const std::string& path) {
  // Asked before the file is opened, so a library that cannot be loaded costs no file access.
  if (!LoadCrypto().ok()) return core::Wrapf(LoadCrypto().error(), "failed to hash {}", path);
  core::Result<fs::FilePtr> file = fs.Open(path);
  if (!file.ok()) return core::Wrapf(file.error(), "failed to hash {}", path);
  // The result is held until the file is closed, so a failed read closes it too.
  core::Result<std::string> digest = Sha256OfStream(**file);
  (*file)->Close().Ignore();
  if (!digest.ok()) return core::Wrapf(digest.error(), "failed to hash {}", path);
  return digest;
}

}  // namespace traskel::base::crypto

/*
 * Puts a check in front of a route's BodyHandler, which runs only once the whole check has passed.
 * A request must first bring the server's token sealed in its header, which spends that header's
 * nonce; then its body must be under the size limit, decrypt with the same key and bring a new
 * nonce of its own. The first step that fails writes the answer and ends the request. Handlers
 * given the same AcceptedNonces share its memory across threads.
 */
#include "programs/deploy/ui/auth.h"

#include <fmt/format.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/core/json.h"
#include "base/crypto/aes.h"
#include "base/crypto/libcrypto.h"
#include "programs/deploy/ui/records.h"

namespace traskel::programs::deploy::ui {

base::core::Result<Token> Token::New() {
  auto key = base::crypto::GenerateEncryptionKey();
  if (!key.ok()) return key.error();
  return Token(*key);
}

std::string Token::ToBase64() const { return base::core::Base64Encode(key_); }

// CRYPTO_memcmp reads the same count from both buffers, so the sizes must agree first. Its time
// does not depend on where the bytes differ.
bool Token::Match(const Token& other) const {
  return key_.size() == other.key_.size() &&
         base::crypto::Crypto().CRYPTO_memcmp(key_.data(), other.key_.data(), key_.size()) == 0;
}

base::core::Result<std::string> Token::DecryptBytes(std::string_view sealed) const {
  // AuthHandler relies on this for BodyRule::Optional: a request without a body reaches the route
  // as an empty string, not as a decryption error.
  if (sealed.empty()) return std::string();
  return base::crypto::DecryptBytes(sealed, key_, base::crypto::Cipher::AES256);
}

base::core::Result<std::string> Token::EncryptBytes(std::string_view plain) const {
  return base::crypto::EncryptBytes(plain, key_, base::crypto::Cipher::AES256);
}

namespace {

constexpr size_t kNonceBytes = 12;

// The sealed bytes of "Authorization: Bearer <base64>".
base::core::Result<std::string> SealedFromHeader(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  if (value.empty()) return base::core::MakeError("authorization token missing");
  if (value.size() <= 6 || value.rfind("Bearer ", 0) != 0) {
    return base::core::MakeError("invalid token format, missing Bearer prefix");
  }
  return base::core::Base64Decode(std::string_view(value).substr(7));
}

}  // namespace

base::core::Result<Token> Token::ExtractEncryptedTokenFromHTTPHeader(const httplib::Request& req) const {
  auto sealed = SealedFromHeader(req);
  if (!sealed.ok()) return sealed.error();
  auto plain = DecryptBytes(*sealed);
  if (!plain.ok()) return plain.error();
  // The plain bytes may have any length here; Match refuses a key of the wrong size.
  return Token(*plain);
}

bool AcceptedNonces::Accept(std::string_view sealed) {
  if (sealed.size() < kNonceBytes) return false;
  std::lock_guard lock(mu_);
  // Lookup and insert are one step under the lock, so of two threads bringing the same nonce just
  // one gets true.
  return seen_.emplace(sealed.substr(0, kNonceBytes)).second;
}

namespace {

bool HeaderPasses(const httplib::Request& req, httplib::Response& res, const Token& token, base::io::Manager& log,
                  AcceptedNonces& seen) {
  auto client = token.ExtractEncryptedTokenFromHTTPHeader(req);
  if (!client.ok()) {
    Respond(res, base::core::Json(), ErrorResponse{client.error().Message(), kCodeAuth}, log);
    return false;
  }
  if (!token.Match(*client)) {
    Respond(res, base::core::Json(), ErrorResponse{"invalid authorization token", kCodeAuth}, log);
    return false;
  }
  // The header decrypted, so it holds a nonce: one request per header.
  if (!seen.Accept(SealedFromHeader(req).value())) {
    Respond(res, base::core::Json(), ErrorResponse{"authorization header already used", kCodeAuth}, log);
    return false;
  }
  // The header's nonce stays spent even if the body is refused later: a client that tries again
  // must seal its token afresh.
  return true;
}

void TooLarge(httplib::Response& res, base::io::Manager& log) {
  Respond(res, base::core::Json(),
          ErrorResponse{fmt::format("payload is too large, limit is {} bytes", kMaxBodyBytes), kCodePayloadTooLarge},
          log);
}

}  // namespace

void RefuseTooLarge(httplib::Response& res, base::io::Manager& log) { TooLarge(res, log); }

std::function<void(const httplib::Request&, httplib::Response&)> AuthHandler(BodyHandler next, const Token& token,
                                                                             base::io::Manager& log,
                                                                             std::shared_ptr<AcceptedNonces> seen,
                                                                             BodyRule rule) {
  // The token is copied into the handler, but log is held by reference and must outlive it.
  return [next = std::move(next), token, &log, seen = std::move(seen), rule](const httplib::Request& req,
                                                                             httplib::Response& res) {
    if (!HeaderPasses(req, res, token, log, *seen)) return;
    // The limit itself is refused: 5242879 bytes pass, 5242880 do not.
    if (req.body.size() >= kMaxBodyBytes) {
      TooLarge(res, log);
      return;
    }
    // A request that changes state proves itself with its body too: an
    // empty answer is sealed like any other.
    if (req.body.empty() && rule == BodyRule::Sealed) {
      Respond(res, base::core::Json(), ErrorResponse{"encrypted request body missing", kCodeAuth}, log);
      return;
    }
    auto plain = token.DecryptBytes(req.body);
    if (!plain.ok()) {
      Respond(res, base::core::Json(), ErrorResponse{plain.error().Message(), kCodeAuth}, log);
      return;
    }
    // Accept comes after decryption, so a body that fails to decrypt leaves no nonce behind.
    // Headers and bodies share one set: a body sealed under its own header's nonce is refused too.
    if (!req.body.empty() && !seen->Accept(req.body)) {
      Respond(res, base::core::Json(), ErrorResponse{"request body already used", kCodeAuth}, log);
      return;
    }
    next(req, *plain, res);
  };
}

}  // namespace traskel::programs::deploy::ui

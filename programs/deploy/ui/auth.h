// The UI server's token and the check in front of every API route: the
// "Authorization" header must carry the token encrypted with itself, and
// the body must be encrypted with it (AES-256-GCM).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "base/core/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
namespace traskel::base::io {
class Manager;
}

namespace traskel::programs::deploy::ui {

inline constexpr size_t kMaxBodyBytes = 5242880;

class Token {
 public:
  Token() = default;
  explicit Token(std::string key) : key_(std::move(key)) {}
  // 32 bytes from the system's random source.
  static base::core::Result<Token> New();

  std::string ToBase64() const;
  bool Match(const Token& other) const;
  const std::string& Bytes() const { return key_; }
  // Empty input gives empty output.
  base::core::Result<std::string> DecryptBytes(std::string_view sealed) const;
  base::core::Result<std::string> EncryptBytes(std::string_view plain) const;
  // The client's token from "Authorization: Bearer <base64 of the sealed token>".
  base::core::Result<Token> ExtractEncryptedTokenFromHTTPHeader(const httplib::Request& req) const;

 private:
  std::string key_;
};

// The nonces of every header and body the server has accepted under its
// token: each sealed value is good for one request only, so a captured
// request cannot be sent again. The token lives as long as the server, and
// so does this memory.
class AcceptedNonces {
 public:
  // True when `sealed`'s nonce is new (it is remembered from now on); false
  // for a repeat and for a value too short to hold a nonce.
  bool Accept(std::string_view sealed);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
};

// What a route asks of a request besides the header.
enum class BodyRule {
  Optional,  // a request that only reads: no body, or a sealed one
  Sealed,    // a request that changes state: a sealed body, even for an empty answer
};

// A route's handler over the decrypted body.
using BodyHandler = std::function<void(const httplib::Request& req, const std::string& body, httplib::Response& res)>;

// The handler behind the token check; refusals answer code 5 (403) or 13
// (413). Every header and body nonce passes once, through `seen`.
std::function<void(const httplib::Request&, httplib::Response&)> AuthHandler(BodyHandler next, const Token& token,
                                                                             base::io::Manager& log,
                                                                             std::shared_ptr<AcceptedNonces> seen,
                                                                             BodyRule body);

// The refusal of a body too large for the server to read (code 13). It
// comes before the token is looked at: such a body is not read at all.
void RefuseTooLarge(httplib::Response& res, base::io::Manager& log);

}  // namespace traskel::programs::deploy::ui

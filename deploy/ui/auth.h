// The UI server's token and the check in front of every API route: the
// "Authorization" header must carry the token encrypted with itself, and
// the body must be encrypted with it (AES-256-GCM).
#pragma once

#include <functional>
#include <string>

#include "util/core/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
namespace io {
class Manager;
}

namespace deploy::ui {

inline constexpr size_t kMaxBodyBytes = 5242880;

class Token {
 public:
  Token() = default;
  explicit Token(std::string key) : key_(std::move(key)) {}
  // 32 bytes from the system's random source.
  static util::Result<Token> New();

  std::string ToBase64() const;
  bool Match(const Token& other) const;
  const std::string& Bytes() const { return key_; }
  // Empty input gives empty output.
  util::Result<std::string> DecryptBytes(std::string_view sealed) const;
  util::Result<std::string> EncryptBytes(std::string_view plain) const;
  // The client's token from "Authorization: Bearer <base64 of the sealed token>".
  util::Result<Token> ExtractEncryptedTokenFromHTTPHeader(const httplib::Request& req) const;

 private:
  std::string key_;
};

// A route's handler over the decrypted body.
using BodyHandler = std::function<void(const httplib::Request& req, const std::string& body, httplib::Response& res)>;

// The handler behind the token check; refusals answer code 5 (403) or 13 (413).
std::function<void(const httplib::Request&, httplib::Response&)> AuthHandler(BodyHandler next, const Token& token,
                                                                            io::Manager& log);

// The check of the header alone, for a body too large for the server to
// read: the answer of the refusal, or true when the header passes.
bool CheckHeaderOnly(const httplib::Request& req, httplib::Response& res, const Token& token, io::Manager& log);

}  // namespace deploy::ui

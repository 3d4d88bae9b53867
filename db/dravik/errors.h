// Errors of direct SQL connections: the server's (and the client library's)
// numbered errors, the failed check of a server certificate, and the reading
// of server errors back out of error texts that other programs printed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/core/result.h"

namespace traskel::db::dravik {

// A numbered error of the server or of the client library, as
// "Error <Number>: <Message>". The SQL state is kept but not shown.
class MySQLError final : public base::core::ErrorInfo {
 public:
  MySQLError(uint16_t number, std::string sql_state, std::string message)
      : Number(number), SQLState(std::move(sql_state)), Text(std::move(message)) {}
  std::string Message() const override;

  uint16_t Number;
  std::string SQLState;
  std::string Text;
};

// The server error record read out of a text.
struct ServerError {
  uint16_t Number = 0;
  std::string Message;
};

// The server certificate did not pass the check against the trusted
// authorities (or did not name the host). The message is the underlying
// error's; `As<CAVerificationError>()` finds any such error in a chain.
class CAVerificationError final : public base::core::ErrorInfo {
 public:
  explicit CAVerificationError(base::core::Error err) : base::core::ErrorInfo(std::move(err)) {}
  std::string Message() const override { return Cause().Message(); }
};

// TLS was required but the server does not offer it.
inline const base::core::Error ErrServerNoTLS =
    base::core::NewSentinel("TLS requested but server does not support TLS");

// The last error of the cause chain (the error itself when it wraps nothing).
const base::core::Error& InnermostCause(const base::core::Error& err);

// The one "Error NNNN: " (exactly four digits) in `text`: its number and the
// rest of the text after it. No match: "could not match MySQLError pattern";
// two or more: "MySQLError pattern matched multiple times".
base::core::Result<ServerError> ExtractMySQLError(std::string_view text);

// Whether `err` (an error of a node-control run) carries one of the expected
// server errors: its innermost cause's message is read with
// ExtractMySQLError; a number mapped to an empty list matches any message,
// otherwise one of the texts must occur in the message. An unreadable message
// gives false and "could not parse MySQLError from ctl error: <why>".
base::core::Result<bool> MatchDbErrors(const base::core::Error& err,
                                       const std::map<uint16_t, std::vector<std::string>>& expected);

}  // namespace traskel::db::dravik

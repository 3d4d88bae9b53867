/*
 * Turns the last error of a MariaDB client handle into this program's error values. Number,
 * SQLSTATE and text first become a MySQLError. Only under CR_SSL_CONNECTION_ERROR does the text
 * then decide between a server without TLS and a failed certificate check, since both arrive with
 * that number.
 */
#include "db/dravik/client_errors.h"

#include <errmsg.h>

#include <set>
#include <string>
#include <string_view>

#include "base/crypto/libcrypto.h"
#include "db/dravik/errors.h"
#include "db/dravik/mariadb.h"

namespace traskel::db::dravik::internal {

namespace {

// The texts of a failed certificate check: the chain verification errors
// and the library's own text for a certificate that does not name the host.
bool IsCertificateCheckFailure(std::string_view text) {
  // Built once, on the first call, then only read.
  static const std::set<std::string, std::less<>> texts = [] {
    std::set<std::string, std::less<>> out;
    const base::core::Result<base::crypto::CryptoApi>& crypto = base::crypto::LoadCrypto();
    for (long code = 1; crypto.ok() && code < 200; ++code) {
      const char* s = crypto->X509_verify_cert_error_string(code);
      if (s == nullptr) continue;
      std::string_view sv(s);
      // Generic texts name no particular failure, so they stay out of the set.
      if (sv.empty() || sv.starts_with("unknown certificate verification error") ||
          sv.starts_with("error number") || sv == "unspecified certificate verification error") {
        continue;
      }
      out.emplace(sv);
    }
    // Added even when libcrypto did not load, so these two still match.
    out.emplace("Validation of SSL server certificate failed");
    out.emplace("certificate verify failed");
    return out;
  }();
  constexpr std::string_view kPrefix = "TLS/SSL error: ";
  // The lookup compares whole texts: "TLS/SSL error: certificate has expired" must become
  // "certificate has expired" to match.
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return texts.count(text) > 0;
}

}  // namespace

base::core::Error ClientError(MYSQL* m) {
  unsigned number = MariaDb().mysql_errno(m);
  std::string text = MariaDb().mysql_error(m);
  base::core::Error err =
      base::core::Make<MySQLError>(static_cast<uint16_t>(number), MariaDb().mysql_sqlstate(m), text);
  if (number == CR_SSL_CONNECTION_ERROR) {
    if (text.find("SSL is required, but the server does not support it") != std::string::npos) {
      return base::core::WrapWithMessage(ErrServerNoTLS, err.Message());
    }
    if (IsCertificateCheckFailure(text)) return base::core::Make<CAVerificationError>(err);
  }
  return err;
}

base::core::Error WithStack(const base::core::Error& err) {
  // No error in gives no error out, so a result can be passed without checking it first.
  return err ? base::core::WrapWithMessage(err, err.Message()) : base::core::Error();
}

}  // namespace traskel::db::dravik::internal

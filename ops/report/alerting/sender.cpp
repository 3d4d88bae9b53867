/*
 * Turns alerts into mails and hands them to libcurl over SMTP. One easy handle is set up with the
 * address, TLS rule, login and envelope, then used again for each alert with a new body, size and
 * remaining time, which lets libcurl keep the connection open. Failures are collected; one that
 * concerns the server or the time ends the loop, a refused mail does not. A context with a
 * deadline spans the call, and the progress callback carries its end into a running transfer.
 * libcurl has to be loaded before the first call through base::net::Curl().
 */
#include "ops/report/alerting/sender.h"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/core/errors.h"
#include "base/net/curl.h"
#include "ops/report/alerting/mail.h"

namespace traskel::ops::report::alerting {
namespace {

// Only the mechanisms the sender may choose from; libcurl prefers CRAM-MD5,
// then PLAIN, then LOGIN among those the server offers.
constexpr const char* kLoginOptions = "AUTH=CRAM-MD5;AUTH=PLAIN;AUTH=LOGIN";

struct Body {
  std::string text;
  size_t offset = 0;
};

// Hands libcurl the next piece of the text: 10 bytes through a 4-byte buffer go out as 4, 4 and 2,
// and the 0 after that marks the end.
size_t ReadBody(char* buffer, size_t size, size_t count, void* data) {
  Body* body = static_cast<Body*>(data);
  size_t n = std::min(size * count, body->text.size() - body->offset);
  std::memcpy(buffer, body->text.data() + body->offset, n);
  body->offset += n;
  return n;
}

// A non-zero answer makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which is how a cancelled
// context reaches a blocked easy_perform.
int Progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<base::core::Context*>(data)->Done() ? 1 : 0;
}

// Failures to reach, secure or log in to the server: the later mails would
// fail the same way. (A refused mail is not one of them.)
bool EndsTheConnection(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return true;
    default:
      return false;
  }
}

struct CurlDeleter {
  void operator()(CURL* c) const { base::net::Curl().easy_cleanup(c); }
  void operator()(CURLU* u) const { base::net::Curl().url_cleanup(u); }
  void operator()(curl_slist* l) const { base::net::Curl().slist_free_all(l); }
};

}  // namespace

EmailSender::EmailSender(base::io::API& io, base::core::ContextPtr ctx, EmailSenderConfig config,
                         EmailSenderOptions options)
    : io_(io), ctx_(std::move(ctx)), config_(std::move(config)), options_(std::move(options)) {}

std::unique_ptr<EmailSender> NewEmailSender(base::io::API& io, base::core::ContextPtr ctx, EmailSenderConfig config,
                                            EmailSenderOptions options) {
  // Must come before the return, where `config` is moved from.
  if (!config.Server.Password.empty()) io.HideSecret(config.Server.Password);
  return std::make_unique<EmailSender>(io, std::move(ctx), std::move(config), std::move(options));
}

base::core::Error EmailSender::Send(const std::vector<Alert>& alerts) {
  if (alerts.empty()) return {};
  if (!base::net::LoadCurl().ok()) return base::net::LoadCurl().error();

  const ServerConfig& server = config_.Server;
  const std::string where = fmt::format("{}:{}", server.Host, server.Port);
  const bool implicit_tls = server.Port == 465;
  const bool authenticate = !server.Username.empty();

  // The address is put together by libcurl from its parts, so the host
  // cannot bring a path, user or second port of its own.
  std::unique_ptr<CURLU, CurlDeleter> url(base::net::Curl().url());
  std::string host = server.Host;
  // An IPv6 literal needs brackets in a URL: "::1" becomes "[::1]", while a host already in
  // brackets stays as it is.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string port = std::to_string(server.Port);
  if (base::net::Curl().url_set(url.get(), CURLUPART_SCHEME, implicit_tls ? "smtps" : "smtp", 0) != CURLUE_OK ||
      base::net::Curl().url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      base::net::Curl().url_set(url.get(), CURLUPART_PORT, port.c_str(), 0) != CURLUE_OK) {
    return base::core::Errorf("invalid SMTP server address {}", where);
  }

  auto [ctx, cancel] = base::core::WithTimeout(ctx_, options_.Deadline);
  std::unique_ptr<CURL, CurlDeleter> curl(base::net::Curl().easy_init());
  if (!curl) return base::core::MakeError("cannot start libcurl");
  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  base::net::Curl().easy_setopt(c, CURLOPT_CURLU, url.get());
  base::net::Curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  base::net::Curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  base::net::Curl().easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  base::net::Curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
  // With a login, a server without TLS fails with CURLE_USE_SSL_FAILED instead of continuing in
  // plain text.
  base::net::Curl().easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(authenticate ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  if (!options_.CAFile.empty()) base::net::Curl().easy_setopt(c, CURLOPT_CAINFO, options_.CAFile.c_str());
  if (authenticate) {
    base::net::Curl().easy_setopt(c, CURLOPT_USERNAME, server.Username.c_str());
    base::net::Curl().easy_setopt(c, CURLOPT_PASSWORD, server.Password.c_str());
    base::net::Curl().easy_setopt(c, CURLOPT_LOGIN_OPTIONS, kLoginOptions);
  }
  std::string mail_from = "<" + config_.Sender.String() + ">";
  base::net::Curl().easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  std::unique_ptr<curl_slist, CurlDeleter> rcpt;
  std::vector<std::string> receivers;
  for (const EmailAddress& r : config_.Receivers) {
    receivers.push_back(r.String());
    // release() gives the old list to slist_append, which returns its head; without it reset()
    // would free the list just extended. The string is copied, so the temporary may go.
    rcpt.reset(base::net::Curl().slist_append(rcpt.release(), ("<" + r.String() + ">").c_str()));
  }
  base::net::Curl().easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  base::net::Curl().easy_setopt(c, CURLOPT_UPLOAD, 1L);
  base::net::Curl().easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
  // libcurl calls the progress function only while this is 0.
  base::net::Curl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  base::net::Curl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  base::net::Curl().easy_setopt(c, CURLOPT_XFERINFODATA, ctx.get());

  std::vector<base::core::Error> errors;
  for (const Alert& alert : alerts) {
    // The time left of the one deadline for every mail of the call.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx->Deadline() - base::core::Clock::now());
    // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no limit; less than a millisecond
    // left counts as zero too.
    if (ctx->Done() || left.count() <= 0) {
      errors.push_back(ctx->Err() ? ctx->Err() : base::core::ErrDeadlineExceeded);
      break;
    }
    // With a 60 s deadline and 45 s spent on the first mail, the second gets 15 s.
    base::net::Curl().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    Body body{BuildMail({config_.Sender.String(), receivers, alert.Subject, alert.Message, options_.Now()})};
    // The handle still holds the previous mail's body pointer and size, so both are set anew.
    base::net::Curl().easy_setopt(c, CURLOPT_READDATA, &body);
    base::net::Curl().easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.text.size()));
    io_.Logf("Sending email {}", alert.Subject);
    // libcurl may fail without writing a message; the text of an earlier mail must not show then.
    error[0] = '\0';
    CURLcode code = base::net::Curl().easy_perform(c);
    if (code == CURLE_OK) continue;
    if (code == CURLE_ABORTED_BY_CALLBACK && ctx->Err()) {
      errors.push_back(ctx->Err());
      break;
    }
    std::string reason = error[0] != '\0' ? error : base::net::Curl().easy_strerror(code);
    long answer = 0;
    // SMTP replies from 400 up are refusals, so a 554 is added to the reason; a timeout before any
    // reply leaves 0 and adds nothing.
    if (base::net::Curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer) == CURLE_OK && answer >= 400) {
      reason += fmt::format(" (the server answered {})", answer);
    }
    if (code == CURLE_USE_SSL_FAILED && authenticate) {
      errors.push_back(base::core::Errorf(
          "the SMTP server {} offers no TLS: the user name and password are sent over TLS only ({})", where, reason));
      break;
    }
    base::core::Error err =
        base::core::Errorf("sending email \"{}\" through {} failed: {}", alert.Subject, where, reason);
    errors.push_back(err);
    // The error is already kept, so ending here still reports this mail.
    if (EndsTheConnection(code)) break;
  }
  cancel();
  return base::core::Combine(errors);
}

}  // namespace traskel::ops::report::alerting

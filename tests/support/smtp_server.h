// A real SMTP server for tests (aiosmtpd, started with Debian's python3).
//
//   tests::support::SmtpServer smtp({.tls = tests::support::SmtpServer::Tls::kStartTls, .cert = server});
//   ASSERT_EQ(smtp.Start(), "");
//   ... send to 127.0.0.1:smtp.port() as kUser / kPassword ...
//   std::vector<tests::support::ReceivedMail> mails = smtp.Mails();
//
// Each mail the server accepts is stored in its own directory, with what the
// envelope, the session and Python's e-mail parser (the modern policy) made
// of it, so a test checks decoded headers and bodies and the parser's
// complaints rather than raw bytes. The server is stopped with the object.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_ca.h"

namespace traskel::tests::support {

class TempDir;

struct ReceivedMail {
  std::string raw;  // the message as it arrived (CRLF lines)
  std::string mail_from;
  std::vector<std::string> rcpt_to;
  std::string auth_user;  // "-" when the session did not authenticate
  std::string auth_mechanism;
  std::string peer;  // "address:port" of the client's connection
  bool tls = false;  // the session ran over TLS (implicit or STARTTLS)
  // Decoded by Python's e-mail package.
  std::string from, to, subject, date, precedence, mime_version, content_type, charset, transfer_encoding;
  std::string body;  // decoded, its lines ending with "\n"
  std::vector<std::string> defects;  // of the message and of its headers
};

class SmtpServer {
 public:
  static constexpr const char* kUser = "mailer";
  static constexpr const char* kPassword = "mail-pw=ü";

  enum class Tls {
    kNone,      // plain SMTP; AUTH offered without TLS when `auth` is set
    kStartTls,  // STARTTLS offered; AUTH only after it
    kImplicit,  // TLS from the first byte
  };
  struct Options {
    Tls tls = Tls::kNone;
    CertFiles cert;  // for kStartTls and kImplicit
    bool auth = true;
    // The AUTH mechanisms offered, of PLAIN, LOGIN and CRAM-MD5.
    std::vector<std::string> mechanisms = {"PLAIN", "LOGIN", "CRAM-MD5"};
    // The port to listen on, exactly (0: a free one, chosen again when
    // another program takes it first)...
    int port = 0;
    // ... and without one, the port to try first.
    int first_port = 0;
    // A message holding this text is refused (554) after its DATA.
    std::string refused_word;
  };

  explicit SmtpServer(Options options);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Empty on success, else what failed.
  std::string Start();
  void Stop();
  int port() const { return port_; }
  // The accepted mails in the order they arrived.
  std::vector<ReceivedMail> Mails() const;
  // What the server logged (its AUTH attempts with their results).
  std::string Log() const;

 private:
  Options options_;
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace traskel::tests::support

/*
 * Runs the SMTP sender against peers on the loopback address and judges it by what they record: a
 * small SMTP server keeps the mails and a log of logins, while a silent listener and an endless
 * talker test the time and size bounds. Where a peer is needed it starts first, because its port
 * goes into the configuration; then the alerts are sent and the returned error and the recorded
 * mails are looked at. main enters a network namespace before the tests, and its outcome decides
 * whether the case on port 465 runs.
 */
#include "ops/report/alerting/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "tests/support/own_network.h"
#include "tests/support/raw_answer.h"
#include "tests/support/silent_listener.h"
#include "tests/support/smtp_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace traskel::ops::report::alerting {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Tls = tests::support::SmtpServer::Tls;

// Set by main: this process has a network namespace of its own, so it may
// listen on the implicit-TLS port 465 whatever else runs on the machine.
bool own_network = false;

// `out` is declared before `io`, whose initialiser takes it for both of its outputs; the tests
// then read from it what was logged.
struct Logged {
  std::shared_ptr<base::core::StringWriter> out = std::make_shared<base::core::StringWriter>();
  std::unique_ptr<base::io::Manager> io{base::io::NewManager(std::make_shared<base::core::StringReader>(""), out, out)};
  Logged() { io->SetVerbosity(1); }
};

// Without a user name the sender does not log in. The two receivers let the tests see the order in
// the envelope and the header.
EmailSenderConfig To(int port, const std::string& user = "", const std::string& password = "") {
  EmailSenderConfig c;
  c.Server = {"127.0.0.1", port, user, password};
  c.Sender = EmailAddress("alerts@example.com");
  c.Receivers = {EmailAddress("ops@example.com"), EmailAddress("dba@example.org")};
  return c;
}

class SenderTest : public ::testing::Test {
 protected:
  // The authority needs the directory and the certificate needs the authority, so they are
  // declared, and thus built, in this order.
  tests::support::TempDir dir_;
  tests::support::TestCA ca_{dir_.path()};
  tests::support::CertFiles cert_ = ca_.Issue("smtp");
  Logged logged_;

  base::core::Error Send(const EmailSenderConfig& config, const std::vector<Alert>& alerts, bool trust_ca = true) {
    EmailSenderOptions options;
    // Without the CA file the test certificate has no trusted issuer, and the TLS handshake fails.
    if (trust_ca) options.CAFile = ca_.ca_file();
    return NewEmailSender(*logged_.io, base::core::Context::Background(), config, options)->Send(alerts);
  }
};

// The tests lean on these words: "failed" in the first message triggers a refusal, and "warnings"
// in an error would show that the second mail was tried.
const std::vector<Alert> kTwo = {{"Quarnel DB Cluster Alert: Cluster check failures", "failed\n"},
                                 {"Quarnel DB Cluster Alert: Cluster check warnings", "warned\n"}};

TEST_F(SenderTest, EachAlertIsOneMailInOrderOverOneConnection) {
  tests::support::SmtpServer smtp({.auth = false});
  ASSERT_EQ(smtp.Start(), "");
  std::string long_line(200, 'x');
  // The first message holds what the encoding must carry unchanged: non-ASCII letters, a line
  // beyond 76 characters, an '=' at a line end, and a lone dot, which SMTP takes for the end of
  // the mail unless it is doubled.
  std::vector<Alert> alerts = {
      {"Quarnel DB Cluster Alert: Cluster check failures für prod", "Ärger:\n" + long_line + " =\n.\nend\n"},
      {"Quarnel DB Cluster Alert: Cluster check warnings", "warned\n"}};
  base::core::Error err = Send(To(smtp.port()), alerts);
  ASSERT_FALSE(err) << err.Message();

  std::vector<tests::support::ReceivedMail> mails = smtp.Mails();
  ASSERT_EQ(mails.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const tests::support::ReceivedMail& m = mails[i];
    EXPECT_EQ(m.subject, alerts[i].Subject);
    EXPECT_EQ(m.body, alerts[i].Message);
    // The message after EXPECT_TRUE is evaluated on failure alone, so defects[0] is not read from
    // an empty list.
    EXPECT_TRUE(m.defects.empty()) << m.defects[0] << "\n" << m.raw;
    EXPECT_EQ(m.mail_from, "alerts@example.com");
    EXPECT_THAT(m.rcpt_to, ElementsAre("ops@example.com", "dba@example.org"));
    EXPECT_EQ(m.from, "alerts@example.com");
    EXPECT_EQ(m.to, "ops@example.com, dba@example.org");
    EXPECT_EQ(m.precedence, "Bulk");
    EXPECT_EQ(m.mime_version, "1.0");
    EXPECT_EQ(m.content_type, "text/plain");
    EXPECT_EQ(m.charset, "utf-8");
    EXPECT_EQ(m.transfer_encoding, "quoted-printable");
    EXPECT_FALSE(m.date.empty());
    EXPECT_FALSE(m.tls);
    EXPECT_EQ(m.auth_user, "-");
    for (size_t at = m.raw.find('\n'); at != std::string::npos; at = m.raw.find('\n', at + 1)) {
      ASSERT_EQ(m.raw[at - 1], '\r') << "a bare line feed in\n" << m.raw;
    }
  }
  // Equal peers mean that the second mail used the first one's connection.
  EXPECT_EQ(mails[0].peer, mails[1].peer);
  EXPECT_THAT(logged_.out->str(), AllOf(HasSubstr("Sending email " + alerts[0].Subject),
                                           HasSubstr("Sending email " + alerts[1].Subject)));
}

TEST_F(SenderTest, NoAlertsNoConnection) {
  // Nothing listens on port 1, and no test's server can take it.
  EXPECT_FALSE(Send(To(1), {}));
  base::core::Error err = Send(To(1), kTwo);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("through 127.0.0.1:"));
  EXPECT_THAT(err.Message(), Not(HasSubstr("warnings")));  // ended after the first
}

TEST_F(SenderTest, TlsAndTheAuthenticationMechanismTheServerOffers) {
  struct Case {
    const char* name;
    Tls tls;
    std::vector<std::string> offered;
    std::string user;
    std::string want_mechanism;
  };
  // In the first case CRAM-MD5 is offered last and still chosen: the client's preference decides,
  // not the order of the offer.
  const std::vector<Case> cases = {
      {"STARTTLS, all three", Tls::kStartTls, {"PLAIN", "LOGIN", "CRAM-MD5"}, "mailer", "CRAM-MD5"},
      {"STARTTLS, PLAIN and LOGIN", Tls::kStartTls, {"PLAIN", "LOGIN"}, "mailer", "PLAIN"},
      {"STARTTLS, LOGIN", Tls::kStartTls, {"LOGIN"}, "mailer", "LOGIN"},
      {"STARTTLS offered, no user", Tls::kStartTls, {"PLAIN"}, "", ""},
      {"implicit TLS on 465", Tls::kImplicit, {"PLAIN", "LOGIN"}, "mailer", "PLAIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tls == Tls::kImplicit && !own_network) {
      std::cerr << "skipped: port 465 needs a network namespace of the test's own (run as root)\n";
      continue;
    }
    // Port 0 lets the system pick a free one. The implicit case needs 465 itself, because the
    // sender selects that mode by the number.
    tests::support::SmtpServer smtp(
        {.tls = c.tls, .cert = cert_, .mechanisms = c.offered, .port = c.tls == Tls::kImplicit ? 465 : 0});
    ASSERT_EQ(smtp.Start(), "");
    base::core::Error err =
        Send(To(smtp.port(), c.user, c.user.empty() ? "" : tests::support::SmtpServer::kPassword), kTwo);
    ASSERT_FALSE(err) << err.Message() << smtp.Log();
    std::vector<tests::support::ReceivedMail> mails = smtp.Mails();
    ASSERT_EQ(mails.size(), 2u);
    for (const auto& m : mails) {
      EXPECT_TRUE(m.tls);
      // The server records "-" for a mail that came without a login.
      EXPECT_EQ(m.auth_user, c.user.empty() ? "-" : c.user);
      EXPECT_EQ(m.auth_mechanism, c.want_mechanism);
    }
  }
}

TEST_F(SenderTest, CredentialsTravelOnlyOverTlsAndAreNeverShown) {
  const std::string password = tests::support::SmtpServer::kPassword;
  {
    // AUTH offered on a plain connection: the password is not sent.
    tests::support::SmtpServer smtp({.tls = Tls::kNone, .mechanisms = {"PLAIN", "LOGIN"}});
    ASSERT_EQ(smtp.Start(), "");
    base::core::Error err = Send(To(smtp.port(), "mailer", password), kTwo);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(),
                HasSubstr("the SMTP server 127.0.0.1:" + std::to_string(smtp.port()) + " offers no TLS"));
    // An empty log shows that no login was tried; the user name made TLS a condition, and the
    // transfer ended before AUTH.
    EXPECT_EQ(smtp.Log(), "");
    EXPECT_TRUE(smtp.Mails().empty());
  }
  {
    // A wrong password: refused once, no mail, nothing shows a password.
    tests::support::SmtpServer smtp({.tls = Tls::kStartTls, .cert = cert_, .mechanisms = {"LOGIN"}});
    ASSERT_EQ(smtp.Start(), "");
    // The wrong password contains the right one, so the one check below covers both.
    base::core::Error err = Send(To(smtp.port(), "mailer", "wrong-" + password), kTwo);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), Not(HasSubstr(password)));
    EXPECT_THAT(err.Message(), Not(HasSubstr("warnings")));
    // One line: a refused login ends the call, so the second alert does not try again.
    EXPECT_EQ(smtp.Log(), "AUTH LOGIN mailer refused\n");
    EXPECT_TRUE(smtp.Mails().empty());
  }
  {
    // A certificate the sender does not trust ends it before any AUTH.
    tests::support::SmtpServer smtp({.tls = Tls::kStartTls, .cert = cert_});
    ASSERT_EQ(smtp.Start(), "");
    base::core::Error err = Send(To(smtp.port(), "mailer", password), kTwo, false);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr("certificate"));
    EXPECT_EQ(smtp.Log(), "");
  }
  Logged logged;
  // Nothing is sent here; making the sender is enough to have the password masked in later log
  // lines.
  auto sender = NewEmailSender(*logged.io, base::core::Context::Background(), To(25, "mailer", password));
  logged.io->Logf("dialing with {}", password);
  EXPECT_THAT(logged.out->str(), AllOf(HasSubstr("dialing with"), Not(HasSubstr(password))));
}

TEST_F(SenderTest, ARefusedMailDoesNotStopTheOthers) {
  tests::support::SmtpServer smtp({.auth = false, .refused_word = "failed"});
  ASSERT_EQ(smtp.Start(), "");
  base::core::Error err = Send(To(smtp.port()), kTwo);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("sending email \"" + kTwo[0].Subject + "\" through 127.0.0.1:"));
  EXPECT_THAT(err.Message(), HasSubstr("554"));
  std::vector<tests::support::ReceivedMail> mails = smtp.Mails();
  // One mail arrived, the second: a refusal of the message leaves the loop running.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, kTwo[1].Subject);
}

// A server that says nothing, or speaks without end (a greeting of endless
// continuation lines, one line that never ends, a byte now and then), holds
// the sender no longer than its bounds: the connection's time for the
// greeting and the handshake, and 300 KiB of an answer (libcurl's bound).
// Every mail's error names the server and the bound it reached.
TEST(HostileSmtpServer, EachEndsAtItsBoundNamingTheServer) {
  struct Case {
    const char* name;
    std::string piece;  // empty: a listener that never accepts
    std::chrono::milliseconds pause;
    const char* bound;  // in the error
  };
  // The connect limit is 1000 ms, so "after 10" fits a time such as 1003 ms and tells it from the
  // 5000 ms deadline. The size bound is 300 * 1024 = 307200 bytes.
  const std::vector<Case> cases = {
      {"silent", "", {}, "Operation timed out after 10"},
      {"endless greeting", "220-still greeting\r\n", {}, "Too large response headers: "},
      {"one line without end", std::string(4096, 'x'), {}, "Too large response headers: "},
      {"a byte now and then", "2", std::chrono::milliseconds(100), "Operation timed out after 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branches so that the chosen peer lives until the call has ended.
    std::optional<tests::support::SilentListener> silent;
    std::optional<tests::support::RawAnswer> endless;
    int port = 0;
    if (c.piece.empty()) {
      port = silent.emplace().Port();
    } else {
      // A peer that speaks first and never stops: to each connection, one
      // at a time, it writes the piece again and again without reading,
      // until the client goes.
      port = endless
                 .emplace([&c](size_t) { return std::optional<std::string>(c.piece); }, c.pause,
                          tests::support::RawAnswer::Speaks::kFirst)
                 .Port();
    }
    ASSERT_NE(port, 0);
    Logged logged;
    EmailSenderOptions options;
    options.ConnectTimeout = std::chrono::seconds(1);
    options.Deadline = std::chrono::seconds(5);
    auto began = std::chrono::steady_clock::now();
    base::core::Error err =
        NewEmailSender(*logged.io, base::core::Context::Background(), To(port), options)->Send(kTwo);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), AllOf(HasSubstr("\"" + kTwo[0].Subject + "\" through 127.0.0.1:" + std::to_string(port)),
                                     HasSubstr(c.bound)));
    if (std::string(c.bound).starts_with("Too large")) EXPECT_THAT(err.Message(), HasSubstr(" > 307200"));
    // The peer never stops by itself: only a bound ends the call (and this
    // the test's own wait).
    EXPECT_LT(took, std::chrono::seconds(60)) << err.Message();
  }
}
}  // namespace
}  // namespace traskel::ops::report::alerting

int main(int argc, char** argv) {
  // A socket belongs to the namespace it was opened in, so this comes before the tests. If it
  // fails they still run, except for the case on port 465.
  traskel::ops::report::alerting::own_network = traskel::tests::support::EnterOwnNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

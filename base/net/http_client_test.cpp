// The HTTP client against the loopback HTTPS double: an exchange ends with
// its context or its timeout whatever the server does, connections are
// kept and handles come back clean, and a server is trusted only as the
// TLS settings say.
#include "base/net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/fs/fs.h"
#include "tests/support/gzipped_zeros.h"
#include "tests/support/https_double.h"
#include "tests/support/raw_answer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/within.h"

namespace traskel::base::net::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tests::support::TempDir();
    ca_ = new tests::support::TestCA(dir_->path());
    server_ = new tests::support::HttpsDouble(ca_->Issue("server"));
    elsewhere_ = new tests::support::HttpsDouble(ca_->Issue("elsewhere", "DNS:elsewhere.test"));
    ASSERT_EQ(ca_->error(), "");
    ASSERT_EQ(server_->Start(), "");
    ASSERT_EQ(elsewhere_->Start(), "");
    for (tests::support::HttpsDouble* s : {server_, elsewhere_}) s->Serve("/ok", {.body = "hello"});
    // Silent for longer than any test waits: only the client can end the wait.
    server_->Serve("/stalls", {.body = "late", .delay = 30s});
    server_->Serve("/trickles", {.body = std::string(64, 'x'), .pause = 30s, .piece = 16});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete elsewhere_;
    delete ca_;
    delete dir_;
  }

  static ClientOptions Trusting() {
    ClientOptions o;
    o.tls.ca_file = ca_->ca_file();
    return o;
  }

  static tests::support::TempDir* dir_;
  static tests::support::TestCA* ca_;
  static tests::support::HttpsDouble* server_;
  static tests::support::HttpsDouble* elsewhere_;
};
tests::support::TempDir* HttpClientTest::dir_ = nullptr;
tests::support::TestCA* HttpClientTest::ca_ = nullptr;
tests::support::HttpsDouble* HttpClientTest::server_ = nullptr;
tests::support::HttpsDouble* HttpClientTest::elsewhere_ = nullptr;

// Cancelling the context ends the exchange at once, whether the server has
// not answered yet or stops half-way through the body, read whole or as it
// arrives.
TEST_F(HttpClientTest, CancellingTheContextEndsAnExchangeUnderWay) {
  struct Case {
    std::string name;
    std::string path;
    bool streamed;
  };
  const std::vector<Case> cases = {
      {"no answer yet, whole", "/stalls", false},
      {"no answer yet, streamed", "/stalls", true},
      {"half a body, whole", "/trickles", false},
      {"half a body, streamed", "/trickles", true},
  };
  Client client(Trusting());
  for (const Case& c : cases) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    Clock::time_point cancelled;
    std::thread canceller([cancel = cancel, &cancelled] {
      std::this_thread::sleep_for(300ms);
      cancelled = Clock::now();
      cancel();
    });
    core::Error err;
    if (c.streamed) {
      auto exchange = client.Start(ctx, {.url = server_->URL(c.path)});
      ASSERT_TRUE(exchange.ok()) << c.name;
      err = (*exchange)->WaitForHeaders();
      char buffer[64];
      while (!err) {
        auto n = (*exchange)->Read(buffer, sizeof buffer);
        if (!n.ok()) err = n.error();
        if (n.ok() && *n == 0) break;
      }
    } else {
      err = client.Do(ctx, {.url = server_->URL(c.path)}).error();
    }
    auto ended = Clock::now();
    canceller.join();
    EXPECT_TRUE(err.Is(core::ErrCanceled)) << c.name << ": " << err.Message();
    // Woken by the cancel, not by the next look at the sockets (a second).
    EXPECT_LT(ended - cancelled, 700ms) << c.name;
  }
  // The client is whole after the cut-short exchanges.
  auto ok = client.Do(core::Context::Background(), {.url = server_->URL("/ok")});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->body, "hello");
}

// A request's timeout and a context's deadline each bound an exchange with
// a silent server, and each says which ended it.
TEST_F(HttpClientTest, DeadlinesBoundAnExchange) {
  Client client(Trusting());
  auto timed = tests::support::Within(10s, "an exchange with a timeout of 300ms", [&] {
    return client.Do(core::Context::Background(), {.url = server_->URL("/stalls"), .timeout = 300ms});
  });
  ASSERT_FALSE(timed.ok());
  const auto* failed = timed.error().As<TransferError>();
  ASSERT_NE(failed, nullptr) << timed.error().Message();
  EXPECT_TRUE(failed->TimedOut()) << failed->Message();

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 300ms);
  auto late = tests::support::Within(10s, "an exchange whose context ends after 300ms",
                                     [&] { return client.Do(ctx, {.url = server_->URL("/stalls")}); });
  cancel();
  EXPECT_TRUE(late.error().Is(core::ErrDeadlineExceeded)) << late.error().Message();

  // A timeout longer than the exchange leaves it alone.
  auto in_time = client.Do(core::Context::Background(), {.url = server_->URL("/ok"), .timeout = 10s});
  ASSERT_TRUE(in_time.ok()) << in_time.error().Message();
  EXPECT_EQ(in_time->body, "hello");
}

// Exchanges one after the other go over one connection, and each handle
// comes back from the pool with nothing of the previous request: a GET
// after a HEAD, a POST or a PUT is a plain GET with only its own headers.
TEST_F(HttpClientTest, HandlesAreReusedAndComeBackClean) {
  Client client(Trusting());
  auto first = client.Do(core::Context::Background(), {.url = server_->URL("/ok")});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->new_connections, 1);
  server_->ClearRequests();
  const std::vector<Request> before = {
      {.method = "HEAD", .url = server_->URL("/ok"), .headers = {{"X-Only", "head"}}},
      {.method = "POST", .url = server_->URL("/ok"), .headers = {{"X-Only", "post"}}, .body = "posted"},
      {.method = "PUT", .url = server_->URL("/ok"), .body = "put"},
  };
  for (const Request& r : before) {
    auto done = client.Do(core::Context::Background(), r);
    ASSERT_TRUE(done.ok()) << r.method << ": " << done.error().Message();
    EXPECT_EQ(done->new_connections, 0) << r.method;
    auto get = client.Do(core::Context::Background(), {.url = server_->URL("/ok")});
    ASSERT_TRUE(get.ok()) << r.method << ": " << get.error().Message();
    EXPECT_EQ(get->status, 200) << r.method;
    EXPECT_EQ(get->body, "hello") << "after " << r.method;
    EXPECT_EQ(get->new_connections, 0) << "after " << r.method;
  }
  std::vector<tests::support::HttpsDouble::Request> seen = server_->Requests();
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); i += 2) {
    EXPECT_EQ(seen[i].method, before[i / 2].method);
    EXPECT_EQ(seen[i].body, before[i / 2].body) << seen[i].method;
    EXPECT_EQ(seen[i + 1].method, "GET") << "after " << seen[i].method;
    EXPECT_EQ(seen[i + 1].body, "") << "after " << seen[i].method;
    EXPECT_EQ(seen[i + 1].headers.count("X-Only"), 0u) << "after " << seen[i].method;
  }
  // Another client has connections of its own.
  Client other(Trusting());
  auto apart = other.Do(core::Context::Background(), {.url = server_->URL("/ok")});
  ASSERT_TRUE(apart.ok()) << apart.error().Message();
  EXPECT_EQ(apart->new_connections, 1);
}

// A server is trusted through the authorities given (file, directory-less
// PEM text, extra file) and for the name it was certified for; without
// them, or for another name, the exchange fails with the reason, unless
// verification is off.
TEST_F(HttpClientTest, TlsSettingsDecideWhichServersAreTrusted) {
  struct Case {
    std::string name;
    TlsSettings tls;
    tests::support::HttpsDouble* server;
    bool ok;
  };
  const std::string pem = *fs::ReadFile(*fs::NewOsFs(), ca_->ca_file());
  const std::vector<Case> cases = {
      {"system authorities only", {}, server_, false},
      {"the CA file", {.ca_file = ca_->ca_file()}, server_, true},
      {"the CA as text", {.ca_pem = pem}, server_, true},
      {"the CA besides the system's", {.extra_ca_file = ca_->ca_file()}, server_, true},
      {"a certificate for another name", {.ca_file = ca_->ca_file()}, elsewhere_, false},
      {"verification off", {.verify = false}, elsewhere_, true},
  };
  for (const Case& c : cases) {
    Client client(ClientOptions{.tls = c.tls});
    auto got = client.Do(core::Context::Background(), {.url = c.server->URL("/ok")});
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->body, "hello") << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    const auto* failed = got.error().As<TransferError>();
    ASSERT_NE(failed, nullptr) << c.name << ": " << got.error().Message();
    EXPECT_THAT(failed->Summary, HasSubstr("SSL peer certificate or SSH remote key was not OK")) << c.name;
    EXPECT_FALSE(failed->Detail.empty()) << c.name;
  }
  // An extra file that cannot be read fails the exchange and names the file.
  Client unreadable(ClientOptions{.tls = {.extra_ca_file = dir_->path() + "/none.pem"}});
  auto got = unreadable.Do(core::Context::Background(), {.url = server_->URL("/ok")});
  EXPECT_EQ(got.error().Message(), "cannot read the CA file " + dir_->path() + "/none.pem");
}

// A body kept in memory stops at its bound; a 2xx body given a sink goes
// there, and a failing sink ends the exchange with the sink's error.
TEST_F(HttpClientTest, BodiesGoToTheSinkOrStayWithinTheirBound) {
  Client client(Trusting());
  auto bounded = client.Do(core::Context::Background(), {.url = server_->URL("/ok")}, nullptr, 4);
  ASSERT_NE(bounded.error().As<BodyTooLargeError>(), nullptr) << bounded.error().Message();

  core::StringWriter sink;
  auto sunk = client.Do(core::Context::Background(), {.url = server_->URL("/ok")}, &sink);
  ASSERT_TRUE(sunk.ok()) << sunk.error().Message();
  EXPECT_EQ(sink.str(), "hello");
  EXPECT_EQ(sunk->body, "");

  auto missing = client.Do(core::Context::Background(), {.url = server_->URL("/missing")}, &sink);
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");
  EXPECT_EQ(sink.str(), "hello");

  struct Failing final : core::Writer {
    core::Error Write(std::string_view) override { return core::MakeError("disk full"); }
  } failing;
  auto refused = client.Do(core::Context::Background(), {.url = server_->URL("/ok")}, &failing);
  EXPECT_EQ(refused.error().Message(), "disk full");
}

// The answer's header fields are those of the final answer, after any 1xx;
// a header section past the request's bound ends the exchange, whatever
// its lines, with a HeadersTooLargeError.
TEST_F(HttpClientTest, AnAnswersHeadersAreKeptWithinTheirBound) {
  tests::support::RawAnswer interim([](size_t i) -> std::optional<std::string> {
    if (i > 0) return std::nullopt;
    return "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 200 OK\r\nX-Final:  two \r\nContent-Length: 2\r\n\r\nok";
  });
  Client client(Trusting());
  auto got = client.Do(core::Context::Background(),
                       {.url = "http://127.0.0.1:" + std::to_string(interim.Port()) + "/x", .max_header_bytes = 4096});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->body, "ok");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(got->headers, (Fields{{"X-Final", "two"}, {"Content-Length", "2"}}));

  // Lines without end, short or long; and lines just past the bound
  // followed by nothing, which only the client's own bound ends before the
  // answer's time is up: the 72,080 bytes sent are all it could have read.
  struct Case {
    size_t line;
    size_t lines;  // 0: without end
  };
  for (const Case& c : {Case{20, 0}, Case{8000, 0}, Case{8000, 9}}) {
    SCOPED_TRACE(::testing::Message() << c.line << " bytes a line, " << c.lines << " lines");
    tests::support::RawAnswer endless(
        [c](size_t i) -> std::optional<std::string> {
          if (c.lines > 0 && i > c.lines) return std::nullopt;
          return i == 0 ? "HTTP/1.1 200 OK\r\n" : "X-h: " + std::string(c.line, 'v') + "\r\n";
        },
        0ms, tests::support::RawAnswer::Speaks::kAfterTheRequest, tests::support::RawAnswer::AtTheEnd::kHold);
    const auto started = Clock::now();
    auto cut =
        client.Do(core::Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(endless.Port()) + "/x",
                                                .timeout = 20s,
                                                .max_header_bytes = 65536});
    ASSERT_FALSE(cut.ok());
    ASSERT_NE(cut.error().As<HeadersTooLargeError>(), nullptr) << cut.error().Message();
    EXPECT_EQ(cut.error().Message(), "the answer's header section is larger than 65536 bytes");
    EXPECT_LT(Clock::now() - started, 10s);
  }
}

// The peak of this process's resident memory.
size_t PeakResidentBytes() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %zu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb << 10;
}

// An answer read as it arrives holds little of it unread, however much
// its compressed bytes decode to at once: 512 MiB of zeros, sent as half a
// megabyte, cost the reader of its first 4 MiB no more than a few dozen.
TEST_F(HttpClientTest, ADecodedAnswerReadAsItArrivesStaysSmallInMemory) {
  const std::string bomb = tests::support::GzippedZeros(size_t(512) << 20);
  ASSERT_GT(bomb.size(), 1000u);
  tests::support::HttpsDouble server(ca_->Issue("bomb"));
  ASSERT_EQ(server.Start(), "");
  server.Serve("/bomb", {.body = bomb, .headers = {{"Content-Encoding", "gzip"}}});
  ClientOptions options = Trusting();
  options.accept_encoding = "gzip";
  Client client(options);
  const size_t before = PeakResidentBytes();
  auto exchange = client.Start(core::Context::Background(), {.url = server.URL("/bomb")});
  ASSERT_TRUE(exchange.ok()) << exchange.error().Message();
  ASSERT_FALSE((*exchange)->WaitForHeaders());
  size_t read = 0;
  char buf[16384];
  while (read < (size_t(4) << 20)) {
    auto n = (*exchange)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    ASSERT_GT(*n, 0u);
    read += *n;
  }
  const size_t grown = PeakResidentBytes() - std::min(before, PeakResidentBytes());
  std::cout << "peak resident memory grown by " << (grown >> 20) << " MiB\n";
  EXPECT_LT(grown, size_t(96) << 20);
}

// What travels in the clear: only an address written "http:" in lower
// case. No scheme, or http and https in any case, is TLS; another scheme is
// left for the exchange to refuse.
TEST(OverTlsTest, OnlyALowerCaseHttpAddressGoesInTheClear) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"http://store:9000/b", "http://store:9000/b"},
      {"store:9000", "https://store:9000"},
      {"HTTP://store:9000/b", "https://store:9000/b"},
      {"Https://store/b", "https://store/b"},
      {"https://store", "https://store"},
      {"ftp://store/b", "ftp://store/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(OverTls(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace traskel::base::net::http

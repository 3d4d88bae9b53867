// The HTTP client against the loopback HTTPS double: an exchange ends with
// its context or its timeout whatever the server does, connections are
// kept and handles come back clean, and a server is trusted only as the
// TLS settings say.
#include "base/net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/core/interrupt.h"
#include "base/fs/fs.h"
#include "tests/support/gzipped_zeros.h"
#include "tests/support/https_double.h"
#include "tests/support/processes.h"
#include "tests/support/raw_answer.h"
#include "tests/support/silent_listener.h"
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
  // An extra file that cannot be read, or holds no certificate, fails the
  // exchange and names the file and why.
  const std::string none = dir_->path() + "/none.pem";
  const std::string text = dir_->path() + "/text.pem";
  ASSERT_FALSE(fs::WriteFile(*fs::NewOsFs(), text, "no certificate here\n", 0600));
  const struct {
    std::string file, message;
  } unreadable[] = {
      {none, "cannot read the CA file " + none + ": open " + none + ": no such file or directory"},
      {"/dev/zero",
       "cannot read the CA file /dev/zero: /dev/zero is larger than 16 MiB, more than such a file may hold"},
      {text, "cannot read the CA file " + text + ": it holds no PEM certificate"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.file);
    Client client(ClientOptions{.tls = {.extra_ca_file = c.file}});
    auto got = client.Do(core::Context::Background(), {.url = server_->URL("/ok")});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// The extra CA file is read once for the client, through the bounded
// reader: a pipe (the shell's <(...)) gives its text to the first exchange
// when its writer comes, and the exchanges after it (each on a connection of
// its own) need no second writer.
TEST_F(HttpClientTest, TheExtraCAFileIsReadOnceAPipeToo) {
  const std::string fifo = dir_->path() + "/ca.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string pem = *fs::ReadFile(*fs::NewOsFs(), ca_->ca_file());
  std::thread writer([&] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)!::write(fd, pem.data(), pem.size());
    ::close(fd);
  });
  // No handle kept: each exchange has a connection, and a handshake, of
  // its own.
  Client client(ClientOptions{.tls = {.extra_ca_file = fifo}, .max_idle = 0});
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto got = tests::support::Within(std::chrono::seconds(30), "an exchange trusting a pipe's CA", [&] {
      return client.Do(core::Context::Background(), {.url = server_->URL("/ok")});
    });
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->body, "hello");
  }
  writer.join();
  ::unlink(fifo.c_str());
}

// A pipe as the extra CA file whose writer never comes holds the exchange
// only until the program's interrupt (which can't be undone: it is noted in
// a child process).
class HttpClientDeathTest : public HttpClientTest {};

TEST_F(HttpClientDeathTest, AnExtraCAPipeWithoutAWriterEndsAtTheInterrupt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tests::support::TempDir dir;
  const std::string fifo = dir.path() + "/ca.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EXIT(
      {
        // Opened and waited on, as a FIFO's reader does.
        std::thread interrupt([&] {
          for (int i = 0; i < 1000 && !tests::support::OpenHere(fifo); ++i) std::this_thread::sleep_for(10ms);
          core::NoteInterrupt();
        });
        Client client(ClientOptions{.tls = {.extra_ca_file = fifo}});
        auto got = tests::support::Within(std::chrono::seconds(30), "an exchange waiting for the CA pipe", [&] {
          return client.Do(core::Context::Background(), {.url = server_->URL("/ok")});
        });
        interrupt.join();
        const bool ended = !got.ok() && got.error().Is(core::ErrInterrupted);
        // _Exit runs no destructor: the child's own directories go here.
        std::error_code ec;
        std::filesystem::remove_all(dir.path(), ec);
        std::filesystem::remove_all(dir_->path(), ec);
        std::_Exit(ended ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// An answer is decoded only from a coding the request asked for: one in
// any other coding is refused before a byte of it is decoded, naming it
// (libcurl would undo every coding it knows, and a small answer may decode
// to gigabytes); without a coding asked for, a coded answer comes as it was
// sent.
TEST_F(HttpClientTest, OnlyTheCodingsAskedForAreUndone) {
  const std::string gzipped = tests::support::GzippedZeros(1 << 20);
  const std::string deflated = tests::support::DeflatedZeros(1 << 20);
  ASSERT_GT(gzipped.size(), 100u);
  ASSERT_GT(deflated.size(), 100u);
  // A coding libcurl undoes as well, whose small answers may hold gigabytes.
  const std::string zstd = tests::support::ZstdZeros(1 << 20);
  tests::support::HttpsDouble server(ca_->Issue("codings"));
  ASSERT_EQ(server.Start(), "");
  server.Serve("/gzip", {.body = gzipped, .headers = {{"Content-Encoding", "gzip"}}});
  server.Serve("/x-gzip", {.body = gzipped, .headers = {{"Content-Encoding", "X-GZIP"}}});
  server.Serve("/identity", {.body = "plain", .headers = {{"Content-Encoding", "identity"}}});
  server.Serve("/deflate", {.body = deflated, .headers = {{"Content-Encoding", "deflate"}}});
  server.Serve("/zstd", {.body = zstd, .headers = {{"Content-Encoding", "zstd"}}});
  server.Serve("/twice", {.body = gzipped, .headers = {{"Content-Encoding", "gzip, br"}}});
  struct Case {
    std::string name, path;
    std::string client_asks;
    std::optional<std::string> request_asks;
    std::string sent;  // the Accept-Encoding sent
    std::string body;  // empty: refused
    std::string refusal;
  };
  const std::string zeros(1 << 20, '\0');
  const Case cases[] = {
      {"gzip asked, gzip sent", "/gzip", "gzip", std::nullopt, "gzip", zeros, ""},
      {"gzip asked, x-gzip sent", "/x-gzip", "gzip", std::nullopt, "gzip", zeros, ""},
      {"gzip asked, identity sent", "/identity", "gzip", std::nullopt, "gzip", "plain", ""},
      {"gzip asked, deflate sent", "/deflate", "gzip", std::nullopt, "gzip", "",
       "the answer came in the coding \"deflate\", which the request did not ask for (gzip)"},
      {"gzip asked, zstd sent", "/zstd", "gzip", std::nullopt, "gzip", "",
       "the answer came in the coding \"zstd\", which the request did not ask for (gzip)"},
      {"gzip asked, gzip and br sent", "/twice", "gzip", std::nullopt, "gzip", "",
       "the answer came in the coding \"br\", which the request did not ask for (gzip)"},
      {"none asked, gzip sent", "/gzip", "", std::nullopt, "", gzipped, ""},
      {"none asked, deflate sent", "/deflate", "", std::nullopt, "", deflated, ""},
      {"none asked by the request of a client that asks", "/gzip", "gzip", "", "", gzipped, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options = Trusting();
    options.accept_encoding = c.client_asks;
    Client client(options);
    server.ClearRequests();
    Request request{.url = server.URL(c.path)};
    request.accept_encoding = c.request_asks;
    auto got = client.Do(core::Context::Background(), request);
    ASSERT_EQ(server.Requests().size(), 1u);
    const auto& headers = server.Requests()[0].headers;
    EXPECT_EQ(headers.count("Accept-Encoding") ? headers.at("Accept-Encoding") : "", c.sent);
    if (!c.refusal.empty()) {
      EXPECT_FALSE(got.ok()) << "read as " << got->body.size() << " bytes";
      if (!got.ok()) {
        EXPECT_EQ(got.error().Message(), c.refusal);
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(got->body == c.body) << got->body.size() << " bytes";
  }
}

// A timed-out exchange says in its short text (what callers print) which
// bound it reached, not libcurl's "Timeout was reached": the whole
// exchange's time, the least rate, a stall, the connect (within its own
// bound or the whole exchange's, whichever is nearer).
TEST_F(HttpClientTest, ATimeoutSaysWhichBoundItReached) {
  tests::support::SilentListener silent;
  struct Case {
    std::string name;
    ClientOptions options;
    Request request;
    std::string summary;  // its start
  };
  ClientOptions stalling = Trusting();
  stalling.low_speed_bytes = 1;
  stalling.low_speed_time = 1s;
  ClientOptions connecting = Trusting();
  connecting.connect_timeout = 300ms;
  ClientOptions patient = Trusting();
  patient.connect_timeout = 30s;
  const Case cases[] = {
      {"the whole exchange",
       Trusting(),
       {.url = server_->URL("/stalls"), .timeout = 300ms},
       "no whole answer within 300ms"},
      {"the least rate",
       Trusting(),
       {.url = server_->URL("/trickles"), .timeout = 300ms, .min_rate = 1000},
       "the answer came slower than 1000 bytes a second ("},
      {"a stall", stalling, {.url = server_->URL("/stalls")}, "the answer stalled: less than 1 byte a second for 1s"},
      {"the connect",
       connecting,
       {.url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/x"},
       "could not connect within 300ms"},
      {"the whole exchange's time, while connecting",
       patient,
       {.url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/x", .timeout = 300ms},
       "could not connect within 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.options);
    // The answering server's cases on a connection made beforehand: their
    // exchange's time is the answer's alone, however long a handshake takes
    // on a busy machine.
    if (c.request.url.rfind(server_->URL("/"), 0) == 0) {
      auto warm = client.Do(core::Context::Background(), {.url = server_->URL("/ok")});
      ASSERT_TRUE(warm.ok()) << warm.error().Message();
    }
    auto got = tests::support::Within(std::chrono::seconds(20), c.name,
                                      [&] { return client.Do(core::Context::Background(), c.request); });
    ASSERT_FALSE(got.ok());
    const auto* failed = got.error().As<TransferError>();
    ASSERT_NE(failed, nullptr) << got.error().Message();
    EXPECT_TRUE(failed->TimedOut());
    EXPECT_THAT(failed->Summary, ::testing::StartsWith(c.summary)) << failed->Detail;
  }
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

#include "base/net/downloader.h"

#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "tests/support/gzipped_zeros.h"
#include "tests/support/https_double.h"
#include "tests/support/raw_answer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/within.h"

namespace traskel::base::net {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server on a free loopback port, serving on its own thread.
struct Served {
  // The port is bound before the thread starts, so it is known as soon as the constructor returns.
  // The loop then waits for the server to run, as listen_after_bind blocks its own thread and
  // gives no other sign.
  explicit Served(std::unique_ptr<httplib::Server> s) : server(std::move(s)) {
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes listen_after_bind return, and only then can join finish. A std::thread destroyed
  // without the join would end the process.
  ~Served() {
    server->stop();
    thread.join();
  }
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread thread;
};

class DownloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tests::support::TempDir();
    // Two server certificates: one for 127.0.0.1/localhost, one for another
    // name only.
    tests::support::TestCA ca(dir_->path());
    ca.Issue("server");
    ca.Issue("other", "DNS:elsewhere.test");
    EXPECT_EQ(ca.error(), "");
    // The teardown leaves this true, so a second run of the suite in one process (--gtest_repeat)
    // needs it set back, or the holding routes would answer at once.
    release_ = false;
    http_ = new Served(std::make_unique<httplib::Server>());
    https_ = new Served(std::make_unique<httplib::SSLServer>((*dir_ / "server.pem").c_str(),
                                                            (*dir_ / "server.key").c_str()));
    other_ = new Served(std::make_unique<httplib::SSLServer>((*dir_ / "other.pem").c_str(),
                                                            (*dir_ / "other.key").c_str()));
    // The servers already listen here, but no test runs until the routes are in. The redirecting
    // handlers look up the ports when a request comes, not now.
    for (Served* s : {http_, https_, other_}) Routes(*s->server);
  }
  static void TearDownTestSuite() {
    // Comes first, because a stopping server waits for its running handlers: one still in Hold
    // would keep the delete below waiting for up to 30 seconds.
    release_ = true;
    delete http_;
    delete https_;
    delete other_;
    delete dir_;
  }

  static void Routes(httplib::Server& s) {
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello world", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 3 << 20 is 3,145,728 bytes. Over TLS, whose records carry at most 16 KiB each, that is at
      // least 192 records to put together in order.
      res.set_content(std::string(3 << 20, 'b'), "application/octet-stream");
    });
    // /hops/n gives n + 1 redirects before the body: /hops/1 leads to /hops/0 and that to /ok,
    // which makes two.
    s.Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      res.set_redirect(n == 0 ? "/ok" : "/hops/" + std::to_string(n - 1));
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/file");
    });
    // The target is plain HTTP whichever server answers, so the same route asked over TLS is a
    // step down from https.
    s.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(Url(http_, "/ok"));
    });
    s.Get("/to-https", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(Url(https_, "/ok", "https"));
    });
    // Not even the status line leaves before the handler returns, so the client waits in its
    // header phase.
    s.Get("/stall-headers", [](const httplib::Request&, httplib::Response& res) {
      Hold();
      res.set_content("late", "text/plain");
    });
    s.Get("/stall-body", [](const httplib::Request&, httplib::Response& res) {
      // Not a compressible type, so that the first chunk leaves at once.
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        // The provider is called again with the count of bytes sent so far: at 0 it writes 11
        // bytes, at 11 it holds. The headers and the first part have then arrived, and the end of
        // the body has not.
        if (offset == 0) {
          sink.write("first part;", 11);
          return true;
        }
        Hold();
        sink.done();
        return true;
      });
    });
  }

  // Waits until the suite ends (at most half a minute).
  static void Hold() {
    for (int i = 0; i < 3000 && !release_; ++i) std::this_thread::sleep_for(10ms);
  }

  static std::string Url(Served* s, const std::string& path, const std::string& scheme = "http") {
    return scheme + "://127.0.0.1:" + std::to_string(s->port) + path;
  }

  // The one positional value goes to ca_file, the first field, which replaces the system's
  // authorities. Each call makes a new client; where a test uses the result as a temporary, that
  // client is gone before the body is read, so a body must keep working without it.
  URLDownloader Trusting() { return NewDownloader(DownloaderOptions{*dir_ / "ca.pem"}); }

  // A failed read is recorded and gives an empty string, so that a caller expecting text fails as
  // well instead of stopping here.
  static std::string ReadAll(ReadCloser& body) {
    auto all = core::ReadAll(body);
    EXPECT_TRUE(all.ok()) << all.error().Message();
    return all.ok() ? *all : "";
  }

  static tests::support::TempDir* dir_;
  static Served* http_;
  static Served* https_;
  static Served* other_;
  // Atomic, as the handlers read it on server threads while the teardown sets it on the test's.
  static std::atomic<bool> release_;
};

tests::support::TempDir* DownloaderTest::dir_ = nullptr;
Served* DownloaderTest::http_ = nullptr;
Served* DownloaderTest::https_ = nullptr;
Served* DownloaderTest::other_ = nullptr;
std::atomic<bool> DownloaderTest::release_ = false;

// Covers both ways in: the process-wide client over plain HTTP, and a client with its own CA file
// over TLS.
TEST_F(DownloaderTest, ReturnsTheBodyOfA200) {
  auto body = DefaultDownloader(core::Context::Background(), Url(http_, "/ok"));
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(ReadAll(**body), "hello world");
  (*body)->Close();

  auto big = Trusting()(core::Context::Background(), Url(https_, "/big", "https"));
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(ReadAll(**big), std::string(3 << 20, 'b'));
}

TEST_F(DownloaderTest, AnyOtherStatusFailsWithTheStatusLine) {
  // No route has this path, so httplib answers 404 by itself.
  std::string url = Url(http_, "/missing");
  auto body = DefaultDownloader(core::Context::Background(), url);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), "failed to read " + url + ": 404 Not Found");
}

// An answer other than 200 is a typed error with its code and text; no
// answer at all is not.
TEST_F(DownloaderTest, StatusErrorsTellAnAnswerFromNoAnswer) {
  // Keeps a record of its requests, which the suite's shared servers do not.
  tests::support::HttpsDouble server(tests::support::CertFiles{*dir_ / "server.pem", *dir_ / "server.key"});
  ASSERT_EQ(server.Start(), "");
  struct Case {
    int status;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{404, "404 Not Found"},
                                         {403, "403 Forbidden"},
                                         {500, "500 Internal Server Error"},
                                         {503, "503 Service Unavailable"}}) {
    std::string path = "/status/" + std::to_string(c.status);
    server.Serve(path, {.status = c.status, .body = "no"});
    auto body = Trusting()(core::Context::Background(), server.URL(path));
    ASSERT_FALSE(body.ok()) << c.status;
    // Null when the error is of another kind, so this tells an answer with a bad status from a
    // failed transfer.
    const HTTPStatusError* status = body.error().As<HTTPStatusError>();
    ASSERT_NE(status, nullptr) << body.error().Message();
    EXPECT_EQ(status->Code, c.status);
    EXPECT_EQ(status->Text, c.text);
    EXPECT_EQ(status->URL, server.URL(path));
    EXPECT_EQ(body.error().Message(), "failed to read " + server.URL(path) + ": " + c.text);
  }
  // Four cases, four requests: a status that is an error is not tried again, not even a 503.
  ASSERT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.Requests()[0].method, "GET");
  EXPECT_EQ(server.Requests()[0].path, "/status/404");

  // A slow body still arrives whole.
  server.Serve("/slow", {.body = std::string(5000, 's'), .pause = std::chrono::milliseconds(5), .piece = 1000});
  // Five pieces of 1000 bytes with pauses of 5 ms take some tens of milliseconds, far inside the
  // default bounds of 60 s.
  auto slow = Trusting()(core::Context::Background(), server.URL("/slow"));
  ASSERT_TRUE(slow.ok()) << slow.error().Message();
  EXPECT_EQ(ReadAll(**slow), std::string(5000, 's'));

  // Nobody listens once the server is gone.
  std::string gone;
  {
    tests::support::HttpsDouble closed(tests::support::CertFiles{*dir_ / "server.pem", *dir_ / "server.key"});
    ASSERT_EQ(closed.Start(), "");
    // The URL outlives its server, which is destroyed at the end of this block and gives up its
    // port.
    gone = closed.URL("/x");
  }
  auto none = Trusting()(core::Context::Background(), gone);
  ASSERT_FALSE(none.ok());
  // The refused connection fails before any status is known, so it is wrapped as a plain "failed
  // to read" error.
  EXPECT_EQ(none.error().As<HTTPStatusError>(), nullptr) << none.error().Message();
}

// An extra CA file is trusted besides the others; without it the test CA's
// server is refused, and a file that cannot be read fails the download.
TEST_F(DownloaderTest, ExtraAuthoritiesJoinTheTrustedOnes) {
  std::string url = Url(https_, "/ok", "https");
  // Default options name no CA file, so only the system's authorities count, and the test CA is
  // not among them.
  auto plain = DefaultDownloader(core::Context::Background(), url);
  EXPECT_FALSE(plain.ok());

  auto extra = NewDownloader(DownloaderOptions{.extra_ca_file = *dir_ / "ca.pem"})(core::Context::Background(), url);
  ASSERT_TRUE(extra.ok()) << extra.error().Message();
  EXPECT_EQ(ReadAll(**extra), "hello world");

  auto missing =
      NewDownloader(DownloaderOptions{.extra_ca_file = *dir_ / "nothing.pem"})(core::Context::Background(), url);
  // The bad path shows only when a download is made: NewDownloader has no way to return an error.
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("nothing.pem"));
}

// A document is asked for in gzip and read decoded, and one in a coding it
// did not ask for is refused, naming the coding; an archive is asked for
// as it is stored ("identity") and read as it came, whatever coding the
// server claims: a package of a few megabytes stays a few megabytes.
TEST_F(DownloaderTest, ADocumentComesDecodedAndAnArchiveAsItIs) {
  tests::support::HttpsDouble server(tests::support::CertFiles{});
  ASSERT_EQ(server.Start(), "");
  const std::string gzipped = tests::support::GzippedZeros(1 << 20);
  const std::string deflated = tests::support::DeflatedZeros(1 << 20);
  // 1 << 20 is 1,048,576 zeros, packed here to under 65,536 bytes, so a body left packed cannot
  // pass for a decoded one.
  ASSERT_LT(gzipped.size(), size_t(64) << 10);
  server.Serve("/gzip", {.body = gzipped, .headers = {{"Content-Encoding", "gzip"}}});
  server.Serve("/deflate", {.body = deflated, .headers = {{"Content-Encoding", "deflate"}}});
  struct Case {
    std::string path;
    Content content;
    std::string asked;
    std::string body;  // empty: refused
  };
  const Case cases[] = {
      {"/gzip", Content::kDocument, "gzip", std::string(1 << 20, '\0')},
      {"/deflate", Content::kDocument, "gzip", ""},
      {"/gzip", Content::kArchive, "identity", gzipped},
      {"/deflate", Content::kArchive, "identity", deflated},
  };
  // Its connections close before the server stops.
  const URLDownloader download = NewDownloader({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.content == Content::kArchive ? " as an archive" : " as a document"));
    // Emptied for each case, so that the count below is 1 and the first entry is this case's
    // request.
    server.ClearRequests();
    auto body = download(core::Context::Background(), server.URL(c.path), c.content);
    // Holds for the refused case too: the coding is refused after one request, without asking
    // again for another.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].headers["Accept-Encoding"], c.asked);
    // Only the deflate document has an empty expected body, so the message can name that coding
    // outright.
    if (c.body.empty()) {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.error().Message(), "failed to read " + server.URL(c.path) +
                                            ": the answer came in the coding \"deflate\", which the request did "
                                            "not ask for (gzip)");
      continue;
    }
    ASSERT_TRUE(body.ok()) << body.error().Message();
    const std::string got = ReadAll(**body);
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print up to a mebibyte of bytes on a
    // mismatch; the two sizes are enough to tell packed from decoded.
    EXPECT_TRUE(got == c.body) << got.size() << " bytes read, " << c.body.size() << " expected";
  }
}

// A late answer is cut short by the context's deadline.
TEST_F(DownloaderTest, ALateAnswerEndsWithTheContext) {
  tests::support::HttpsDouble server(tests::support::CertFiles{*dir_ / "server.pem", *dir_ / "server.key"});
  ASSERT_EQ(server.Start(), "");
  server.Serve("/late", {.body = "late", .delay = std::chrono::seconds(60)});
  // 200 ms lies far before the answer's delay of 60 s and the downloader's own default bounds of
  // 60 s, so the context is what ends the call.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  auto body =
      tests::support::Within(std::chrono::seconds(30), "a download of an answer 60s late, with a context of 200ms",
                             [&] { return Trusting()(ctx, server.URL("/late")); });
  cancel();
  EXPECT_FALSE(body.ok());
}

// Without a deadline of its context a download still ends, at the bound
// in time it passes, which its error names: an answer that never begins
// (no byte for the stall), a header or a body that trickles (slower than
// the least rate past the timeout), and header lines without end (libcurl's
// own bound on a header section).
TEST_F(DownloaderTest, ADownloadEndsAtItsBoundsWithoutADeadlineOfItsContext) {
  tests::support::HttpsDouble server(tests::support::CertFiles{});
  ASSERT_EQ(server.Start(), "");
  server.Serve("/late", {.body = "late", .delay = 20s});
  // 4096 bytes in pieces of 16 are 256 pieces, about 25.6 s at 100 ms each. That is some 160 bytes
  // a second: enough for the stall bound of 1, far too few for the default min_rate of 8192.
  server.Serve("/trickle", {.body = std::string(4096, 'x'), .pause = 100ms, .piece = 16});
  // Each case is given a downloader whose other bounds lie past the test's
  // own 10 s, so that the one bound named can end it and no other: two that
  // fall due together would race. libcurl counts no header byte as
  // progress: a trickling header passes the stall bound.
  const URLDownloader stalling = NewDownloader({.stall = 1s, .timeout = 20s});
  // In its first second the trickling body brings about 160 bytes, which at 8192 bytes a second
  // add only 0.02 s to the timeout, so it ends just after 1 s.
  const URLDownloader trickling = NewDownloader({.stall = 20s, .timeout = 1s});
  const URLDownloader neither = NewDownloader({.stall = 20s, .timeout = 20s});
  const std::string status = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    tests::support::RawAnswer::Pieces pieces;  // none: the path below
    std::string path;
    std::chrono::milliseconds pause;
    std::string cause;
    // A reference, so the downloaders above must outlive the table.
    const URLDownloader& with;
  };
  // The functions give the piece with index i. For the two slow headers, piece 0 is the status
  // line and the start of a header, and each later piece one more "v" every 100 ms, so that the
  // line never ends. Both send the same bytes; the downloader used decides which bound is passed.
  // The last case sends whole header lines of 1007 bytes without a pause, so that size ends it and
  // not time.
  const Case cases[] = {
      {"no answer", nullptr, "/late", 0ms, "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds",
       stalling},
      {"a trickling body", nullptr, "/trickle", 0ms, "the answer came slower than 8192 bytes a second", trickling},
      {"a trickling header", [&](size_t i) { return i == 0 ? status + "X-a: " : std::string("v"); }, "", 100ms,
       "the answer came slower than 8192 bytes a second", trickling},
      {"a stalling header", [&](size_t i) { return i == 0 ? status + "X-a: " : std::string("v"); }, "", 100ms,
       "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds", stalling},
      {"header lines without end",
       [&](size_t i) { return i == 0 ? status : "X-h: " + std::string(1000, 'v') + "\r\n"; }, "", 0ms,
       "Too large response headers", neither},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Filled only for cases with pieces. It lives until the end of the pass, so the server is
    // still there while the body is read.
    std::optional<tests::support::RawAnswer> raw;
    std::string url = server.URL(tc.path);
    if (tc.pieces) {
      raw.emplace(tc.pieces, tc.pause);
      url = "http://127.0.0.1:" + std::to_string(raw->Port()) + "/x";
    }
    const auto started = std::chrono::steady_clock::now();
    auto body = tc.with(core::Context::Background(), url);
    // A bound may pass before the headers are in, which fails the download, or after, which fails
    // the read. Either way the error begins with the same "failed to read" and URL.
    core::Error err = body.ok() ? core::ReadAll(**body).error() : body.error();
    ASSERT_TRUE(err);
    // Half of the 20 s given to the bounds that must not act, so a case ended by one of those
    // fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_THAT(err.Message(), StartsWith("failed to read " + url + ": "));
    EXPECT_THAT(err.Message(), HasSubstr(tc.cause));
  }
}

TEST_F(DownloaderTest, FollowsAtMostTenRedirectsToHTTPAndHTTPSOnly) {
  // /hops/9 down to /hops/0 are ten redirects, the last to /ok: the most that is followed.
  auto ten = DefaultDownloader(core::Context::Background(), Url(http_, "/hops/9"));
  ASSERT_TRUE(ten.ok()) << ten.error().Message();
  EXPECT_EQ(ReadAll(**ten), "hello world");

  std::string eleven = Url(http_, "/hops/10");
  auto too_many = DefaultDownloader(core::Context::Background(), eleven);
  ASSERT_FALSE(too_many.ok());
  // One hop more than allowed, and the message names the URL first asked for, not the hop where it
  // stopped.
  EXPECT_EQ(too_many.error().Message(), "failed to read " + eleven + ": stopped after 10 redirects");

  // No FTP server is needed: the target's scheme is refused before anything is sent to it.
  auto ftp = DefaultDownloader(core::Context::Background(), Url(http_, "/to-ftp"));
  ASSERT_FALSE(ftp.ok());
  EXPECT_THAT(ftp.error().Message(), HasSubstr("refusing redirect to ftp://127.0.0.1/file"));

  // The target is up and would answer 200, so only the rule against leaving https can fail this.
  auto down = Trusting()(core::Context::Background(), Url(https_, "/to-http", "https"));
  ASSERT_FALSE(down.ok());
  EXPECT_THAT(down.error().Message(), HasSubstr("refusing redirect from https to http"));

  // The first hop is plain, but the second meets the test certificate, hence the client that
  // trusts its CA.
  auto up = Trusting()(core::Context::Background(), Url(http_, "/to-https"));
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(ReadAll(**up), "hello world");
}

TEST_F(DownloaderTest, VerifiesCertificatesAndHostNames) {
  std::string untrusted = Url(https_, "/ok", "https");
  auto system_store = DefaultDownloader(core::Context::Background(), untrusted);
  ASSERT_FALSE(system_store.ok()) << "the test CA is not in the system store";
  EXPECT_THAT(system_store.error().Message(), StartsWith("failed to read " + untrusted + ": "));

  // The same CA issued this certificate, so the chain is accepted and only the name fails: it is
  // for elsewhere.test, not 127.0.0.1.
  auto wrong_name = Trusting()(core::Context::Background(), Url(other_, "/ok", "https"));
  ASSERT_FALSE(wrong_name.ok()) << "the certificate does not name 127.0.0.1";
  EXPECT_THAT(wrong_name.error().Message(), HasSubstr("127.0.0.1"));
}

TEST_F(DownloaderTest, CancellingTheContextEndsAStalledServer) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The thread gets its own copy of the cancel function through the init-capture.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  std::string url = Url(http_, "/stall-headers");
  auto body = tests::support::Within(30s, "a download from a server that never answers, cancelled after 200ms",
                                     [&] { return DefaultDownloader(ctx, url); });
  // Joined before the first ASSERT, which returns from the test when it fails: a thread still
  // joinable when destroyed would end the process.
  canceller.join();
  ASSERT_FALSE(body.ok());
  // The cause can still be found under the added "failed to read", so callers can tell a cancelled
  // download from a broken one.
  EXPECT_TRUE(body.error().Is(core::ErrCanceled));
  EXPECT_EQ(body.error().Message(), "failed to read " + url + ": context canceled");
}

TEST_F(DownloaderTest, CancellingTheContextInTheMiddleOfABody) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto body = Trusting()(ctx, Url(https_, "/stall-body", "https"));
  ASSERT_TRUE(body.ok()) << body.error().Message();
  char buf[64];
  // Read gives the 11 bytes that have arrived and does not wait to fill all 64, which this server
  // would not let it do.
  auto n = (*body)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "first part;");
  // Started after the first part is read, so the cancel meets the second Read, which has nothing
  // to return while the handler holds.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto rest = tests::support::Within(30s, "a read of a body that stalls, cancelled after 200ms",
                                     [&] { return (*body)->Read(buf, sizeof buf); });
  canceller.join();
  ASSERT_FALSE(rest.ok());
  EXPECT_TRUE(rest.error().Is(core::ErrCanceled));
}

// Three failures at three stages: the parser, the scheme check before any request, and the
// connection itself.
TEST_F(DownloaderTest, BadURLs) {
  // The bracket of the IPv6 address is never closed. This error begins with "parse", as the check
  // comes before the loop that adds "failed to read".
  auto bad = DefaultDownloader(core::Context::Background(), "http://[::1");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), StartsWith("parse \"http://[::1\": "));
  // This URL parses well, so it is the loop's own scheme check that refuses it.
  auto ftp = DefaultDownloader(core::Context::Background(), "ftp://127.0.0.1/x");
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().Message(), "failed to read ftp://127.0.0.1/x: unsupported protocol scheme \"ftp\"");
  // Relies on nothing listening on port 1 of the loopback address.
  auto refused = DefaultDownloader(core::Context::Background(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), StartsWith("failed to read http://127.0.0.1:1/x: "));
}

}  // namespace
}  // namespace traskel::base::net

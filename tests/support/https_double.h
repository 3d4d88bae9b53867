// A loopback HTTPS server for tests of code that downloads: it serves the
// paths it is given, records every request, and can answer late, slowly or
// with any status.
//
//   tests::support::TestCA ca(dir.path());
//   tests::support::HttpsDouble server(ca.Issue("server"));
//   ASSERT_EQ(server.Start(), "");
//   server.Serve("/index.json", {.body = "{}"});
//   server.Serve("/gone", {.status = 404});
//   ... download server.URL("/index.json") trusting ca.ca_file()
//   EXPECT_EQ(server.Requests().size(), 1u);
//
// Paths it was not given answer 404 "404 page not found".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_ca.h"

namespace traskel::tests::support {

class HttpsDouble {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/octet-stream";
    std::map<std::string, std::string> headers;
    // Waits this long before the status line.
    std::chrono::milliseconds delay{0};
    // The body goes out in pieces of `piece` bytes with this pause between
    // them (none: at once).
    std::chrono::milliseconds pause{0};
    size_t piece = 1024;
    // Above one: the body goes out this many times over, chunked (with no
    // length), for as long as the client reads.
    size_t repeat = 1;
    // When set, the answer announces this Content-Length whatever its body
    // holds: the body goes out at once, and that many times over with
    // `repeat` above one, until the announced length is reached or passed
    // (a peer that sends more than it announced, or that announces more
    // than any object holds).
    std::optional<uint64_t> announced;
    // With `repeat` or `announced`: once its last piece has gone, the answer
    // neither ends nor sends more until the server stops (a peer that stops
    // in the middle of its answer). A client that stops at its own bound
    // refuses such an answer at once; one that would read on waits for its
    // time bounds instead. Each such answer keeps one of the server's threads
    // until then.
    bool hold = false;
  };

  struct Request {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent: path and query
    std::map<std::string, std::string> headers;  // names as sent
    std::string body;
  };

  // Serves TLS with `cert` on `address` ("127.0.0.1", or another address of
  // this machine such as the test world's bridge), on a free port; without
  // a certificate (CertFiles{}), plain HTTP.
  explicit HttpsDouble(CertFiles cert, std::string address = "127.0.0.1");
  // Stops serving; answers still waiting or trickling end at once.
  ~HttpsDouble();
  HttpsDouble(const HttpsDouble&) = delete;
  HttpsDouble& operator=(const HttpsDouble&) = delete;

  // Binds and starts serving; empty on success, else what failed.
  std::string Start();

  // What GET (and HEAD) of `path` answer from now on.
  void Serve(const std::string& path, Reply reply);
  // A function asked first about every request, of any method (a server
  // playing a misbehaving peer); its nullopt leaves the request to the
  // served paths. It runs on the server's threads.
  using Answerer = std::function<std::optional<Reply>(const Request&)>;
  void Answer(Answerer answerer);
  // Every request so far, in order of arrival.
  std::vector<Request> Requests() const;
  void ClearRequests();
  // The bytes of repeated bodies (Reply::repeat) sent so far.
  size_t RepeatedBytesSent() const;

  const std::string& address() const;
  int port() const;
  // "https://<address>:<port><path>" ("http://" without a certificate).
  std::string URL(const std::string& path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace traskel::tests::support

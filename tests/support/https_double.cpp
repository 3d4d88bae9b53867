/*
 * Runs an in-process HTTP or HTTPS server on a background thread and answers requests from replies
 * the test has set. Start routes requests to State::Handle, which records the request, picks a
 * Reply and sends its body in one of four ways: against an announced length, as chunked repeats,
 * whole, or in paced pieces. The test's thread and the server's threads share State, where `mu`
 * guards the replies, the recorded requests, the answerer and the stop flag. The destructor raises
 * that flag first, so that waiting answers wake, then stops the server and joins its thread.
 */
#include "tests/support/https_double.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace traskel::tests::support {

struct HttpsDouble::State {
  CertFiles cert;
  std::string address;
  int port = 0;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::map<std::string, Reply> replies;
  std::vector<Request> requests;
  Answerer answerer;
  // Atomic because the body providers add to it on server threads without holding `mu`.
  std::atomic<size_t> repeated_sent = 0;

  // Waits `d` unless the server stops first; false when it stopped.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu);
    // The wait gives up `mu` while it sleeps, so other requests go on. With 0 ms it merely looks
    // at the flag.
    return !stopped_cv.wait_for(lock, d, [this] { return stopping; });
  }

  void HoldUntilStopped() {
    std::unique_lock<std::mutex> lock(mu);
    stopped_cv.wait(lock, [this] { return stopping; });
  }

  httplib::Server::HandlerResponse Handle(const httplib::Request& req, httplib::Response& res) {
    // Stands when the path has no reply, or when the method is neither GET nor HEAD and the
    // answerer declines.
    Reply reply{.status = 404, .body = "404 page not found", .content_type = "text/plain; charset=utf-8"};
    Answerer answerer;
    Request seen;
    {
      std::lock_guard<std::mutex> lock(mu);
      seen = Request{req.method, req.path, req.target, {}, req.body};
      // A header sent several times leaves one value here, as the map holds one per name.
      for (const auto& [name, value] : req.headers) seen.headers[name] = value;
      requests.push_back(std::move(seen));
      auto it = replies.find(req.path);
      if (it != replies.end() && (req.method == "GET" || req.method == "HEAD")) reply = it->second;
      // Copied under the lock but called after it is released: an answerer may then call Serve or
      // Requests, which take the same non-recursive mutex.
      answerer = this->answerer;
      if (answerer) seen = requests.back();
    }
    if (answerer) {
      if (std::optional<Reply> answer = answerer(seen)) reply = std::move(*answer);
    }
    if (reply.delay.count() > 0 && !Wait(reply.delay)) {
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.announced) {
      // httplib calls the provider after Handle has returned, when `reply` is gone, so the body
      // and the countdown live on the heap, shared by the provider's copies.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      auto left = std::make_shared<size_t>(std::max<size_t>(reply.repeat, 1));
      const bool hold = reply.hold;
      // httplib asks again until the announced length is reached. With 10 announced, a body of 4
      // bytes and `repeat` 3, the writes reach 4, 8 and 12, past the length; with `repeat` 2 they
      // reach 8, and the next call returns false, which cuts the answer short.
      res.set_content_provider(static_cast<size_t>(*reply.announced), reply.content_type,
                               [this, body, left, hold](size_t, size_t, httplib::DataSink& sink) {
                                 if (*left == 0 && hold) HoldUntilStopped();
                                 if (*left == 0 || !Wait(std::chrono::milliseconds(0))) return false;
                                 --*left;
                                 if (!sink.write(body->data(), body->size())) return false;
                                 repeated_sent += body->size();
                                 return true;
                               });
      return httplib::Server::HandlerResponse::Handled;
    }
    if (reply.repeat > 1) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      auto left = std::make_shared<size_t>(reply.repeat);
      const bool hold = reply.hold;
      res.set_chunked_content_provider(reply.content_type, [this, body, left, hold](size_t, httplib::DataSink& sink) {
        // Returning false without done() leaves out the closing chunk, so the client never sees a
        // complete body.
        if (*left == 0 && hold) {
          HoldUntilStopped();
          return false;
        }
        if (*left == 0 || !Wait(std::chrono::milliseconds(0))) {
          sink.done();
          return true;
        }
        --*left;
        if (!sink.write(body->data(), body->size())) return false;
        repeated_sent += body->size();
        return true;
      });
      return httplib::Server::HandlerResponse::Handled;
    }
    if (reply.pause.count() == 0) {
      res.set_content(reply.body, reply.content_type);
      return httplib::Server::HandlerResponse::Handled;
    }
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // A piece of 0 bytes would never move the offset forward, so it counts as 1.
    size_t piece = reply.piece == 0 ? 1 : reply.piece;
    std::chrono::milliseconds pause = reply.pause;
    res.set_content_provider(body->size(), reply.content_type,
                             [this, body, piece, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                               // The first piece goes at once and the pause comes before each
                               // later one: 2500 bytes in pieces of 1024 go out as 1024, 1024 and
                               // 452, with two pauses.
                               if (offset > 0 && !Wait(pause)) return false;
                               size_t n = std::min({piece, length, body->size() - offset});
                               return sink.write(body->data() + offset, n);
                             });
    return httplib::Server::HandlerResponse::Handled;
  }
};

HttpsDouble::HttpsDouble(CertFiles cert, std::string address) : state_(std::make_unique<State>()) {
  state_->cert = std::move(cert);
  state_->address = std::move(address);
}

HttpsDouble::~HttpsDouble() {
  {
    // Set under the lock, so that no waiter can test the flag, miss the notification and then
    // sleep on.
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
  }
  state_->stopped_cv.notify_all();
  if (state_->server) state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string HttpsDouble::Start() {
  if (state_->cert.cert.empty() != state_->cert.key.empty()) return "a certificate without its key, or a key alone";
  if (state_->cert.cert.empty()) {
    state_->server = std::make_unique<httplib::Server>();
  } else {
    state_->server = std::make_unique<httplib::SSLServer>(state_->cert.cert.c_str(), state_->cert.key.c_str());
  }
  httplib::Server& server = *state_->server;
  if (!server.is_valid()) return "the certificate or key cannot be loaded: " + state_->cert.cert;
  // The handlers keep this raw pointer; it stays valid because the destructor joins the server's
  // thread before State is freed.
  State* state = state_.get();
  // Routes rather than a pre-routing handler: only a route sees the body
  // of the request, and one whose body is left unread garbles the next
  // request on the connection.
  auto handle = [state](const httplib::Request& req, httplib::Response& res) { state->Handle(req, res); };
  server.Get(".*", handle);
  server.Post(".*", handle);
  server.Put(".*", handle);
  server.Patch(".*", handle);
  server.Delete(".*", handle);
  server.Options(".*", handle);
  // As many requests on one connection as a test sends (httplib closes one
  // after five otherwise).
  server.set_keep_alive_max_count(1000);
  // Each answer at once, rather than after the client's delayed ACK.
  server.set_tcp_nodelay(true);
  // Bound before the thread starts, so that the port is known and a failure can still be returned
  // from here.
  state_->port = server.bind_to_any_port(state_->address);
  if (state_->port <= 0) return "cannot bind to " + state_->address;
  state_->thread = std::thread([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server.is_running() ? "" : "the server did not start";
}

void HttpsDouble::Serve(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->replies[path] = std::move(reply);
}

void HttpsDouble::Answer(Answerer answerer) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->answerer = std::move(answerer);
}

std::vector<HttpsDouble::Request> HttpsDouble::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

void HttpsDouble::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->requests.clear();
}

size_t HttpsDouble::RepeatedBytesSent() const { return state_->repeated_sent; }

const std::string& HttpsDouble::address() const { return state_->address; }
int HttpsDouble::port() const { return state_->port; }

std::string HttpsDouble::URL(const std::string& path) const {
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port 8080
  // gives "[::1]:8080".
  std::string host = state_->address.find(':') != std::string::npos ? "[" + state_->address + "]" : state_->address;
  return (state_->cert.cert.empty() ? "http://" : "https://") + host + ":" + std::to_string(state_->port) + path;
}

}  // namespace traskel::tests::support

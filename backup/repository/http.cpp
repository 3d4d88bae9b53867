/*
 * Sends HTTP requests through libcurl and reuses its handles, so that later requests can keep
 * their connections. Do takes an idle handle or a new one, sets it up, runs the transfer and gives
 * it back; the mutex guards only the idle list, and a handle in use belongs to one call. During
 * the transfer, callbacks share one Transfer: successful data goes to the caller's sink if there
 * is one, everything else to a bounded string. An HTTP error status is not a failure here: callers
 * must check the status of the Response.
 */
#include "backup/repository/http.h"

#include <fmt/format.h>

#include "util/net/curl.h"

namespace backup::repository::http {

namespace {

// Lives on the stack of Do and is reached by the callbacks through a raw pointer, so it must
// outlast easy_perform.
struct Transfer {
  const util::ContextPtr* ctx;
  util::Writer* sink;
  std::string body;
  long status = 0;
  CURL* handle;
  const util::CurlApi* curl;
  // Kept here because libcurl reports a refused chunk only as a general write error.
  util::Error sink_error;
  bool too_large = false;
};

// Returning fewer bytes than were given makes libcurl abort the transfer.
size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->status == 0) t->curl->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
  // Only 2xx data reaches the sink, so a store's error document never ends up in a downloaded
  // object.
  if (t->sink != nullptr && t->status >= 200 && t->status < 300) {
    if (util::Error err = t->sink->Write(std::string_view(data, len))) {
      t->sink_error = err;
      return 0;
    }
    return len;
  }
  // Checked before appending: a body of exactly the limit passes, and one byte more ends the
  // transfer.
  if (t->body.size() + len > kMaxBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

size_t NoData(char*, size_t, size_t, void*) { return 0; }

// A nonzero return aborts the transfer, which is how a cancelled context interrupts a running
// request.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (*t->ctx)->Done() ? 1 : 0;
}

// Idle handles kept beyond this many are closed: as many threads as ever
// sent requests at once keep their connections.
constexpr size_t kMaxIdleHandles = 16;

}  // namespace

Client::~Client() {
  // Takes no lock, so no other thread may still be using the client.
  if (idle_.empty()) return;
  const util::CurlApi& c = util::Curl();
  for (void* h : idle_) c.easy_cleanup(static_cast<CURL*>(h));
}

// Prefers the handle given back last. The result is null if libcurl cannot make a new one.
void* Client::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return util::Curl().easy_init();
}

void Client::GiveBack(void* handle) {
  const util::CurlApi& c = util::Curl();
  // Options back to their defaults; the connection cache stays.
  c.easy_reset(static_cast<CURL*>(handle));
  {
    std::lock_guard lock(mu_);
    // With 16 handles idle, a 17th is closed instead, after the lock is released.
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  c.easy_cleanup(static_cast<CURL*>(handle));
}

util::Result<Response> Client::Do(const util::ContextPtr& ctx, const Request& request) {
  const util::Result<util::CurlApi>& loaded = util::LoadCurl();
  if (!loaded.ok()) return loaded.error();
  const util::CurlApi& c = *loaded;
  // Checked before a handle is taken, so this return has nothing to give back.
  if (ctx->Done()) return ctx->Err();
  CURL* h = static_cast<CURL*>(Take());
  if (h == nullptr) return util::MakeError("cannot start an HTTP request");
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.Headers) {
    // libcurl copies the string, so the temporary may go.
    headers = c.slist_append(headers, (name + ": " + value).c_str());
  }
  Transfer t{&ctx, request.Sink, {}, 0, h, &c, {}};
  c.easy_setopt(h, CURLOPT_URL, request.URL.c_str());
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for timeouts, which is unsuited to several threads.
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // Gives up after 60 seconds below one byte per second. There is no limit on total time, so a
  // large download may run as long as data moves.
  c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Without this libcurl never calls OnProgress, and cancelling would not stop a transfer.
  c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  c.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.Method == "HEAD") {
    c.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.Method == "PUT") {
    // An upload of nothing, sent with its length: libcurl adds neither
    // Content-Type nor Expect, so every header it signs is one it sends.
    c.easy_setopt(h, CURLOPT_UPLOAD, 1L);
    c.easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    c.easy_setopt(h, CURLOPT_READFUNCTION, &NoData);
  } else if (request.Method == "POST") {
    // libcurl does not copy this body, so the request must live until the transfer ends. The
    // explicit size allows zero bytes in it.
    c.easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
  } else if (request.Method != "GET") {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  if (!request.AWSSigV4.empty()) {
    c.easy_setopt(h, CURLOPT_AWS_SIGV4, request.AWSSigV4.c_str());
    c.easy_setopt(h, CURLOPT_USERPWD, request.User.c_str());
  }
  CURLcode code = c.easy_perform(h);
  long status = 0;
  // Read before the handle goes back, as another thread may take it at once.
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  GiveBack(h);
  c.slist_free_all(headers);
  // This and the size check come before the result code, which for both would be the same write
  // error.
  if (t.sink_error) return t.sink_error;
  if (t.too_large) {
    // The address is cut at its query, which stays out of the message.
    return util::Errorf("{} {}: the store's answer is larger than {} MiB, more than any store sends", request.Method,
                        request.URL.substr(0, request.URL.find('?')), kMaxBodyBytes >> 20);
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx->Done()) return ctx->Err();
  if (code != CURLE_OK) {
    return util::Errorf("{} {}: {}", request.Method, request.URL.substr(0, request.URL.find('?')),
                        c.easy_strerror(code));
  }
  return Response{status, std::move(t.body)};
}

// For <Error><Code>AccessDenied</Code></Error> the tag opens at 7 and closes at 25, so 12
// characters from 13 are returned. Without a complete pair of tags the body's first line serves
// instead.
std::string ErrorCode(const std::string& body) {
  size_t open = body.find("<Code>");
  if (open != std::string::npos) {
    size_t close = body.find("</Code>", open);
    if (close != std::string::npos) return body.substr(open + 6, close - open - 6);
  }
  return body.substr(0, body.find('\n'));
}

}  // namespace backup::repository::http

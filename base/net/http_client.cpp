#include "base/net/http_client.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "base/core/shared_library.h"
#include "base/core/textcompat.h"
#include "base/crypto/libcrypto.h"
#include "base/fs/fs.h"
#include "base/net/curl.h"
#include "base/text/text_format.h"

namespace traskel::base::net::http {

// An easy handle and the multi handle that drives it. The multi handle owns
// the connection cache: a connection an exchange leaves open stays with the
// slot for the next exchange that takes it.
struct Slot {
  Slot() : easy(Curl().easy_init()), multi(Curl().multi_init()) {}
  ~Slot() {
    if (easy != nullptr) Curl().easy_cleanup(easy);
    if (multi != nullptr) Curl().multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  CURL* easy;
  CURLM* multi;
};

// Shared with the context's callback, which may run after the exchange is
// gone: it wakes the exchange's wait while the multi handle is in use.
struct Wakeup {
  std::mutex mu;
  CURLM* multi = nullptr;
};

struct Client::Pool {
  explicit Pool(ClientOptions o) : options(std::move(o)) {}

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    if (slot->easy == nullptr || slot->multi == nullptr) return nullptr;
    return slot;
  }

  // The text of the extra CA file, read once for the client (a pipe, the
  // shell's <(...), gives its text only once) and through the bounded
  // reader: handed to OpenSSL by name, a pipe without a writer would hold
  // the handshake for ever, deaf to the interrupt.
  core::Result<std::shared_ptr<const std::string>> ExtraAuthorities() {
    const std::string& file = options.tls.extra_ca_file;
    std::lock_guard lock(extra_mu);
    if (extra_pem) return extra_pem;
    static const std::shared_ptr<fs::Fs> os = fs::NewOsFs();
    core::Result<std::string> text = fs::ReadFileAtMost(*os, file, fs::kMaxNamedFileBytes);
    if (!text.ok()) return core::Wrapf(text.error(), "cannot read the CA file {}", file);
    extra_pem = std::make_shared<const std::string>(std::move(*text));
    return extra_pem;
  }

  void GiveBack(std::unique_ptr<Slot> slot) {
    // Options back to their defaults; the connections stay.
    Curl().easy_reset(slot->easy);
    std::lock_guard lock(mu);
    if (idle.size() < options.max_idle) idle.push_back(std::move(slot));
  }

  const ClientOptions options;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
  std::mutex extra_mu;
  std::shared_ptr<const std::string> extra_pem;
};

namespace {

std::string ReasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

void SetTls(CURL* h, const TlsSettings& tls) {
  const CurlApi& c = Curl();
  if (!tls.ca_file.empty()) c.easy_setopt(h, CURLOPT_CAINFO, tls.ca_file.c_str());
  if (!tls.ca_dir.empty()) c.easy_setopt(h, CURLOPT_CAPATH, tls.ca_dir.c_str());
  if (!tls.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_COPY};
    c.easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!tls.client_cert_pem.empty() && !tls.client_key_pem.empty()) {
    curl_blob cert{const_cast<char*>(tls.client_cert_pem.data()), tls.client_cert_pem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(tls.client_key_pem.data()), tls.client_key_pem.size(), CURL_BLOB_COPY};
    c.easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    c.easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
    c.easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    c.easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
  }
  c.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, tls.verify ? 1L : 0L);
  c.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, tls.verify ? 2L : 0L);
}

// What every handle of the client is set to, whatever it is used for.
void SetCommon(CURL* h, const ClientOptions& o, const std::string& url) {
  const CurlApi& c = Curl();
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, o.protocols.c_str());
  if (o.connect_timeout.count() > 0) {
    c.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  }
  if (o.low_speed_bytes > 0 && o.low_speed_time.count() > 0) {
    c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
    c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
  }
  if (!o.proxy_from_environment) c.easy_setopt(h, CURLOPT_PROXY, "");
  SetTls(h, o.tls);
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The codings of a comma-separated list, each in lower case, with x-gzip
// read as the gzip it names.
std::vector<std::string> Codings(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    item = TrimBlanks(item.substr(0, item.find(';')));
    if (!item.empty()) {
      std::string coding = text::Lower(item);
      out.push_back(coding == "x-gzip" ? "gzip" : coding);
    }
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

bool TransferError::TimedOut() const { return Code == CURLE_OPERATION_TIMEDOUT; }

std::string BodyTooLargeError::Message() const { return fmt::format("the answer is larger than {} bytes", Limit); }

std::string HeadersTooLargeError::Message() const {
  return fmt::format("the answer's header section is larger than {} bytes", Limit);
}

// ---------------------------------------------------------------------------
// An exchange, driven step by step by whoever reads it.

struct Exchange::State {
  State(std::shared_ptr<Client::Pool> p, std::unique_ptr<Slot> s, core::ContextPtr c, Request r)
      : pool(std::move(p)),
        slot(std::move(s)),
        ctx(std::move(c)),
        request(std::move(r)),
        wakeup(std::make_shared<Wakeup>()) {
    errbuf[0] = '\0';
  }

  ~State() {
    subscription.Release();
    {
      std::lock_guard lock(wakeup->mu);
      wakeup->multi = nullptr;
    }
    Curl().multi_remove_handle(slot->multi, slot->easy);
    if (headers != nullptr) Curl().slist_free_all(headers);
    // A spoiled connection goes with its handle.
    if (spoiled) {
      slot.reset();
      return;
    }
    pool->GiveBack(std::move(slot));
  }

  // Bytes wait on the connection the finished exchange leaves open.
  bool ExcessWaits() const {
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (Curl().easy_getinfo(slot->easy, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
      return false;
    }
    char byte;
    return ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  void Begin() {
    const CurlApi& c = Curl();
    CURL* h = slot->easy;
    const ClientOptions& o = pool->options;
    SetCommon(h, o, request.url);
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    if (!o.tls.extra_ca_file.empty()) {
      c.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &State::OnSslContext);
      c.easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    }
    if (!AcceptEncoding().empty()) c.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, AcceptEncoding().c_str());
    started = std::chrono::steady_clock::now();
    if (request.timeout.count() > 0 && request.min_rate == 0) {
      c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    for (const auto& [name, value] : request.headers) headers = c.slist_append(headers, (name + ": " + value).c_str());
    if (headers != nullptr) c.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    const std::string& method = request.method;
    if (method == "GET") {
      c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      c.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT") {
      // An upload sent with its length: libcurl adds neither Content-Type
      // nor Expect for an empty one, so every header it signs is one it sends.
      c.easy_setopt(h, CURLOPT_UPLOAD, 1L);
      c.easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      c.easy_setopt(h, CURLOPT_READFUNCTION, &State::OnUpload);
      c.easy_setopt(h, CURLOPT_READDATA, this);
    } else if (method == "POST") {
      c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!request.aws_sigv4.empty()) {
      c.easy_setopt(h, CURLOPT_AWS_SIGV4, request.aws_sigv4.c_str());
      c.easy_setopt(h, CURLOPT_USERPWD, request.user.c_str());
    }
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &State::OnBody);
    c.easy_setopt(h, CURLOPT_WRITEDATA, this);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &State::OnHeader);
    c.easy_setopt(h, CURLOPT_HEADERDATA, this);
    c.multi_add_handle(slot->multi, h);
    wakeup->multi = slot->multi;
    if (ctx) {
      subscription = ctx->OnDone([w = std::weak_ptr<Wakeup>(wakeup)] {
        if (auto wake = w.lock()) {
          std::lock_guard lock(wake->mu);
          if (wake->multi != nullptr) Curl().multi_wakeup(wake->multi);
        }
      });
    }
  }

  // One round of the exchange: work, and unless that finished it or gave
  // what the caller waits for, wait (at most a second, or until the context
  // ends) for the sockets.
  template <class Ready>
  core::Error Step(Ready ready) {
    if (ctx && ctx->Done()) return ctx->Err();
    int running = 0;
    CURLMcode mc = Curl().multi_perform(slot->multi, &running);
    if (mc != CURLM_OK) return core::MakeError(Curl().multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = Curl().multi_info_read(slot->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done || ready()) return {};
    int wait_ms = 1000;
    if (request.timeout.count() > 0 && request.min_rate > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline() - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        done = true;
        own_deadline = true;
        result = CURLE_OPERATION_TIMEDOUT;
        std::snprintf(errbuf, sizeof errbuf, "the answer came slower than %zu bytes a second (%zu bytes in %lld ms)",
                      request.min_rate, received,
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count()));
        return {};
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
    }
    mc = Curl().multi_poll(slot->multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return core::MakeError(Curl().multi_strerror(mc));
    if (ctx && ctx->Done()) return ctx->Err();
    return {};
  }

  // The moving deadline of a request with a timeout and a rate.
  std::chrono::steady_clock::time_point Deadline() const {
    const auto earned = std::chrono::milliseconds(static_cast<long long>(
        std::min<double>(static_cast<double>(received) * 1000.0 / static_cast<double>(request.min_rate), 1e12)));
    return started + request.timeout + earned;
  }

  core::Error WaitForHeaders() {
    while (!headers_done && !done) {
      if (core::Error err = Step([this] { return headers_done; })) return err;
    }
    return FailureOfTransfer();
  }

  core::Error RunToEnd() {
    while (!done) {
      if (core::Error err = Step([] { return false; })) return err;
    }
    return FailureOfTransfer();
  }

  core::Error FailureOfTransfer() const {
    if (headers_too_large) return core::Make<HeadersTooLargeError>(request.max_header_bytes);
    if (!unasked_coding.empty()) {
      std::string text = fmt::format("the answer came in the coding \"{}\", which the request did not ask for ({})",
                                     unasked_coding, AcceptEncoding());
      return core::Make<TransferError>(static_cast<int>(CURLE_BAD_CONTENT_ENCODING), text, text);
    }
    if (!done || result == CURLE_OK) return {};
    std::string detail = Trimmed(!ssl_error.empty() ? ssl_error : errbuf);
    std::string summary = result == CURLE_OPERATION_TIMEDOUT ? BoundReached(detail) : Curl().easy_strerror(result);
    return core::Make<TransferError>(static_cast<int>(result), std::move(summary), std::move(detail));
  }

  // The codings this request asks for ("" none).
  const std::string& AcceptEncoding() const {
    return request.accept_encoding ? *request.accept_encoding : pool->options.accept_encoding;
  }

  // Which bound a timed-out exchange reached, in words: libcurl says only
  // "Timeout was reached" whichever it was.
  std::string BoundReached(const std::string& detail) const {
    const ClientOptions& o = pool->options;
    if (own_deadline) return detail;
    if (detail.rfind("Operation too slow", 0) == 0 && o.low_speed_bytes > 0) {
      return fmt::format("the answer stalled: less than {} byte{} a second for {}", o.low_speed_bytes,
                         o.low_speed_bytes == 1 ? "" : "s", core::FormatDuration(o.low_speed_time));
    }
    // Still connecting (the TLS handshake too): the nearer of the connect's
    // bound and the whole exchange's.
    const bool connecting = detail.find("onnect") != std::string::npos ||
                            detail.find("SSL connection timeout") != std::string::npos ||
                            detail.rfind("Resolving", 0) == 0;
    std::chrono::milliseconds connect = o.connect_timeout;
    if (request.timeout.count() > 0 && (connect.count() == 0 || request.timeout < connect)) connect = request.timeout;
    if (connecting && connect.count() > 0) {
      return fmt::format("could not connect within {}", core::FormatDuration(connect));
    }
    if (request.timeout.count() > 0) {
      return fmt::format("no whole answer within {}", core::FormatDuration(request.timeout));
    }
    return Curl().easy_strerror(result);
  }

  long Status() const {
    long code = 0;
    Curl().easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // The authorities of the extra file (its text, read when the exchange
  // started) join those already trusted; a file that holds none fails the
  // exchange.
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* self) {
    auto* s = static_cast<State*>(self);
    const std::string& file = s->pool->options.tls.extra_ca_file;
    // libssl is libcurl's (loaded with it), never linked: only this callback
    // needs a function of its own.
    static const auto cert_store = []() -> X509_STORE* (*)(const SSL_CTX*) {
      X509_STORE* (*fn)(const SSL_CTX*) = nullptr;
      if (core::Result<core::SharedLibrary> lib = core::SharedLibrary::Open("libssl.so.3", "libssl"); lib.ok()) {
        lib->Bind(fn, "SSL_CTX_get_cert_store").Ignore();
      }
      return fn;
    }();
    if (cert_store == nullptr) {
      s->ssl_error = "cannot load libssl to read the CA file " + file;
      return CURLE_SSL_CACERT_BADFILE;
    }
    const core::Result<crypto::CryptoApi>& crypto = crypto::LoadCrypto();
    if (!crypto.ok()) {
      s->ssl_error = "cannot load libcrypto to read the CA file " + file;
      return CURLE_SSL_CACERT_BADFILE;
    }
    X509_STORE* store = cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    const std::string& pem = s->extra_pem ? *s->extra_pem : std::string();
    BIO* in = crypto->BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    while (in != nullptr) {
      X509* cert = crypto->PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      if (crypto->X509_STORE_add_cert(store, cert) == 1) ++added;
      crypto->X509_free(cert);
    }
    if (in != nullptr) crypto->BIO_free(in);
    // The end of the text is an error of its own ("no start line").
    crypto->ERR_clear_error();
    if (added == 0) {
      s->ssl_error = "cannot read the CA file " + file + ": it holds no PEM certificate";
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }

  static size_t OnUpload(char* out, size_t size, size_t n, void* self) {
    auto* s = static_cast<State*>(self);
    size_t len = std::min(size * n, s->request.body.size() - s->uploaded);
    std::memcpy(out, s->request.body.data() + s->uploaded, len);
    s->uploaded += len;
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<State*>(self);
    s->headers_done = true;
    if (s->on_body) {
      s->received += size * n;
      return s->on_body(std::string_view(data, size * n)) ? size * n : 0;
    }
    // Read as it arrives: what its reader has not taken yet stays bounded
    // (a compressed answer may decode to far more than came), and libcurl
    // reads no more until Read has taken it. The same data comes again.
    if (s->body.size() - s->pos >= kMaxUnread) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s->received += size * n;
    s->body.append(data, size * n);
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<State*>(self);
    s->received += size * n;
    s->header_bytes += size * n;
    if (s->request.max_header_bytes > 0 && s->header_bytes > s->request.max_header_bytes) {
      s->headers_too_large = true;
      return 0;
    }
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      size_t space = line.find(' ');
      std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
      while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
      s->status_line = std::string(status);
      s->informational = !status.empty() && status[0] == '1';
      s->fields.clear();
    } else if (line.empty() && !s->informational) {
      s->headers_done = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = TrimBlanks(line.substr(colon + 1));
      // libcurl undoes every coding it knows once any is asked for: one the
      // request did not ask for ends the exchange before a byte of it is
      // decoded (a zstd answer may decode to gigabytes from kilobytes).
      if (!s->informational && !s->AcceptEncoding().empty() && text::Lower(name) == "content-encoding") {
        const std::vector<std::string> asked = Codings(s->AcceptEncoding());
        for (const std::string& coding : Codings(value)) {
          if (coding != "identity" && std::find(asked.begin(), asked.end(), coding) == asked.end()) {
            s->unasked_coding = coding;
            return 0;
          }
        }
      }
      s->fields.emplace_back(std::string(name), std::string(value));
    }
    return size * n;
  }

  std::shared_ptr<Client::Pool> pool;
  std::unique_ptr<Slot> slot;
  core::ContextPtr ctx;
  Request request;
  std::shared_ptr<Wakeup> wakeup;
  core::Subscription subscription;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE];
  std::string ssl_error;  // set by OnSslContext
  std::string status_line;
  bool informational = false;
  // The header fields of the answer so far.
  std::vector<std::pair<std::string, std::string>> fields;
  size_t header_bytes = 0;  // of every status and header line so far
  bool headers_too_large = false;
  // A coding of the answer that the request did not ask for.
  std::string unasked_coding;
  // The text of the extra CA file, when the client has one.
  std::shared_ptr<const std::string> extra_pem;
  // The exchange ended at its moving deadline (timeout and least rate).
  bool own_deadline = false;
  bool headers_done = false;
  bool done = false;
  bool spoiled = false;  // the connection is not to be used again
  CURLcode result = CURLE_OK;
  size_t uploaded = 0;
  std::chrono::steady_clock::time_point started;
  size_t received = 0;  // bytes of the answer, headers included
  // Where the body goes when set (false ends the exchange), else kept for Read.
  std::function<bool(std::string_view)> on_body;
  std::string body;
  size_t pos = 0;
  // The body read as it arrives keeps at most about this much unread.
  static constexpr size_t kMaxUnread = size_t(1) << 20;
  bool paused = false;
};

Exchange::Exchange(std::unique_ptr<State> state) : state_(std::move(state)) {}
Exchange::~Exchange() = default;

core::Error Exchange::WaitForHeaders() { return state_->WaitForHeaders(); }

long Exchange::Status() const { return state_->Status(); }

std::string Exchange::StatusText() const {
  std::string text = state_->status_line;
  if (text.find(' ') == std::string::npos) {
    std::string reason = ReasonPhrase(Status());
    if (text.empty()) text = std::to_string(Status());
    if (!reason.empty()) text += " " + reason;
  }
  return text;
}

std::string Exchange::RedirectURL() const {
  char* location = nullptr;
  Curl().easy_getinfo(state_->slot->easy, CURLINFO_REDIRECT_URL, &location);
  return location ? location : "";
}

core::Result<size_t> Exchange::Read(char* out, size_t size) {
  State& s = *state_;
  while (s.pos == s.body.size()) {
    s.body.clear();
    s.pos = 0;
    if (s.paused) {
      // Delivers what libcurl kept back, at once or with the next step.
      s.paused = false;
      Curl().easy_pause(s.slot->easy, CURLPAUSE_CONT);
      continue;
    }
    if (s.done) {
      if (core::Error err = s.FailureOfTransfer()) return err;
      return size_t{0};
    }
    if (core::Error err = s.Step([&s] { return s.pos < s.body.size(); })) return err;
  }
  size_t n = std::min(size, s.body.size() - s.pos);
  std::memcpy(out, s.body.data() + s.pos, n);
  s.pos += n;
  return n;
}

// ---------------------------------------------------------------------------
// Raw connections.

RawConnection::~RawConnection() { Curl().easy_cleanup(static_cast<CURL*>(handle_)); }

core::Error RawConnection::SendAll(const core::ContextPtr& ctx, std::string_view data,
                                   std::chrono::milliseconds stall) {
  CURL* h = static_cast<CURL*>(handle_);
  auto moved = std::chrono::steady_clock::now();
  while (!data.empty()) {
    if (ctx && ctx->Done()) return ctx->Err();
    size_t sent = 0;
    CURLcode rc = Curl().easy_send(h, data.data(), data.size(), &sent);
    if (rc == CURLE_AGAIN) {
      if (stall.count() > 0 && std::chrono::steady_clock::now() - moved > stall) {
        return core::Make<TransferError>(static_cast<int>(CURLE_OPERATION_TIMEDOUT),
                                         Curl().easy_strerror(CURLE_OPERATION_TIMEDOUT), "the peer takes nothing");
      }
      struct pollfd p{socket_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (rc != CURLE_OK) return core::Make<TransferError>(static_cast<int>(rc), Curl().easy_strerror(rc), "");
    data.remove_prefix(sent);
    moved = std::chrono::steady_clock::now();
  }
  return {};
}

core::Result<bool> RawConnection::ReadSome(std::string& into, size_t bound) {
  CURL* h = static_cast<CURL*>(handle_);
  char buffer[65536];
  pending_ = false;
  for (size_t total = 0; total < bound;) {
    size_t n = 0;
    CURLcode rc = Curl().easy_recv(h, buffer, sizeof buffer, &n);
    if (rc == CURLE_AGAIN) return true;
    if (rc != CURLE_OK) return core::Make<TransferError>(static_cast<int>(rc), Curl().easy_strerror(rc), "");
    if (n == 0) return false;
    into.append(buffer, n);
    total += n;
  }
  pending_ = true;
  return true;
}

// ---------------------------------------------------------------------------
// The client.

Client::Client(ClientOptions options) : pool_(std::make_shared<Pool>(std::move(options))) {}

Client::~Client() = default;

core::Result<std::unique_ptr<Exchange>> Client::Start(const core::ContextPtr& ctx, const Request& request) {
  const core::Result<CurlApi>& loaded = LoadCurl();
  if (!loaded.ok()) return loaded.error();
  std::shared_ptr<const std::string> extra_pem;
  if (!pool_->options.tls.extra_ca_file.empty()) {
    auto read = pool_->ExtraAuthorities();
    if (!read.ok()) return read.error();
    extra_pem = std::move(*read);
  }
  std::unique_ptr<Slot> slot = pool_->Take();
  if (!slot) return core::MakeError("cannot start an HTTP request");
  auto state = std::make_unique<Exchange::State>(pool_, std::move(slot), ctx, request);
  state->extra_pem = std::move(extra_pem);
  state->Begin();
  return std::unique_ptr<Exchange>(new Exchange(std::move(state)));
}

core::Result<Response> Client::Do(const core::ContextPtr& ctx, const Request& request, core::Writer* sink,
                                  size_t max_body) {
  auto started = Start(ctx, request);
  if (!started.ok()) return started.error();
  Exchange::State& s = *(*started)->state_;
  Response response;
  core::Error sink_error;
  bool too_large = false;
  s.on_body = [&](std::string_view data) {
    if (response.status == 0) response.status = s.Status();
    if (sink != nullptr && response.status >= 200 && response.status < 300) {
      sink_error = sink->Write(data);
      return !sink_error;
    }
    if (response.body.size() + data.size() > max_body) {
      too_large = true;
      return false;
    }
    response.body.append(data);
    return true;
  };
  core::Error err = s.RunToEnd();
  if (sink_error) return sink_error;
  if (too_large) return core::Make<BodyTooLargeError>(max_body);
  if (err) return err;
  if (request.refuse_excess && s.ExcessWaits()) {
    s.spoiled = true;
    if (request.url.rfind("http:", 0) == 0) {
      return core::Make<TransferError>(static_cast<int>(CURLE_WEIRD_SERVER_REPLY),
                                       "the answer goes on past the length it announced", "");
    }
  }
  response.status = s.Status();
  response.headers = std::move(s.fields);
  Curl().easy_getinfo(s.slot->easy, CURLINFO_NUM_CONNECTS, &response.new_connections);
  char* location = nullptr;
  Curl().easy_getinfo(s.slot->easy, CURLINFO_REDIRECT_URL, &location);
  if (location) response.redirect_url = location;
  return response;
}

namespace {

int StopAtContextEnd(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const core::ContextPtr*>(ctx))->Done() ? 1 : 0;
}

}  // namespace

core::Result<std::unique_ptr<RawConnection>> Client::Connect(const core::ContextPtr& ctx, const std::string& url) {
  const core::Result<CurlApi>& loaded = LoadCurl();
  if (!loaded.ok()) return loaded.error();
  const CurlApi& c = *loaded;
  if (ctx && ctx->Done()) return ctx->Err();
  CURL* h = c.easy_init();
  if (h == nullptr) return core::MakeError("cannot start an HTTP request");
  SetCommon(h, pool_->options, url);
  c.easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  if (ctx) {
    c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &StopAtContextEnd);
    c.easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  }
  CURLcode rc = c.easy_perform(h);
  c.easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, nullptr);
  if (rc != CURLE_OK) {
    c.easy_cleanup(h);
    if (ctx && ctx->Done()) return ctx->Err();
    return core::Make<TransferError>(static_cast<int>(rc), c.easy_strerror(rc), "");
  }
  curl_socket_t sock = CURL_SOCKET_BAD;
  c.easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock);
  return std::unique_ptr<RawConnection>(new RawConnection(h, static_cast<int>(sock)));
}

std::string Client::Escape(std::string_view text) {
  if (!LoadCurl().ok()) return std::string(text);
  std::unique_ptr<Slot> slot = pool_->Take();
  if (!slot) return std::string(text);
  char* e = Curl().easy_escape(slot->easy, text.data(), static_cast<int>(text.size()));
  std::string out = e ? e : "";
  Curl().free(e);
  pool_->GiveBack(std::move(slot));
  return out;
}

std::string OverTls(const std::string& address) {
  if (address.rfind("http:", 0) == 0) return address;
  const size_t sep = address.find("://");
  if (sep == std::string::npos) return "https://" + address;
  const std::string scheme = text::Lower(std::string_view(address).substr(0, sep));
  return scheme == "http" || scheme == "https" ? "https" + address.substr(sep) : address;
}

}  // namespace traskel::base::net::http

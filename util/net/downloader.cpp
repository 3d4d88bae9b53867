/*
 * Streams the body of an HTTP GET through libcurl. Download checks the URL, makes one Transfer per
 * hop, follows redirects itself so that it can refuse a target, and wraps the transfer that
 * answers 200 in a Body. Data is pulled: nothing moves unless WaitForHeaders or Read calls Step,
 * which lets libcurl run the callbacks that fill the buffer and set the flags those two look at. A
 * context that ends wakes a waiting Step.
 */
#include "util/net/downloader.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "util/core/detail.h"
#include "util/core/shared_library.h"
#include "util/crypto/libcrypto.h"
#include "util/net/curl.h"

namespace util {
namespace {

using detail::WithStack;

constexpr int kMaxRedirects = 10;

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

std::string Scheme(const std::string& url) {
  size_t colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

// Shared with the context's callback, which may run after the transfer is
// gone: it wakes the transfer's wait while the multi handle lives.
struct Wakeup {
  std::mutex mu;
  CURLM* multi = nullptr;
};

// One GET of one URL, driven step by step by whoever reads it.
class Transfer {
 public:
  // Only sets up the handles; no request goes out until the first Step.
  Transfer(ContextPtr ctx, std::string url, const DownloaderOptions& options)
      : ctx_(std::move(ctx)), url_(std::move(url)), wakeup_(std::make_shared<Wakeup>()) {
    easy_ = Curl().easy_init();
    multi_ = Curl().multi_init();
    errbuf_[0] = '\0';
    Curl().easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    Curl().easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals, which would disturb a program with several threads.
    Curl().easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Redirects are left to Download, which gets the target from RedirectURL.
    Curl().easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    Curl().easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    Curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    // This file takes the place of libcurl's default CA file, while extra_ca_file is added to the
    // trusted ones by OnSslContext.
    if (!options.ca_file.empty()) Curl().easy_setopt(easy_, CURLOPT_CAINFO, options.ca_file.c_str());
    if (!options.extra_ca_file.empty()) {
      extra_ca_file_ = options.extra_ca_file;
      Curl().easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext);
      Curl().easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, this);
    }
    // libcurl undoes the compression, so OnBody receives, and Read hands out, decoded bytes.
    Curl().easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
    Curl().easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    Curl().easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    Curl().easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    Curl().easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    Curl().easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    Curl().multi_add_handle(multi_, easy_);
    // Set before the subscription, so that a callback finds the handle from the start.
    wakeup_->multi = multi_;
    if (ctx_) {
      // The weak pointer means the callback does not keep the Wakeup alive. multi_wakeup is made
      // to be called from another thread while multi_poll waits.
      subscription_ = ctx_->OnDone([w = std::weak_ptr<Wakeup>(wakeup_)] {
        if (auto wakeup = w.lock()) {
          std::lock_guard lock(wakeup->mu);
          if (wakeup->multi != nullptr) Curl().multi_wakeup(wakeup->multi);
        }
      });
    }
  }

  ~Transfer() {
    subscription_.Release();
    {
      // Taking the lock waits for a callback in the middle of its wakeup, and later ones find
      // null; only then may the multi handle be freed.
      std::lock_guard lock(wakeup_->mu);
      wakeup_->multi = nullptr;
    }
    // libcurl wants the easy handle taken out of the multi handle before either is cleaned up.
    Curl().multi_remove_handle(multi_, easy_);
    Curl().easy_cleanup(easy_);
    Curl().multi_cleanup(multi_);
  }

  // libcurl holds pointers to this object and to errbuf_, so a Transfer must stay at one address;
  // Download keeps it on the heap and passes the pointer on.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Drives the transfer until the response's status is known.
  Error WaitForHeaders() {
    // A transfer that fails before any response ends the loop through done_, and TransportError
    // gives the cause; while the transfer still runs, that is empty.
    while (!headers_done_ && !done_) {
      if (Error err = Step([this] { return headers_done_; })) return err;
    }
    return TransportError();
  }

  long Status() const {
    long code = 0;
    Curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  // "404 Not Found", as the server's status line gives it.
  std::string StatusText() const {
    std::string text = status_line_;
    // A bare "404" becomes "404 Not Found", and an empty text starts from the numeric status. A
    // code that ReasonPhrase does not list, such as 418, stays a bare number.
    if (text.find(' ') == std::string::npos) {
      std::string reason = ReasonPhrase(Status());
      if (text.empty()) text = std::to_string(Status());
      if (!reason.empty()) text += " " + reason;
    }
    return text;
  }

  std::string RedirectURL() const {
    // The string belongs to the easy handle, so it is copied; it stays null when the response
    // names no redirect target.
    char* location = nullptr;
    Curl().easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location);
    return location ? location : "";
  }

  // Up to `size` body bytes; 0 at the end.
  Result<size_t> Read(char* out, size_t size) {
    // libcurl runs only when the buffer is used up, so body bytes that came with the headers go
    // out first and a slow reader holds back the transfer. With 10 bytes buffered, reads of 4 give
    // 4, 4 and 2.
    while (pos_ == body_.size()) {
      body_.clear();
      pos_ = 0;
      if (done_) {
        // Reached only with an empty buffer, so bytes received before a failure are delivered
        // before its error.
        if (Error err = TransportError()) return err;
        return size_t{0};
      }
      if (Error err = Step([this] { return pos_ < body_.size(); })) return err;
    }
    size_t n = std::min(size, body_.size() - pos_);
    std::memcpy(out, body_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // One round of the transfer: work, and unless that finished it or gave
  // what the caller waits for, wait (at most a second, or until the context
  // ends) for the sockets.
  template <class Ready>
  Error Step(Ready ready) {
    if (ctx_ && ctx_->Done()) return ctx_->Err();
    int running = 0;
    CURLMcode mc = Curl().multi_perform(multi_, &running);
    if (mc != CURLM_OK) return MakeError(Curl().multi_strerror(mc));
    int queued = 0;
    // multi_perform returns CURLM_OK even when the transfer itself failed; its result comes only
    // through this message queue.
    while (CURLMsg* msg = Curl().multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Tested after the work and before the wait: otherwise data already in the buffer could sit
    // there for up to 1000 ms.
    if (done_ || ready()) return {};
    mc = Curl().multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return MakeError(Curl().multi_strerror(mc));
    // The poll may have been ended by the context's wakeup, so this reports the cancellation
    // without another round of work.
    if (ctx_ && ctx_->Done()) return ctx_->Err();
    return {};
  }

  Error TransportError() const {
    if (!done_ || result_ == CURLE_OK) return {};
    // The most specific cause wins: OnSslContext's own text, then libcurl's message, then the
    // general text for the code. errbuf_ is emptied in the constructor so that its first byte
    // tells whether libcurl wrote one.
    std::string cause = !ssl_error_.empty() ? ssl_error_ : errbuf_[0] ? errbuf_ : Curl().easy_strerror(result_);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    return MakeError(cause);
  }

  // The extra authorities join those already trusted; a file that cannot
  // be read fails the transfer.
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // libssl is libcurl's (loaded with it), never linked: only this callback
    // needs a function of its own.
    static const auto cert_store = []() -> X509_STORE* (*)(const SSL_CTX*) {
      X509_STORE* (*fn)(const SSL_CTX*) = nullptr;
      if (Result<SharedLibrary> lib = SharedLibrary::Open("libssl.so.3", "libssl"); lib.ok()) {
        lib->Bind(fn, "SSL_CTX_get_cert_store").Ignore();
      }
      return fn;
    }();
    if (cert_store == nullptr) {
      t->ssl_error_ = "cannot load libssl to read the CA file " + t->extra_ca_file_;
      return CURLE_SSL_CACERT_BADFILE;
    }
    const Result<CryptoApi>& crypto = LoadCrypto();
    if (!crypto.ok()) {
      t->ssl_error_ = "cannot load libcrypto to read the CA file " + t->extra_ca_file_;
      return CURLE_SSL_CACERT_BADFILE;
    }
    X509_STORE* store = cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (crypto->X509_STORE_load_file(store, t->extra_ca_file_.c_str()) != 1) {
      // An entry left in the thread's OpenSSL error queue could be taken for the failure of a
      // later TLS call.
      crypto->ERR_clear_error();
      t->ssl_error_ = "cannot read the CA file " + t->extra_ca_file_;
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // Body bytes mean that the headers are over, whatever OnHeader has seen.
    t->headers_done_ = true;
    t->body_.append(data, size * n);
    // Any other count would make libcurl abort the transfer.
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A new status line replaces the one before it: "HTTP/1.1 404 Not Found" leaves "404 Not
    // Found".
    if (line.rfind("HTTP/", 0) == 0) {
      size_t space = line.find(' ');
      std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
      while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
      t->status_line_ = std::string(status);
      // A 1xx block such as "100 Continue" also ends in a blank line; this flag keeps that line
      // from counting as the end of the final headers.
      t->informational_ = !status.empty() && status[0] == '1';
    } else if (line.empty() && !t->informational_) {
      t->headers_done_ = true;
    }
    return size * n;
  }

  ContextPtr ctx_;
  std::string url_;
  std::shared_ptr<Wakeup> wakeup_;
  Subscription subscription_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  std::string extra_ca_file_;
  std::string ssl_error_;  // set by OnSslContext
  std::string status_line_;
  bool informational_ = false;
  bool headers_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string body_;
  size_t pos_ = 0;
};

class Body final : public ReadCloser {
 public:
  Body(std::unique_ptr<Transfer> transfer, std::string url)
      : transfer_(std::move(transfer)), url_(std::move(url)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    if (!transfer_) return MakeError("read on closed response body");
    auto n = transfer_->Read(buffer, size);
    if (!n.ok()) return Wrapf(n.error(), "failed to read {}", url_);
    return n;
  }
  // Destroying the Transfer ends the request. A second Close does nothing, and a later Read
  // returns an error.
  void Close() override { transfer_.reset(); }

 private:
  std::unique_ptr<Transfer> transfer_;
  std::string url_;
};

// Parses without fetching. With no flags set, libcurl refuses a URL that has no scheme. The error
// begins with "parse", not "failed to read".
Error CheckURL(const std::string& url) {
  CURLU* parsed = Curl().url();
  CURLUcode rc = Curl().url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  Curl().url_cleanup(parsed);
  if (rc != CURLUE_OK) return Errorf("parse \"{}\": {}", url, Curl().url_strerror(rc));
  return {};
}

Result<std::unique_ptr<ReadCloser>> Download(const ContextPtr& ctx, const std::string& url,
                                             const DownloaderOptions& options) {
  if (!ctx) throw std::logic_error("DefaultDownloader needs a context");
  // Must come before CheckURL and Transfer, which call into libcurl through Curl().
  if (!LoadCurl().ok()) return WithStack(LoadCurl().error());
  if (Error err = CheckURL(url)) return WithStack(err);
  // Errors name the URL the caller asked for, even when a later hop failed.
  auto fail = [&](const Error& cause) { return Wrapf(cause, "failed to read {}", url); };
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    std::string scheme = Scheme(current);
    if (scheme != "http" && scheme != "https") {
      return fail(Errorf("unsupported protocol scheme \"{}\"", scheme));
    }
    // Each hop has handles of its own, and the transfer of a redirect is destroyed before the next
    // one is made.
    auto transfer = std::make_unique<Transfer>(ctx, current, options);
    if (Error err = transfer->WaitForHeaders()) return fail(err);
    long status = transfer->Status();
    std::string next = transfer->RedirectURL();
    // Other 3xx statuses, and a redirect without a target, fall through to HTTPStatusError like
    // any status but 200.
    bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 ||
                     status == 308) && !next.empty();
    if (!redirect) {
      if (status == 200) return std::unique_ptr<ReadCloser>(std::make_unique<Body>(std::move(transfer), url));
      return Make<HTTPStatusError>(url, status, transfer->StatusText());
    }
    // The counter holds the redirects already followed: after 10 of them, 10 + 1 > 10 stops the
    // loop, so at most 11 requests are made.
    if (redirects + 1 > kMaxRedirects) return fail(Errorf("stopped after {} redirects", kMaxRedirects));
    std::string next_scheme = Scheme(next);
    if (next_scheme != "http" && next_scheme != "https") {
      return fail(Errorf("refusing redirect to {}: only http and https are followed", next));
    }
    if (scheme == "https" && next_scheme == "http") {
      return fail(Errorf("refusing redirect from https to http ({})", next));
    }
    current = next;
  }
}

}  // namespace

std::string HTTPStatusError::Message() const { return fmt::format("failed to read {}: {}", URL, Text); }

Result<std::unique_ptr<ReadCloser>> DefaultDownloader(const ContextPtr& ctx, const std::string& url) {
  return Download(ctx, url, DownloaderOptions{});
}

URLDownloader NewDownloader(DownloaderOptions options) {
  // The options live in the closure and each call builds its own Transfer, so the function can be
  // called again and again.
  return [options = std::move(options)](const ContextPtr& ctx, const std::string& url) {
    return Download(ctx, url, options);
  };
}

}  // namespace util

/*
 * Turns a URL into a readable response body: both public entry points pass a client and options to
 * one loop, which starts a GET, waits for its headers, then hands over the body, follows a
 * redirect or fails. libcurl is loaded before the URL is checked, as the parser is libcurl's own.
 * Redirects are followed here, one request each, so that the scheme of every hop is checked before
 * anything is sent to it. The exchange that answered 200 moves into the returned body, which holds
 * it until closed.
 */
#include "base/net/downloader.h"

#include <algorithm>

#include "base/core/detail.h"
#include "base/core/shared_library.h"
#include "base/crypto/libcrypto.h"
#include "base/net/curl.h"
#include "base/net/http_client.h"
#include "base/text/text_format.h"

namespace traskel::base::net {
namespace {

using core::detail::WithStack;

constexpr int kMaxRedirects = 10;

std::string Scheme(const std::string& url) {
  size_t colon = url.find("://");
  return base::text::Lower(colon == std::string::npos ? "" : url.substr(0, colon));
}

class Body final : public ReadCloser {
 public:
  Body(std::unique_ptr<http::Exchange> transfer, std::string url)
      : transfer_(std::move(transfer)), url_(std::move(url)) {}

  core::Result<size_t> Read(char* buffer, size_t size) override {
    if (!transfer_) return core::MakeError("read on closed response body");
    auto n = transfer_->Read(buffer, size);
    if (!n.ok()) return core::Wrapf(n.error(), "failed to read {}", url_);
    return n;
  }
  // A null exchange is the mark of a closed body: a later Read fails, and a second Close does
  // nothing.
  void Close() override { transfer_.reset(); }

 private:
  std::unique_ptr<http::Exchange> transfer_;
  std::string url_;
};

core::Error CheckURL(const std::string& url) {
  CURLU* parsed = Curl().url();
  CURLUcode rc = Curl().url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  // The handle serves this check alone; rc outlives it, so it is released before either return.
  Curl().url_cleanup(parsed);
  if (rc != CURLUE_OK) return core::Errorf("parse \"{}\": {}", url, Curl().url_strerror(rc));
  return {};
}

http::ClientOptions ClientOptionsOf(const DownloaderOptions& options) {
  http::ClientOptions o;
  o.tls.ca_file = options.ca_file;
  o.tls.extra_ca_file = options.extra_ca_file;
  o.accept_encoding = "gzip";
  o.connect_timeout = options.connect_timeout;
  if (options.stall.count() > 0) {
    o.low_speed_bytes = 1;
    o.low_speed_time = options.stall;
  }
  return o;
}

core::Result<std::unique_ptr<ReadCloser>> Download(const core::ContextPtr& ctx, const std::string& url, Content content,
                                                   http::Client& client, const DownloaderOptions& options) {
  if (!ctx) throw std::logic_error("DefaultDownloader needs a context");
  if (!LoadCurl().ok()) return core::detail::WithStack(LoadCurl().error());
  if (core::Error err = CheckURL(url)) return core::detail::WithStack(err);
  // Names the URL first asked for, even when a later hop failed.
  auto fail = [&](const core::Error& cause) { return core::Wrapf(cause, "failed to read {}", url); };
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    std::string scheme = Scheme(current);
    if (scheme != "http" && scheme != "https") {
      return fail(core::Errorf("unsupported protocol scheme \"{}\"", scheme));
    }
    http::Request request{.url = current, .timeout = options.timeout, .min_rate = options.min_rate};
    if (content == Content::kArchive) {
      // No coding: "identity" said, as a request without the header would
      // leave the server free to choose one; nothing is decoded.
      request.headers = {{"Accept-Encoding", "identity"}};
      request.accept_encoding = "";
    }
    auto started = client.Start(ctx, request);
    if (!started.ok()) return fail(started.error());
    std::unique_ptr<http::Exchange> transfer = std::move(*started);
    if (core::Error err = transfer->WaitForHeaders()) return fail(err);
    long status = transfer->Status();
    std::string next = transfer->RedirectURL();
    // A redirect status without a target is taken as a final answer and ends as an
    // HTTPStatusError, as a 304 does.
    bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 ||
                     status == 308) && !next.empty();
    if (!redirect) {
      if (status == 200) return std::unique_ptr<ReadCloser>(std::make_unique<Body>(std::move(transfer), url));
      return core::Make<HTTPStatusError>(url, status, transfer->StatusText());
    }
    // Counts the hops already followed: at 9 the tenth is still taken (10 > 10 is false), at 10
    // the next one is refused.
    if (redirects + 1 > kMaxRedirects) return fail(core::Errorf("stopped after {} redirects", kMaxRedirects));
    std::string next_scheme = Scheme(next);
    if (next_scheme != "http" && next_scheme != "https") {
      return fail(core::Errorf("refusing redirect to {}: only http and https are followed", next));
    }
    // Compared with the hop that just answered, not with the first URL: http to https to http
    // fails at its second step.
    if (scheme == "https" && next_scheme == "http") {
      return fail(core::Errorf("refusing redirect from https to http ({})", next));
    }
    current = next;
  }
}

}  // namespace

std::string HTTPStatusError::Message() const { return fmt::format("failed to read {}: {}", URL, Text); }

core::Result<std::unique_ptr<ReadCloser>> DefaultDownloader(const core::ContextPtr& ctx, const std::string& url,
                                                            Content content) {
  // Kept for the whole process, with its connections.
  static http::Client* client = new http::Client(ClientOptionsOf(DownloaderOptions{}));
  return Download(ctx, url, content, *client, DownloaderOptions{});
}

URLDownloader NewDownloader(DownloaderOptions options) {
  // Shared by all copies of the returned function and freed with the last of them.
  auto client = std::make_shared<http::Client>(ClientOptionsOf(options));
  return [client, options](const core::ContextPtr& ctx, const std::string& url, Content content) {
    return Download(ctx, url, content, *client, options);
  };
}

}  // namespace traskel::base::net

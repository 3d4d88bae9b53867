// HTTP(S) downloads: the release index and the packages of the package
// installation pass through here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/core/stream.h"

namespace traskel::base::net {

// A response body; reading it may fail (a transfer cut short, the context
// ended). Closing it, or destroying it, ends the transfer.
class ReadCloser : public core::Reader {
 public:
  virtual void Close() = 0;
};

// A server answered with a status other than 200: "failed to read <url>:
// <status line>" ("404 Not Found"), found with err.As<HTTPStatusError>() so
// that callers can tell an answer from no answer.
class HTTPStatusError final : public core::ErrorInfo {
 public:
  HTTPStatusError(std::string url, long code, std::string text)
      : URL(std::move(url)), Code(code), Text(std::move(text)) {}
  std::string Message() const override;

  std::string URL;
  long Code;
  std::string Text;  // the status line after the version: "404 Not Found"
};

// What a download fetches. A document (an index, a version list) is asked
// for in gzip too and read decoded, its size counted decoded; an archive (a
// package file, compressed already) is asked for without a coding, so that
// its bytes on the wire are the bytes it has, and one that comes in a coding
// all the same is read as it came: the digest of the file judges it.
enum class Content { kDocument, kArchive };

using DownloadResult = core::Result<std::unique_ptr<ReadCloser>>;
// A function of (context, URL, what it fetches), or one of (context, URL)
// alone (a test's double), which serves both kinds alike.
template <class F>
concept DownloadsByContent =
    std::is_invocable_r_v<DownloadResult, F&, const core::ContextPtr&, const std::string&, Content>;
template <class F>
concept DownloadsAlike =
    !DownloadsByContent<F> && std::is_invocable_r_v<DownloadResult, F&, const core::ContextPtr&, const std::string&>;

// (context, URL, what it fetches) -> the body of a successful GET; the
// caller reads and closes it. Called without the third, it fetches a
// document.
class URLDownloader {
 public:
  URLDownloader() = default;
  template <DownloadsByContent F>
  URLDownloader(F f) : fn_(std::move(f)) {}
  template <DownloadsAlike F>
  URLDownloader(F f)
      : fn_([f = std::move(f)](const core::ContextPtr& ctx, const std::string& url, Content) mutable {
          return f(ctx, url);
        }) {}

  DownloadResult operator()(const core::ContextPtr& ctx, const std::string& url,
                            Content content = Content::kDocument) const {
    return fn_(ctx, url, content);
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<DownloadResult(const core::ContextPtr&, const std::string&, Content)> fn_;
};

struct DownloaderOptions {
  // PEM file of the certificate authorities to trust; empty for the system's.
  std::string ca_file;
  // PEM file of certificate authorities to trust besides the others (the
  // release service's, TRASKEL_RELEASE_SERVICE_CA_FILE).
  std::string extra_ca_file;
  // The most a connection may take to open.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // An answer that brings less than a byte a second over this long (its
  // status line and headers included) is given up.
  std::chrono::seconds stall = std::chrono::seconds(60);
  // Each request (every redirect its own) ends `timeout` after its start,
  // plus the time its bytes so far take at `min_rate` bytes a second: an
  // answer that arrives steadily takes as long as it needs, one that
  // trickles ends soon after `timeout`. Zero: no bound but the context's.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  size_t min_rate = 8192;
};

// A GET of `url` bound to `ctx` (cancelling it aborts the transfer) and to
// the bounds in time of DownloaderOptions' defaults, with proxies from the
// standard environment variables. Redirects are followed, at most 10, only
// to http and https and never from https to http; certificates and host
// names are always verified. A document comes decoded (gzip is asked for,
// and an answer in another coding is refused, naming it); an archive comes
// as the server sent it (Content above). Bounds on the body's size are its
// reader's. Fails with "failed to read <url>: <cause>" for a transport
// failure (a bound in time passed is one: the cause names it) and an
// HTTPStatusError for any status but 200.
core::Result<std::unique_ptr<ReadCloser>> DefaultDownloader(const core::ContextPtr& ctx, const std::string& url,
                                                            Content content = Content::kDocument);

// The same with options, as a URLDownloader.
URLDownloader NewDownloader(DownloaderOptions options);

}  // namespace traskel::base::net

// HTTP(S) downloads: the release index and the packages of the package
// installation pass through here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/core/context.h"
#include "util/core/result.h"
#include "util/core/stream.h"

namespace util {

// A response body; reading it may fail (a transfer cut short, the context
// ended). Closing it, or destroying it, ends the transfer.
class ReadCloser : public Reader {
 public:
  virtual void Close() = 0;
};

// (context, URL) -> the body of a successful GET; the caller reads and closes
// it.
using URLDownloader =
    std::function<Result<std::unique_ptr<ReadCloser>>(const ContextPtr& ctx, const std::string& url)>;

struct DownloaderOptions {
  // PEM file of the certificate authorities to trust; empty for the system's.
  std::string ca_file;
};

// A GET of `url` bound to `ctx` (cancelling it aborts the transfer, and
// nothing else limits its time), with proxies from the standard environment
// variables. Redirects are followed, at most 10, only to http and https and
// never from https to http; certificates and host names are always verified.
// Fails with "failed to read <url>: <cause>" for a transport failure and
// "failed to read <url>: <status line>" (404 Not Found) for any status but
// 200.
Result<std::unique_ptr<ReadCloser>> DefaultDownloader(const ContextPtr& ctx, const std::string& url);

// The same with options, as a URLDownloader.
URLDownloader NewDownloader(DownloaderOptions options);

}  // namespace util

// The few HTTP requests that the object-store clients make, over libcurl
// (loaded on first use, as the downloader does, so that commands that reach
// no object store start without it).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/core/context.h"
#include "util/core/result.h"
#include "util/core/stream.h"

namespace backup::repository::http {

struct Request {
  std::string Method = "GET";
  std::string URL;  // path and query already escaped
  std::vector<std::pair<std::string, std::string>> Headers;
  // When set, libcurl signs the request with AWS Signature Version 4:
  // "aws:amz:<region>:s3", with `User` "<access key>:<secret>". Every header
  // above (x-amz-content-sha256 too) is signed.
  std::string AWSSigV4;
  std::string User;
  // Where a 2xx answer's body goes; nullptr keeps it in Response::Body.
  util::Writer* Sink = nullptr;
};

struct Response {
  long Status = 0;
  std::string Body;  // any non-2xx body, and a 2xx body without a sink
};

// Sends the request; a transport failure (no answer) is the error. The
// context's end stops the transfer. Connecting waits at most 30 s and a
// transfer that moves nothing for 60 s is given up.
util::Result<Response> Do(const util::ContextPtr& ctx, const Request& request);

// The first "<Code>" of an XML error body, else the body's first line.
std::string ErrorCode(const std::string& body);

}  // namespace backup::repository::http

// The few HTTP requests that the object-store clients make, through the
// programs' HTTP client (base/net/http_client.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/core/stream.h"
#include "base/net/http_client.h"

namespace traskel::model::backup::repository::http {

struct Request {
  std::string Method = "GET";
  std::string URL;  // path and query already escaped
  std::vector<std::pair<std::string, std::string>> Headers;
  // When set, libcurl signs the request with AWS Signature Version 4:
  // "aws:amz:<region>:<service>", with `User` "<access key>:<secret>". Every header
  // above (x-amz-content-sha256 too) is signed.
  std::string AWSSigV4;
  std::string User;
  // The body of a POST.
  std::string Body;
  // Where a 2xx answer's body goes; nullptr keeps it in Response::Body.
  base::core::Writer* Sink = nullptr;
};

// The most a body kept in memory may hold: a listing page or an error
// answer of an honest store is far smaller.
inline constexpr size_t kMaxBodyBytes = 8 << 20;

struct Response {
  long Status = 0;
  std::string Body;  // any non-2xx body, and a 2xx body without a sink
};

// How long one request may take: `Base`, and besides the time what has
// arrived of its answer takes at `MinRate` bytes a second. An honest store
// answers a request without a body within seconds, and sends a listing page
// or an object far faster; one that trickles is given up.
struct Limits {
  std::chrono::milliseconds Base = std::chrono::seconds(60);
  size_t MinRate = 64 << 10;
  // The most one listing may take over all its pages.
  std::chrono::milliseconds ListTime = std::chrono::minutes(10);
};

// The requests of one object store's client. A request takes an idle
// handle of the HTTP client (or makes one) and gives it back when done; a
// handle keeps the connections its requests left open, so that the next
// request to the same server reuses one (keep-alive) instead of connecting
// anew. Requests from several threads run side by side, each on a handle of
// its own. Nothing of a request outlives it but its connection: every
// option, header and signature is set afresh for each.
class Client {
 public:
  explicit Client(Limits limits = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request; a transport failure (no answer) is the error. The
  // context's end stops the transfer. Connecting waits at most 30 s, a
  // transfer that moves nothing for 60 s is given up, and so is one that
  // outlasts its Limits. A body kept in memory that grows past kMaxBodyBytes
  // ends the request with an error.
  base::core::Result<Response> Do(const base::core::ContextPtr& ctx, const Request& request);
  const Limits& limits() const { return limits_; }

 private:
  base::net::http::Client client_;
  Limits limits_;
};
using ClientPtr = std::shared_ptr<Client>;

// A length as a listing writes it (decimal digits alone); none for any
// other text.
std::optional<uint64_t> ParseSize(std::string_view text);

// The first "<Code>" of an XML error body, else the body's first line.
std::string ErrorCode(const std::string& body);

}  // namespace traskel::model::backup::repository::http

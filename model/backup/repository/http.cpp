#include "model/backup/repository/http.h"

#include <fmt/format.h>

#include "base/net/curl.h"

namespace traskel::model::backup::repository::http {

namespace {

// Connecting waits at most 30 s and a transfer that moves nothing for 60 s
// is given up.
base::net::http::ClientOptions StoreOptions() {
  base::net::http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.low_speed_bytes = 1;
  o.low_speed_time = std::chrono::seconds(60);
  return o;
}

}  // namespace

Client::Client(Limits limits) : client_(StoreOptions()), limits_(limits) {}

base::core::Result<Response> Client::Do(const base::core::ContextPtr& ctx, const Request& request) {
  if (ctx->Done()) return ctx->Err();
  base::net::http::Request req;
  req.method = request.Method;
  req.url = request.URL;
  req.headers = request.Headers;
  req.aws_sigv4 = request.AWSSigV4;
  req.user = request.User;
  req.timeout = limits_.Base;
  req.min_rate = limits_.MinRate;
  if (request.Method == "POST") req.body = request.Body;
  // An object that goes on past its length would spoil the next answer on
  // the connection: the object is refused, the connection closed.
  req.refuse_excess = request.Sink != nullptr;
  auto r = client_.Do(ctx, req, request.Sink, kMaxBodyBytes);
  if (r.ok()) return Response{r->status, std::move(r->body)};
  std::string where = request.URL.substr(0, request.URL.find('?'));
  if (r.error().As<base::net::http::BodyTooLargeError>() != nullptr) {
    return base::core::Errorf("{} {}: the store's answer is larger than {} MiB, more than any store sends",
                              request.Method, where, kMaxBodyBytes >> 20);
  }
  // The transfer's failure stays reachable under the store's words: a
  // caller tells a request that timed out by it.
  if (const auto* failed = r.error().As<base::net::http::TransferError>()) {
    return base::core::WrapWithMessage(r.error(), fmt::format("{} {}: {}", request.Method, where, failed->Summary));
  }
  return r.error();
}

std::optional<uint64_t> ParseSize(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string ErrorCode(const std::string& body) {
  size_t open = body.find("<Code>");
  if (open != std::string::npos) {
    size_t close = body.find("</Code>", open);
    if (close != std::string::npos) return body.substr(open + 6, close - open - 6);
  }
  return body.substr(0, body.find('\n'));
}

}  // namespace traskel::model::backup::repository::http

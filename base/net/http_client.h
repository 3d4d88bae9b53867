// The one HTTP(S) client of the programs, over libcurl (base/net/curl.h, loaded
// on first use): the downloads, the object stores and the Kubernetes API go
// through it. A client keeps its idle handles, and with them the connections
// their exchanges left open, so that the next exchange with the same server
// reuses one. Every exchange ends when its context ends, and may carry a
// deadline of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/core/stream.h"

namespace traskel::base::net::http {

// Which servers are trusted, and how the client shows itself.
struct TlsSettings {
  // PEM file of the certificate authorities to trust; empty for the system's.
  std::string ca_file;
  // Directory of (hashed) authority certificates to trust in place of the system's.
  std::string ca_dir;
  // The authorities as PEM text, in place of the system's.
  std::string ca_pem;
  // PEM file of authorities trusted besides the others. It is read through
  // the bounded file reader (16 MiB; a pipe waits for its writer only until
  // the program's interrupt) when the client's first exchange starts, and
  // its text kept for the client's later ones; a file that cannot be read
  // fails the exchange.
  std::string extra_ca_file;
  // A client certificate and its key, as PEM text (both or neither).
  std::string client_cert_pem;
  std::string client_key_pem;
  // Off: neither the server's certificate nor its name is checked.
  bool verify = true;
};

struct ClientOptions {
  TlsSettings tls;
  // The most a connection may take to open; zero leaves libcurl's bound.
  std::chrono::milliseconds connect_timeout{0};
  // An exchange that moves fewer than `low_speed_bytes` a second for
  // `low_speed_time` is given up (zero: never).
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // The schemes an exchange may use.
  std::string protocols = "http,https";
  // Sent as Accept-Encoding, and the answer decoded ("gzip"); an answer in
  // any other coding is refused, naming it. Empty: no coding is asked for and
  // none is undone (a body in a coding all the same comes as it was sent).
  std::string accept_encoding;
  // Idle handles kept beyond this many are closed.
  size_t max_idle = 16;
  // Off: no proxy, whatever the standard environment variables name.
  bool proxy_from_environment = true;
};

struct Request {
  std::string method = "GET";
  std::string url;  // path and query already escaped
  std::vector<std::pair<std::string, std::string>> headers;
  // The body of a POST or a PUT (a PUT of nothing is sent with its length).
  std::string body;
  // When set, libcurl signs the request with AWS Signature Version 4:
  // "aws:amz:<region>:<service>", with `user` "<access key>:<secret>".
  std::string aws_sigv4;
  std::string user;
  // The most the whole exchange may take; zero: no bound but the context's.
  std::chrono::milliseconds timeout{0};
  // With a timeout, the time the bytes received so far take at this many
  // bytes a second is added to it: a large answer that arrives steadily may
  // take as long as it needs, one that trickles ends soon after `timeout`
  // (a TransferError that TimedOut). Zero: `timeout` alone.
  size_t min_rate = 0;
  // Bytes that already wait on the connection once the whole answer has
  // come are more than the answer announced, and would be read as the next
  // answer: the connection is closed, and over plain HTTP the exchange fails
  // with a TransferError that says so (over TLS they may be the protocol's
  // own records).
  bool refuse_excess = false;
  // The most the answer's status line and header lines may hold, counted
  // as they arrive; past it the exchange ends with a HeadersTooLargeError.
  // Zero: libcurl's own bound alone.
  size_t max_header_bytes = 0;
  // In place of the client's accept_encoding for this request ("" asks for
  // no coding).
  std::optional<std::string> accept_encoding;
};

// No answer: libcurl's code, its short text ("Couldn't connect to server")
// and, when there is one, the longer account of the failure (the error
// buffer: "Failed to connect to 127.0.0.1 port 9: Connection refused"). An
// exchange that timed out says in its short text which bound it reached
// ("no whole answer within 5m0s", "could not connect within 30s", "the answer
// stalled: less than 1 byte a second for 1m0s").
class TransferError final : public core::ErrorInfo {
 public:
  TransferError(int code, std::string summary, std::string detail)
      : Code(code), Summary(std::move(summary)), Detail(std::move(detail)) {}
  // The detail, else the summary.
  std::string Message() const override { return Detail.empty() ? Summary : Detail; }
  // libcurl gave up at the exchange's timeout.
  bool TimedOut() const;

  int Code;
  std::string Summary;
  std::string Detail;
};

// A body kept in memory grew past the bound its caller gave.
class BodyTooLargeError final : public core::ErrorInfo {
 public:
  explicit BodyTooLargeError(size_t limit) : Limit(limit) {}
  std::string Message() const override;

  size_t Limit;
};

// The answer's header section grew past the bound of its request.
class HeadersTooLargeError final : public core::ErrorInfo {
 public:
  explicit HeadersTooLargeError(size_t limit) : Limit(limit) {}
  std::string Message() const override;

  size_t Limit;
};

// A whole answer.
struct Response {
  long status = 0;
  std::string body;  // unless it went to a sink
  // Where a redirect points (not followed); empty for any other answer.
  std::string redirect_url;
  // Connections opened for it: 0 when it went over a kept one.
  long new_connections = 0;
  // The header fields of the final answer (not of a 1xx before it), in
  // order, each name and value as sent without the blanks around the value.
  std::vector<std::pair<std::string, std::string>> headers;
};

// One exchange under way, read as it arrives. Destroying it ends the
// transfer; the connection goes back to the client unless it was cut short.
class Exchange {
 public:
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Drives the exchange until the answer's status is known: a TransferError
  // without an answer, the context's error once it has ended.
  core::Error WaitForHeaders();
  long Status() const;
  // "404 Not Found", as the server's status line gives it.
  std::string StatusText() const;
  // Where a redirect points; empty for any other answer.
  std::string RedirectURL() const;
  // Up to `size` bytes of the body; 0 at its end.
  core::Result<size_t> Read(char* out, size_t size);

 private:
  friend class Client;
  struct State;
  explicit Exchange(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A connection opened for a protocol of its own (a WebSocket after its
// upgrade), read and written raw. Destroying it closes it.
class RawConnection {
 public:
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  int Socket() const { return socket_; }
  // Writes all of `data`; the context's end stops the wait for room, and so
  // does `stall` (when not zero) passing without a byte taken: a
  // TransferError that TimedOut.
  core::Error SendAll(const core::ContextPtr& ctx, std::string_view data, std::chrono::milliseconds stall = {});
  // Appends what is readable now (at most `bound` bytes); false at the end
  // of the stream. More may be readable although the socket does not poll
  // readable (TLS keeps decrypted bytes of its own): Pending() says so after
  // a call that stopped at the bound.
  core::Result<bool> ReadSome(std::string& into, size_t bound);
  bool Pending() const { return pending_; }

 private:
  friend class Client;
  RawConnection(void* handle, int socket) : handle_(handle), socket_(socket) {}
  void* handle_;  // CURL easy handle
  int socket_;
  bool pending_ = false;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the exchange; its answer is read from the Exchange. Fails only
  // when libcurl cannot be loaded or started, or the extra CA file cannot
  // be read.
  core::Result<std::unique_ptr<Exchange>> Start(const core::ContextPtr& ctx, const Request& request);

  // The whole exchange. A 2xx body goes to `sink` when one is given (a
  // failed write ends the exchange with that error); any other body is kept
  // in the Response, and one that grows past `max_body` ends the exchange
  // with a BodyTooLargeError.
  core::Result<Response> Do(const core::ContextPtr& ctx, const Request& request, core::Writer* sink = nullptr,
                            size_t max_body = SIZE_MAX);

  // Opens a connection to `url`'s server (TLS as set) and sends nothing.
  core::Result<std::unique_ptr<RawConnection>> Connect(const core::ContextPtr& ctx, const std::string& url);

  // `text` escaped for a URL's path or query.
  std::string Escape(std::string_view text);

  // The pool of idle handles, shared with the exchanges under way so that
  // an exchange may outlive its client.
  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};
using ClientPtr = std::shared_ptr<Client>;

// The address a server given by its user is reached at: only one written
// "http:" (in lower case) is reached in the clear; one without a scheme, or
// with "HTTP:" or "Https:", goes over TLS ("https://" and the rest); another
// scheme is kept as it is (the exchange then fails).
std::string OverTls(const std::string& address);

}  // namespace traskel::base::net::http

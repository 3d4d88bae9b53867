// The WebSocket framing of pod exec: frames built and taken apart, the
// messages of a stream split by their channel byte (the exec protocols,
// v5.channel.k8s.io and v4.channel.k8s.io, start every message with the
// number of its stream), and the connection that carries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/net/http_client.h"

namespace traskel::model::kube::client::websocket {

enum Opcode : int {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// No channel byte before the payload.
inline constexpr int kNoChannel = -1;

// The most one message may hold, whether it comes in one frame or in
// fragments: the API server sends a command's output in frames of a few
// kilobytes, and a frame that claims more is not waited for.
inline constexpr uint64_t kMaxMessageBytes = uint64_t{16} << 20;

// `out` becomes one final frame of `payload`, masked with `mask` (a client's
// frames always are), after the channel byte `channel` unless it is
// kNoChannel.
void EncodeFrame(std::string& out, int opcode, std::string_view payload, int channel, const unsigned char mask[4]);

struct Frame {
  int opcode = 0;
  bool fin = true;
  std::string_view payload;  // inside the receive buffer
};

// The complete frame that starts at `at` in `buffer`, and `at` moved past
// it; nothing while the frame is incomplete. The payload is left where it
// arrived (unmasked there when masked) and holds until the buffer changes:
// an output of many megabytes passes through without a copy per frame. The
// caller drops the frames taken from the buffer at once: taking each off the
// front would move the rest of the buffer every time.
std::optional<Frame> TakeFrame(std::string& buffer, size_t& at);
// The payload length that the frame at `at` claims, once its header is in.
std::optional<uint64_t> ClaimedLength(const std::string& buffer, size_t at);

// Splits the frames of a stream into its messages, put together when
// fragmented, and hands each on with its channel.
class Demux {
 public:
  struct Handlers {
    // A whole non-empty message: its channel byte and the rest.
    std::function<base::core::Error(int channel, std::string_view data)> message;
    // The payload of a ping, to be answered with a pong.
    std::function<base::core::Error(std::string_view payload)> ping;
  };
  explicit Demux(Handlers handlers) : handlers_(std::move(handlers)) {}

  // Hands on the complete frames at the front of `buffer` and drops them
  // from it, until a close frame or a handler's error (which it returns).
  // What follows a close frame is left alone. A frame or a message larger
  // than kMaxMessageBytes is an error as soon as its size is known.
  base::core::Error HandOn(std::string& buffer);
  // A close frame has come.
  bool Closed() const { return closed_; }

 private:
  Handlers handlers_;
  std::string message_;  // a fragmented message so far
  bool closed_ = false;
};

// A WebSocket over a connection after its upgrade. The context's end stops
// every wait for room to send, and so does `stall` (when not zero) passing
// while the peer takes nothing.
class Connection {
 public:
  Connection(std::unique_ptr<base::net::http::RawConnection> raw, base::core::ContextPtr ctx,
             std::chrono::milliseconds stall = {})
      : raw_(std::move(raw)), ctx_(std::move(ctx)), stall_(stall) {}

  int Socket() const { return raw_->Socket(); }
  base::core::Error SendAll(std::string_view data);
  // Appends what is readable now, up to about a mebibyte, so that the
  // caller hands frames on while more arrive; false at the end of the
  // stream. After a call that stopped at that bound, Pending() is true:
  // more may be readable although the socket does not poll readable.
  base::core::Result<bool> ReadSome(std::string& into);
  bool Pending() const { return raw_->Pending(); }
  // One masked frame (a random mask); the frame is built in a buffer kept
  // from frame to frame.
  base::core::Error SendFrame(int opcode, std::string_view payload, int channel = kNoChannel);

 private:
  std::unique_ptr<base::net::http::RawConnection> raw_;
  base::core::ContextPtr ctx_;
  std::chrono::milliseconds stall_;
  std::string frame_;
};

}  // namespace traskel::model::kube::client::websocket

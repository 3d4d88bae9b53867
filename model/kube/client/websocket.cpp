/*
 * Frames travel two ways through this code. Going out, SendFrame has EncodeFrame build a masked
 * frame in the connection's own buffer and gives it to SendAll. Coming in, ReadSome appends raw
 * bytes to a buffer that the caller keeps, and HandOn takes whole frames off its front, leaving an
 * incomplete one there for the next read. Payloads are views into that buffer, so it must not
 * change until the handlers have returned.
 */
#include "model/kube/client/websocket.h"

#include <cstdint>

#include "base/core/textcompat.h"
#include "base/crypto/libcrypto.h"

namespace traskel::model::kube::client::websocket {

// The frame is cleared before the payload is appended, so `payload` must not point into it.
void EncodeFrame(std::string& frame, int opcode, std::string_view payload, int channel, const unsigned char mask[4]) {
  frame.clear();
  frame.push_back(static_cast<char>(0x80 | opcode));
  // The channel byte counts towards the length: 125 payload bytes with a channel make n 126, which
  // no longer fits the short form and is written as 0xfe 0x00 0x7e.
  size_t n = payload.size() + (channel >= 0 ? 1 : 0);
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  size_t start = frame.size();
  if (channel >= 0) frame.push_back(static_cast<char>(channel));
  frame.append(payload);
  char* data = frame.data() + start;
  // The mask starts at the channel byte when there is one, so the first payload byte is then
  // combined with mask[1], not mask[0].
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
}

namespace {

// The payload length a frame's header claims and the header's size without
// its mask; nothing while the header is incomplete.
std::optional<std::pair<uint64_t, size_t>> Header(const std::string& buffer, size_t at) {
  if (buffer.size() < at + 2) return std::nullopt;
  // Read as unsigned, or a length byte of 0x80 and above would be sign-extended and spoil the sum.
  auto b = reinterpret_cast<const unsigned char*>(buffer.data() + at);
  const size_t left = buffer.size() - at;
  uint64_t len = b[1] & 0x7f;
  size_t head = 2;
  if (len == 126) {
    if (left < 4) return std::nullopt;
    len = (uint64_t(b[2]) << 8) | b[3];
    head = 4;
  } else if (len == 127) {
    if (left < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    head = 10;
  }
  return std::make_pair(len, head);
}

base::core::Error TooLarge(uint64_t bytes) {
  return base::core::Errorf("exec: the server sent a message of {} bytes, more than the {} one may hold", bytes,
                            kMaxMessageBytes);
}

}  // namespace

std::optional<uint64_t> ClaimedLength(const std::string& buffer, size_t at) {
  auto h = Header(buffer, at);
  if (!h) return std::nullopt;
  return h->first;
}

std::optional<Frame> TakeFrame(std::string& buffer, size_t& at) {
  auto h = Header(buffer, at);
  if (!h) return std::nullopt;
  auto b = reinterpret_cast<unsigned char*>(buffer.data() + at);
  const size_t left = buffer.size() - at;
  Frame f;
  f.fin = b[0] & 0x80;
  f.opcode = b[0] & 0x0f;
  bool masked = b[1] & 0x80;
  auto [len, head] = *h;
  size_t mask_at = head;
  if (masked) head += 4;
  // Subtracting keeps a claimed length near 2^64 from overflowing, as head + len could. Nothing
  // has been unmasked yet, so a frame that is still incomplete can be tried again from the same
  // `at`.
  if (left < head || left - head < len) return std::nullopt;
  char* payload = buffer.data() + at + head;
  if (masked) {
    for (size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ b[mask_at + i % 4]);
  }
  f.payload = std::string_view(payload, len);
  at += head + len;
  return f;
}

base::core::Error Demux::HandOn(std::string& buffer) {
  base::core::Error failure;
  size_t at = 0;
  while (!closed_ && !failure) {
    // This comes before TakeFrame, which would report an oversized frame as merely incomplete
    // until all of it had been buffered.
    if (auto claimed = ClaimedLength(buffer, at); claimed && *claimed > kMaxMessageBytes) {
      failure = TooLarge(*claimed);
      break;
    }
    std::optional<Frame> f = TakeFrame(buffer, at);
    if (!f) break;
    if (f->opcode == kClose) {
      closed_ = true;
      break;
    }
    if (f->opcode == kPing) {
      failure = handlers_.ping(f->payload);
      // A ping leaves message_ alone, so it may come between two fragments; a failed answer ends
      // the loop through its condition.
      continue;
    }
    if (f->opcode == kPong) continue;
    // A whole message is handed on from the receive buffer; only a
    // fragmented one is put together first.
    std::string_view m = f->payload;
    if (!f->fin || !message_.empty()) {
      // Both sizes are within the bound here, so the sum can't overflow. One byte held plus a
      // fragment of 16777216 gives 16777217 and is refused.
      if (message_.size() + f->payload.size() > kMaxMessageBytes) {
        failure = TooLarge(message_.size() + f->payload.size());
        break;
      }
      message_.append(f->payload);
      if (!f->fin) continue;
      m = message_;
    }
    // The cast keeps channel 255 from arriving as -1 where char is signed. A message of just its
    // channel byte is handed on with empty data.
    if (!m.empty()) failure = handlers_.message(static_cast<unsigned char>(m[0]), m.substr(1));
    // Cleared only after the handler has returned, because `m` may be a view of message_.
    message_.clear();
  }
  // Dropped in one go, once no view is in use. A frame whose handler failed goes too and isn't
  // handed on again, while one refused for its claimed length stays.
  buffer.erase(0, at);
  return failure;
}

base::core::Error Connection::SendAll(std::string_view data) {
  base::core::Error err = raw_->SendAll(ctx_, data, stall_);
  // Only transfer errors are reworded; other errors go back to the caller as they came.
  if (const auto* failed = err.As<base::net::http::TransferError>()) {
    if (failed->TimedOut())
      return base::core::Errorf("exec: the pod has taken nothing sent to it for {}",
                                base::core::FormatDuration(stall_));
    return base::core::Errorf("websocket: send: {}", failed->Summary);
  }
  return err;
}

base::core::Result<bool> Connection::ReadSome(std::string& into) {
  auto more = raw_->ReadSome(into, 1 << 20);
  if (!more.ok()) {
    if (const auto* failed = more.error().As<base::net::http::TransferError>()) {
      return base::core::Errorf("websocket: receive: {}", failed->Summary);
    }
  }
  return more;
}

// Each call rebuilds frame_, so two sends on one connection must not overlap.
base::core::Error Connection::SendFrame(int opcode, std::string_view payload, int channel) {
  unsigned char mask[4];
  base::crypto::Crypto().RAND_bytes(mask, 4);
  EncodeFrame(frame_, opcode, payload, channel, mask);
  return SendAll(frame_);
}

}  // namespace traskel::model::kube::client::websocket

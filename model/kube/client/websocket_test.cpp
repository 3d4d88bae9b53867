// The exec WebSocket's frames and channels, without a server: the length
// forms at their boundaries, masking, frames cut anywhere, fragmented
// messages with control frames between their pieces, and the close frame.
#include "model/kube/client/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace traskel::model::kube::client::websocket {
namespace {

const unsigned char kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// A frame as the API server sends it: unmasked, final or not.
std::string ServerFrame(int opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff));
  }
  f.append(payload);
  return f;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The masked example of the WebSocket protocol's own description, and the
// v5 protocol's end of standard input (stream 255 naming stream 0).
TEST(WebSocketFrameTest, MaskedFramesAreByteExact) {
  std::string frame;
  EncodeFrame(frame, kText, "Hello", kNoChannel, kMask);
  EXPECT_EQ(frame, Bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
  EncodeFrame(frame, kBinary, std::string_view("\0", 1), 255, kMask);
  EXPECT_EQ(frame, Bytes({0x82, 0x82, 0x37, 0xfa, 0x21, 0x3d, 0xff ^ 0x37, 0x00 ^ 0xfa}));
}

// The length takes 7 bits up to 125, 16 up to 65535 and 64 beyond; the
// channel byte counts. Each frame comes back whole, unmasked, with `at`
// past it.
TEST(WebSocketFrameTest, LengthFormsAtTheirBoundaries) {
  struct Case {
    size_t payload;  // bytes after the channel byte
    int channel;
    std::string length_bytes;  // after the first byte, mask bit included
  };
  const std::vector<Case> cases = {
      {0, kNoChannel, Bytes({0x80})},
      {125, kNoChannel, Bytes({0xfd})},
      {124, 0, Bytes({0xfd})},
      {125, 0, Bytes({0xfe, 0x00, 0x7e})},
      {126, kNoChannel, Bytes({0xfe, 0x00, 0x7e})},
      {65535, kNoChannel, Bytes({0xfe, 0xff, 0xff})},
      {65535, 1, Bytes({0xff, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
      {65536, kNoChannel, Bytes({0xff, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    std::string payload(c.payload, 'p');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string frame;
    EncodeFrame(frame, kBinary, payload, c.channel, kMask);
    std::string name = std::to_string(c.payload) + " bytes, channel " + std::to_string(c.channel);
    ASSERT_EQ(frame.substr(1, c.length_bytes.size()), c.length_bytes) << name;
    size_t body = c.payload + (c.channel >= 0 ? 1 : 0);
    ASSERT_EQ(frame.size(), 1 + c.length_bytes.size() + 4 + body) << name;
    std::string want = c.channel >= 0 ? std::string(1, static_cast<char>(c.channel)) + payload : payload;
    if (!want.empty()) EXPECT_NE(frame.substr(frame.size() - body), want) << name << ": not masked";

    std::string buffer = frame + ServerFrame(kText, "next");
    size_t at = 0;
    std::optional<Frame> f = TakeFrame(buffer, at);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->opcode, kBinary) << name;
    EXPECT_TRUE(f->fin) << name;
    EXPECT_TRUE(f->payload == want) << name;
    EXPECT_EQ(at, frame.size()) << name;
    std::optional<Frame> next = TakeFrame(buffer, at);
    ASSERT_TRUE(next) << name;
    EXPECT_EQ(next->payload, "next") << name;
  }
}

// A frame cut at any byte is not taken, and taken once the rest arrives.
TEST(WebSocketFrameTest, AFrameCutAnywhereWaitsForTheRest) {
  std::string frame;
  EncodeFrame(frame, kBinary, std::string(300, 'x'), 1, kMask);
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    std::string buffer = frame.substr(0, cut);
    size_t at = 0;
    EXPECT_FALSE(TakeFrame(buffer, at)) << "cut at " << cut;
    EXPECT_EQ(at, 0u) << "cut at " << cut;
    buffer += frame.substr(cut);
    std::optional<Frame> f = TakeFrame(buffer, at);
    ASSERT_TRUE(f) << "cut at " << cut;
    EXPECT_EQ(f->payload, "\x01" + std::string(300, 'x')) << "cut at " << cut;
  }
}

struct Seen {
  std::vector<std::pair<int, std::string>> messages;
  std::vector<std::string> pings;
  Demux::Handlers Handlers() {
    return {.message = [this](int channel, std::string_view data) {
              messages.emplace_back(channel, std::string(data));
              return base::core::Error();
            },
            .ping = [this](std::string_view payload) {
              pings.emplace_back(payload);
              return base::core::Error();
            }};
  }
};

// The exec protocols (v4 and v5 alike) put the stream first in every
// message: 1 standard output, 2 standard error, 3 the status. A message in
// pieces, with pings and pongs between them, is handed on whole with one
// channel byte; an empty message is passed over.
TEST(WebSocketDemuxTest, MessagesByChannelAndFragmentsPutTogether) {
  Seen seen;
  Demux demux(seen.Handlers());
  std::string buffer = ServerFrame(kBinary, "\x01out") + ServerFrame(kBinary, "\x02" "err") +
                       ServerFrame(kBinary, "") + ServerFrame(kBinary, "\x01" "fir", false) +
                       ServerFrame(kPing, "are you there") + ServerFrame(kContinuation, "st ", false) +
                       ServerFrame(kPong, "") + ServerFrame(kContinuation, "whole") +
                       ServerFrame(kBinary, "\x03{\"status\":\"Success\"}");
  // The last frame arrives in two reads: the first leaves its start behind.
  std::string tail = ServerFrame(kBinary, "\x01" + std::string(200, 'z'));
  buffer += tail.substr(0, 3);
  ASSERT_FALSE(demux.HandOn(buffer));
  EXPECT_EQ(buffer, tail.substr(0, 3));
  buffer += tail.substr(3);
  ASSERT_FALSE(demux.HandOn(buffer));
  EXPECT_EQ(buffer, "");
  const std::vector<std::pair<int, std::string>> want = {
      {1, "out"}, {2, "err"}, {1, "first whole"}, {3, "{\"status\":\"Success\"}"}, {1, std::string(200, 'z')}};
  EXPECT_EQ(seen.messages, want);
  EXPECT_EQ(seen.pings, std::vector<std::string>{"are you there"});
  EXPECT_FALSE(demux.Closed());
}

// A close frame, with or without a code and reason, ends the stream: what
// follows it is not handed on.
TEST(WebSocketDemuxTest, ACloseFrameEndsTheStream) {
  const std::vector<std::pair<std::string, std::string>> closes = {
      {"no code", ""},
      {"normal", Bytes({0x03, 0xe8})},
      {"internal error with a reason", Bytes({0x03, 0xf3}) + "pod gone"},
  };
  for (const auto& [name, payload] : closes) {
    Seen seen;
    Demux demux(seen.Handlers());
    std::string buffer = ServerFrame(kBinary, "\x01last") + ServerFrame(kClose, payload) +
                         ServerFrame(kBinary, "\x01" "after");
    ASSERT_FALSE(demux.HandOn(buffer)) << name;
    EXPECT_TRUE(demux.Closed()) << name;
    EXPECT_EQ(seen.messages, (std::vector<std::pair<int, std::string>>{{1, "last"}})) << name;
    ASSERT_FALSE(demux.HandOn(buffer)) << name;
    EXPECT_EQ(seen.messages.size(), 1u) << name;
  }
}

// A server's message is bounded whether it claims its size in one frame
// header or grows in fragments: neither is buffered past the bound, and
// messages up to the bound pass.
TEST(WebSocketDemuxTest, AMessageLargerThanItsBoundIsRefused) {
  const std::string mib(1 << 20, 'x');
  std::string fragments = ServerFrame(kBinary, "\x01" + mib, false);
  for (int i = 0; i < 16; ++i) fragments += ServerFrame(kContinuation, mib, false);
  std::string at_bound = ServerFrame(kBinary, "\x01" + mib, false);
  for (int i = 0; i < 14; ++i) at_bound += ServerFrame(kContinuation, mib, false);
  at_bound += ServerFrame(kContinuation, std::string((1 << 20) - 1, 'x'));
  struct Case {
    std::string name, buffer, want;
  };
  const std::vector<Case> cases = {
      {"a frame that claims 2^62 bytes", Bytes({0x82, 0x7f, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x01}),
       "exec: the server sent a message of 4611686018427387904 bytes, more than the 16777216 one may hold"},
      {"a frame one byte past the bound", Bytes({0x82, 0x7f, 0, 0, 0, 0, 0x01, 0, 0, 0x01}),
       "exec: the server sent a message of 16777217 bytes, more than the 16777216 one may hold"},
      {"fragments past the bound", fragments,
       "exec: the server sent a message of 16777217 bytes, more than the 16777216 one may hold"},
      {"fragments at the bound", at_bound, ""},
  };
  for (const Case& c : cases) {
    Seen seen;
    Demux demux(seen.Handlers());
    std::string buffer = c.buffer;
    EXPECT_EQ(demux.HandOn(buffer).Message(), c.want) << c.name;
    if (c.want.empty()) {
      ASSERT_EQ(seen.messages.size(), 1u) << c.name;
      EXPECT_EQ(seen.messages[0].second.size(), kMaxMessageBytes - 1) << c.name;
    }
  }
}

// A handler's error (a full disk behind standard output) stops the
// handing on and is returned.
TEST(WebSocketDemuxTest, AHandlersErrorStopsTheStream) {
  int calls = 0;
  Demux demux({.message =
                   [&](int, std::string_view) {
                     ++calls;
                     return base::core::MakeError("disk full");
                   },
               .ping = [](std::string_view) { return base::core::Error(); }});
  std::string buffer = ServerFrame(kBinary, "\x01one") + ServerFrame(kBinary, "\x01two");
  EXPECT_EQ(demux.HandOn(buffer).Message(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace traskel::model::kube::client::websocket

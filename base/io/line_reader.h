// Line-by-line reading of the manager's input.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "base/core/result.h"
#include "base/core/stream.h"

namespace traskel::base::io {

// The input ended before a line feed.
inline const core::Error ErrEndOfInput = core::NewSentinel("end of input");

inline constexpr size_t kLineBufferSize = 4096;

// The longest line ReadLine takes, its line feed not counted (the UI hands
// a run an answer of 1 MiB and a line feed): an answer, a password or a
// number is far shorter. Past it (an input that never ends,
// such as /dev/zero) the read stops with ErrLineTooLong.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;
inline const core::Error ErrLineTooLong = core::NewSentinel("line too long");

// A reader with a buffer in front of its source. A source with a descriptor
// is waited for in a way that the program's interrupt ends: the read then
// fails with base::core::ErrInterrupted.
class BufferedReader final : public core::Reader {
 public:
  explicit BufferedReader(std::shared_ptr<core::Reader> source, size_t size = kLineBufferSize);

  core::Result<size_t> Read(char* buffer, size_t size) override;
  // The next line with its line feed; ErrEndOfInput when the input ends
  // before a line feed (the partial line is dropped), ErrLineTooLong when
  // more than `limit` bytes came without one (they are dropped; the rest of the line
  // stays unread).
  core::Result<std::string> ReadLine(size_t limit = kMaxLineBytes);

  size_t BufferSize() const { return buffer_.size(); }
  int Fd() const override { return source_->Fd(); }

 private:
  core::Result<size_t> ReadSource(char* buffer, size_t size);
  core::Error Fill();

  std::shared_ptr<core::Reader> source_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// `source` itself when it already is a BufferedReader with a buffer of at
// least kLineBufferSize bytes; otherwise a new one over it.
std::shared_ptr<BufferedReader> LineReader(std::shared_ptr<core::Reader> source);

}  // namespace traskel::base::io

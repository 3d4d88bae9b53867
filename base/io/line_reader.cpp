#include "base/io/line_reader.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/core/interrupt.h"

namespace traskel::base::io {

namespace {

// Waits until `fd` has input, in short slices, so that the program's
// interrupt ends a wait at a prompt at once: a read restarted after the
// signal would keep the user at the question. A failing poll leaves the
// error to the read.
core::Error WaitForInput(int fd) {
  for (;;) {
    if (core::InterruptNoted()) return core::ErrInterrupted;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n > 0 || (n < 0 && errno != EINTR)) return {};
  }
}

}  // namespace

BufferedReader::BufferedReader(std::shared_ptr<core::Reader> source, size_t size)
    : source_(std::move(source)), buffer_(std::max<size_t>(size, 1)) {}

core::Result<size_t> BufferedReader::ReadSource(char* buffer, size_t size) {
  if (int fd = source_->Fd(); fd >= 0) {
    if (core::Error err = WaitForInput(fd)) return err;
  }
  return source_->Read(buffer, size);
}

core::Error BufferedReader::Fill() {
  auto n = ReadSource(buffer_.data(), buffer_.size());
  if (!n.ok()) return n.error();
  begin_ = 0;
  end_ = *n;
  return {};
}

core::Result<size_t> BufferedReader::Read(char* buffer, size_t size) {
  if (size == 0) return size_t(0);
  if (begin_ == end_) {
    if (size >= buffer_.size()) return ReadSource(buffer, size);
    if (auto err = Fill()) return err;
  }
  size_t n = std::min(size, end_ - begin_);
  std::memcpy(buffer, buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

core::Result<std::string> BufferedReader::ReadLine(size_t limit) {
  std::string line;
  for (;;) {
    const char* start = buffer_.data() + begin_;
    // `limit` bytes of the line and its line feed.
    const size_t look = std::min(end_ - begin_, limit + 1 - line.size());
    if (const void* nl = std::memchr(start, '\n', look)) {
      size_t n = size_t(static_cast<const char*>(nl) - start) + 1;
      line.append(start, n);
      begin_ += n;
      return line;
    }
    line.append(start, look);
    begin_ += look;
    if (line.size() > limit) {
      return core::WrapWithMessage(ErrLineTooLong,
                                   fmt::format("a line longer than {} without a line feed", core::BoundText(limit)));
    }
    if (auto err = Fill()) return err;
    if (end_ == 0) return ErrEndOfInput;
  }
}

std::shared_ptr<BufferedReader> LineReader(std::shared_ptr<core::Reader> source) {
  if (auto buffered = std::dynamic_pointer_cast<BufferedReader>(source)) {
    if (buffered->BufferSize() >= kLineBufferSize) return buffered;
  }
  return std::make_shared<BufferedReader>(std::move(source));
}

}  // namespace traskel::base::io

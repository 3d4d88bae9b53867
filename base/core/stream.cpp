/*
 * Moves bytes through descriptors and in-memory strings behind one reading and one writing
 * interface. Descriptor calls interrupted by a signal are retried, and other failures become
 * errors that name the descriptor. The collecting writers lock a mutex around their data, so
 * another thread can read what has come so far, while the readers keep an unguarded position and
 * serve one thread at a time.
 */
#include "base/core/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace traskel::base::core {

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write {}: {}", fd_, std::strerror(errno));
    }
    // write may take only part of the data; the rest goes round again.
    data.remove_prefix(size_t(n));
  }
  return {};
}

Result<size_t> FdReader::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return size_t(n);
    if (errno != EINTR) return Errorf("read {}: {}", fd_, std::strerror(errno));
  }
}

Error StringWriter::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  data_.append(data);
  return {};
}

std::string StringWriter::str() const {
  std::lock_guard lock(mu_);
  return data_;
}

void StringWriter::clear() {
  std::lock_guard lock(mu_);
  data_.clear();
}

std::string BoundText(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Error LimitedWriter::Write(std::string_view data) {
  bool now_full = false;
  {
    std::lock_guard lock(mu_);
    if (!full_) {
      const size_t room = limit_ - data_.size();
      data_.append(data.substr(0, room));
      // Landing exactly on the limit doesn't fill the writer. With a limit of 4 and 3 bytes held,
      // 1 more byte fits, while 2 more keep the first and make it full.
      now_full = data.size() > room;
      full_ = now_full;
    } else if (!fail_) {
      return {};
    }
    if (!full_) return {};
  }
  // Runs after the lock is released, so the callback may itself call str() or Full() without
  // deadlock.
  if (now_full && on_full_) on_full_();
  if (!fail_) return {};
  return Errorf("its output passed {}, more than any answer of it holds; the rest was not read", BoundText(limit_));
}

std::string LimitedWriter::str() const {
  std::lock_guard lock(mu_);
  return data_;
}

bool LimitedWriter::Full() const {
  std::lock_guard lock(mu_);
  return full_;
}

Result<size_t> StringReader::Read(char* buffer, size_t size) {
  size_t n = std::min(size, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> PrefixedReader::Read(char* buffer, size_t size) {
  if (pos_ < head_.size()) {
    // The head is served on its own, even when the buffer has room for more; the other reader is
    // first asked once the head is used up.
    size_t n = std::min(size, head_.size() - pos_);
    head_.copy(buffer, n, pos_);
    pos_ += n;
    return n;
  }
  if (!rest_) return size_t{0};
  return rest_->Read(buffer, size);
}

Result<std::string> ReadAll(Reader& reader) {
  std::string out;
  char buffer[65536];
  for (;;) {
    auto n = reader.Read(buffer, sizeof buffer);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

}  // namespace traskel::base::core

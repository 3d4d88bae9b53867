// Byte streams: where output goes and where input comes from.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace traskel::base::core {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual Error Write(std::string_view data) = 0;
  // The operating-system descriptor behind the writer, or -1.
  virtual int Fd() const { return -1; }
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes; 0 means the end of the input.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual int Fd() const { return -1; }
};

// A descriptor that the writer does not own (standard output, a pipe).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buffer, size_t size) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Collects what is written; safe to read from another thread.
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view data) override;
  std::string str() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::string data_;
};

// Collects what is written up to `limit` bytes; safe to read from another
// thread. What would pass the limit is dropped: the writer is then full, and
// every later write fails (or, when `fail_when_full` is false, is dropped
// quietly). `on_full` runs once, on the writing thread, when the writer
// becomes full: a reader of a command's output ends the command there.
class LimitedWriter final : public Writer {
 public:
  explicit LimitedWriter(size_t limit, std::function<void()> on_full = nullptr, bool fail_when_full = true)
      : limit_(limit), on_full_(std::move(on_full)), fail_(fail_when_full) {}
  Error Write(std::string_view data) override;
  std::string str() const;
  bool Full() const;
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::function<void()> on_full_;
  const bool fail_;
  mutable std::mutex mu_;
  std::string data_;
  bool full_ = false;
};

// "64 MiB", "64 KiB" or "100 bytes": a bound as its errors name it.
std::string BoundText(size_t bytes);

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A fixed head, then what another reader gives (nothing when it is null).
class PrefixedReader final : public Reader {
 public:
  PrefixedReader(std::string head, std::shared_ptr<Reader> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string head_;
  size_t pos_ = 0;
  std::shared_ptr<Reader> rest_;
};

// Reads the whole input.
Result<std::string> ReadAll(Reader& reader);

}  // namespace traskel::base::core

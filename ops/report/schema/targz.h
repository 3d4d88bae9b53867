// The one gzip-compressed tar writer of the report archive: ustar headers
// with PAX extended headers only where a name or size does not fit, regular
// entries owned by 0 without owner names, and a gzip header without file
// name or time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "base/core/stream.h"

struct archive;

namespace traskel::ops::report::schema {

class TarGzWriter {
 public:
  // Compresses into `out`, which must outlive the writer.
  explicit TarGzWriter(base::core::Writer& out);
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // A regular entry of exactly `size` bytes, to be written with Write.
  base::core::Error WriteHeader(const std::string& name, uint32_t perm, int64_t size,
                                std::chrono::system_clock::time_point mtime);
  base::core::Error Write(std::string_view data);
  // Ends the tar stream and flushes the gzip stream; the output stays open.
  base::core::Error Close();

 private:
  base::core::Error Fail(std::string_view what);

  base::core::Writer& out_;
  struct archive* archive_ = nullptr;
  base::core::Error out_error_;  // the output's own failure, kept for the caller
  base::core::Error open_error_;
  bool closed_ = false;

  static long WriteCallback(struct archive*, void* self, const void* buffer, size_t size);
};

}  // namespace traskel::ops::report::schema

// The one gzip-compressed tar writer of the report archive: ustar headers
// with PAX extended headers only where a name or size does not fit, regular
// entries owned by 0 without owner names, and a gzip header without file
// name or time. And the limits of what unpacking such an archive may write,
// shared by the reader of whole reports and of a report's compressed
// entries.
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

// What an unpack may write, far above any real report: entries of any type,
// the declared size of one entry and of all together; and, as it goes, the
// content unpacked so far against the archive read so far. Deflate cannot
// expand data more than 1032 times, so only the holes of sparse entries go
// past ArchiveRatio bytes per archive byte (plus ArchiveSlackBytes).
struct UnpackLimits {
  int64_t Entries = 200000;
  int64_t EntryBytes = int64_t{8} << 30;
  int64_t TotalBytes = int64_t{32} << 30;
  int64_t ArchiveRatio = 1100;
  int64_t ArchiveSlackBytes = int64_t{1} << 20;
};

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

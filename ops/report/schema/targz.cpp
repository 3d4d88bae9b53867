/*
 * Streams a gzip-compressed tar archive through libarchive into a Writer supplied by the caller.
 * The constructor loads the library and opens the stream; a failure there is kept in open_error_,
 * which WriteHeader, Write and Close return before doing anything else. An entry is one
 * WriteHeader followed by Write calls for its bytes, and Close ends the archive. Compressed bytes
 * come back through WriteCallback, which keeps the output's first error so that Fail can report it
 * instead of libarchive's text.
 */
#include "ops/report/schema/targz.h"

#include "base/fs/libarchive.h"

#include <fmt/core.h>

namespace traskel::ops::report::schema {

long TarGzWriter::WriteCallback(struct archive*, void* self, const void* buffer, size_t size) {
  auto* w = static_cast<TarGzWriter*>(self);
  if (base::core::Error err = w->out_.Write(std::string_view(static_cast<const char*>(buffer), size))) {
    // libarchive learns only the -1, so the first error is kept here for Fail.
    if (!w->out_error_) w->out_error_ = err;
    return -1;
  }
  return static_cast<long>(size);
}

TarGzWriter::TarGzWriter(base::core::Writer& out) : out_(out) {
  if (const auto& lib = base::fs::LoadArchive(); !lib.ok()) {
    // archive_ stays null on this path; the methods must return open_error_ before they use it.
    open_error_ = lib.error();
    return;
  }
  archive_ = base::fs::Archive().write_new();
  if (base::fs::Archive().write_set_format_pax_restricted(archive_) != ARCHIVE_OK ||
      base::fs::Archive().write_add_filter_gzip(archive_) != ARCHIVE_OK ||
      base::fs::Archive().write_set_options(archive_, "gzip:!timestamp") != ARCHIVE_OK ||
      base::fs::Archive().write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK) {
    open_error_ = Fail("failed to set up the archive");
    return;
  }
  // libarchive keeps `this` for the callback, so the writer must stay at one address.
  if (base::fs::Archive().write_open(archive_, this, nullptr, &TarGzWriter::WriteCallback, nullptr) != ARCHIVE_OK) {
    open_error_ = Fail("failed to open the archive");
  }
}

TarGzWriter::~TarGzWriter() {
  if (archive_ == nullptr) return;
  // Without write_fail, write_free would close the archive itself and write out its end.
  if (!closed_) {
    // An abandoned stream: nothing more reaches the output.
    base::fs::Archive().write_fail(archive_);
  }
  base::fs::Archive().write_free(archive_);
}

base::core::Error TarGzWriter::Fail(std::string_view what) {
  if (out_error_) return base::core::Wrap(out_error_, what);
  const char* text = base::fs::Archive().error_string(archive_);
  return base::core::Errorf("{}: {}", what, text ? text : "unknown archive error");
}

base::core::Error TarGzWriter::WriteHeader(const std::string& name, uint32_t perm, int64_t size,
                                           std::chrono::system_clock::time_point mtime) {
  if (open_error_) return open_error_;
  std::unique_ptr<archive_entry, decltype(base::fs::Archive().entry_free)> entry(base::fs::Archive().entry_new(),
                                                                                 base::fs::Archive().entry_free);
  base::fs::Archive().entry_set_pathname(entry.get(), name.c_str());
  base::fs::Archive().entry_set_filetype(entry.get(), AE_IFREG);
  // Keeps the permission, setuid, setgid and sticky bits and drops file type bits: 0100644 becomes
  // 0644.
  base::fs::Archive().entry_set_perm(entry.get(), perm & 07777);
  base::fs::Archive().entry_set_size(entry.get(), size);
  base::fs::Archive().entry_set_uid(entry.get(), 0);
  base::fs::Archive().entry_set_gid(entry.get(), 0);
  base::fs::Archive().entry_set_mtime(
      entry.get(), std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count(), 0);
  if (base::fs::Archive().write_header(archive_, entry.get()) != ARCHIVE_OK) {
    return Fail(fmt::format("failed to write the header of {}", name));
  }
  return {};
}

base::core::Error TarGzWriter::Write(std::string_view data) {
  if (open_error_) return open_error_;
  while (!data.empty()) {
    la_ssize_t n = base::fs::Archive().write_data(archive_, data.data(), data.size());
    // Zero counts as a failure too, or the loop would never end: with a declared size of 10, the
    // last 2 of 12 bytes are not accepted.
    if (n <= 0) return Fail("failed to write to the archive");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::core::Error TarGzWriter::Close() {
  if (open_error_) return open_error_;
  if (closed_) return {};
  // Set before write_close, so a failed close is not tried again by a second call or given to
  // write_fail by the destructor.
  closed_ = true;
  if (base::fs::Archive().write_close(archive_) != ARCHIVE_OK) return Fail("failed to close the archive");
  return {};
}

}  // namespace traskel::ops::report::schema

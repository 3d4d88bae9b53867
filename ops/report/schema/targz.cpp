#include "ops/report/schema/targz.h"

#include "base/fs/libarchive.h"

#include <fmt/core.h>

namespace report::schema {

long TarGzWriter::WriteCallback(struct archive*, void* self, const void* buffer, size_t size) {
  auto* w = static_cast<TarGzWriter*>(self);
  if (util::Error err = w->out_.Write(std::string_view(static_cast<const char*>(buffer), size))) {
    if (!w->out_error_) w->out_error_ = err;
    return -1;
  }
  return static_cast<long>(size);
}

TarGzWriter::TarGzWriter(util::Writer& out) : out_(out) {
  if (const auto& lib = util::LoadArchive(); !lib.ok()) {
    open_error_ = lib.error();
    return;
  }
  archive_ = util::Archive().write_new();
  if (util::Archive().write_set_format_pax_restricted(archive_) != ARCHIVE_OK ||
      util::Archive().write_add_filter_gzip(archive_) != ARCHIVE_OK ||
      util::Archive().write_set_options(archive_, "gzip:!timestamp") != ARCHIVE_OK ||
      util::Archive().write_set_bytes_in_last_block(archive_, 1) != ARCHIVE_OK) {
    open_error_ = Fail("failed to set up the archive");
    return;
  }
  if (util::Archive().write_open(archive_, this, nullptr, &TarGzWriter::WriteCallback, nullptr) !=
      ARCHIVE_OK) {
    open_error_ = Fail("failed to open the archive");
  }
}

TarGzWriter::~TarGzWriter() {
  if (archive_ == nullptr) return;
  if (!closed_) {
    // An abandoned stream: nothing more reaches the output.
    util::Archive().write_fail(archive_);
  }
  util::Archive().write_free(archive_);
}

util::Error TarGzWriter::Fail(std::string_view what) {
  if (out_error_) return util::Wrap(out_error_, what);
  const char* text = util::Archive().error_string(archive_);
  return util::Errorf("{}: {}", what, text ? text : "unknown archive error");
}

util::Error TarGzWriter::WriteHeader(const std::string& name, uint32_t perm, int64_t size,
                                     std::chrono::system_clock::time_point mtime) {
  if (open_error_) return open_error_;
  std::unique_ptr<archive_entry, decltype(util::Archive().entry_free)> entry(util::Archive().entry_new(),
                                                                              util::Archive().entry_free);
  util::Archive().entry_set_pathname(entry.get(), name.c_str());
  util::Archive().entry_set_filetype(entry.get(), AE_IFREG);
  util::Archive().entry_set_perm(entry.get(), perm & 07777);
  util::Archive().entry_set_size(entry.get(), size);
  util::Archive().entry_set_uid(entry.get(), 0);
  util::Archive().entry_set_gid(entry.get(), 0);
  util::Archive().entry_set_mtime(
      entry.get(),
      std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count(), 0);
  if (util::Archive().write_header(archive_, entry.get()) != ARCHIVE_OK) {
    return Fail(fmt::format("failed to write the header of {}", name));
  }
  return {};
}

util::Error TarGzWriter::Write(std::string_view data) {
  if (open_error_) return open_error_;
  while (!data.empty()) {
    la_ssize_t n = util::Archive().write_data(archive_, data.data(), data.size());
    if (n <= 0) return Fail("failed to write to the archive");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

util::Error TarGzWriter::Close() {
  if (open_error_) return open_error_;
  if (closed_) return {};
  closed_ = true;
  if (util::Archive().write_close(archive_) != ARCHIVE_OK) return Fail("failed to close the archive");
  return {};
}

}  // namespace report::schema

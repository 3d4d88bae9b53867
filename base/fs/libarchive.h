// libarchive, opened when the first package file is inspected or the first
// report archive is written or read: the library brings libxml2 and ICU with
// it (about 30 MB mapped), which no other command needs.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/core/result.h"

namespace traskel::base::fs {

#define TRASKEL_ARCHIVE_FUNCTIONS(X)                                                                  \
  X(read_new) X(read_free) X(read_support_filter_all) X(read_support_filter_gzip)                     \
  X(read_support_format_tar) X(read_support_format_ar) X(read_open) X(read_open_memory)               \
  X(read_next_header) X(read_data) X(write_new) X(write_free) X(write_fail) X(write_close)            \
  X(write_open) X(write_header) X(write_data) X(write_set_format_pax_restricted)                      \
  X(write_add_filter_gzip) X(write_set_options) X(write_set_bytes_in_last_block) X(error_string)     \
  X(set_error) X(filter_count) X(filter_code) X(entry_new) X(entry_free) X(entry_copy_stat)           \
  X(entry_filetype) X(entry_hardlink) X(entry_pathname) X(entry_set_filetype) X(entry_set_gid)        \
  X(entry_set_mtime) X(entry_set_pathname) X(entry_set_perm) X(entry_set_size) X(entry_set_uid)       \
  X(entry_size)

// The functions of libarchive the programs call: archive_read_new as read_new.
struct ArchiveApi {
#define TRASKEL_ARCHIVE_SLOT(name) decltype(&::archive_##name) name = nullptr;
  TRASKEL_ARCHIVE_FUNCTIONS(TRASKEL_ARCHIVE_SLOT)
#undef TRASKEL_ARCHIVE_SLOT
};

// The library, or why it cannot be loaded ("cannot load libarchive: ...").
// Loaded once for the process, by the first caller, and never unloaded; safe
// from any thread.
const core::Result<ArchiveApi>& LoadArchive();

// For use once LoadArchive has succeeded.
inline const ArchiveApi& Archive() { return *LoadArchive(); }

}  // namespace traskel::base::fs

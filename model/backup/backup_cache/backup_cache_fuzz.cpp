// Fuzz target: the backup catalogue file reads any text without crashing;
// what it accepts survives a write and a second read, and its backups convert.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/backup/backup_cache/cache_file.h"
#include "tests/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  traskel::tests::VersionedFileRoundTrip(traskel::model::backup::backup_cache::BackupCacheFile(), text);
  auto file = traskel::model::backup::backup_cache::BackupCacheFile()
                  .UnmarshalAs<traskel::model::backup::backup_cache::BackupCacheFileV1>(text);
  if (file.ok()) {
    for (const auto& repository : (*file)->Repositories)
      for (const auto& record : repository.Backups)
        (void)traskel::model::backup::backup_cache::BackupV1ToBackup(record);
  }
  return 0;
}

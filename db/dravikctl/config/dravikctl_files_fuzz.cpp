// Fuzz target: the node-control program's configuration file and node
// metadata file read any text without crashing, and what they accept
// survives a write and a second read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/dravikctl/config/config.h"
#include "tests/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  traskel::tests::VersionedFileRoundTrip(traskel::db::dravikctl::config::ConfigFile(), text);
  traskel::tests::VersionedFileRoundTrip(traskel::db::dravikctl::config::StateFile(), text);
  return 0;
}

// Fuzz target: the host state file and the config file read any text without
// crashing, and what they accept survives a write and a second read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/config/config.h"
#include "model/config/state.h"
#include "tests/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  traskel::tests::VersionedFileRoundTrip(traskel::model::config::StateFile(), text);
  traskel::tests::VersionedFileRoundTrip(traskel::model::config::ConfigFile(), text);
  auto state = traskel::model::config::StateFile().UnmarshalAs<traskel::model::config::StateFileV1>(text);
  if (state.ok()) {
    for (const auto& block : (*state)->Hosts) (void)traskel::model::config::HostFromV1(block);
  }
  return 0;
}

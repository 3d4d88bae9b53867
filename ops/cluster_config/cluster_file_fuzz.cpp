// Fuzz target: the cluster file (YAML), its JSON form and the hosts file
// read any text without crashing. A cluster file that reads writes a file
// that reads again into the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ops/cluster_config/cluster_config.h"
#include "tests/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)traskel::ops::cluster_config::UnmarshalClusterConfigJSON(text);
  (void)traskel::ops::cluster_config::ParseHostsFile(text);
  auto config = traskel::ops::cluster_config::UnmarshalClusterConfigYAML(text);
  if (!config.ok()) return 0;
  std::string written = traskel::ops::cluster_config::MarshalClusterConfigYAML(*config);
  auto again = traskel::ops::cluster_config::UnmarshalClusterConfigYAML(written);
  traskel::tests::Check(again.ok(), "a written cluster file does not read back",
                        written + (again.ok() ? "" : "\n" + again.error().Message()));
  traskel::tests::Check(traskel::ops::cluster_config::MarshalClusterConfigYAML(*again) == written,
                        "a cluster file reads back differently", written);
  return 0;
}

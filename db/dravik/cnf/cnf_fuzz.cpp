// Fuzz target: the .cnf reader takes any text without crashing; a file it
// reads writes a server section that reads back and writes the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/dravik/cnf/cnf.h"
#include "tests/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)traskel::db::dravik::cnf::Unmarshal("/var/lib/node/dravik.cnf", text);
  auto config = traskel::db::dravik::cnf::LoadCnf("/var/lib/node/dravik.cnf", text);
  if (!config.ok()) return 0;
  (void)traskel::db::dravik::cnf::ExtractCnfVars(*config);
  auto written = traskel::db::dravik::cnf::Marshal(*config);
  if (!written.ok()) return 0;
  auto again = traskel::db::dravik::cnf::LoadCnf("/var/lib/node/dravik.cnf", *written);
  traskel::tests::Check(again.ok(), "a written .cnf does not read back", *written);
  auto rewritten = traskel::db::dravik::cnf::Marshal(*again);
  traskel::tests::Check(rewritten.ok() && *rewritten == *written, "a .cnf reads back differently", *written);
  return 0;
}

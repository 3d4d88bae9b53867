// Fuzz target: SQL script splitting takes any text without crashing, and
// every statement it gives is one line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/sql/ddl.h"
#include "tests/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& statement : traskel::db::sql::PrepareDDL(text)) {
    traskel::tests::Check(statement.find('\n') == std::string::npos, "a statement spans lines", statement);
  }
  return 0;
}

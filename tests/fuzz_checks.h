// Checks shared by the fuzz targets. A failed check prints what it saw and
// aborts, which libFuzzer and the seed replay both report as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/fs/versioned_file.h"

namespace traskel::tests {

[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// A versioned HCL file that reads must write, and what it writes must read
// back and write the same text again.
inline void VersionedFileRoundTrip(const base::fs::VersionedFile& file, std::string_view text) {
  auto record = file.Unmarshal(text);
  if (!record.ok()) return;
  auto written = file.Marshal(**record);
  Check(written.ok(), "an accepted record does not write", written.ok() ? "" : written.error().Message());
  auto again = file.Unmarshal(*written);
  Check(again.ok(), "a written record does not read back", *written);
  auto rewritten = file.Marshal(**again);
  Check(rewritten.ok() && *rewritten == *written, "a record reads back differently", *written);
}

}  // namespace traskel::tests

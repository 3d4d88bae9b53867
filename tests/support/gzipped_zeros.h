// A gzip member of `size` zero bytes (`gzip -c` of them), a small answer
// that decodes to a large one; empty when gzip cannot run.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace traskel::tests::support {

inline std::string GzippedZeros(size_t size) {
  std::string out;
  FILE* p = ::popen(fmt::format("head -c {} /dev/zero | gzip -c", size).c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace traskel::tests::support

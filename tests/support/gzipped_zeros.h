// A gzip member of `size` zero bytes (`gzip -c` of them), a small answer
// that decodes to a large one; empty when gzip cannot run. DeflatedZeros:
// the same in the zlib form of the "deflate" coding.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace traskel::tests::support {

inline std::string CompressedZeros(size_t size, const char* compressor) {
  std::string out;
  FILE* p = ::popen(fmt::format("head -c {} /dev/zero | {}", size, compressor).c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string GzippedZeros(size_t size) { return CompressedZeros(size, "gzip -c"); }

inline std::string DeflatedZeros(size_t size) {
  return CompressedZeros(
      size, "/usr/bin/python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'");
}

}  // namespace traskel::tests::support

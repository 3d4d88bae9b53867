// A gzip member of `size` zero bytes (`gzip -c` of them), a small answer
// that decodes to a large one; empty when gzip cannot run. DeflatedZeros:
// the same in the zlib form of the "deflate" coding; ZstdZeros: in the
// "zstd" coding.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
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

// A zstd frame of `size` zero bytes, written here rather than by a
// compressor: blocks of 128 KiB, each one byte repeated (an RLE block of
// four bytes), in a window of 128 KiB.
inline std::string ZstdZeros(size_t size) {
  constexpr size_t kBlock = size_t(1) << 17;
  std::string out("\x28\xb5\x2f\xfd", 4);  // the magic number
  out += '\x00';                           // no content size, no checksum, no dictionary
  out += '\x38';                           // a window of 2^(10 + 7) bytes
  do {
    const size_t n = std::min(size, kBlock);
    size -= n;
    // Its size, its type (1: RLE) and whether it is the last, little-endian.
    const uint32_t header = uint32_t(n) << 3 | 1u << 1 | (size == 0 ? 1u : 0u);
    out += char(header & 0xff);
    out += char((header >> 8) & 0xff);
    out += char((header >> 16) & 0xff);
    out += '\x00';
  } while (size > 0);
  return out;
}

inline std::string DeflatedZeros(size_t size) {
  return CompressedZeros(
      size, "/usr/bin/python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'");
}

}  // namespace traskel::tests::support

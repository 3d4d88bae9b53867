// SHA-256 digests as lowercase hexadecimal text (64 digits).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "base/core/stream.h"
#include "base/fs/fs.h"

namespace traskel::base::crypto {

// A digest fed piece by piece.
class Sha256 {
 public:
  // A digest, or why there can be none ("cannot load libcrypto: ...").
  static core::Result<std::unique_ptr<Sha256>> New();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything fed so far; the digest cannot be fed further.
  std::string HexDigest();

 private:
  struct State;
  Sha256();
  std::unique_ptr<State> state_;
};

// The digest of `data`, for callers that have libcrypto loaded already (it
// throws where the library cannot be loaded).
std::string Sha256Hex(std::string_view data);
// The digest of everything `in` gives until its end; a read error is
// returned as it is.
core::Result<std::string> Sha256OfStream(core::Reader& in);
// The digest of the file at `path`: "failed to hash <path>: <cause>" when it
// cannot be opened or read.
core::Result<std::string> Sha256OfFile(fs::Fs& fs, const std::string& path);

}  // namespace traskel::base::crypto

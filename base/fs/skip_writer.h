// An output filter that drops everything up to and including a start token,
// then passes everything through: the sudo middleware puts it in front of a
// command's standard output, so that the password prompt's echo never reaches
// the caller.
#pragma once

#include <string>
#include <string_view>

#include "base/core/stream.h"

namespace traskel::base::fs {

class SkipWriter final : public core::Writer {
 public:
  // An empty token is found at once: such a writer passes everything.
  SkipWriter(core::Writer& w, std::string_view token) : w_(&w), tok_(token), passthrough_(token.empty()) {}

  // While searching, holds back at most the token's length plus one chunk
  // and never fails; once the token has been seen, hands the bytes after it
  // and everything later to the target and returns its error.
  core::Error Write(std::string_view data) override;

  bool Passing() const { return passthrough_; }

 private:
  core::Writer* w_;
  std::string tok_;
  std::string buf_;
  bool passthrough_;
};

inline SkipWriter NewSkipWriter(core::Writer& w, std::string_view token) { return SkipWriter(w, token); }

}  // namespace traskel::base::fs

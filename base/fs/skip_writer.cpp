#include "base/fs/skip_writer.h"

namespace traskel::base::fs {

core::Error SkipWriter::Write(std::string_view data) {
  if (passthrough_) return w_->Write(data);
  buf_.append(data);
  size_t found = buf_.find(tok_);
  if (found == std::string::npos) {
    // Keep just enough to complete a token split across writes.
    if (buf_.size() > tok_.size()) buf_.erase(0, buf_.size() - tok_.size());
    return {};
  }
  passthrough_ = true;
  std::string rest = buf_.substr(found + tok_.size());
  buf_.clear();
  buf_.shrink_to_fit();
  if (rest.empty()) return {};
  return w_->Write(rest);
}

}  // namespace traskel::base::fs

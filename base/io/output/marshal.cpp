#include "base/io/output/marshal.h"

namespace traskel::base::io::output {

core::Result<std::string> MarshalJSON(const core::Json& value) {
  auto text = core::MarshalIndent(value, "  ");
  if (!text.ok()) return text.error();
  std::string out = std::move(text).value();
  out += '\n';
  return out;
}

}  // namespace traskel::base::io::output

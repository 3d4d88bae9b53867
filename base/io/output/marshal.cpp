#include "base/io/output/marshal.h"

namespace output {

util::Result<std::string> MarshalJSON(const util::Json& value) {
  auto text = util::MarshalIndent(value, "  ");
  if (!text.ok()) return text.error();
  std::string out = std::move(text).value();
  out += '\n';
  return out;
}

}  // namespace output

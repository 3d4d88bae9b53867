#include "model/outputv1/render.h"

#include "base/io/output/marshal.h"

namespace traskel::outputv1 {

util::Result<std::string> JSONOrText(output::Format format, const util::Json& json,
                                     const std::function<util::Result<std::string>()>& text) {
  switch (format) {
    case output::JSONFormat: return output::MarshalJSON(json);
    case output::TextFormat: return text();
    default: return output::ErrUnsupportedFormat;
  }
}

}  // namespace traskel::outputv1

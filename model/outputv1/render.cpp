/*
 * Marshals the ready JSON value or calls the text callback, depending on the format; the callback
 * runs only for TextFormat, so its cost and errors arise only there.
 */
#include "model/outputv1/render.h"

#include "base/io/output/marshal.h"

namespace traskel::model::outputv1 {

base::core::Result<std::string> JSONOrText(base::io::output::Format format, const base::core::Json& json,
                                           const std::function<base::core::Result<std::string>()>& text) {
  switch (format) {
    case base::io::output::JSONFormat: return base::io::output::MarshalJSON(json);
    case base::io::output::TextFormat: return text();
    default: return base::io::output::ErrUnsupportedFormat;
  }
}

}  // namespace traskel::model::outputv1

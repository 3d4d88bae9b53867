// The envelope of VerboseJSONFormat: a record's JSON with the messages that
// were collected while the command ran. `dravikctl --verbose-json` prints the
// same envelope.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace traskel::base::io {

struct VerboseJSON {
  std::string output;             // JSON key "output": the record's JSON, as base64 text
  std::vector<std::string> msg;   // JSON key "messages"
};

// Indented JSON with a final line feed, as every record is printed.
core::Result<std::string> MarshalVerboseJSON(const VerboseJSON& envelope);
// Reads an envelope leniently: unknown keys are ignored, missing ones empty.
core::Result<VerboseJSON> ParseVerboseJSON(std::string_view text);

}  // namespace traskel::base::io

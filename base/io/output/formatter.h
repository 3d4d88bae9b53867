// The record contract: every result that a command prints renders itself for
// the chosen output format.
#pragma once

#include <string>

#include "base/core/result.h"

namespace traskel::base::io::output {

enum Format : int {
  JSONFormat = 0,         // indented JSON
  VerboseJSONFormat = 1,  // JSON inside a VerboseJSON envelope with the collected messages
  TextFormat = 2,         // human text or a table; the default
  QuietFormat = 3,        // bare identifiers, for records that have such a form
};

// A record's answer for a format it has no form for; the I/O manager then
// prints nothing.
inline const core::Error ErrUnsupportedFormat = core::NewSentinel("Unsupported Format");
// A table asked to render without rows: the record forgot its empty case.
inline const core::Error ErrEmptyTable = core::NewSentinel("Failed to render empty table");

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The bytes to print in `format`, or ErrUnsupportedFormat.
  virtual core::Result<std::string> Format(output::Format format) const = 0;
};

}  // namespace traskel::base::io::output

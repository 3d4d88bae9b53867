/*
 * Passes each message on with its own `where`, asking the logger anew on every call whether plain
 * lines are enabled.
 */
#include "base/io/log_func.h"

#include "base/io/api.h"

namespace traskel::base::io {

LogFunc LogfTo(Logger& logger) {
  return [&logger](std::string_view message, const std::source_location& where) {
    if (logger.LogEnabled(LogPlain)) logger.LogLine(LogPlain, where, message);
  };
}

}  // namespace traskel::base::io

// A logger as a plain log function, for code below the I/O manager that logs
// through a function it is handed (the command runner's logging middleware,
// base::proc::Logger).
#pragma once

#include <functional>
#include <source_location>
#include <string_view>

namespace traskel::base::io {

class Logger;

// Receives one formatted log message and the place in the code that logs it;
// the same type as base::proc::LogFunc.
using LogFunc = std::function<void(std::string_view message, const std::source_location& where)>;

// Logs through `logger` at its plain level (shown from one -v on). The logger
// must outlive every use of the function.
LogFunc LogfTo(Logger& logger);

}  // namespace traskel::base::io

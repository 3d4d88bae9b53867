// Built-in tables of default settings.
#pragma once

#include <map>
#include <string>

namespace traskel::base::constant {

// The session variables that a direct SQL connection sets unless strict mode
// is switched off for it: variable name -> value text as it goes into the
// connection parameters (sql_mode's single quotes are part of its value).
const std::map<std::string, std::string>& StrictModeParams();

}  // namespace traskel::base::constant

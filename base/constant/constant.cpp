/*
 * Serves one fixed table, built on the first call and then shared by reference; the map orders it
 * by name, not as listed.
 */
#include "base/constant/constant.h"

namespace traskel::base::constant {

const std::map<std::string, std::string>& StrictModeParams() {
  static const std::map<std::string, std::string> params = {
      {"collation_server", "utf8_general_ci"},
      {"sql_select_limit", "18446744073709551615"},
      {"compile_only", "false"},
      {"enable_auto_profile", "false"},
      {"sql_mode", "'STRICT_ALL_TABLES,ONLY_FULL_GROUP_BY'"},
  };
  return params;
}

}  // namespace traskel::base::constant

/*
 * Hands both calls unchanged to report::driver, so its errors and its plan tree reach the caller
 * as they are.
 */
#include "admin/set_role/validate_env.h"

#include "report/driver/validate_env.h"

namespace admin::set_role {

util::Error ValidateEnv(traskel::config::Env& env, const std::vector<std::string>& hostnames) {
  return report::driver::ValidateEnv(env, hostnames);
}

outline::Tree ValidateEnvDryRun() { return report::driver::ValidationDryRun(); }

}  // namespace admin::set_role

#include "admin/set_role/validate_env.h"

namespace admin::set_role {

util::Error ValidateEnv(traskel::config::Env& env, const std::vector<std::string>& hostnames) {
  env.Io->Warn(kReportNotFoundWarning).Ignore();
  return {};
}

}  // namespace admin::set_role

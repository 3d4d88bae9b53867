// dump: the SQL that recreates the cluster's users, roles, groups, pools,
// databases and database objects, written to one file.
#pragma once

#include "admin/cmd/shape.h"
#include "traskel/config/env/env.h"

namespace admin::cmd {

Command Dump(traskel::config::Env& env);

}  // namespace admin::cmd

// dump: the SQL that recreates the cluster's users, roles, groups, pools,
// databases and database objects, written to one file.
#pragma once

#include "model/env/env.h"
#include "programs/admin/shape.h"

namespace admin::cmd {

Command Dump(traskel::config::Env& env);

}  // namespace admin::cmd

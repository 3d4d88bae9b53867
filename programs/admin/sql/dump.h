// dump: the SQL that recreates the cluster's users, roles, groups, pools,
// databases and database objects, written to one file.
#pragma once

#include "model/env/env.h"
#include "programs/admin/shape.h"

namespace traskel::programs::admin::sql {

Command Dump(model::env::Env& env);

}  // namespace traskel::programs::admin::sql

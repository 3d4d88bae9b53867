// sync-ldap: the database's users and groups made to follow an LDAP
// directory, configured by a YAML file or by flags.
#pragma once

#include "model/env/env.h"
#include "programs/admin/shape.h"

namespace traskel::programs::admin::sql {

Command SyncLDAP(model::env::Env& env);

}  // namespace traskel::programs::admin::sql

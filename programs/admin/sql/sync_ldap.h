// sync-ldap: the database's users and groups made to follow an LDAP
// directory, configured by a YAML file or by flags.
#pragma once

#include "admin/cmd/shape.h"
#include "traskel/config/env/env.h"

namespace admin::cmd {

Command SyncLDAP(traskel::config::Env& env);

}  // namespace admin::cmd

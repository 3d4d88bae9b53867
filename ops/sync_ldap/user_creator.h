// The CREATE USER statement of the users that the synchronisation creates,
// from the sql_user settings of its configuration.
#pragma once

#include <memory>

#include "ops/sync_ldap/config/config.h"
#include "ops/sync_ldap/plan.h"
#include "ops/sync_ldap/state/state.h"

namespace traskel::ops::sync_ldap {

// The statement for one user name. `principals` (the directory's principal
// names, for Kerberos without a realm) is read when the creator runs.
UserCreator MakeUserCreator(const config::SQLUser& settings,
                            std::shared_ptr<const state::UserToPrincipalName> principals);

}  // namespace traskel::ops::sync_ldap

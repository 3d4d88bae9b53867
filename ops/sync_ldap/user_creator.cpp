/*
 * Builds a function that turns one user name into a CREATE USER statement. It holds a copy of the
 * settings and a shared hold on the principal map, so the map's contents are looked up at each
 * call, not when the function is made.
 */
#include "ops/sync_ldap/user_creator.h"

#include "db/sql/user_statements.h"

namespace traskel::ops::sync_ldap {

UserCreator MakeUserCreator(const config::SQLUser& settings,
                            std::shared_ptr<const state::UserToPrincipalName> principals) {
  return [settings, principals](const std::string& user) {
    using config::AuthMethod;
    db::sql::UserCreator c = db::sql::UserCreator()
                                 .WithName(user)
                                 .WithResourcePool(settings.ResourcePool)
                                 .WithLoginAttemptsLimit(settings.FailedLoginAttemptsLimit)
                                 .WithPassLockTime(settings.PasswordLockTime);
    switch (settings.AuthMethod.value) {
      case AuthMethod::Kerberos: {
        std::string principal;
        if (!settings.KerberosRealm.empty()) {
          principal = user + "@" + settings.KerberosRealm;
        } else if (principals) {
          auto it = principals->find(user);
          if (it != principals->end()) principal = it->second;
        }
        c = c.Kerberos(principal);
        break;
      }
      case AuthMethod::PAM:
        c = c.PAM(settings.PAMAuthService);
        break;
      case AuthMethod::SAML:
        c = c.SAML();
        break;
      case AuthMethod::JWT:
        c = c.JWT();
        break;
      default:
        break;
    }
    return c.Show();
  };
}

}  // namespace traskel::ops::sync_ldap

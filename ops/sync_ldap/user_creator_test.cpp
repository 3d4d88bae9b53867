/*
 * Checks the exact statement text for each authentication method and for the settings left at
 * their defaults. One principal map is shared by all cases and is filled and cleared around each
 * call.
 */
#include "ops/sync_ldap/user_creator.h"

#include <gtest/gtest.h>

namespace traskel::ops::sync_ldap {
namespace {

using config::AuthMethod;

TEST(MakeUserCreatorTest, Shapes) {
  auto principals = std::make_shared<state::UserToPrincipalName>();
  struct Case {
    std::string name;
    config::SQLUser settings;
    std::string user, want;
  };
  // The settings are positional: resource pool, failed login limit, lock time, method, PAM
  // service, realm. The PAM case also shows that a quote in the user name is doubled, o'b becoming
  // 'o''b'.
  const std::vector<Case> cases = {
      {"no settings", {}, "alice", "CREATE USER 'alice'"},
      {"kerberos with a realm, whatever the directory holds", {"", 0, 0, {AuthMethod::Kerberos}, "", "R.TEST"},
       "alice", "CREATE USER 'alice' IDENTIFIED WITH 'authentication_gss' AS 'alice@R.TEST'"},
      {"kerberos from the directory", {"", 0, 0, {AuthMethod::Kerberos}, "", ""}, "alice",
       "CREATE USER 'alice' IDENTIFIED WITH 'authentication_gss' AS 'a@DIR.TEST'"},
      {"kerberos without a principal", {"", 0, 0, {AuthMethod::Kerberos}, "", ""}, "bob", "CREATE USER 'bob'"},
      {"pam with pool and locks", {"p", 3, 60, {AuthMethod::PAM}, "login", ""}, "o'b",
       "CREATE USER 'o''b' IDENTIFIED WITH 'authentication_pam' AS 'login' WITH DEFAULT RESOURCE POOL = `p` "
       "FAILED_LOGIN_ATTEMPTS = 3 PASSWORD_LOCK_TIME = 60"},
      {"saml", {"", 0, 0, {AuthMethod::SAML}, "", ""}, "u@d", "CREATE USER 'u@d' IDENTIFIED WITH authentication_saml"},
      {"jwt", {"", 0, 0, {AuthMethod::JWT}, "", ""}, "u", "CREATE USER 'u' IDENTIFIED WITH authentication_jwt"},
  };
  for (const Case& c : cases) {
    // The creator is made while the map is still empty, so the directory case passes only if the
    // lookup happens at the call.
    UserCreator creator = MakeUserCreator(c.settings, principals);
    (*principals)["alice"] = "a@DIR.TEST";  // read when the creator runs
    EXPECT_EQ(creator(c.user), c.want) << c.name;
    principals->clear();
  }
}

}  // namespace
}  // namespace traskel::ops::sync_ldap

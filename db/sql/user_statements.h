// The SQL texts that change database users and groups: CREATE USER built
// clause by clause (`UserCreator`), and the statements that drop users,
// create and drop groups, and grant and revoke groups.
//
// Every user, host, group and principal is written as a quoted literal
// (`QuoteLiteral`): between single quotes, each single quote and each
// backslash inside written twice, so the statement names exactly that text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace traskel::db::sql {

// The text between single quotes with single quotes and backslashes doubled:
// "o'b\c" -> 'o''b\\c'.
std::string QuoteLiteral(std::string_view text);
// The name between backquotes with backquotes doubled: "a`b" -> `a``b`.
std::string QuoteIdentifier(std::string_view name);

// A user entry as the server lists it ('name'@'host', the name and host
// unescaped) split into its name and host. The split is at the last "'@'",
// so a name holding "'@'" stays whole; the host holds no quote. An entry
// without that form is a host-less name: `host` is empty, `has_host` false.
struct ListedUser {
  std::string name;
  std::string host;
  bool has_host = false;
};
ListedUser SplitListedUser(std::string_view entry);

// The entry as an account for a statement: 'name'@'host' with both parts
// quoted (`QuoteLiteral`), or the quoted name alone for a host-less entry.
std::string QuoteListedUser(std::string_view entry);

std::string GetDropUserDefinition(std::string_view user);
// `entry` as the server lists it ('name'@'host'); see QuoteListedUser.
std::string GetDropUserWithHostDefinition(std::string_view entry);
std::string GetCreateGroupDefinition(std::string_view group);
std::string GetDropGroupDefinition(std::string_view group);
// The user without host.
std::string GetGrantGroupDefinition(std::string_view group, std::string_view user);
// The user at host '%'.
std::string GetRevokeGroupDefinition(std::string_view group, std::string_view user);

// The clauses of one CREATE USER statement. A value: every builder returns a
// changed copy. Clauses whose setting is unset stay empty.
class UserCreator {
 public:
  // "CREATE USER 'name'"; an empty name leaves the statement empty.
  UserCreator WithName(std::string_view user) const;
  // "DEFAULT RESOURCE POOL = `pool`" when the pool is not empty.
  UserCreator WithResourcePool(std::string_view pool) const;
  // "FAILED_LOGIN_ATTEMPTS = n" when n > 0.
  UserCreator WithLoginAttemptsLimit(int64_t limit) const;
  // "PASSWORD_LOCK_TIME = n" when n > 0.
  UserCreator WithPassLockTime(int64_t seconds) const;
  // Authentication by Kerberos principal, by PAM service (each only when not
  // empty), by SAML or by JWT; the last one called holds.
  UserCreator Kerberos(std::string_view principal) const;
  UserCreator PAM(std::string_view service) const;
  UserCreator JWT() const;
  UserCreator SAML() const;

  // The statement: name and authentication, then "WITH" and the pool, then
  // both lock clauses (under the same WITH) when both are set; either lock
  // clause alone is left out. Empty when there is no name.
  std::string Show() const;

 private:
  std::string name_;
  std::string auth_;
  std::string pool_;
  std::string login_attempts_;
  std::string pass_lock_time_;
};

}  // namespace traskel::db::sql

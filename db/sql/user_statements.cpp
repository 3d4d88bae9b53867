/*
 * Builds the SQL texts for users and groups; nothing here talks to a server. Names pass through
 * the two quoting functions on their way into a statement, and an entry in the server's listed
 * form is first split into name and host so that each part is quoted by itself. UserCreator
 * collects finished clauses as strings in copies of itself, and Show joins them in the order the
 * statement needs, whatever the order of the calls.
 */
#include "db/sql/user_statements.h"

#include <fmt/format.h>

#include <vector>

namespace traskel::db::sql {

std::string QuoteLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (char c : name) {
    // A backslash has no special meaning between backquotes, so it is copied once, unlike in
    // QuoteLiteral.
    if (c == '`') out += c;
    out += c;
  }
  out += '`';
  return out;
}

ListedUser SplitListedUser(std::string_view entry) {
  static constexpr std::string_view kAt = "'@'";
  size_t at = entry.rfind(kAt);
  // Five is the length of ''@'', the shortest valid entry. With at == 0 the separator would use up
  // the opening quote and at - 1 below would wrap around. The last test wants the next quote after
  // the separator to be the final character, which also refuses an entry that ends in the
  // separator.
  if (entry.size() < 5 || entry.front() != '\'' || entry.back() != '\'' || at == std::string_view::npos ||
      at == 0 || entry.find('\'', at + kAt.size()) != entry.size() - 1) {
    return {std::string(entry), "", false};
  }
  // For 'a'@'b'@'c' (11 characters) `at` is 6: the name is the 5 characters from 1, a'@'b, and the
  // host is 11 - 1 - 6 - 3 = 1 character, c.
  return {std::string(entry.substr(1, at - 1)),
          std::string(entry.substr(at + kAt.size(), entry.size() - 1 - at - kAt.size())), true};
}

std::string QuoteListedUser(std::string_view entry) {
  ListedUser user = SplitListedUser(entry);
  if (!user.has_host) return QuoteLiteral(user.name);
  return QuoteLiteral(user.name) + "@" + QuoteLiteral(user.host);
}

std::string GetDropUserDefinition(std::string_view user) { return "DROP USER " + QuoteLiteral(user); }

std::string GetDropUserWithHostDefinition(std::string_view entry) { return "DROP USER " + QuoteListedUser(entry); }

std::string GetCreateGroupDefinition(std::string_view group) { return "CREATE GROUP " + QuoteLiteral(group); }

std::string GetDropGroupDefinition(std::string_view group) { return "DROP GROUP " + QuoteLiteral(group); }

std::string GetGrantGroupDefinition(std::string_view group, std::string_view user) {
  return "GRANT GROUP " + QuoteLiteral(group) + " TO " + QuoteLiteral(user);
}

std::string GetRevokeGroupDefinition(std::string_view group, std::string_view user) {
  return "REVOKE GROUP " + QuoteLiteral(group) + " FROM " + QuoteLiteral(user) + "@" + QuoteLiteral("%");
}

UserCreator UserCreator::WithName(std::string_view user) const {
  UserCreator out = *this;
  // An empty name clears one set earlier, whereas the setters below keep the earlier value when
  // given an empty or non-positive one.
  out.name_ = user.empty() ? "" : "CREATE USER " + QuoteLiteral(user);
  return out;
}

UserCreator UserCreator::WithResourcePool(std::string_view pool) const {
  UserCreator out = *this;
  if (!pool.empty()) out.pool_ = "DEFAULT RESOURCE POOL = " + QuoteIdentifier(pool);
  return out;
}

UserCreator UserCreator::WithLoginAttemptsLimit(int64_t limit) const {
  UserCreator out = *this;
  if (limit > 0) out.login_attempts_ = fmt::format("FAILED_LOGIN_ATTEMPTS = {}", limit);
  return out;
}

UserCreator UserCreator::WithPassLockTime(int64_t seconds) const {
  UserCreator out = *this;
  if (seconds > 0) out.pass_lock_time_ = fmt::format("PASSWORD_LOCK_TIME = {}", seconds);
  return out;
}

UserCreator UserCreator::Kerberos(std::string_view principal) const {
  UserCreator out = *this;
  // The authentication builders share `auth_`, so a later call replaces an earlier one; an empty
  // principal leaves the earlier choice in place.
  if (!principal.empty()) out.auth_ = "IDENTIFIED WITH 'authentication_gss' AS " + QuoteLiteral(principal);
  return out;
}

UserCreator UserCreator::PAM(std::string_view service) const {
  UserCreator out = *this;
  if (!service.empty()) out.auth_ = "IDENTIFIED WITH 'authentication_pam' AS " + QuoteLiteral(service);
  return out;
}

UserCreator UserCreator::JWT() const {
  UserCreator out = *this;
  out.auth_ = "IDENTIFIED WITH authentication_jwt";
  return out;
}

UserCreator UserCreator::SAML() const {
  UserCreator out = *this;
  out.auth_ = "IDENTIFIED WITH authentication_saml";
  return out;
}

std::string UserCreator::Show() const {
  if (name_.empty()) return "";
  // These views point into the members, which outlive the join. `auth_` goes in even when empty,
  // so a WITH after it is preceded by two spaces.
  std::vector<std::string_view> parts = {name_, auth_};
  bool with = false;
  if (!pool_.empty()) {
    parts.push_back("WITH");
    parts.push_back(pool_);
    with = true;
  }
  if (!login_attempts_.empty() && !pass_lock_time_.empty()) {
    if (!with) parts.push_back("WITH");
    parts.push_back(login_attempts_);
    parts.push_back(pass_lock_time_);
  }
  std::string out = fmt::format("{}", fmt::join(parts, " "));
  // With no authentication and no WITH part, the join leaves a space after the name; it is cut off
  // here.
  size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

}  // namespace traskel::db::sql

// The configuration of one LDAP synchronisation (`Sync`), read from a YAML
// file or built from command-line flags, then completed with defaults and
// values from the environment, and validated. Readers of a validated record
// never change it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/core/json.h"
#include "base/core/result.h"
#include "base/encoding/yaml_helper/yaml_helper.h"
#include "ops/sync_ldap/state/state.h"

namespace traskel::ops::sync_ldap::config {

// How the users that the synchronisation creates authenticate.
struct AuthMethod {
  enum Value : int64_t { Unspecified = 0, Kerberos = 1, PAM = 2, SAML = 3, JWT = 4 };
  int64_t value = Unspecified;

  // The name ("kerberos"); "AuthMethod(<n>)" outside the table.
  std::string String() const;
  // The names offered on the command line: kerberos, pam, saml, jwt.
  static std::vector<std::string> FlagValues();
  // Any case; "unspecified" too. Fails with "<text> must be a valid
  // authentication method: kerberos, pam, saml, jwt".
  base::core::Error UnmarshalFlag(const std::string& text);
  void UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& v);
  base::encoding::yaml_helper::Value MarshalYAML() const;
  // The name as a JSON string.
  base::core::Json MarshalJSON() const;
  // A JSON string holding a name exactly as String() gives it (case
  // included); anything else fails with "AuthMethod should be a string, got
  // <json>", an unknown name sets Unspecified and fails with "<name> does
  // not belong to AuthMethod values".
  base::core::Error UnmarshalJSON(const base::core::Json& json);
  bool operator==(const AuthMethod&) const = default;
};

inline base::core::Error UnmarshalJSON(const base::core::Json& json, AuthMethod* m) { return m->UnmarshalJSON(json); }

}  // namespace traskel::ops::sync_ldap::config

namespace traskel::ops::sync_ldap::config {

// The directory layout preset that supplies the search detail's defaults.
struct Schema {
  enum Value : int64_t { Unspecified = 0, ActiveDirectory = 1, OpenLDAP = 2 };
  int64_t value = Unspecified;

  std::string String() const;
  static std::vector<std::string> FlagValues();
  base::core::Error UnmarshalFlag(const std::string& text);
  void UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& v);
  base::encoding::yaml_helper::Value MarshalYAML() const;
  // As AuthMethod's: "Schema should be a string, got <json>", "<name> does
  // not belong to Schema values".
  base::core::Json MarshalJSON() const;
  base::core::Error UnmarshalJSON(const base::core::Json& json);
  bool operator==(const Schema&) const = default;
};

inline base::core::Error UnmarshalJSON(const base::core::Json& json, Schema* s) { return s->UnmarshalJSON(json); }

}  // namespace traskel::ops::sync_ldap::config

namespace traskel::ops::sync_ldap::config {

struct Detail {
  std::string UserObjectClass, GroupObjectClass, UserAttribute, GroupAttribute, UserMemberOfAttribute,
      GroupMembersAttribute, UserPrincipalNameAttribute, SAMLUserDomainAttribute;
  void YamlFields(base::encoding::yaml_helper::Fields& f);
};

struct Bind {
  std::string User, Credentials;
  void YamlFields(base::encoding::yaml_helper::Fields& f);
};

struct Search {
  std::string Base, Filter;
  config::Detail Detail;
  void YamlFields(base::encoding::yaml_helper::Fields& f);
};

struct Client {
  std::vector<std::string> URIs;
  bool StartTLS = false;
  std::vector<std::string> TLSRootCAPaths;
  config::Bind Bind;
  config::Search Search;
  void YamlFields(base::encoding::yaml_helper::Fields& f);
};

struct SQLUser {
  std::string ResourcePool;
  int64_t FailedLoginAttemptsLimit = 0;
  int64_t PasswordLockTime = 0;
  config::AuthMethod AuthMethod;
  std::string PAMAuthService;
  std::string KerberosRealm;
  void YamlFields(base::encoding::yaml_helper::Fields& f);
};

struct SQLClient {
  std::string User;
  std::optional<std::string> Password;
  std::string Host;
  int64_t Port = 0;
  void YamlFields(base::encoding::yaml_helper::Fields& f);
};

struct Sync {
  bool DropUnmanagedUsers = false;
  std::vector<std::string> Groups;
  config::Schema Schema;
  bool ShowDetail = false;
  // The directory given directly; when present no directory is contacted.
  std::optional<state::UsersGroupsWithUserPrincipalName> LDAPState;
  config::Client Client;
  config::SQLUser SQLUser;
  config::SQLClient SQLClient;
  void YamlFields(base::encoding::yaml_helper::Fields& f);
};

enum class InputSource { None = 0, ConfigFile = 1, Flags = 2 };

// The detail defaults of each schema.
Detail SchemaToDefaults(config::Schema s);

// The record of a configuration file's text; `path` names it in errors.
base::core::Result<Sync> ParseConfigFile(std::string_view text, const std::string& path);

// Empty detail fields and the SQL user take the schema's defaults; an empty
// filter becomes the object-class filter; a host without port gets 3306.
void AddDefaults(Sync& sync);

// Where missing values come from: the environment variable
// LDAP_BIND_CREDENTIALS (none when unset) and the password lookup for a
// non-root SQL user (none when it yields nothing).
struct Environment {
  std::function<std::optional<std::string>()> bind_credentials;
  std::function<std::optional<std::string>()> password;
  std::function<void(const std::string&)> log;
};
void InferMissingValues(Sync& sync, const Environment& env);

bool IsEmptyDetail(const Detail& d);
bool IsEmptyLDAPClient(const Client& c);
// The LDAP client flags, in the order the --ldap-state message names them.
const std::vector<std::string>& ListAllLDAPClientFlags();

// The first rule the record breaks, in the wording of its input source.
base::core::Error ValidateConfig(const Sync& sync, InputSource source);

}  // namespace traskel::ops::sync_ldap::config

/*
 * Turns configuration text into a Sync, fills in what was not given and checks the outcome.
 * ParseConfigFile reads the YAML through the YamlFields methods; AddDefaults then completes it
 * from the schema, InferMissingValues asks the environment for secrets, and ValidateConfig returns
 * the first broken rule. The order matters: the later two steps test for the user "root", which
 * AddDefaults supplies when no user is named. The two enumerations share one set of helpers for
 * names read from flags, YAML and JSON.
 */
#include "ops/sync_ldap/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/text/text_format.h"
#include "base/text/url_parse.h"

namespace traskel::ops::sync_ldap::config {
namespace {

// Shared by both enumerations: names by value.
template <class E>
base::core::Error ParseName(E& e, const std::string& text, const std::vector<std::string>& names,
                            const std::vector<std::string>& offered, const char* kind) {
  // Both sides are folded, so case does not matter: "PAM" becomes "pam" and matches the
  // authentication method at index 2.
  const std::string lower = base::text::Lower(text);
  for (size_t i = 0; i < names.size(); ++i) {
    if (base::text::Lower(names[i]) == lower) {
      // The index is stored as the value and String() uses it as an index again, so the lists of
      // names must keep the order of the constants.
      e.value = static_cast<int64_t>(i);
      return {};
    }
  }
  return base::core::Errorf("{} must be a valid {}: {}", lower, kind, fmt::join(offered, ", "));
}

template <class E>
void DecodeName(E& e, base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& v) {
  std::string text;
  base::encoding::yaml_helper::internal::DecodeString(d, v, text);
  if (d.Failed()) return;
  // YAML takes the spellings the flag takes, and a bad name is reported at the line of its value.
  if (base::core::Error err = e.UnmarshalFlag(text)) d.Fail(v.line, err.Message());
}

// The exact name from a JSON string; an unknown name leaves the zero value.
template <class E>
base::core::Error DecodeNameJSON(E& e, const base::core::Json& json, const std::vector<std::string>& names,
                                 const char* type) {
  // A value of another type is refused before `e` is touched, and get_ref below needs a string.
  if (!json.is_string()) return base::core::Errorf("{} should be a string, got {}", type, json.dump());
  const std::string& name = json.get_ref<const std::string&>();
  for (size_t i = 0; i < names.size(); ++i) {
    // Unlike ParseName this compares case as well, so "PAM" is refused where a flag accepts it.
    if (names[i] == name) {
      e.value = static_cast<int64_t>(i);
      return {};
    }
  }
  e.value = 0;
  return base::core::Errorf("{} does not belong to {} values", name, type);
}

const std::vector<std::string>& AuthNames() {
  // "unspecified" is first so that it has the value 0, which DecodeNameJSON falls back to and the
  // validation treats as not set.
  static const std::vector<std::string> n = {"unspecified", "kerberos", "pam", "saml", "jwt"};
  return n;
}
const std::vector<std::string>& SchemaNames() {
  static const std::vector<std::string> n = {"unspecified", "active-directory", "open-ldap"};
  return n;
}

}  // namespace
}  // namespace traskel::ops::sync_ldap::config

namespace traskel::ops::sync_ldap::config {

std::string AuthMethod::String() const {
  // Both bounds are tested before indexing; a value of 9 prints as AuthMethod(9).
  if (value >= 0 && value < static_cast<int64_t>(AuthNames().size())) return AuthNames()[value];
  return fmt::format("AuthMethod({})", value);
}
// Leaves out "unspecified", though UnmarshalFlag still accepts it because it searches AuthNames.
std::vector<std::string> AuthMethod::FlagValues() { return {"kerberos", "pam", "saml", "jwt"}; }
base::core::Error AuthMethod::UnmarshalFlag(const std::string& text) {
  return ParseName(*this, text, AuthNames(), FlagValues(), "authentication method");
}
void AuthMethod::UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& v) {
  DecodeName(*this, d, v);
}
base::encoding::yaml_helper::Value AuthMethod::MarshalYAML() const {
  // Writes the same lower-case name that DecodeName reads back; the text for an out-of-range value
  // would be refused on reading.
  return base::encoding::yaml_helper::Value::String(String());
}
base::core::Json AuthMethod::MarshalJSON() const { return base::core::Json(String()); }
base::core::Error AuthMethod::UnmarshalJSON(const base::core::Json& json) {
  return DecodeNameJSON(*this, json, AuthNames(), "AuthMethod");
}

}  // namespace traskel::ops::sync_ldap::config

namespace traskel::ops::sync_ldap::config {

std::string Schema::String() const {
  if (value >= 0 && value < static_cast<int64_t>(SchemaNames().size())) return SchemaNames()[value];
  return fmt::format("Schema({})", value);
}
std::vector<std::string> Schema::FlagValues() { return SchemaNames(); }
base::core::Error Schema::UnmarshalFlag(const std::string& text) {
  return ParseName(*this, text, SchemaNames(), FlagValues(), "schema");
}
void Schema::UnmarshalYAML(base::encoding::yaml_helper::Decoder& d, const base::encoding::yaml_helper::Value& v) {
  DecodeName(*this, d, v);
}
base::encoding::yaml_helper::Value Schema::MarshalYAML() const {
  return base::encoding::yaml_helper::Value::String(String());
}
base::core::Json Schema::MarshalJSON() const { return base::core::Json(String()); }
base::core::Error Schema::UnmarshalJSON(const base::core::Json& json) {
  return DecodeNameJSON(*this, json, SchemaNames(), "Schema");
}

}  // namespace traskel::ops::sync_ldap::config

namespace traskel::ops::sync_ldap::config {
namespace {

// The filter AddDefaults uses when it does not have both object classes. IsEmptyLDAPClient counts
// it as no filter at all.
constexpr const char* kAnyObject = "(&(objectClass=*))";

base::core::Error Required(const char* flag) { return base::core::Make<base::core::RequiredFlagNotSetError>(flag); }

// Either wording of a rule, by input source.
base::core::Error Either(InputSource source, const std::string& file, base::core::Error flags) {
  if (source == InputSource::ConfigFile) return base::core::MakeError(file);
  return flags;
}

// The scheme of a URI, folded to lower case; empty when it has none. A URI
// that does not parse is its parse error.
base::core::Result<std::string> SchemeOf(const std::string& uri) {
  auto parts = base::text::ParseURL(uri);
  if (!parts.ok()) return parts.error();
  return parts->Scheme;
}

}  // namespace

// Ties the keys of the file's `detail` section to their members. The keys are what users write, so
// renaming one changes the file format.
void Detail::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.Detail");
  f("user_object_class", UserObjectClass)("group_object_class", GroupObjectClass)("user_attribute", UserAttribute)(
      "group_attribute", GroupAttribute)("user_member_of_attribute", UserMemberOfAttribute)(
      "group_members_attribute", GroupMembersAttribute)("user_principal_name_attribute", UserPrincipalNameAttribute)(
      "saml_user_domain_attribute", SAMLUserDomainAttribute);
}
void Bind::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.Bind");
  f("user", User)("credentials", Credentials);
}
void Search::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.Search");
  f("base", Base)("filter", Filter)("detail", Detail);
}
void Client::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.Client");
  f("uris", URIs)("start_tls", StartTLS)("ca_paths", TLSRootCAPaths)("bind", Bind)("search", Search);
}
void SQLUser::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.SQLUser");
  f("resource_pool", ResourcePool)("failed_login_attempts_limit", FailedLoginAttemptsLimit)(
      "password_lock_time", PasswordLockTime)("auth_method", AuthMethod)("pam_auth_service", PAMAuthService)(
      "kerberos_realm", KerberosRealm);
}
void SQLClient::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.SQLClient");
  // An empty host and a port of 0 stand for not given, here as in AddDefaults and
  // ValidateSQLClient.
  f("user", User)("password", Password).OmitEmpty("host", Host).OmitEmpty("port", Port);
}
// LDAPState has no key, so a parsed file cannot set it.
void Sync::YamlFields(base::encoding::yaml_helper::Fields& f) {
  f.Name("config.Sync");
  f("drop_unmanaged_dravik_users", DropUnmanagedUsers)("groups", Groups)("schema", Schema)("show_detail", ShowDetail)(
      "ldap_client", Client)("sql_user", SQLUser)("sql_client", SQLClient);
}

// The values are filled in by position, so a change to the order of Detail's members must be
// matched here. AddDefaults takes no SAML domain attribute from the result; that one has to be
// given explicitly.
Detail SchemaToDefaults(config::Schema s) {
  switch (s.value) {
    case config::Schema::ActiveDirectory:
      return {"user", "group", "sAMAccountName", "sAMAccountName", "memberOf", "member", "userPrincipalName", ""};
    case config::Schema::OpenLDAP:
      return {"posixAccount", "posixGroup", "uid", "cn", "memberOf", "memberUid", "krbPrincipalName", ""};
    default:
      // Without a schema each default is empty, and AddDefaults leaves the attributes as they are.
      return {};
  }
}

base::core::Result<Sync> ParseConfigFile(std::string_view text, const std::string& path) {
  Sync sync;
  if (base::core::Error err = base::encoding::yaml_helper::UnmarshalStrict(text, sync)) {
    return base::core::Wrap(err,
                            fmt::format("an error occurred while parsing the {} configuration file specified by the "
                                        "--config-file flag",
                                        path));
  }
  return sync;
}

// Changes only fields that are still unset. With the schema open-ldap and nothing given but a user
// attribute of "mail", "mail" stays, the user object class becomes "posixAccount", and the filter
// becomes (|(objectClass=posixAccount)(objectClass=posixGroup)). A second run changes nothing
// more.
void AddDefaults(Sync& sync) {
  const Detail defaults = SchemaToDefaults(sync.Schema);
  Detail& d = sync.Client.Search.Detail;
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  fill(d.UserObjectClass, defaults.UserObjectClass);
  fill(d.GroupObjectClass, defaults.GroupObjectClass);
  fill(d.UserAttribute, defaults.UserAttribute);
  fill(d.GroupAttribute, defaults.GroupAttribute);
  fill(d.UserMemberOfAttribute, defaults.UserMemberOfAttribute);
  fill(d.GroupMembersAttribute, defaults.GroupMembersAttribute);
  fill(d.UserPrincipalNameAttribute, defaults.UserPrincipalNameAttribute);
  // Must be set before InferMissingValues and ValidateSQLClient, which treat root apart from other
  // users.
  fill(sync.SQLClient.User, "root");
  // Comes after the fills, because the filter is built from the completed object classes. One
  // class alone is not enough and gives the filter for any object.
  if (sync.Client.Search.Filter.empty()) {
    sync.Client.Search.Filter =
        !d.UserObjectClass.empty() && !d.GroupObjectClass.empty()
            ? fmt::format("(|(objectClass={})(objectClass={}))", d.UserObjectClass, d.GroupObjectClass)
            : kAnyObject;
  }
  // Without a host the port stays as given; ValidateSQLClient refuses a port that has no host.
  if (!sync.SQLClient.Host.empty() && sync.SQLClient.Port == 0) sync.SQLClient.Port = 3306;
}

// Takes secrets from the callbacks in `env`, any of which may be unset. Values already present
// win.
void InferMissingValues(Sync& sync, const Environment& env) {
  constexpr const char* kVariable = "LDAP_BIND_CREDENTIALS";
  if (sync.Client.Bind.Credentials.empty() && env.bind_credentials) {
    if (auto value = env.bind_credentials()) {
      if (env.log) env.log(fmt::format("Using bind credentials from the environmental variable {}", kVariable));
      sync.Client.Bind.Credentials = *value;
    } else if (env.log) {
      // The miss is logged and not returned; no rule in ValidateConfig asks for bind credentials
      // either.
      env.log(fmt::format("Failed to obtain bind credentials from the environmental variable {}\n", kVariable));
    }
  }
  // No password is looked up for root. Root with no host passes ValidateSQLClient without one;
  // root with a host must have been given one.
  if (sync.SQLClient.User != "root" && !sync.SQLClient.Password && env.password) {
    if (auto password = env.password()) sync.SQLClient.Password = *password;
  }
}

// SAMLUserDomainAttribute is not looked at, so it may be given together with a saved LDAP state.
bool IsEmptyDetail(const Detail& d) {
  return d.UserObjectClass.empty() && d.GroupObjectClass.empty() && d.UserAttribute.empty() &&
         d.GroupAttribute.empty() && d.UserMemberOfAttribute.empty() && d.GroupMembersAttribute.empty() &&
         d.UserPrincipalNameAttribute.empty();
}

bool IsEmptyLDAPClient(const Client& c) {
  // The filter for any object still counts as empty, because AddDefaults may have put it there
  // without any user input.
  return c.URIs.empty() && !c.StartTLS && c.TLSRootCAPaths.empty() && c.Bind.User.empty() &&
         c.Bind.Credentials.empty() && c.Search.Base.empty() &&
         (c.Search.Filter.empty() || c.Search.Filter == kAnyObject) && IsEmptyDetail(c.Search.Detail);
}

// Names without dashes; ValidateLDAPClient adds them for its message. A new client option that a
// saved state rules out belongs here and in IsEmptyLDAPClient.
const std::vector<std::string>& ListAllLDAPClientFlags() {
  static const std::vector<std::string> flags = {
      "schema",           "uris",           "start-tls",          "ca-paths",          "bind-user",
      "bind-credentials", "search-base",    "query-filter",       "user-object-class", "group-object-class",
      "user-attribute",   "group-attribute", "user-member-of-attribute", "group-members-attribute",
      "user-principal-name-attribute"};
  return flags;
}

namespace {

// The groups to sync: at least one, none with a character the statements
// could not carry.
base::core::Error ValidateGroups(const Sync& sync, InputSource source) {
  if (sync.Groups.empty()) {
    return Either(source, "the 'groups' field in the configuration file requires a non-empty list of groups",
                  Required("groups"));
  }
  for (const std::string& g : sync.Groups) {
    // One such character anywhere refuses the whole configuration: "db admins" fails for its
    // space. The wording is the same for both sources.
    if (g.find_first_of(" ',") != std::string::npos) {
      return base::core::Errorf("groups that contain any of \"{}\" are not supported; got \"{}\"", " ',", g);
    }
  }
  return {};
}

// The directory side: either a saved LDAP state or a client with its URIs,
// search base, schema and TLS settings.
base::core::Error ValidateLDAPClient(const Sync& sync, InputSource source) {
  using config::AuthMethod;
  const Client& c = sync.Client;
  const Detail& d = c.Search.Detail;
  const int64_t auth = sync.SQLUser.AuthMethod.value;
  // A saved state replaces the live directory, so schema and client settings must be unset, and
  // none of the rules in the other branch apply.
  if (sync.LDAPState) {
    if (sync.Schema.value != config::Schema::Unspecified || !IsEmptyLDAPClient(c)) {
      std::vector<std::string> dashed;
      for (const auto& f : ListAllLDAPClientFlags()) dashed.push_back("--" + f);
      return base::core::Errorf("the --ldap-state flag can not be used with the flags {}", fmt::join(dashed, ", "));
    }
  } else {
    if (c.URIs.empty()) {
      return Either(source, "the 'uris' field within 'ldap_client' in the configuration file requires a non-empty "
                            "list of URIs",
                    Required("uris"));
    }
    for (const std::string& uri : c.URIs) {
      auto scheme = SchemeOf(uri);
      if (!scheme.ok()) return scheme.error();
      // The whole scheme has to match: LDAP in capitals passes after folding, ldaps does not, and
      // neither does a URI with no scheme.
      if (*scheme != "ldap") {
        return base::core::Errorf("all URIs must begin with the prefix \"ldap\"; got {} in {}",
                                  base::core::Quote(*scheme), base::core::Quote(uri));
      }
    }
    if (c.Search.Base.empty()) {
      return Either(source, "the 'base' field of 'search' within 'ldap_client' in the configuration file is required",
                    Required("search-base"));
    }
    if (!c.TLSRootCAPaths.empty() && !c.StartTLS) {
      return Either(source,
                    "the 'ca_paths' field may only be included in the configuration file if the 'start_tls' field is "
                    "also included and is set to 'true'",
                    base::core::MakeError("the --ca-paths flag may only be specified with the --startTLS flag"));
    }
    // What a sync without a schema must spell out: four names, plus at least one of the two
    // attributes for membership, the user's or the group's.
    const bool detailComplete = !d.UserObjectClass.empty() && !d.GroupObjectClass.empty() &&
                                !d.UserAttribute.empty() && !d.GroupAttribute.empty() &&
                                (!d.UserMemberOfAttribute.empty() || !d.GroupMembersAttribute.empty());
    if (sync.Schema.value == config::Schema::Unspecified && !detailComplete) {
      return Either(source, "the 'schema' field is required in the configuration file", Required("schema"));
    }
    // Both schemas bring a principal name attribute through AddDefaults, so once that has run this
    // fires only when no schema is set.
    if (auth == AuthMethod::Kerberos && d.UserPrincipalNameAttribute.empty()) {
      return Either(source,
                    "the 'user_principal_name_attribute' field within 'detail' in the configuration file is required",
                    Required("user-principal-name-attribute"));
    }
  }
  return {};
}

// The users the sync makes: the authentication method, the fields only
// some methods take, and the lock-out settings, which go together.
base::core::Error ValidateSQLUser(const Sync& sync, InputSource source) {
  using config::AuthMethod;
  const Detail& d = sync.Client.Search.Detail;
  const SQLUser& u = sync.SQLUser;
  const int64_t auth = u.AuthMethod.value;
  // Checked first, since the rules below compare against the chosen method.
  if (auth == AuthMethod::Unspecified) {
    return Either(source, "the 'auth_method' field within 'sql_user' in the configuration file is required",
                  Required("auth-method"));
  }
  if (!u.KerberosRealm.empty() && auth != AuthMethod::Kerberos) {
    return Either(source,
                  "the 'kerberos_realm' field within 'sql_user' in the configuration file may only be specified with "
                  "'auth_method: kerberos'",
                  base::core::MakeError("the --kerberos-realm flag may only be specified with --auth-method Kerberos"));
  }
  if (!u.PAMAuthService.empty() && auth != AuthMethod::PAM) {
    return Either(source,
                  "the 'pam_auth_service' field within 'sql_user' in the configuration file may only be specified "
                  "with 'auth_method: pam'",
                  base::core::MakeError("the --pam-auth-service flag may only be specified with --auth-method PAM"));
  }
  if (auth == AuthMethod::PAM && u.PAMAuthService.empty()) {
    return Either(source, "the 'pam_auth_service' field within 'sql_user' in the configuration file is required",
                  Required("pam-auth-service"));
  }
  // Either attribute is enough. With a saved LDAP state the principal name attribute has to be
  // empty, so there only the domain attribute can meet this rule.
  if (auth == AuthMethod::SAML && d.UserPrincipalNameAttribute.empty() && d.SAMLUserDomainAttribute.empty()) {
    return Either(source,
                  "one of the 'user_principal_name_attribute' or 'saml_user_domain_attribute' field within 'detail' "
                  "in the configuration file is required for SAML authentication method",
                  base::core::Make<base::core::OneOfFlagsShouldBeSetError>(
                      std::vector<std::string>{"user-principal-name-attribute", "saml-user-domain-attribute"}));
  }
  if (!d.SAMLUserDomainAttribute.empty() && auth != AuthMethod::SAML) {
    return Either(
        source,
        "the 'saml_user_domain_attribute' field within 'sql_user' in the configuration file may only be "
        "specified with 'auth_method: saml'",
        base::core::MakeError("the --saml-user-domain-attribute flag may only be specified with --auth-method SAML"));
  }
  // Zero means not set, and the two settings need each other: a limit of 5 with no lock time stops
  // here, a lock time with no limit stops at the next check.
  if (u.FailedLoginAttemptsLimit != 0 && u.PasswordLockTime == 0) {
    return Either(source, "the 'password_lock_time' field within 'sql_user' in the configuration file is required",
                  Required("password-lock-time"));
  }
  if (u.PasswordLockTime != 0 && u.FailedLoginAttemptsLimit == 0) {
    return Either(source,
                  "the 'failed_login_attempts_limit' field within 'sql_user' in the configuration file is required",
                  Required("failed-login-attempts-limit"));
  }
  // Negative values reach this point only when both settings are non-zero; a limit of -1 with a
  // lock time of 0 has already failed as incomplete.
  if (u.FailedLoginAttemptsLimit < 0) {
    return base::core::Errorf(
        "the 'failed_login_attempts_limit' field within 'sql_user' in the configuration file must "
        "contain a positive integer; got {}",
        u.FailedLoginAttemptsLimit);
  }
  if (u.PasswordLockTime < 0) {
    return base::core::Errorf(
        "the 'password_lock_time' field within 'sql_user' in the configuration file must contain a "
        "positive integer; got {}",
        u.PasswordLockTime);
  }
  return {};
}

// The connection to the database.
base::core::Error ValidateSQLClient(const Sync& sync, InputSource source) {
  const SQLClient& s = sync.SQLClient;
  // Root may go without a password only while no host is given; root with a host, or another user,
  // needs one.
  if (!s.Password && !(s.User == "root" && s.Host.empty())) {
    return Either(source, "the 'password' field within 'sql_client' in the configuration file is required",
                  Required("password"));
  }
  // Comes before the host check, so -1 without a host is reported as a bad port.
  if (s.Port < 0) {
    return base::core::Errorf(
        "the 'port' field within 'sql_client' in the configuration file must contain a positive "
        "integer; got {}",
        s.Port);
  }
  if (s.Port != 0 && s.Host.empty()) {
    return Either(source, "the 'host' field within 'sql_client' in the configuration file is required",
                  Required("host"));
  }
  return {};
}

}  // namespace

base::core::Error ValidateConfig(const Sync& sync, InputSource source) {
  // With no source there is no wording to choose, so this comes before the rules that use Either.
  if (source == InputSource::None) {
    return base::core::MakeError(
        "either the --config-file flag or other flags (--uris, --groups, --search-base, --auth-method, --schema...) "
        "are required to set up synchronization");
  }
  // The first failure ends the checks, so one run reports one problem. AddDefaults has to run
  // earlier, or an empty user name is not taken for root.
  if (base::core::Error err = ValidateGroups(sync, source)) return err;
  if (base::core::Error err = ValidateLDAPClient(sync, source)) return err;
  if (base::core::Error err = ValidateSQLUser(sync, source)) return err;
  return ValidateSQLClient(sync, source);
}

}  // namespace traskel::ops::sync_ldap::config

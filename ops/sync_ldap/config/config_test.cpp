/*
 * Tests the whole life of a synchronisation record: reading it from YAML, filling in defaults,
 * taking values from the environment, and validating it. The validation test starts from one
 * record that passes, spoils it in a single respect per table row, and compares the exact message
 * for file input and for flag input. The other tests build small records by hand and check what
 * AddDefaults and InferMissingValues put into them, then the YAML, flag and JSON forms of the two
 * enumerations. Order matters throughout: defaults are applied before a row spoils the record, and
 * validation reports just the first broken rule.
 */
#include "ops/sync_ldap/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/core/errors.h"
#include "base/resources_packer/resources_packer.h"

namespace traskel::ops::sync_ldap::config {
namespace {

using config::AuthMethod;
using config::Schema;
using ::testing::HasSubstr;

// A record that passes every rule.
Sync Valid() {
  // Uses PAM with a service name, and leaves the host, port, password, failed-login limit and lock
  // time unset, so that the rules about those fields have nothing to object to. A row that changes
  // the authentication method must therefore also deal with the service name "login" left here.
  Sync s;
  s.Groups = {"dbas"};
  s.Schema.value = Schema::OpenLDAP;
  s.Client.URIs = {"ldap://127.0.0.1:389"};
  s.Client.Search.Base = "dc=example,dc=test";
  s.SQLUser.AuthMethod.value = AuthMethod::PAM;
  s.SQLUser.PAMAuthService = "login";
  // Must come after the schema is set, because the attribute names in the search detail are taken
  // from it. It is not run again after a row's change, so a detail field that a row clears stays
  // empty when it is validated.
  AddDefaults(s);
  return s;
}

// Flattens the result to text so that success and failure fit in the same table column. The error
// converts to true when there is a failure, and "ok" stands for its absence. The error's type is
// lost here, so a test that needs it must call ValidateConfig directly.
std::string Check(const Sync& s, InputSource source) {
  base::core::Error err = ValidateConfig(s, source);
  return err ? err.Message() : "ok";
}

TEST(ValidateConfigTest, RulesInBothModes) {
  struct Case {
    std::string name;
    // Applied to a fresh Valid() record, so a row states just its difference from a good
    // configuration.
    std::function<void(Sync&)> change;
    std::string file, flags;  // the error of each mode ("ok" for none)
  };
  const std::string kReqGroups = "required flag \"groups\" not set";
  // The number that starts a name is the position of the rule in the checking order. Since the
  // first broken rule wins, a row for a late rule has to leave the earlier ones satisfied, which
  // is why some rows change more than one field. Rows whose two messages are equal cover rules
  // worded the same for both sources.
  const std::vector<Case> cases = {
      {"valid", [](Sync&) {}, "ok", "ok"},
      {"1 no groups", [](Sync& s) { s.Groups.clear(); },
       "the 'groups' field in the configuration file requires a non-empty list of groups", kReqGroups},
      {"2 a space in a group", [](Sync& s) { s.Groups = {"db as"}; },
       "groups that contain any of \" ',\" are not supported; got \"db as\"",
       "groups that contain any of \" ',\" are not supported; got \"db as\""},
      {"2 an apostrophe", [](Sync& s) { s.Groups = {"o'b"}; },
       "groups that contain any of \" ',\" are not supported; got \"o'b\"",
       "groups that contain any of \" ',\" are not supported; got \"o'b\""},
      {"3 a state with client content",
       [](Sync& s) { s.LDAPState.emplace(); },
       "the --ldap-state flag can not be used with the flags --schema, --uris, --start-tls, --ca-paths, --bind-user, "
       "--bind-credentials, --search-base, --query-filter, --user-object-class, --group-object-class, "
       "--user-attribute, --group-attribute, --user-member-of-attribute, --group-members-attribute, "
       "--user-principal-name-attribute",
       "the --ldap-state flag can not be used with the flags --schema, --uris, --start-tls, --ca-paths, --bind-user, "
       "--bind-credentials, --search-base, --query-filter, --user-object-class, --group-object-class, "
       "--user-attribute, --group-attribute, --user-member-of-attribute, --group-members-attribute, "
       "--user-principal-name-attribute"},
      {"3 a state alone skips the client rules",
       [](Sync& s) {
         // Valid() filled in the schema and the client, and either would clash with a given state,
         // so both are reset. Running the defaults again shows that what AddDefaults puts into an
         // otherwise empty record does not count as client content.
         s.LDAPState.emplace();
         s.Schema = {};
         s.Client = {};
         AddDefaults(s);
       },
       "ok", "ok"},
      {"4 no URIs", [](Sync& s) { s.Client.URIs.clear(); },
       "the 'uris' field within 'ldap_client' in the configuration file requires a non-empty list of URIs",
       "required flag \"uris\" not set"},
      {"5 ldaps", [](Sync& s) { s.Client.URIs = {"ldap://a", "ldaps://b:636"}; },
       "all URIs must begin with the prefix \"ldap\"; got \"ldaps\" in \"ldaps://b:636\"",
       "all URIs must begin with the prefix \"ldap\"; got \"ldaps\" in \"ldaps://b:636\""},
      {"5 no scheme", [](Sync& s) { s.Client.URIs = {"ldap.example.test"}; },
       "all URIs must begin with the prefix \"ldap\"; got \"\" in \"ldap.example.test\"",
       "all URIs must begin with the prefix \"ldap\"; got \"\" in \"ldap.example.test\""},
      {"5 capitals pass", [](Sync& s) { s.Client.URIs = {"LDAP://a"}; }, "ok", "ok"},
      {"6 no base", [](Sync& s) { s.Client.Search.Base.clear(); },
       "the 'base' field of 'search' within 'ldap_client' in the configuration file is required",
       "required flag \"search-base\" not set"},
      {"7 CA paths without StartTLS", [](Sync& s) { s.Client.TLSRootCAPaths = {"/ca.pem"}; },
       "the 'ca_paths' field may only be included in the configuration file if the 'start_tls' field is also "
       "included and is set to 'true'",
       "the --ca-paths flag may only be specified with the --startTLS flag"},
      {"8 no schema and no detail",
       [](Sync& s) {
         // Both have to go: a filled detail is accepted in place of a schema, as the next row
         // shows, so clearing the schema alone would not trigger the rule.
         s.Schema = {};
         s.Client.Search.Detail = {};
       },
       "the 'schema' field is required in the configuration file", "required flag \"schema\" not set"},
      {"8 a full detail stands for the schema",
       [](Sync& s) {
         // The detail still holds the OpenLDAP names that Valid() filled in, which makes the
         // schema unnecessary. The member-of attribute is cleared as well to show that it is not
         // among the fields needed for this.
         s.Schema = {};
         s.Client.Search.Detail.UserMemberOfAttribute.clear();
       },
       "ok", "ok"},
      {"9 kerberos without principal attribute",
       [](Sync& s) {
         // Switching away from PAM makes the leftover service name a breach of rule 12, so it is
         // cleared to leave the missing principal attribute as the single fault.
         s.SQLUser.AuthMethod.value = AuthMethod::Kerberos;
         s.SQLUser.PAMAuthService.clear();
         s.Client.Search.Detail.UserPrincipalNameAttribute.clear();
       },
       "the 'user_principal_name_attribute' field within 'detail' in the configuration file is required",
       "required flag \"user-principal-name-attribute\" not set"},
      {"10 no auth method",
       [](Sync& s) {
         // Assigning an empty AuthMethod sets it to Unspecified, which counts as not given. The
         // service name goes too, since it is allowed with PAM alone.
         s.SQLUser.AuthMethod = {};
         s.SQLUser.PAMAuthService.clear();
       },
       "the 'auth_method' field within 'sql_user' in the configuration file is required",
       "required flag \"auth-method\" not set"},
      {"11 a realm without kerberos", [](Sync& s) { s.SQLUser.KerberosRealm = "R"; },
       "the 'kerberos_realm' field within 'sql_user' in the configuration file may only be specified with "
       "'auth_method: kerberos'",
       "the --kerberos-realm flag may only be specified with --auth-method Kerberos"},
      {"12 a PAM service without pam",
       [](Sync& s) { s.SQLUser.AuthMethod.value = AuthMethod::JWT; },
       "the 'pam_auth_service' field within 'sql_user' in the configuration file may only be specified with "
       "'auth_method: pam'",
       "the --pam-auth-service flag may only be specified with --auth-method PAM"},
      {"13 pam without service", [](Sync& s) { s.SQLUser.PAMAuthService.clear(); },
       "the 'pam_auth_service' field within 'sql_user' in the configuration file is required",
       "required flag \"pam-auth-service\" not set"},
      {"14 saml without principal or domain",
       [](Sync& s) {
         // Rule 12 is checked before rule 14, so the service name must be cleared or its message
         // would hide this one. The SAML domain attribute is already empty in Valid(), so clearing
         // the principal name leaves neither of the two alternatives.
         s.SQLUser.AuthMethod.value = AuthMethod::SAML;
         s.SQLUser.PAMAuthService.clear();
         s.Client.Search.Detail.UserPrincipalNameAttribute.clear();
       },
       "one of the 'user_principal_name_attribute' or 'saml_user_domain_attribute' field within 'detail' in the "
       "configuration file is required for SAML authentication method",
       "one of user-principal-name-attribute or saml-user-domain-attribute must be set"},
      {"15 a SAML domain without saml", [](Sync& s) { s.Client.Search.Detail.SAMLUserDomainAttribute = "d"; },
       "the 'saml_user_domain_attribute' field within 'sql_user' in the configuration file may only be specified "
       "with 'auth_method: saml'",
       "the --saml-user-domain-attribute flag may only be specified with --auth-method SAML"},
      {"16 a limit without lock time", [](Sync& s) { s.SQLUser.FailedLoginAttemptsLimit = 3; },
       "the 'password_lock_time' field within 'sql_user' in the configuration file is required",
       "required flag \"password-lock-time\" not set"},
      {"17 a lock time without limit", [](Sync& s) { s.SQLUser.PasswordLockTime = 3; },
       "the 'failed_login_attempts_limit' field within 'sql_user' in the configuration file is required",
       "required flag \"failed-login-attempts-limit\" not set"},
      {"18 a negative limit",
       [](Sync& s) {
         // Zero means unset for both numbers, and each requires the other (rules 16 and 17). A
         // lock time of 5 satisfies that pairing, so the check reaches the sign of the limit and
         // reports -2.
         s.SQLUser.FailedLoginAttemptsLimit = -2;
         s.SQLUser.PasswordLockTime = 5;
       },
       "the 'failed_login_attempts_limit' field within 'sql_user' in the configuration file must contain a positive "
       "integer; got -2",
       "the 'failed_login_attempts_limit' field within 'sql_user' in the configuration file must contain a positive "
       "integer; got -2"},
      {"19 a negative lock time",
       [](Sync& s) {
         // The mirror of the row above: the limit of 2 is acceptable, and -1 is not zero, so the
         // lock time counts as given and fails for its sign instead of for being absent.
         s.SQLUser.FailedLoginAttemptsLimit = 2;
         s.SQLUser.PasswordLockTime = -1;
       },
       "the 'password_lock_time' field within 'sql_user' in the configuration file must contain a positive integer; "
       "got -1",
       "the 'password_lock_time' field within 'sql_user' in the configuration file must contain a positive integer; "
       "got -1"},
      {"20 another user without password", [](Sync& s) { s.SQLClient.User = "sync"; },
       "the 'password' field within 'sql_client' in the configuration file is required",
       "required flag \"password\" not set"},
      {"20 root with a host and no password", [](Sync& s) { s.SQLClient.Host = "db1"; },
       "the 'password' field within 'sql_client' in the configuration file is required",
       "required flag \"password\" not set"},
      {"20 an empty password is a password",
       [](Sync& s) {
         // The password is an optional: an empty string that is present satisfies the rule, while
         // an absent value does not. A test for emptiness of the text would wrongly reject
         // accounts that have a blank password.
         s.SQLClient.User = "sync";
         s.SQLClient.Password = "";
       },
       "ok", "ok"},
      {"21 a negative port",
       [](Sync& s) {
         // The password keeps rule 20 out of the way. The host is still empty, yet the negative
         // port is what gets reported.
         s.SQLClient.Port = -1;
         s.SQLClient.Password = "pw";
       },
       "the 'port' field within 'sql_client' in the configuration file must contain a positive integer; got -1",
       "the 'port' field within 'sql_client' in the configuration file must contain a positive integer; got -1"},
      {"22 a port without host", [](Sync& s) { s.SQLClient.Port = 3307; },
       "the 'host' field within 'sql_client' in the configuration file is required",
       "required flag \"host\" not set"},
  };
  for (const Case& c : cases) {
    // A new record for each row keeps one row's damage from reaching the next. Validation takes
    // the record as const, so both sources judge the same content.
    Sync s = Valid();
    c.change(s);
    EXPECT_EQ(Check(s, InputSource::ConfigFile), c.file) << c.name;
    EXPECT_EQ(Check(s, InputSource::Flags), c.flags) << c.name;
  }
  // With no input source even a record that passes every other rule is refused.
  EXPECT_THAT(Check(Valid(), InputSource::None), ::testing::StartsWith("either the --config-file flag or other flags"));
  // A missing flag is reported with its own error type, not just its own text, so calling code can
  // tell it apart from other failures. Check() would drop that type, hence the direct call.
  Sync required = Valid();
  required.Groups.clear();
  EXPECT_NE(ValidateConfig(required, InputSource::Flags).As<base::core::RequiredFlagNotSetError>(), nullptr);
}

TEST(SyncConfigTest, DefaultsByScheme) {
  // Only the schema and host are given. The filter joins the user and group object classes with
  // "or", so one search finds both kinds of entry, and the classes come from the schema. The port
  // becomes 3306 because a host is present without one.
  Sync open;
  open.Schema.value = Schema::OpenLDAP;
  open.SQLClient.Host = "db1";
  AddDefaults(open);
  EXPECT_EQ(open.Client.Search.Filter, "(|(objectClass=posixAccount)(objectClass=posixGroup))");
  EXPECT_EQ(open.Client.Search.Detail.GroupMembersAttribute, "memberUid");
  EXPECT_EQ(open.SQLClient.User, "root");
  EXPECT_EQ(open.SQLClient.Port, 3306);
  // Without a schema there are no object classes to build a filter from, so it falls back to one
  // matching any entry. The attribute set by hand survives.
  Sync plain;
  plain.Client.Search.Detail.UserAttribute = "login";
  AddDefaults(plain);
  EXPECT_EQ(plain.Client.Search.Filter, "(&(objectClass=*))");
  EXPECT_EQ(plain.Client.Search.Detail.UserAttribute, "login");
  EXPECT_TRUE(IsEmptyLDAPClient(Sync().Client));
  // Defaults are applied field by field: the explicit "cn" is kept, while the empty group members
  // attribute next to it still takes the schema's "member".
  Sync ad;
  ad.Schema.value = Schema::ActiveDirectory;
  ad.Client.Search.Detail.UserAttribute = "cn";
  AddDefaults(ad);
  EXPECT_EQ(ad.Client.Search.Detail.UserAttribute, "cn");
  EXPECT_EQ(ad.Client.Search.Detail.GroupMembersAttribute, "member");
}

TEST(SyncConfigTest, EnvironmentValues) {
  std::vector<std::string> logged;
  Environment env{[] { return std::optional<std::string>("from-env"); }, [] { return std::optional<std::string>("pw"); },
                  [&](const std::string& line) { logged.push_back(line); }};
  Sync s;
  s.SQLClient.User = "sync";
  InferMissingValues(s, env);
  EXPECT_EQ(s.Client.Bind.Credentials, "from-env");
  EXPECT_EQ(s.SQLClient.Password, "pw");
  // Exactly one line is expected: the source of the bind credentials is announced without their
  // value, and the password lookup logs nothing.
  EXPECT_THAT(logged, ::testing::ElementsAre("Using bind credentials from the environmental variable LDAP_BIND_CREDENTIALS"));
  // The lookup offers "x", but root never takes a password from it, so the field stays absent. The
  // unset bind variable leaves the credentials empty, and there is then nothing to announce, which
  // is why no log function is supplied.
  Sync root;
  root.SQLClient.User = "root";
  InferMissingValues(root, {[] { return std::optional<std::string>(); }, [] { return std::optional<std::string>("x"); },
                            nullptr});
  EXPECT_EQ(root.Client.Bind.Credentials, "");
  EXPECT_FALSE(root.SQLClient.Password);
  // Credentials from the environment give the client section content.
  Sync state = Valid();
  // With the schema and client reset and no defaults applied afterwards, the credentials
  // "from-env" are the only client content. They alone are enough to make the state rule fail.
  state.Schema = {};
  state.Client = {};
  state.LDAPState.emplace();
  InferMissingValues(state, env);
  EXPECT_THAT(Check(state, InputSource::Flags), ::testing::StartsWith("the --ldap-state flag can not be used"));
}

TEST(SyncConfigTest, FileFormAndEnumerations) {
  auto sample = base::resources_packer::ReadFile("sync-ldap-config.yaml", base::resources_packer::Resources());
  ASSERT_TRUE(sample.ok());
  auto parsed = ParseConfigFile(*sample, "/etc/sync.yaml");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(parsed->Schema.value, Schema::ActiveDirectory);
  EXPECT_EQ(parsed->SQLUser.AuthMethod.value, AuthMethod::Kerberos);
  EXPECT_FALSE(parsed->SQLClient.Password);
  EXPECT_EQ(parsed->Client.URIs, std::vector<std::string>{"ldap://ldap.example.com:389"});
  // Writes the record out and reads it back. Sync has no equality operator, so the two records are
  // compared through their YAML text; a field lost or altered on the way back in would show up as
  // a difference.
  auto again = ParseConfigFile(base::encoding::yaml_helper::Marshal(*parsed), "x");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(base::encoding::yaml_helper::Marshal(*again), base::encoding::yaml_helper::Marshal(*parsed));

  // Names in YAML are matched regardless of case, and "unspecified" is an accepted spelling of the
  // zero value.
  auto caps = ParseConfigFile("schema: ACTIVE-DIRECTORY\nsql_user:\n  auth_method: unspecified\n", "f");
  ASSERT_TRUE(caps.ok()) << caps.error().Message();
  EXPECT_EQ(caps->Schema.value, Schema::ActiveDirectory);
  // A key that no record declares is an error, not something to skip, so a misspelt setting cannot
  // go unnoticed. The message carries both the path passed in and the offending key.
  auto unknown = ParseConfigFile("groups: [a]\nsql_client:\n  colour: red\n", "/etc/sync.yaml");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().Message(),
              HasSubstr("an error occurred while parsing the /etc/sync.yaml configuration file specified by the "
                        "--config-file flag: "));
  EXPECT_THAT(unknown.error().Message(), HasSubstr("colour"));
  auto badEnum = ParseConfigFile("schema: ldap\n", "f");
  ASSERT_FALSE(badEnum.ok());
  EXPECT_THAT(badEnum.error().Message(), HasSubstr("ldap must be a valid schema: unspecified, active-directory, open-ldap"));
  // An empty password written in the file must arrive as present and empty, distinct from the
  // sample above where the key is absent; validation treats the two differently.
  auto pw = ParseConfigFile("sql_client:\n  password: \"\"\n", "f");
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(pw->SQLClient.Password, "");

  AuthMethod a;
  // A returned error that is false means success. The input is matched in any case, and String()
  // then gives the lower-case name.
  EXPECT_FALSE(a.UnmarshalFlag("PAM"));
  EXPECT_EQ(a.String(), "pam");
  base::core::Error err = a.UnmarshalFlag("Basic");
  ASSERT_TRUE(err);
  // The text is quoted in lower case, "basic" for "Basic", because it is folded before the lookup.
  // This list omits "unspecified", unlike the schema's list above.
  EXPECT_EQ(err.Message(), "basic must be a valid authentication method: kerberos, pam, saml, jwt");
  // Numbers outside the table still give readable text: 7 lies beyond JWT, which is 4.
  EXPECT_EQ(AuthMethod{7}.String(), "AuthMethod(7)");
  EXPECT_EQ(Schema{9}.String(), "Schema(9)");
}

// The JSON forms: the name as a string, read back exactly (case included).
TEST(SyncConfigTest, EnumerationsAsJSON) {
  // The raw string includes the JSON quotes, so the expected output is six characters long, quotes
  // and all.
  EXPECT_EQ(AuthMethod{AuthMethod::SAML}.MarshalJSON().dump(), R"("saml")");
  EXPECT_EQ(Schema{Schema::OpenLDAP}.MarshalJSON().dump(), R"("open-ldap")");
  struct Case {
    const char* json;
    int64_t value;   // what the value is after the read
    const char* error;  // empty: none
  };
  const Case auth[] = {
      {R"("kerberos")", AuthMethod::Kerberos, ""},
      {R"("unspecified")", AuthMethod::Unspecified, ""},
      {R"("jwt")", AuthMethod::JWT, ""},
      {R"("PAM")", AuthMethod::Unspecified, "PAM does not belong to AuthMethod values"},
      {R"("basic")", AuthMethod::Unspecified, "basic does not belong to AuthMethod values"},
      {"2", AuthMethod::SAML, "AuthMethod should be a string, got 2"},
      {"null", AuthMethod::SAML, "AuthMethod should be a string, got null"},
      {R"(["pam"])", AuthMethod::SAML, R"(AuthMethod should be a string, got ["pam"])"},
  };
  for (const Case& c : auth) {
    SCOPED_TRACE(c.json);
    // Starts at SAML instead of zero to tell two failures apart: input that is not a string leaves
    // the value untouched, while an unknown name resets it to Unspecified. So 2 leaves SAML in
    // place even though it is PAM's number, and "PAM" ends as Unspecified because JSON names,
    // unlike flags, must match in case.
    AuthMethod m{AuthMethod::SAML};
    base::core::Error err = m.UnmarshalJSON(base::core::Json::parse(c.json));
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(m.value, c.value);
  }
  const Case schemas[] = {
      {R"("active-directory")", Schema::ActiveDirectory, ""},
      {R"("open-ldap")", Schema::OpenLDAP, ""},
      {R"("Open-LDAP")", Schema::Unspecified, "Open-LDAP does not belong to Schema values"},
      {"true", Schema::OpenLDAP, "Schema should be a string, got true"},
      {R"({"a":1})", Schema::OpenLDAP, R"(Schema should be a string, got {"a":1})"},
  };
  for (const Case& c : schemas) {
    SCOPED_TRACE(c.json);
    Schema s{Schema::OpenLDAP};
    // Goes through the free function taking a pointer, which forwards to the member, so that both
    // ways of calling are exercised across the two loops.
    base::core::Error err = UnmarshalJSON(base::core::Json::parse(c.json), &s);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(s.value, c.value);
  }
  // Relies on the values running from 0 to 4 without gaps. A method added after JWT is covered
  // only if the upper bound moves with it.
  for (int64_t v = AuthMethod::Unspecified; v <= AuthMethod::JWT; ++v) {
    AuthMethod back;
    EXPECT_FALSE(back.UnmarshalJSON(AuthMethod{v}.MarshalJSON()));
    EXPECT_EQ(back.value, v);
  }
}

}  // namespace
}  // namespace traskel::ops::sync_ldap::config

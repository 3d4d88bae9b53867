/*
 * Turns command-line flags or a YAML file into one configuration and runs the LDAP sync with it.
 * AddSyncLdapFlags binds the flags to SyncLDAPOptions and records them by name, and InitConfig
 * uses that record to tell which were given and so where the configuration comes from. It then
 * fills in defaults and missing values and validates the outcome. RunSyncLDAP registers the
 * secrets, may print the configuration, and hands it to the action that plans and carries out the
 * sync. File systems must be set on the flags before parsing, because one flag reads its file
 * while being parsed.
 */
#include "programs/admin/sql/sync_ldap.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/core/json.h"
#include "base/encoding/yaml_helper/yaml_helper.h"
#include "base/flags/numbers.h"
#include "base/flags/paths.h"
#include "base/flags/text.h"
#include "base/flags/value.h"
#include "base/fs/fs.h"
#include "base/io/password.h"
#include "base/proc/host_queries.h"
#include "base/resources_packer/resources_packer.h"
#include "ops/sync_ldap/config/config.h"
#include "ops/sync_ldap/state/state.h"
#include "ops/sync_ldap/sync.h"

namespace traskel::programs::admin::sql {
namespace {

using model::env::Env;

// Lets a configuration enum serve as the target of an enum flag by forwarding to the enum's own
// functions. It fits a type E with a static FlagValues() and the members String() and
// UnmarshalFlag(). The pointer is not owned, so the enum must outlive the adapter.
template <class E>
class EnumTarget final : public base::flags::PflagEnumTarget {
 public:
  explicit EnumTarget(E* value) : value_(value) {}
  std::vector<std::string> FlagValues() const override { return E::FlagValues(); }
  std::string String() const override { return value_->String(); }
  base::core::Error UnmarshalFlag(std::string_view word) override { return value_->UnmarshalFlag(std::string(word)); }

 private:
  E* value_;
};

// The largest --ldap-state file read: the state of a directory of about a
// million users.
constexpr size_t kMaxLDAPStateSize = size_t{64} << 20;

// --ldap-state: the path of a JSON file, else the JSON itself, decoded when
// the flag is parsed; a value that does not decode fails the flag, and so
// does a file that cannot be read or is larger than kMaxLDAPStateSize.
class LDAPStateFlag final : public base::flags::FlagValue {
 public:
  // Gives back the text as typed, which may be a path, and not the decoded state.
  std::string String() const override { return text_; }
  std::string Type() const override { return "string"; }
  // The text is stored at once, but the decoded value is replaced only after reading, parsing and
  // decoding have all succeeded. After a failure String() shows the new text while Value() still
  // holds the earlier state.
  base::core::Error Set(std::string_view text) override {
    text_ = std::string(text);
    std::string json = text_;
    // An existing path wins over reading the text as JSON. A mistyped file name is therefore
    // parsed as JSON itself and normally fails with a JSON error, not with one about a file not
    // found. Without a file system the text is taken as JSON directly.
    if (fs_ != nullptr && base::fs::Exists(*fs_, text_)) {
      auto file = base::fs::ReadFileAtMost(*fs_, text_, kMaxLDAPStateSize);
      if (!file.ok()) return file.error();
      json = std::move(*file);
    }
    auto parsed = base::core::ParseJson(json);
    if (!parsed.ok()) return parsed.error();
    ops::sync_ldap::state::UsersGroupsWithUserPrincipalName decoded;
    if (base::core::Error err = ops::sync_ldap::state::UnmarshalJSON(*parsed, &decoded)) return err;
    value_ = std::move(decoded);
    return {};
  }
  // Has to be called before the flag is parsed for paths to work. Only the address is kept, so the
  // file system must outlive the flag.
  LDAPStateFlag& SetFs(base::fs::Fs& fs) {
    fs_ = &fs;
    return *this;
  }
  const ops::sync_ldap::state::UsersGroupsWithUserPrincipalName& Value() const { return value_; }

 private:
  std::string text_;
  base::fs::Fs* fs_ = nullptr;
  ops::sync_ldap::state::UsersGroupsWithUserPrincipalName value_;
};

// Holds the parsed flags for one run. SchemaTarget and AuthTarget point at members of the same
// object, and the two enum flags are built on those targets. A copied or moved object would keep
// pointing into the one it came from, so it has to stay where it was built.
struct SyncLDAPOptions {
  base::flags::PflagFilePath ConfigFile;
  bool DropUnmanaged = false;
  std::vector<std::string> Groups;
  ops::sync_ldap::config::Schema Schema;
  EnumTarget<ops::sync_ldap::config::Schema> SchemaTarget{&Schema};
  base::flags::PflagEnum SchemaFlag{&SchemaTarget};
  bool ShowDetail = false;
  LDAPStateFlag LDAPState;
  std::vector<std::string> URIs;
  bool StartTLS = false;
  base::flags::PflagFilePaths CAPaths;
  std::string BindUser, BindCredentials, SearchBase, QueryFilter;
  ops::sync_ldap::config::Detail Detail;
  std::string User = "root";
  std::string Password;
  std::string Host;
  base::flags::PflagPort Port;
  std::string ResourcePool;
  base::flags::PflagPositiveInt FailedLoginAttemptsLimit, PasswordLockTime;
  ops::sync_ldap::config::AuthMethod AuthMethod;
  EnumTarget<ops::sync_ldap::config::AuthMethod> AuthTarget{&AuthMethod};
  base::flags::PflagEnum AuthFlag{&AuthTarget};
  std::string PAMAuthService, KerberosRealm;
  // Filled by AddSyncLdapFlags. The option objects belong to the CLI11 command, so these pointers
  // are valid only as long as it lives.
  std::map<std::string, CLI::Option*> flags;  // by name, without dashes
  // Tells a flag the user typed from one that merely holds its initial value, as User does with
  // "root". A name that was not registered counts as not given, so a misspelt name here fails
  // silently.
  bool Given(const std::string& name) const {
    auto it = flags.find(name);
    return it != flags.end() && it->second->count() > 0;
  }
};

void AddSyncLdapFlags(Env& env, CLI::App& cmd, SyncLDAPOptions& o) {
  // Registers an option under its name without dashes. A flag added without this helper would be
  // unknown to InitConfig: it would not count as input and would not be refused next to
  // --config-file.
  auto add = [&](const std::string& name, CLI::Option* opt) { o.flags[name] = opt; };
  o.ConfigFile.SetFs(*env.Fs);
  o.CAPaths.SetFs(*env.Fs);
  o.LDAPState.SetFs(*env.Fs);
  add("config-file", base::flags::AddFlag(cmd, "--config-file", o.ConfigFile,
                                          "The path to the configuration file (e.g. ../ldap-sync-config.yaml)"));
  add("drop-unmanaged-dravik-users", cmd.add_flag("--drop-unmanaged-dravik-users", o.DropUnmanaged,
                                                  "Drop users created in Quarnel DB but no longer found in LDAP"));
  // The delimiter splits one argument into several entries, so Medical,Engineering yields two
  // groups.
  add("groups", cmd.add_option("--groups", o.Groups,
                               "User group name(s) to sync, separated by commas. Only the groups listed may be granted "
                               "or revoked (e.g. Medical,Engineering)")
                    ->delimiter(','));
  add("schema", base::flags::AddFlag(cmd, "--schema", o.SchemaFlag,
                                     "LDAP schema which defines the structure of user and group entries"));
  add("show-detail", cmd.add_flag("--show-detail", o.ShowDetail, "Show syncing details on users and groups"));
  // The empty group hides the flag from the help text, but it is recorded like the others and so
  // counts as given.
  add("ldap-state",
      base::flags::AddFlag(cmd, "--ldap-state", o.LDAPState,
                           "LDAP state JSON or path to JSON (e.g. {\"usersGroups\":{\"userToGroups\":{\"alice\":"
                           "[\"dbas\"]},\"groups\":[\"dbas\"]},\"userToPrincipalName\":{\"alice\":\"alice@EX.TEST\"}})")
          ->group(""));
  add("uris", cmd.add_option("--uris", o.URIs,
                             "URI(s) of the LDAP server(s), separated by commas (e.g. ldap://10.0.0.1:389)")
                  ->delimiter(','));
  add("start-tls", cmd.add_flag("--start-tls", o.StartTLS, "Issue StartTLS (Transport Layer Security) extended operation"));
  add("ca-paths",
      base::flags::AddFlag(cmd, "--ca-paths", o.CAPaths,
                           "The path(s) to the TLS root CA file. The default root certificate(s) will be used if "
                           "no value(s) are provided"));
  add("bind-user", cmd.add_option("--bind-user", o.BindUser,
                                  "The user name DN to log into LDAP (e.g. cn=admin,dc=example,dc=com)"));
  add("bind-credentials", cmd.add_option("--bind-credentials", o.BindCredentials, "Credentials of the LDAP user"));
  add("search-base", cmd.add_option("--search-base", o.SearchBase,
                                    "Search base path for the LDAP search object (e.g. dc=example,dc=com)"));
  add("query-filter", cmd.add_option("--query-filter", o.QueryFilter, "LDAP filter to narrow search results"));
  // Pairs a flag name with the field it writes. The help texts in the next array are matched by
  // position alone, so a new entry needs its text at the same index in detailHelp, or later flags
  // get the wrong description.
  const std::pair<const char*, std::string*> detail[] = {
      {"user-object-class", &o.Detail.UserObjectClass},
      {"group-object-class", &o.Detail.GroupObjectClass},
      {"user-attribute", &o.Detail.UserAttribute},
      {"group-attribute", &o.Detail.GroupAttribute},
      {"user-member-of-attribute", &o.Detail.UserMemberOfAttribute},
      {"group-members-attribute", &o.Detail.GroupMembersAttribute},
      {"user-principal-name-attribute", &o.Detail.UserPrincipalNameAttribute},
      {"saml-user-domain-attribute", &o.Detail.SAMLUserDomainAttribute}};
  const char* detailHelp[] = {
      "The objectClass name to match against an LDAP user",
      "The objectClass name to match against an LDAP group",
      "The field name for an LDAP username",
      "The field name for an LDAP group name",
      "The field name for an LDAP user's groups",
      "The field name for an LDAP group's users",
      "The field name for an LDAP user's Kerberos/SAML principal name. Only applies to Kerberos and SAML "
      "authentication methods",
      "The field name for an LDAP user's SAML domain suffix. Only applies to the SAML authentication method"};
  // The first pass, for example, adds --user-object-class, which writes to Detail.UserObjectClass
  // and takes the first help text with " (ADVANCED)" appended.
  for (size_t i = 0; i < std::size(detail); ++i) {
    add(detail[i].first, cmd.add_option(std::string("--") + detail[i].first, *detail[i].second,
                                        std::string(detailHelp[i]) + " (ADVANCED)"));
  }
  add("user", cmd.add_option("--user", o.User, "SQL user for connecting to Quarnel DB"));
  add("password", cmd.add_option("--password", o.Password, "SQL password for connecting to Quarnel DB"));
  add("host", cmd.add_option("--host", o.Host, "The cluster-addressable hostname for the node")->group(""));
  add("port", base::flags::AddFlag(cmd, "--port", o.Port, "The cluster-addressable port for the node")->group(""));
  add("resource-pool", cmd.add_option("--resource-pool", o.ResourcePool, "Resource pool name for new Quarnel DB users"));
  add("failed-login-attempts-limit",
      base::flags::AddFlag(cmd, "--failed-login-attempts-limit", o.FailedLoginAttemptsLimit,
                           "Maximum failed login attempts for new Quarnel DB users"));
  add("password-lock-time", base::flags::AddFlag(cmd, "--password-lock-time", o.PasswordLockTime,
                                                 "Failed login lockout time in seconds for new Quarnel DB users"));
  add("auth-method",
      base::flags::AddFlag(cmd, "--auth-method", o.AuthFlag, "Authentication method for new Quarnel DB users"));
  add("pam-auth-service", cmd.add_option("--pam-auth-service", o.PAMAuthService, "Service name for PAM"));
  add("kerberos-realm", cmd.add_option("--kerberos-realm", o.KerberosRealm,
                                       "Service principal name domain for Kerberos (ADVANCED)"));
}

// Builds the configuration from exactly one source, then completes and checks it. A file and flags
// are not merged: a file replaces the whole structure, and flags are copied field by field.
base::core::Result<ops::sync_ldap::config::Sync> InitConfig(Env& env, SyncLDAPOptions& o) {
  std::vector<std::string> given;
  for (const auto& [name, opt] : o.flags) {
    if (opt->count() > 0) given.push_back(name);
  }
  // A config file takes precedence in this choice. Only --config-file gives ConfigFile, only
  // --groups dbusers gives Flags, and no flag at all gives None, which skips both branches below
  // and leaves an empty configuration to be completed and validated.
  ops::sync_ldap::config::InputSource source = o.Given("config-file") ? ops::sync_ldap::config::InputSource::ConfigFile
                                               : given.empty()        ? ops::sync_ldap::config::InputSource::None
                                                                      : ops::sync_ldap::config::InputSource::Flags;
  ops::sync_ldap::config::Sync sync;
  if (source == ops::sync_ldap::config::InputSource::ConfigFile) {
    // Names the flags that clash with the file. They come from a map and so are listed in
    // alphabetical order: --uris and --groups beside a config file are reported as "groups, uris".
    std::vector<std::string> others;
    for (const std::string& name : given) {
      if (name != "config-file") others.push_back(name);
    }
    if (!others.empty()) {
      return base::core::Errorf("--config-file flag can not be used with other flags for this command; got: {}",
                                fmt::join(others, ", "));
    }
    const std::string path = o.ConfigFile.String();
    // The size is bounded while reading, so an oversized file fails here and is not loaded whole
    // for the YAML parser.
    auto text = base::fs::ReadFileAtMost(*env.Fs, path, base::encoding::yaml_helper::kMaxDocumentBytes);
    if (!text.ok()) {
      return base::core::Wrap(text.error(), fmt::format("an error occurred while reading the {} configuration file "
                                                        "specified by the --config-file flag",
                                                        path));
    }
    auto parsed = ops::sync_ldap::config::ParseConfigFile(*text, path);
    if (!parsed.ok()) return parsed.error();
    sync = std::move(*parsed);
  } else if (source == ops::sync_ldap::config::InputSource::Flags) {
    // Flags that were not given are copied too, with their initial values. The optional fields
    // further down are the exception and are set only if their flag was typed.
    sync.Groups = o.Groups;
    sync.Schema = o.Schema;
    sync.ShowDetail = o.ShowDetail;
    sync.DropUnmanagedUsers = o.DropUnmanaged;
    // Left unset when the flag is absent, because RunSyncLDAP takes the mere presence of a state
    // as a reason not to print the configuration.
    if (o.Given("ldap-state")) sync.LDAPState = o.LDAPState.Value();
    sync.Client.URIs = o.URIs;
    sync.Client.StartTLS = o.StartTLS;
    sync.Client.TLSRootCAPaths = o.CAPaths.GetPaths();
    sync.Client.Bind = {o.BindUser, o.BindCredentials};
    sync.Client.Search.Base = o.SearchBase;
    sync.Client.Search.Filter = o.QueryFilter;
    sync.Client.Search.Detail = o.Detail;
    // These values are assigned by position, so their order must follow the field order of the
    // target structure. Swapping the two integers would still compile and exchange the attempt
    // limit with the lock time.
    sync.SQLUser = {o.ResourcePool, o.FailedLoginAttemptsLimit.Value(), o.PasswordLockTime.Value(), o.AuthMethod,
                    o.PAMAuthService, o.KerberosRealm};
    sync.SQLClient.User = o.User;
    // Keeps an empty password typed by the user distinct from no password at all.
    if (o.Given("password")) sync.SQLClient.Password = o.Password;
    sync.SQLClient.Host = o.Host;
    sync.SQLClient.Port = o.Port.Int();
  }
  // The order matters: defaults come first, then values looked up outside the flags and the file,
  // and validation last, so that it judges the completed configuration.
  ops::sync_ldap::config::AddDefaults(sync);
  // Supplies three callbacks in a fixed order: the LDAP bind credentials, the SQL password and a
  // logger. The first two return nullopt when nothing is found.
  ops::sync_ldap::config::InferMissingValues(
      sync, {[&env]() -> std::optional<std::string> {
               auto value = base::proc::CmdPrintenv(env.BackgroundCtx, env.Exec, "LDAP_BIND_CREDENTIALS");
               // A failed lookup is treated like an unset variable, and its error is not passed
               // on.
               if (!value.ok()) return std::nullopt;
               return *value;
             },
             [&env]() -> std::optional<std::string> {
               base::io::PasswordLookup found = base::io::GetPassword(*env.Io, "DRAVIK_PASSWORD");
               if (!found.found) return std::nullopt;
               return found.password;
             },
             [&env](const std::string& line) { env.Io->Logf("{}", line); }});
  if (base::core::Error err = ops::sync_ldap::config::ValidateConfig(sync, source)) return err;
  return sync;
}

// Stops before anything is printed or synced if the configuration cannot be built or is not valid.
base::core::Error RunSyncLDAP(Env& env, SyncLDAPOptions& o) {
  auto sync = InitConfig(env, o);
  if (!sync.ok()) return sync.error();
  // Both secrets are handed to the I/O manager before the configuration is printed. Moving these
  // lines below the output would print the configuration before the manager knows what to hide.
  // The password is optional and must be tested before it is dereferenced.
  env.Io->HideSecret(sync->Client.Bind.Credentials);
  if (sync->SQLClient.Password) env.Io->HideSecret(*sync->SQLClient.Password);
  // With a state supplied by flag or file, the configuration is not shown and the sync starts
  // directly.
  if (!sync->LDAPState) {
    (void)env.Io->Println("Using the following configuration:\n\n" + base::encoding::yaml_helper::Marshal(*sync));
  }
  return ops::sync_ldap::SyncLDAPActionWithPlanAndIOManager(env, *sync).CommitAndExecute();
}

// Fills four placeholders in order: the sample file, the schema names, the group name and the
// environment variable. The text is a format string, so a literal brace added to it must be
// doubled.
std::string SyncLdapLongHelp() {
  // If the sample cannot be read, the help is still built, with nothing in its place.
  auto sample = base::resources_packer::ReadFile("sync-ldap-config.yaml", base::resources_packer::Resources());
  return fmt::format(
      "Sync LDAP users and groups.\n\nThe command 'plenk-admin sync-ldap' syncs LDAP users and groups. LDAP is not "
      "modified in any way.\n\nRun it either with the required flags (--groups, --uris, --schema, --auth-method, "
      "--search-base, ...) or with a configuration file given by --config-file.\n\nExample:\n\n"
      "  plenk-admin sync-ldap \\\n    --uris ldap://ldap.example.com:389 \\\n    --groups dbusers \\\n"
      "    --search-base dc=example,dc=com \\\n    --auth-method kerberos \\\n    --schema active-directory \\\n"
      "    --bind-user cn=admin,dc=example,dc=com \\\n    --bind-credentials your-bind-credentials\n\n"
      "The following YAML-based configuration file is equivalent to the example above.\n\n{}\n"
      "The configuration file accepts further fields such as 'ca_paths' and the 'detail' struct. Custom directory "
      "layouts are described with 'detail' or the matching flags; the schema defaults can be overridden.\n\n"
      "For user entries such as\n\n  objectClass: posixAccount\n  uid: alice\n\nand group entries such as\n\n"
      "  objectClass: posixGroup\n  cn: dbusers\n  memberUid: alice\n\nthe fitting 'detail' (under 'search' of "
      "'ldap_client') is\n\n  detail:\n    user_object_class: posixAccount\n    group_object_class: posixGroup\n"
      "    user_attribute: uid\n    group_attribute: cn\n    user_member_of_attribute: \"\"\n"
      "    group_members_attribute: memberUid\n    user_principal_name_attribute: \"\"\n\n"
      "Currently supported schemas include {}. You should only override the 'detail' struct if the required schema "
      "is unsupported.\n\nAll users created with this command are members of the group '{}'. Note that this group "
      "must not be modified.\n\nLDAP bind credentials may be indicated using the '{}' environment variable.",
      sample.ok() ? *sample : "", fmt::join(ops::sync_ldap::config::Schema::FlagValues(), ", "),
      "ldap_users_internal_group", "LDAP_BIND_CREDENTIALS");
}

}  // namespace

// No separate flag check is passed, since validation needs the completed configuration and takes
// place in InitConfig. The long help is built when the command is created, not when help is
// requested. Both callbacks hold env by reference, so it must outlive the command.
Command SyncLDAP(Env& env) {
  return cli::MakeCommand<SyncLDAPOptions>(
      "sync-ldap", "Sync LDAP users and groups", SyncLdapLongHelp(),
      [&env](CLI::App& cmd, SyncLDAPOptions& o) { AddSyncLdapFlags(env, cmd, o); }, nullptr,
      [&env](SyncLDAPOptions& o) { return RunSyncLDAP(env, o); });
}

}  // namespace traskel::programs::admin::sql

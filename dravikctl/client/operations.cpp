// The operations of the node-control client: one method per `dravikctl`
// subcommand. Each checks its record, builds the flags in a fixed order,
// applies the API-version gates, runs, and decodes the JSON it gets back.
#include <fmt/format.h>

#include <utility>

#include "dravik/json_decode.h"
#include "dravikctl/client/client.h"
#include "dravikctl/outputv1/secure_key.h"
#include "util/core/errors.h"
#include "util/core/textcompat.h"

namespace dravikctl::client {
namespace {

// The API versions from which `dravikctl` has a feature.
constexpr uint64_t kFixSecureKeyAPI = 2;
// Below this version CreateNode refuses a password that is not empty.
constexpr uint64_t kCreatePasswordAPI = 2;
constexpr uint64_t kSkipDiskCheckAPI = 3;
// From this version CreateNode demands a password, though it may be empty, unless the node is not
// to be started.
constexpr uint64_t kPasswordRequiredAPI = 4;
constexpr uint64_t kQueryPasswordAPI = 4;
constexpr uint64_t kConfigPropertyAPI = 5;
// Older versions get a separate stop-node run before delete-node.
constexpr uint64_t kDeleteStopAPI = 6;
constexpr uint64_t kSkipColocateCheckAPI = 7;
constexpr uint64_t kSyncVarsAPI = 7;
constexpr uint64_t kStrictModeAPI = 11;
// Below this version the flag is dropped with a warning and the node is registered without it.
constexpr uint64_t kReadOnlyCnfAPI = 12;
constexpr uint64_t kUnregisterAPI = 13;
constexpr uint64_t kSslFipsModeAPI = 14;
constexpr uint64_t kUpdateBasedirAPI = 15;
constexpr uint64_t kShowClusterAPI = 18;

// A subcommand and its flags, each added only when its value is set.
class Flags {
 public:
  explicit Flags(std::string subcommand) { args_.push_back(std::move(subcommand)); }

  // An empty string counts as not set and leaves no trace on the command line. Where an empty
  // value has to be passed on, call Add instead.
  Flags& Text(const char* flag, const std::string& value) {
    if (!value.empty()) Add(flag, value);
    return *this;
  }
  // Zero counts as not set, so a port of 0 sends no --port; a negative number would be sent.
  Flags& Int(const char* flag, int64_t value) {
    if (value != 0) Add(flag, std::to_string(value));
    return *this;
  }
  // The flag stands alone, without a value. False adds nothing at all, which leaves dravikctl to
  // its own default.
  Flags& Bool(const char* flag, bool value) {
    if (value) args_.push_back(flag);
    return *this;
  }
  // The value-initialized enumerator stands for "not set", so an enum used here must keep its
  // unspecified member at zero. Other values are sent by the name that dravik::String gives them.
  template <dravik::NamedEnum E>
  Flags& Enum(const char* flag, E value) {
    if (value != E{}) Add(flag, dravik::String(value));
    return *this;
  }
  // The node IDs as one value, joined by commas.
  Flags& Ids(const std::vector<std::string>& ids) {
    if (!ids.empty()) Add("--dravik-id", fmt::format("{}", fmt::join(ids, ",")));
    return *this;
  }
  // Flag and value become two elements of the list, so a value with blanks, such as an SQL text,
  // remains one argument. Unlike the methods above, this one adds the flag even when the value is
  // empty.
  Flags& Add(const char* flag, std::string value) {
    args_.push_back(flag);
    args_.push_back(std::move(value));
    return *this;
  }

  // Moves the list out, so this has to be the last call on a builder.
  std::vector<std::string> Take() { return std::move(args_); }

 private:
  std::vector<std::string> args_;
};

util::Error Incompatible(const std::string& subcommand, const char* a, const char* b) {
  return util::Make<util::IncompatibleFlagsError>("dravikctl " + subcommand, a, b);
}

util::Error Required(const char* flag) { return util::Make<util::RequiredFlagNotSetError>(flag); }

// "--dravik-id" and "--all" exclude each other.
util::Error CheckIdsOrAll(const std::string& subcommand, const std::vector<std::string>& ids,
                          bool all) {
  // Giving neither passes this check, and the command then runs without a node selection.
  if (!ids.empty() && all) return Incompatible(subcommand, "--dravik-id", "--all");
  return {};
}

// The node selection of start-node and stop-node: IDs, a role or all.
util::Error CheckSelection(const std::string& subcommand, const std::vector<std::string>& ids,
                           dravik::Role role, bool all) {
  // The three choices are compared in pairs, and the first clash is reported: with IDs, a role and
  // all set together, the error names --dravik-id and --all. No choice at all is accepted here.
  bool has_role = role != dravik::Role::Unspecified;
  if (!ids.empty() && all) return Incompatible(subcommand, "--dravik-id", "--all");
  if (!ids.empty() && has_role) return Incompatible(subcommand, "--dravik-id", "--role");
  if (has_role && all) return Incompatible(subcommand, "--role", "--all");
  return {};
}

// Shared by StartNode and StartNodeVerbose, so that both send the same command and differ just in
// how it is run and what they return.
std::vector<std::string> StartNodeFlags(const StartNodeArgs& args) {
  return Flags("start-node")
      .Ids(args.DravikIDs)
      .Enum("--role", args.Role)
      .Bool("--all", args.All)
      .Bool("--disable-auto-restart", args.DisableAutoRestart)
      .Take();
}

// Exactly one of Reset and Value has to be given. An empty Value counts as missing, so a key
// cannot be set to the empty string this way; Reset is the way to take a setting back. The key is
// checked last, so a record with nothing in it is told about --value and --reset first.
util::Error CheckUpdateConfig(const UpdateConfigArgs& args) {
  if (util::Error err = CheckIdsOrAll("update-config", args.DravikIDs, args.All)) return err;
  if (args.Reset && !args.Value.empty()) return Incompatible("update-config", "--reset", "--value");
  if (!args.Reset && args.Value.empty()) return util::MakeError("specify --value or --reset");
  if (args.Key.empty()) return util::MakeError("must be run with --key");
  return {};
}

// Hands back the builder and not the finished list, because UpdateConfigVerbose still appends a
// flag of its own before it calls Take.
Flags UpdateConfigFlags(const UpdateConfigArgs& args) {
  Flags flags("update-config");
  flags.Ids(args.DravikIDs)
      .Bool("--all", args.All)
      .Text("--key", args.Key)
      .Text("--value", args.Value)
      .Bool("--set-global", args.Global)
      .Bool("--reset", args.Reset);
  return flags;
}

std::vector<std::string> OptimizeFlags(const OptimizeArgs& args) {
  Flags flags("optimize");
  flags.Bool("--no-numa", args.NoNuma);
  // Tested for presence and not for zero: a percentage that was set to 0 is still sent, where Int
  // would have dropped it.
  if (args.MemoryPercentage) flags.Add("--memory-percentage", std::to_string(*args.MemoryPercentage));
  return flags.Take();
}

std::string UnsupportedFlagWarning(std::string_view flag) {
  return fmt::format(
      "the '{}' flag will be ignored as it's not supported by the installed version of "
      "`dravik-server`. To use it, update the `dravik-server package` to a later patch version",
      flag);
}

// Decodes a successful run's output into T.
template <class T>
util::Result<T> Decode(const util::Result<std::string>& out) {
  // A failed run keeps its own error and its output is never parsed, so the caller sees why the
  // command failed and not a JSON error that follows from it.
  if (!out.ok()) return out.error();
  return dravik::json::Unmarshal<T>(*out);
}

// For commands whose output is of no interest: success becomes the empty Error, which tests as
// false in the callers' "if (err)" checks.
util::Error Done(const util::Result<std::string>& out) { return out.ok() ? util::Error() : out.error(); }

}  // namespace

// Tells whether a flag may be sent, and warns when it may not. With version 11 installed and 12
// needed, it warns and returns false, and the caller goes on without the flag. Callers test first
// whether the flag was asked for, since otherwise users would be warned about an option they never
// set. A warning that cannot be delivered does not stop the operation.
bool Client::HasOptionalFlag(const util::ContextPtr& ctx, uint64_t api, std::string_view flag) {
  if (CachedAPIVersion(ctx) >= api) return true;
  Warn(UnsupportedFlagWarning(flag)).Ignore();
  return false;
}

util::Error Client::AddAggregator(const util::ContextPtr& ctx, const AddAggregatorArgs& args) {
  if (args.Host.empty()) return util::MakeError("add-aggregator must be run with --host");
  Flags flags("add-aggregator");
  flags.Text("--host", args.Host).Int("--port", args.Port).Text("--user", args.User);
  if (!args.Password.empty()) {
    // The password goes on the command line just in the form that SecurePassword returns. If that
    // step fails, add-aggregator is not run.
    auto sealed = SecurePassword(ctx, args.Password, false);
    if (!sealed.ok()) return sealed.error();
    flags.Add("--secure-password", *sealed);
  }
  return Done(Exec(ctx, flags.Take()));
}

util::Error Client::AddLeaf(const util::ContextPtr& ctx, const AddLeafArgs& args) {
  if (args.Host.empty()) return util::MakeError("add-leaf must be run with --host");
  Flags flags("add-leaf");
  flags.Text("--host", args.Host).Int("--port", args.Port).Text("--user", args.User);
  // An empty password means that none was given, so no --secure-password is sent.
  // ChangeRootPassword and CreateNode take an optional instead and can tell the two apart.
  if (!args.Password.empty()) {
    auto sealed = SecurePassword(ctx, args.Password, false);
    if (!sealed.ok()) return sealed.error();
    flags.Add("--secure-password", *sealed);
  }
  // Group 0 means not set and leaves the choice to dravikctl.
  flags.Int("--availability-group", args.AvailabilityGroup);
  return Done(Exec(ctx, flags.Take()));
}

util::Error Client::BootstrapAggregator(const util::ContextPtr& ctx,
                                        const BootstrapAggregatorArgs& args) {
  if (args.Host.empty()) return util::MakeError("bootstrap-aggregator must be run with --host");
  // The node ID may be empty; the flag is then left out, while the host was required above.
  return Done(Exec(ctx, Flags("bootstrap-aggregator")
                            .Text("--host", args.Host)
                            .Text("--dravik-id", args.DravikID)
                            .Take()));
}

util::Error Client::ChangeRootPassword(const util::ContextPtr& ctx,
                                       const ChangeRootPasswordArgs& args) {
  const std::string subcommand = "change-root-password";
  if (util::Error err = CheckIdsOrAll(subcommand, args.DravikIDs, args.All)) return err;
  // The key repair cannot be limited to single nodes, but it may be combined with --all.
  if (args.FixSecureKey && !args.DravikIDs.empty()) {
    return Incompatible(subcommand, "--dravik-id", "--fix-secure-key");
  }
  Flags flags(subcommand);
  flags.Ids(args.DravikIDs).Bool("--all", args.All);
  if (args.FixSecureKey) {
    // The same request has two spellings: version 1 gets --reset-encryption-key, version 2 and
    // later --fix-secure-key. The flag is sent either way, so no warning is needed.
    flags.Bool(CachedAPIVersion(ctx) >= kFixSecureKeyAPI ? "--fix-secure-key"
                                                         : "--reset-encryption-key",
               true);
  }
  // Presence decides, not content: a password that was set to the empty string is still sealed and
  // sent. Without one the command can still run, for example just to repair the key.
  if (args.Password) {
    auto sealed = SecurePassword(ctx, *args.Password, false);
    if (!sealed.ok()) return sealed.error();
    flags.Add("--secure-password", *sealed);
  }
  return Done(Exec(ctx, flags.Take()));
}

// Builds the flags, settles the password question before anything is created, runs create-node and
// returns the new node's ID from the JSON answer. Every refusal comes before that run, so an error
// from the checks leaves no node behind.
util::Result<std::string> Client::CreateNode(const util::ContextPtr& ctx,
                                             const CreateNodeArgs& args) {
  Flags flags("create-node");
  flags.Text("--auditlogsdir", args.AuditlogsDir)
      .Text("--base-install-dir", args.BaseInstallDir)
      .Text("--dravik-config", args.ConfigPath)
      .Text("--datadir", args.DataDir)
      .Bool("--no-start", args.NoStart)
      .Bool("--disable-auto-restart", args.DisableAutoRestart)
      .Text("--plancachedir", args.PlancacheDir)
      .Int("--port", args.Port)
      .Text("--tracelogsdir", args.TracelogsDir)
      .Text("--bind-address", args.BindAddress);
  // Three inputs are told apart. A password "x" is sealed from version 2 on and refused on version
  // 1; an empty password on version 1 goes through without a flag; a missing password is accepted
  // or refused by the branch further down.
  if (args.Password) {
    // An older dravikctl has no way to take the password: creating (and
    // starting) the node without it would leave it open while reporting
    // success, so a password that matters is refused before anything runs.
    if (CachedAPIVersion(ctx) >= kCreatePasswordAPI) {
      auto sealed = SecurePassword(ctx, *args.Password, true);
      if (!sealed.ok()) return sealed.error();
      flags.Add("--secure-password", *sealed);
    } else if (!args.Password->empty()) {
      return util::MakeError(
          "the installed dravikctl cannot set a root password when it creates a node: create "
          "the node without a root password and then set one with change-root-password, or "
          "upgrade the quarneldb-server package");
    }
  } else if (!args.NoStart && CachedAPIVersion(ctx) >= kPasswordRequiredAPI) {
    // Reached when no password was given at all. An explicitly empty one takes the first branch
    // and so counts as specified, which lets a caller state that an empty root password is
    // intended.
    return util::MakeError("a database root password must be specified if the node will be started");
  }
  // The order of the two tests matters: HasOptionalFlag warns, so it must not be asked unless a
  // mode was requested.
  if (!args.SslFipsMode.empty() && HasOptionalFlag(ctx, kSslFipsModeAPI, "--ssl-fips-mode")) {
    flags.Add("--ssl-fips-mode", args.SslFipsMode);
  }
  // The flag takes a duration with its unit, so a Timeout of 30 is sent as "30s"; 0 leaves the
  // flag out.
  if (args.Timeout != 0) flags.Add("--timeout", std::to_string(args.Timeout) + "s");
  auto record = Decode<outputv1::CreateNode>(Exec(ctx, flags.Take()));
  if (!record.ok()) return record.error();
  return std::move(record->DravikID);
}

util::Error Client::DeleteNode(const util::ContextPtr& ctx, const DeleteNodeArgs& args) {
  if (util::Error err = CheckIdsOrAll("delete-node", args.DravikIDs, args.All)) return err;
  Flags flags("delete-node");
  flags.Ids(args.DravikIDs).Bool("--all", args.All);
  if (args.Stop) {
    // From version 6 one command stops and deletes. Before that the same selection is stopped in a
    // run of its own, and a failed stop ends the operation with nothing deleted. If the stop
    // succeeds and the delete then fails, the nodes stay stopped, since nothing here starts them
    // again.
    if (CachedAPIVersion(ctx) >= kDeleteStopAPI) {
      flags.Bool("--stop", true);
    } else {
      StopNodeArgs stop;
      stop.DravikIDs = args.DravikIDs;
      stop.All = args.All;
      if (util::Error err = StopNode(ctx, stop)) return err;
    }
  }
  return Done(Exec(ctx, flags.Take()));
}

util::Result<outputv1::DescribeNode> Client::DescribeNode(const util::ContextPtr& ctx,
                                                          const DescribeNodeArgs& args) {
  if (args.DravikID.empty()) return Required("--dravik-id");
  Flags flags("describe-node");
  flags.Add("--dravik-id", args.DravikID);
  const dravik::PropertyWrapper& property = args.PropertyWrapper;
  // Without a property the whole description is requested. Config and Variables need version 5 and
  // are sent as the wrapper's full text; the other properties are sent by name alone and have no
  // version check.
  switch (property.Name) {
    case dravik::Property::Unspecified:
      break;
    case dravik::Property::Config:
    case dravik::Property::Variables:
      if (CachedAPIVersion(ctx) < kConfigPropertyAPI) {
        return util::Errorf(
            "The '{}' property only exists for newer versions of dravikctl. Upgrade the "
            "dravik-server package in order to use this flag.",
            dravik::String(property.Name));
      }
      flags.Add("--property", property.String());
      break;
    default:
      flags.Add("--property", dravik::String(property.Name));
  }
  return Decode<outputv1::DescribeNode>(Exec(ctx, flags.Take()));
}

util::Error Client::EnableHighAvailability(const util::ContextPtr& ctx,
                                           const EnableHighAvailabilityArgs& args) {
  // An unsupported skip flag is an error here and not a warning, because a run without it would
  // perform the very check that the caller wanted left out. Both gates come before the password is
  // sealed and the command is run.
  if (args.SkipDiskCheck && CachedAPIVersion(ctx) < kSkipDiskCheckAPI) {
    return util::MakeError(
        "The --skip-disk-check flag only exists for newer versions of dravikctl. Upgrade the "
        "dravik-server package in order to use this flag");
  }
  if (args.SkipColocateCheck && CachedAPIVersion(ctx) < kSkipColocateCheckAPI) {
    return util::MakeError(
        "The --skip-colocate-check flag only exists for newer versions of dravikctl. Upgrade the "
        "dravik-server package in order to use this flag");
  }
  Flags flags("enable-high-availability");
  flags.Text("--user", args.User);
  if (!args.Password.empty()) {
    auto sealed = SecurePassword(ctx, args.Password, false);
    if (!sealed.ok()) return sealed.error();
    flags.Add("--secure-password", *sealed);
  }
  flags.Bool("--skip-disk-check", args.SkipDiskCheck)
      .Bool("--skip-colocate-check", args.SkipColocateCheck);
  return Done(Exec(ctx, flags.Take()));
}

util::Result<outputv1::Env> Client::Env(const util::ContextPtr& ctx) {
  return Decode<outputv1::Env>(Exec(ctx, {"env"}));
}

util::Result<std::vector<outputv1::Node>> Client::ListNodes(const util::ContextPtr& ctx,
                                                            const ListNodesArgs* args) {
  Flags flags("list-nodes");
  // A null record means no filter. A record whose fields are all unset gives the same command,
  // since Enum and Int then add nothing.
  if (args) {
    flags.Enum("--role", args->Role)
        .Enum("--process-state", args->ProcessState)
        .Int("--availability-group", args->AvailabilityGroup);
  }
  auto record = Decode<outputv1::ListNodes>(Exec(ctx, flags.Take()));
  if (!record.ok()) return record.error();
  return std::move(record->Nodes);
}

util::Error Client::Optimize(const util::ContextPtr& ctx, const OptimizeArgs& args) {
  return Done(Exec(ctx, OptimizeFlags(args)));
}

util::Result<std::vector<std::string>> Client::OptimizeVerbose(const util::ContextPtr& ctx,
                                                               const OptimizeArgs& args) {
  // Sends the same flags as Optimize but runs them through ExecWithVerboseJSON, and hands the
  // collected messages to the caller.
  auto run = ExecWithVerboseJSON(ctx, OptimizeFlags(args));
  if (!run.ok()) return run.error();
  return std::move(run->messages);
}

util::Result<std::string> Client::PrintSecureNodePassword(const util::ContextPtr& ctx,
                                                          const PrintSecureNodePasswordArgs& args) {
  if (args.DravikID.empty()) return Required("--dravik-id");
  auto record = Decode<outputv1::SecureNodePassword>(
      Exec(ctx, Flags("print-secure-node-password").Add("--dravik-id", args.DravikID).Take()));
  if (!record.ok()) return record.error();
  // The cipher text is returned as dravikctl printed it; it is not decrypted here.
  return std::move(record->CipherText);
}

util::Result<std::vector<std::string>> Client::PrintSyncVars(const util::ContextPtr& ctx) {
  // Versions before 7 lack the subcommand. The shared error value lets a caller tell this case
  // from a run that failed.
  if (CachedAPIVersion(ctx) < kSyncVarsAPI) return ErrDravikctlAPIVersionNotSupported;
  auto record = Decode<outputv1::ListSyncVars>(Exec(ctx, {"print-sync-vars"}));
  if (!record.ok()) return record.error();
  return std::move(record->SyncVars);
}

util::Result<outputv1::Query> Client::Query(const util::ContextPtr& ctx, const QueryArgs& args) {
  if (args.DravikID.empty()) return Required("--dravik-id");
  if (args.SQL.empty()) return Required("--sql");
  // dravikctl takes the password in clear; its own output may echo it.
  if (args.Password) Hide(*args.Password);
  // A version supplied by the caller wins over the cached one; 0 means that none was supplied. As
  // a lambda it is evaluated on demand: a query without a password and with strict mode disabled
  // never asks for the version.
  auto api = [&] { return args.CtlAPIVersion != 0 ? args.CtlAPIVersion : CachedAPIVersion(ctx); };
  Flags flags("query");
  flags.Add("--dravik-id", args.DravikID).Add("--sql", args.SQL);
  if (args.Password && api() >= kQueryPasswordAPI) flags.Add("--password", *args.Password);
  flags.Text("--user", args.User);
  // A zero timeout means that no limit was asked for, so the flag is left out.
  if (args.RowTimeout.count() != 0) flags.Add("--row-timeout", util::FormatDuration(args.RowTimeout));
  // Strict mode is the default and has to be switched off by the caller. Versions before 11 do not
  // know the flag, so the query runs there without it and without a warning.
  if (!args.DisableStrictMode && api() >= kStrictModeAPI) flags.Bool("--strict-mode", true);
  return Decode<outputv1::Query>(Exec(ctx, flags.Take()));
}

util::Result<std::string> Client::RegisterNode(const util::ContextPtr& ctx,
                                               const RegisterNodeArgs& args) {
  if (args.ConfigPath.empty()) return util::MakeError("register-node must be run with --dravik-config");
  Flags flags("register-node");
  // Add is right here because the path was just checked. The values below are optional and vanish
  // when empty or 0, which leaves them to dravikctl.
  flags.Add("--dravik-config", args.ConfigPath)
      .Text("--auditlogsdir", args.AuditlogsDir)
      .Text("--datadir", args.DataDir)
      .Text("--plancachedir", args.PlancacheDir)
      .Text("--tracelogsdir", args.TracelogsDir)
      .Int("--port", args.Port)
      .Text("--pid-file", args.PidFile);
  if (!args.Password.empty()) {
    auto sealed = SecurePassword(ctx, args.Password, true);
    if (!sealed.ok()) return sealed.error();
    flags.Add("--secure-password", *sealed);
  }
  flags.Bool("--force", args.Force);
  // The && keeps the warning away from callers who did not ask for a read-only file. When the
  // version is below 12 the whole expression is false, so the node is still registered, without
  // the flag.
  flags.Bool("--read-only-cnf",
             args.ReadOnlyCnf && HasOptionalFlag(ctx, kReadOnlyCnfAPI, "--read-only-cnf"));
  if (!args.SslFipsMode.empty() && HasOptionalFlag(ctx, kSslFipsModeAPI, "--ssl-fips-mode")) {
    flags.Add("--ssl-fips-mode", args.SslFipsMode);
  }
  auto record = Decode<outputv1::RegisterNode>(Exec(ctx, flags.Take()));
  if (!record.ok()) return record.error();
  return std::move(record->DravikID);
}

util::Error Client::RemoveAggregator(const util::ContextPtr& ctx,
                                     const RemoveAggregatorArgs& args) {
  if (args.Host.empty()) return util::MakeError("remove-aggregator must be run with --host");
  // The port is optional: with 0 the host alone names the aggregator.
  return Done(Exec(
      ctx, Flags("remove-aggregator").Text("--host", args.Host).Int("--port", args.Port).Take()));
}

util::Error Client::RemoveLeaf(const util::ContextPtr& ctx, const RemoveLeafArgs& args) {
  if (args.Host.empty()) return util::MakeError("remove-leaf must be run with --host");
  return Done(Exec(ctx, Flags("remove-leaf")
                            .Text("--host", args.Host)
                            .Int("--port", args.Port)
                            .Bool("--force", args.Force)
                            .Take()));
}

util::Error Client::RestartNode(const util::ContextPtr& ctx, const RestartNodeArgs& args) {
  if (util::Error err = CheckIdsOrAll("restart-node", args.DravikIDs, args.All)) return err;
  return Done(Exec(ctx, Flags("restart-node")
                            .Ids(args.DravikIDs)
                            .Bool("--all", args.All)
                            .Bool("--disable-auto-restart", args.DisableAutoRestart)
                            .Take()));
}

util::Result<std::vector<outputv1::Aggregator>> Client::ShowAggregators(
    const util::ContextPtr& ctx) {
  auto record = Decode<outputv1::ShowAggregators>(Exec(ctx, {"show-aggregators"}));
  if (!record.ok()) return record.error();
  return std::move(record->Aggregators);
}

util::Result<std::vector<outputv1::ClusterNode>> Client::ShowCluster(const util::ContextPtr& ctx) {
  // The gate comes before the run, so versions below 18 never see a subcommand they do not know.
  if (CachedAPIVersion(ctx) < kShowClusterAPI) return ErrDravikctlAPIVersionNotSupported;
  auto record = Decode<outputv1::ShowCluster>(Exec(ctx, {"show-cluster"}));
  if (!record.ok()) return record.error();
  return std::move(record->Nodes);
}

util::Result<std::vector<outputv1::Leaf>> Client::ShowLeaves(const util::ContextPtr& ctx) {
  auto record = Decode<outputv1::ShowLeaves>(Exec(ctx, {"show-leaves"}));
  if (!record.ok()) return record.error();
  return std::move(record->Leaves);
}

util::Error Client::StartNode(const util::ContextPtr& ctx, const StartNodeArgs& args) {
  // The selection is checked locally, so a contradictory record is refused before dravikctl is
  // started.
  if (util::Error err = CheckSelection("start-node", args.DravikIDs, args.Role, args.All)) {
    return err;
  }
  return Done(Exec(ctx, StartNodeFlags(args)));
}

util::Result<std::vector<std::string>> Client::StartNodeVerbose(const util::ContextPtr& ctx,
                                                                const StartNodeArgs& args) {
  if (util::Error err = CheckSelection("start-node", args.DravikIDs, args.Role, args.All)) {
    return err;
  }
  auto run = ExecWithVerboseJSON(ctx, StartNodeFlags(args));
  if (!run.ok()) return run.error();
  return std::move(run->messages);
}

// Also serves DeleteNode, which calls it with IDs or all but without a role when the installed
// version cannot stop and delete in one command.
util::Error Client::StopNode(const util::ContextPtr& ctx, const StopNodeArgs& args) {
  if (util::Error err = CheckSelection("stop-node", args.DravikIDs, args.Role, args.All)) {
    return err;
  }
  return Done(Exec(ctx, Flags("stop-node")
                            .Ids(args.DravikIDs)
                            .Enum("--role", args.Role)
                            .Bool("--all", args.All)
                            .Take()));
}

util::Error Client::UnregisterNode(const util::ContextPtr& ctx, const UnregisterNodeArgs& args) {
  // The version is tested before the record, so on versions below 13 even a contradictory record
  // gets the "not supported" error.
  if (CachedAPIVersion(ctx) < kUnregisterAPI) return ErrDravikctlAPIVersionNotSupported;
  if (util::Error err = CheckIdsOrAll("unregister-node", args.DravikIDs, args.All)) return err;
  return Done(
      Exec(ctx, Flags("unregister-node").Ids(args.DravikIDs).Bool("--all", args.All).Take()));
}

util::Error Client::UpdateConfig(const util::ContextPtr& ctx, const UpdateConfigArgs& args) {
  if (util::Error err = CheckUpdateConfig(args)) return err;
  return Done(Exec(ctx, UpdateConfigFlags(args).Take()));
}

util::Result<std::vector<outputv1::NodeConfig>> Client::UpdateConfigVerbose(
    const util::ContextPtr& ctx, const UpdateConfigArgs& args) {
  if (util::Error err = CheckUpdateConfig(args)) return err;
  // The extra flag makes dravikctl report the outcome for each node, which is what gets decoded
  // here. UpdateConfig sends the same command without it and drops the output.
  auto record = Decode<outputv1::UpdateConfig>(
      Exec(ctx, UpdateConfigFlags(args).Bool("--detailed-output", true).Take()));
  if (!record.ok()) return record.error();
  return std::move(record->Nodes);
}

util::Error Client::UpdateNodeBasedir(const util::ContextPtr& ctx,
                                      const UpdateNodeBasedirArgs& args) {
  if (CachedAPIVersion(ctx) < kUpdateBasedirAPI) return ErrDravikctlAPIVersionNotSupported;
  // At least one of the two is needed, and both together are passed on. This is tested before the
  // node ID, so an empty record is told about the paths first.
  if (args.RenameTo.empty() && args.TargetPath.empty()) {
    return util::MakeError("one of --rename-to or --target-path is required");
  }
  if (args.DravikID.empty()) return Required("--dravik-id");
  return Done(Exec(ctx, Flags("update-node-basedir")
                            .Text("--target-path", args.TargetPath)
                            .Text("--rename-to", args.RenameTo)
                            .Add("--dravik-id", args.DravikID)
                            .Bool("--disable-auto-restart", args.DisableAutoRestart)
                            .Bool("--force", args.Force)
                            .Take()));
}

util::Result<outputv1::Version> Client::Version(const util::ContextPtr& ctx) {
  // KeptVersion receives the run as a callable and decides whether to make it. The lambda holds
  // its captures by reference, so it must be called before this method returns and must not be
  // stored.
  return KeptVersion([&] { return Decode<outputv1::Version>(Exec(ctx, {"version"})); });
}

}  // namespace dravikctl::client

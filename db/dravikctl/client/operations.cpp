// The operations of the node-control client: one method per `dravikctl`
// subcommand. Each checks its record, builds the flags in a fixed order,
// applies the API-version gates to its command line (invocation.h), runs,
// and decodes the JSON it gets back.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/ranges.h>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/io/api.h"
#include "base/proc/cmd.h"
#include "base/proc/run_output.h"
#include "base/text/shellquote.h"
#include "db/dravik/json_decode.h"
#include "db/dravikctl/client/client.h"
#include "db/dravikctl/client/invocation.h"
#include "db/dravikctl/outputv1/api_version.h"
#include "db/dravikctl/outputv1/secure_key.h"

namespace dravikctl::client {
namespace {

// The API versions from which `dravikctl` has a feature.
constexpr uint64_t kFixSecureKeyAPI = 2;
constexpr uint64_t kCreatePasswordAPI = 2;
constexpr uint64_t kSkipDiskCheckAPI = 3;
constexpr uint64_t kPasswordRequiredAPI = 4;
constexpr uint64_t kQueryPasswordAPI = 4;
constexpr uint64_t kConfigPropertyAPI = 5;
constexpr uint64_t kDeleteStopAPI = 6;
constexpr uint64_t kSkipColocateCheckAPI = 7;
constexpr uint64_t kSyncVarsAPI = 7;
constexpr uint64_t kStrictModeAPI = 11;
constexpr uint64_t kReadOnlyCnfAPI = 12;
constexpr uint64_t kUnregisterAPI = 13;
constexpr uint64_t kSslFipsModeAPI = 14;
constexpr uint64_t kUpdateBasedirAPI = 15;
constexpr uint64_t kShowClusterAPI = 18;

util::Error Incompatible(const std::string& subcommand, const char* a, const char* b) {
  return util::Make<util::IncompatibleFlagsError>("dravikctl " + subcommand, a, b);
}

util::Error Required(const char* flag) { return util::Make<util::RequiredFlagNotSetError>(flag); }

// "--dravik-id" and "--all" exclude each other.
util::Error CheckIdsOrAll(const std::string& subcommand, const std::vector<std::string>& ids,
                          bool all) {
  if (!ids.empty() && all) return Incompatible(subcommand, "--dravik-id", "--all");
  return {};
}

// The node selection of start-node and stop-node: IDs, a role or all.
util::Error CheckSelection(const std::string& subcommand, const std::vector<std::string>& ids,
                           dravik::Role role, bool all) {
  bool has_role = role != dravik::Role::Unspecified;
  if (!ids.empty() && all) return Incompatible(subcommand, "--dravik-id", "--all");
  if (!ids.empty() && has_role) return Incompatible(subcommand, "--dravik-id", "--role");
  if (has_role && all) return Incompatible(subcommand, "--role", "--all");
  return {};
}

util::Error CheckUpdateConfig(const UpdateConfigArgs& args) {
  if (util::Error err = CheckIdsOrAll("update-config", args.DravikIDs, args.All)) return err;
  if (args.Reset && !args.Value.empty()) return Incompatible("update-config", "--reset", "--value");
  if (!args.Reset && args.Value.empty()) return util::MakeError("specify --value or --reset");
  if (args.Key.empty()) return util::MakeError("must be run with --key");
  return {};
}

std::string UnsupportedFlagWarning(std::string_view flag) {
  return fmt::format(
      "the '{}' flag will be ignored as it's not supported by the installed version of "
      "`dravik-server`. To use it, update the `dravik-server package` to a later patch version",
      flag);
}

// Decodes a successful run's output of `subcommand` into T.
template <class T>
util::Result<T> Decode(const Client& client, std::string_view subcommand, const util::Result<std::string>& out) {
  if (!out.ok()) return out.error();
  auto record = dravik::json::Unmarshal<T>(*out);
  if (!record.ok()) return client.UnreadableAnswer(record.error(), subcommand);
  return record;
}

util::Error Done(const util::Result<std::string>& out) { return out.ok() ? util::Error() : out.error(); }

}  // namespace

bool Client::HasOptionalFlag(const util::ContextPtr& ctx, uint64_t api, std::string_view flag) {
  if (CachedAPIVersion(ctx) >= api) return true;
  Warn(UnsupportedFlagWarning(flag)).Ignore();
  return false;
}

util::Error Client::AddAggregator(const util::ContextPtr& ctx, const AddAggregatorArgs& args) {
  if (args.Host.empty()) return util::MakeError("add-aggregator must be run with --host");
  std::string sealed;
  if (!args.Password.empty()) {
    auto s = SecurePassword(ctx, args.Password, false);
    if (!s.ok()) return s.error();
    sealed = std::move(*s);
  }
  return Done(Exec(ctx, AddAggregatorLine(args).Argv(sealed)));
}

util::Error Client::AddLeaf(const util::ContextPtr& ctx, const AddLeafArgs& args) {
  if (args.Host.empty()) return util::MakeError("add-leaf must be run with --host");
  std::string sealed;
  if (!args.Password.empty()) {
    auto s = SecurePassword(ctx, args.Password, false);
    if (!s.ok()) return s.error();
    sealed = std::move(*s);
  }
  return Done(Exec(ctx, AddLeafLine(args).Argv(sealed)));
}

util::Error Client::BootstrapAggregator(const util::ContextPtr& ctx,
                                        const BootstrapAggregatorArgs& args) {
  if (args.Host.empty()) return util::MakeError("bootstrap-aggregator must be run with --host");
  return Done(Exec(ctx, BootstrapAggregatorLine(args).Argv()));
}

util::Error Client::ChangeRootPassword(const util::ContextPtr& ctx,
                                       const ChangeRootPasswordArgs& args) {
  const std::string subcommand = "change-root-password";
  if (util::Error err = CheckIdsOrAll(subcommand, args.DravikIDs, args.All)) return err;
  if (args.FixSecureKey && !args.DravikIDs.empty()) {
    return Incompatible(subcommand, "--dravik-id", "--fix-secure-key");
  }
  Invocation line = ChangeRootPasswordLine(args);
  if (args.FixSecureKey && CachedAPIVersion(ctx) < kFixSecureKeyAPI) {
    line.RenameInRun("--fix-secure-key", "--reset-encryption-key");
  }
  std::string sealed;
  if (args.Password) {
    auto s = SecurePassword(ctx, *args.Password, false);
    if (!s.ok()) return s.error();
    sealed = std::move(*s);
  }
  return Done(Exec(ctx, line.Argv(sealed)));
}

util::Result<std::string> Client::CreateNode(const util::ContextPtr& ctx,
                                             const CreateNodeArgs& args) {
  Invocation line = CreateNodeLine(args);
  std::string sealed;
  if (args.Password) {
    // An older dravikctl has no way to take the password: creating (and
    // starting) the node without it would leave it open while reporting
    // success, so a password that matters is refused before anything runs.
    if (CachedAPIVersion(ctx) >= kCreatePasswordAPI) {
      auto s = SecurePassword(ctx, *args.Password, true);
      if (!s.ok()) return s.error();
      sealed = std::move(*s);
    } else if (!args.Password->empty()) {
      return util::MakeError(
          "the installed dravikctl cannot set a root password when it creates a node: create "
          "the node without a root password and then set one with change-root-password, or "
          "upgrade the quarneldb-server package");
    } else {
      line.LeaveOutOfRun("--secure-password");
    }
  } else if (!args.NoStart && CachedAPIVersion(ctx) >= kPasswordRequiredAPI) {
    return util::MakeError("a database root password must be specified if the node will be started");
  }
  if (!args.SslFipsMode.empty() && !HasOptionalFlag(ctx, kSslFipsModeAPI, "--ssl-fips-mode")) {
    line.LeaveOutOfRun("--ssl-fips-mode");
  }
  auto record = Decode<outputv1::CreateNode>(*this, "create-node", Exec(ctx, line.Argv(sealed)));
  if (!record.ok()) return record.error();
  return std::move(record->DravikID);
}

util::Error Client::DeleteNode(const util::ContextPtr& ctx, const DeleteNodeArgs& args) {
  if (util::Error err = CheckIdsOrAll("delete-node", args.DravikIDs, args.All)) return err;
  Invocation line = DeleteNodeLine(args);
  if (args.Stop) {
    if (CachedAPIVersion(ctx) < kDeleteStopAPI) {
      line.LeaveOutOfRun("--stop");
      StopNodeArgs stop;
      stop.DravikIDs = args.DravikIDs;
      stop.All = args.All;
      if (util::Error err = StopNode(ctx, stop)) return err;
    }
  }
  return Done(Exec(ctx, line.Argv()));
}

util::Result<outputv1::DescribeNode> Client::DescribeNode(const util::ContextPtr& ctx,
                                                          const DescribeNodeArgs& args) {
  if (args.DravikID.empty()) return Required("--dravik-id");
  const dravik::Property property = args.PropertyWrapper.Name;
  if ((property == dravik::Property::Config || property == dravik::Property::Variables) &&
      CachedAPIVersion(ctx) < kConfigPropertyAPI) {
    return util::Errorf(
        "The '{}' property only exists for newer versions of dravikctl. Upgrade the "
        "dravik-server package in order to use this flag.",
        dravik::String(property));
  }
  return Decode<outputv1::DescribeNode>(*this, "describe-node", Exec(ctx, DescribeNodeLine(args).Argv()));
}

util::Error Client::EnableHighAvailability(const util::ContextPtr& ctx,
                                           const EnableHighAvailabilityArgs& args) {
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
  std::string sealed;
  if (!args.Password.empty()) {
    auto s = SecurePassword(ctx, args.Password, false);
    if (!s.ok()) return s.error();
    sealed = std::move(*s);
  }
  return Done(Exec(ctx, EnableHighAvailabilityLine(args).Argv(sealed)));
}

util::Result<outputv1::Env> Client::Env(const util::ContextPtr& ctx) {
  return Decode<outputv1::Env>(*this, "env", Exec(ctx, {"env"}));
}

util::Result<std::vector<outputv1::Node>> Client::ListNodes(const util::ContextPtr& ctx,
                                                            const ListNodesArgs* args) {
  auto record = Decode<outputv1::ListNodes>(*this, "list-nodes", Exec(ctx, ListNodesLine(args).Argv()));
  if (!record.ok()) return record.error();
  return std::move(record->Nodes);
}

std::optional<util::Result<std::vector<outputv1::Node>>> Client::ListNodesFrom(const commander::FramedAnswer& answer) {
  if (answer.status == 124) return std::nullopt;
  if (answer.status == 0) {
    auto record = Decode<outputv1::ListNodes>(*this, "list-nodes", answer.out);
    if (!record.ok()) return std::nullopt;
    return util::Result<std::vector<outputv1::Node>>(std::move(record->Nodes));
  }
  // As Exec says it of a run on a terminal, which has both streams in one.
  const std::string out_text(commander::TrimSpace(answer.out));
  const std::string failure = Mask(CtlErrorFull(out_text, ""));
  io_->Logf("dravikctl error output: {}", failure);
  const util::Error ended = util::Make<commander::ExitError>(answer.status, 0, false);
  return util::Result<std::vector<outputv1::Node>>(util::WrapWithMessage(
      util::Make<CtlError>(failure), FailureMessage("list-nodes", out_text, "", ended, ended.Message())));
}

util::Error Client::Optimize(const util::ContextPtr& ctx, const OptimizeArgs& args) {
  return Done(Exec(ctx, OptimizeLine(args).Argv()));
}

util::Result<std::vector<std::string>> Client::OptimizeVerbose(const util::ContextPtr& ctx,
                                                               const OptimizeArgs& args) {
  auto run = ExecWithVerboseJSON(ctx, OptimizeLine(args).Argv());
  if (!run.ok()) return run.error();
  return std::move(run->messages);
}

util::Result<std::string> Client::PrintSecureNodePassword(const util::ContextPtr& ctx,
                                                          const PrintSecureNodePasswordArgs& args) {
  if (args.DravikID.empty()) return Required("--dravik-id");
  auto record = Decode<outputv1::SecureNodePassword>(*this, "print-secure-node-password",
                                                     Exec(ctx, PrintSecureNodePasswordLine(args).Argv()));
  if (!record.ok()) return record.error();
  return std::move(record->CipherText);
}

util::Result<std::vector<std::string>> Client::PrintSyncVars(const util::ContextPtr& ctx) {
  if (CachedAPIVersion(ctx) < kSyncVarsAPI) return ErrDravikctlAPIVersionNotSupported;
  auto record = Decode<outputv1::ListSyncVars>(*this, "print-sync-vars", Exec(ctx, {"print-sync-vars"}));
  if (!record.ok()) return record.error();
  return std::move(record->SyncVars);
}

util::Result<outputv1::Query> Client::Query(const util::ContextPtr& ctx, const QueryArgs& args) {
  if (args.DravikID.empty()) return Required("--dravik-id");
  if (args.SQL.empty()) return Required("--sql");
  // dravikctl takes the password in clear; its own output may echo it.
  if (args.Password) Hide(*args.Password);
  return Decode<outputv1::Query>(*this, "query", Exec(ctx, QueryRun(ctx, args)));
}

std::vector<std::string> Client::QueryRun(const util::ContextPtr& ctx, const QueryArgs& args) {
  auto api = [&] { return args.CtlAPIVersion != 0 ? args.CtlAPIVersion : CachedAPIVersion(ctx); };
  Invocation line = QueryLine(args);
  if (args.Password && api() < kQueryPasswordAPI) line.LeaveOutOfRun("--password");
  if (!args.DisableStrictMode && api() < kStrictModeAPI) line.LeaveOutOfRun("--strict-mode");
  return line.Argv();
}

std::vector<util::Result<outputv1::Query>> Client::QueryEach(const util::ContextPtr& ctx,
                                                             const std::vector<QueryArgs>& each) {
  std::vector<util::Result<outputv1::Query>> answers;
  const bool one_by_one = std::any_of(each.begin(), each.end(), [](const QueryArgs& a) {
    return a.DravikID.empty() || a.SQL.empty() || a.Password.has_value();
  });
  if (one_by_one) {
    for (const QueryArgs& args : each) answers.push_back(Query(ctx, args));
    return answers;
  }
  // The command lines as Query makes them under API version `api`.
  auto lines = [&](uint64_t api) {
    std::vector<std::vector<std::string>> out;
    for (const QueryArgs& args : each) {
      Invocation line = QueryLine(args);
      const uint64_t known = args.CtlAPIVersion != 0 ? args.CtlAPIVersion : api;
      if (!args.DisableStrictMode && known < kStrictModeAPI) line.LeaveOutOfRun("--strict-mode");
      out.push_back(line.Argv());
    }
    return out;
  };
  auto decoded = [&](std::vector<util::Result<std::string>> outs) {
    for (auto& out : outs) answers.push_back(Decode<outputv1::Query>(*this, "query", out));
    return answers;
  };
  const bool needs_api = std::any_of(each.begin(), each.end(),
                                     [](const QueryArgs& a) { return !a.DisableStrictMode && a.CtlAPIVersion == 0; });
  if (!needs_api) return decoded(ExecEach(ctx, lines(0)));
  // Held across the batch, as CachedAPIVersion holds it: threads that need
  // the version at once wait for this one answer.
  std::unique_lock<std::mutex> lock = LockAPIVersion();
  if (const uint64_t api = KeptAPIVersion(); api != 0) {
    lock.unlock();
    return decoded(ExecEach(ctx, lines(api)));
  }
  // The API version first, then the statements with the flags that version
  // takes: the script reads the number from the answer and runs the lines
  // of that version's side of the gate; the answer decoded here decides
  // whether those were the lines Query would have sent.
  Batch batch = NewBatch();
  const std::chrono::milliseconds api_deadline = ReadOnlyDeadline();
  batch.script +=
      fmt::format(R"(a=$(timeout {} {} </dev/null 2>/dev/null); s=$?; printf '%s' "$a"; {})"
                  R"(v=$(printf '%s' "$a" | tr -d ' \t\r\n' | sed -n 's/^{{"version":\([0-9]\{{1,9\}}\)}}$/\1/p'); )",
                  std::chrono::ceil<std::chrono::seconds>(api_deadline).count(),
                  fmt::join(util::ShellquoteMany(CommandLine({"api-version"})), " "), batch.frames.End("api"));
  Batch newer{batch.frames}, older{batch.frames};
  const auto newer_lines = lines(kStrictModeAPI), older_lines = lines(1);
  for (size_t i = 0; i < each.size(); ++i) {
    AddToBatch(newer, std::to_string(i), newer_lines[i]);
    AddToBatch(older, std::to_string(i), older_lines[i]);
  }
  batch.script += fmt::format(R"(if [ "$s" = 0 ] && [ -n "$v" ] && [ "$v" -ge {} ]; then printf 1; {}{})"
                              R"(else printf 0; {}{}fi)",
                              kStrictModeAPI, batch.frames.End("gate", "0"), newer.script,
                              batch.frames.End("gate", "0"), older.script);
  batch.deadline = api_deadline + std::max(newer.deadline, older.deadline);
  // The version's answer, the gate's one digit, and the lines of one side.
  batch.answer_limit =
      FramedAnswerLimitOf("api-version") + 1 + Batch::kFrameEndLimit + std::max(newer.answer_limit, older.answer_limit);
  batch.secret = true;
  const std::string out = RunBatch(ctx, batch);
  std::optional<commander::FramedAnswer> api_answer = batch.frames.Find(out, "api");
  if (!api_answer) {
    // Not even the version came back: asked on its own, then the lines.
    lock.unlock();
    const uint64_t api = CachedAPIVersion(ctx);
    return decoded(ExecEach(ctx, lines(api)));
  }
  uint64_t api = 1;  // as AskAPIVersion counts a failed run or an answer that does not decode
  if (api_answer->status == 0) {
    if (auto record = dravik::json::Unmarshal<outputv1::APIVersion>(api_answer->out); record.ok()) {
      api = record->Version;
    }
  }
  if (!ctx->Done()) KeepAPIVersion(api);
  lock.unlock();
  std::optional<commander::FramedAnswer> gate = batch.frames.Find(out, "gate");
  const std::string side = api >= kStrictModeAPI ? "1" : "0";
  if (!gate || gate->out != side) return decoded(ExecEach(ctx, lines(api)));
  const auto& sent = api >= kStrictModeAPI ? newer_lines : older_lines;
  const std::vector<std::optional<commander::FramedAnswer>> framed = batch.frames.Numbered(out, each.size());
  std::vector<util::Result<std::string>> outs;
  for (size_t i = 0; i < each.size(); ++i) outs.push_back(Settle(ctx, sent[i], framed[i]));
  return decoded(std::move(outs));
}

util::Result<std::string> Client::RegisterNode(const util::ContextPtr& ctx,
                                               const RegisterNodeArgs& args) {
  if (args.ConfigPath.empty()) return util::MakeError("register-node must be run with --dravik-config");
  Invocation line = RegisterNodeLine(args);
  std::string sealed;
  if (!args.Password.empty()) {
    auto s = SecurePassword(ctx, args.Password, true);
    if (!s.ok()) return s.error();
    sealed = std::move(*s);
  }
  if (args.ReadOnlyCnf && !HasOptionalFlag(ctx, kReadOnlyCnfAPI, "--read-only-cnf")) {
    line.LeaveOutOfRun("--read-only-cnf");
  }
  if (!args.SslFipsMode.empty() && !HasOptionalFlag(ctx, kSslFipsModeAPI, "--ssl-fips-mode")) {
    line.LeaveOutOfRun("--ssl-fips-mode");
  }
  auto record = Decode<outputv1::RegisterNode>(*this, "register-node", Exec(ctx, line.Argv(sealed)));
  if (!record.ok()) return record.error();
  return std::move(record->DravikID);
}

util::Error Client::RemoveAggregator(const util::ContextPtr& ctx,
                                     const RemoveAggregatorArgs& args) {
  if (args.Host.empty()) return util::MakeError("remove-aggregator must be run with --host");
  return Done(Exec(ctx, RemoveAggregatorLine(args).Argv()));
}

util::Error Client::RemoveLeaf(const util::ContextPtr& ctx, const RemoveLeafArgs& args) {
  if (args.Host.empty()) return util::MakeError("remove-leaf must be run with --host");
  return Done(Exec(ctx, RemoveLeafLine(args).Argv()));
}

util::Error Client::RestartNode(const util::ContextPtr& ctx, const RestartNodeArgs& args) {
  if (util::Error err = CheckIdsOrAll("restart-node", args.DravikIDs, args.All)) return err;
  return Done(Exec(ctx, RestartNodeLine(args).Argv()));
}

util::Result<std::vector<outputv1::Aggregator>> Client::ShowAggregators(
    const util::ContextPtr& ctx) {
  auto record = Decode<outputv1::ShowAggregators>(*this, "show-aggregators", Exec(ctx, {"show-aggregators"}));
  if (!record.ok()) return record.error();
  return std::move(record->Aggregators);
}

util::Result<std::vector<outputv1::ClusterNode>> Client::ShowCluster(const util::ContextPtr& ctx) {
  if (CachedAPIVersion(ctx) < kShowClusterAPI) return ErrDravikctlAPIVersionNotSupported;
  auto record = Decode<outputv1::ShowCluster>(*this, "show-cluster", Exec(ctx, {"show-cluster"}));
  if (!record.ok()) return record.error();
  return std::move(record->Nodes);
}

util::Result<std::vector<outputv1::Leaf>> Client::ShowLeaves(const util::ContextPtr& ctx) {
  auto record = Decode<outputv1::ShowLeaves>(*this, "show-leaves", Exec(ctx, {"show-leaves"}));
  if (!record.ok()) return record.error();
  return std::move(record->Leaves);
}

util::Error Client::StartNode(const util::ContextPtr& ctx, const StartNodeArgs& args) {
  if (util::Error err = CheckSelection("start-node", args.DravikIDs, args.Role, args.All)) {
    return err;
  }
  return Done(Exec(ctx, StartNodeLine(args).Argv()));
}

util::Result<std::vector<std::string>> Client::StartNodeVerbose(const util::ContextPtr& ctx,
                                                                const StartNodeArgs& args) {
  if (util::Error err = CheckSelection("start-node", args.DravikIDs, args.Role, args.All)) {
    return err;
  }
  auto run = ExecWithVerboseJSON(ctx, StartNodeLine(args).Argv());
  if (!run.ok()) return run.error();
  return std::move(run->messages);
}

util::Error Client::StopNode(const util::ContextPtr& ctx, const StopNodeArgs& args) {
  if (util::Error err = CheckSelection("stop-node", args.DravikIDs, args.Role, args.All)) {
    return err;
  }
  return Done(Exec(ctx, StopNodeLine(args).Argv()));
}

util::Error Client::UnregisterNode(const util::ContextPtr& ctx, const UnregisterNodeArgs& args) {
  if (CachedAPIVersion(ctx) < kUnregisterAPI) return ErrDravikctlAPIVersionNotSupported;
  if (util::Error err = CheckIdsOrAll("unregister-node", args.DravikIDs, args.All)) return err;
  return Done(Exec(ctx, UnregisterNodeLine(args).Argv()));
}

util::Error Client::UpdateConfig(const util::ContextPtr& ctx, const UpdateConfigArgs& args) {
  if (util::Error err = CheckUpdateConfig(args)) return err;
  return Done(Exec(ctx, UpdateConfigLine(args).Argv()));
}

util::Result<std::vector<outputv1::NodeConfig>> Client::UpdateConfigVerbose(
    const util::ContextPtr& ctx, const UpdateConfigArgs& args) {
  if (util::Error err = CheckUpdateConfig(args)) return err;
  auto record = Decode<outputv1::UpdateConfig>(
      *this, "update-config", Exec(ctx, UpdateConfigLine(args).Switch("--detailed-output", true).RunOnly().Argv()));
  if (!record.ok()) return record.error();
  return std::move(record->Nodes);
}

util::Error Client::UpdateNodeBasedir(const util::ContextPtr& ctx,
                                      const UpdateNodeBasedirArgs& args) {
  if (CachedAPIVersion(ctx) < kUpdateBasedirAPI) return ErrDravikctlAPIVersionNotSupported;
  if (args.RenameTo.empty() && args.TargetPath.empty()) {
    return util::MakeError("one of --rename-to or --target-path is required");
  }
  if (args.DravikID.empty()) return Required("--dravik-id");
  return Done(Exec(ctx, UpdateNodeBasedirLine(args).Argv()));
}

util::Result<outputv1::Version> Client::Version(const util::ContextPtr& ctx) {
  return KeptVersion([&] { return Decode<outputv1::Version>(*this, "version", Exec(ctx, {"version"})); });
}

}  // namespace dravikctl::client

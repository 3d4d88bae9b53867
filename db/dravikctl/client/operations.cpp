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

namespace traskel::db::dravikctl::client {
namespace {

// The API versions from which `dravikctl` has a feature.
constexpr uint64_t kFixSecureKeyAPI = 2;
constexpr uint64_t kCreatePasswordAPI = 2;
constexpr uint64_t kSkipDiskCheckAPI = 3;
// From this version create-node without a password is refused when the node is to be started; see
// CreateNode.
constexpr uint64_t kPasswordRequiredAPI = 4;
constexpr uint64_t kQueryPasswordAPI = 4;
constexpr uint64_t kConfigPropertyAPI = 5;
constexpr uint64_t kDeleteStopAPI = 6;
constexpr uint64_t kSkipColocateCheckAPI = 7;
constexpr uint64_t kSyncVarsAPI = 7;
// Gates --strict-mode in three places that must agree: QueryRun, the lines of QueryEach and the
// shell test in the script of QueryEach.
constexpr uint64_t kStrictModeAPI = 11;
constexpr uint64_t kReadOnlyCnfAPI = 12;
constexpr uint64_t kUnregisterAPI = 13;
constexpr uint64_t kSslFipsModeAPI = 14;
constexpr uint64_t kUpdateBasedirAPI = 15;
constexpr uint64_t kShowClusterAPI = 18;

base::core::Error Incompatible(const std::string& subcommand, const char* a, const char* b) {
  return base::core::Make<base::core::IncompatibleFlagsError>("dravikctl " + subcommand, a, b);
}

base::core::Error Required(const char* flag) { return base::core::Make<base::core::RequiredFlagNotSetError>(flag); }

// "--dravik-id" and "--all" exclude each other.
base::core::Error CheckIdsOrAll(const std::string& subcommand, const std::vector<std::string>& ids, bool all) {
  // Only the pair is refused. Neither of them given passes here as well, so this check does not
  // prove that a node was selected.
  if (!ids.empty() && all) return Incompatible(subcommand, "--dravik-id", "--all");
  return {};
}

// The node selection of start-node and stop-node: IDs, a role or all.
base::core::Error CheckSelection(const std::string& subcommand, const std::vector<std::string>& ids, dravik::Role role,
                                 bool all) {
  // Unspecified counts as no role given. The pairs are tested one by one so that the error can
  // name the two flags in conflict; with all three given it names --dravik-id and --all.
  bool has_role = role != dravik::Role::Unspecified;
  if (!ids.empty() && all) return Incompatible(subcommand, "--dravik-id", "--all");
  if (!ids.empty() && has_role) return Incompatible(subcommand, "--dravik-id", "--role");
  if (has_role && all) return Incompatible(subcommand, "--role", "--all");
  return {};
}

base::core::Error CheckUpdateConfig(const UpdateConfigArgs& args) {
  if (base::core::Error err = CheckIdsOrAll("update-config", args.DravikIDs, args.All)) return err;
  // An empty value counts as no value, so a key cannot be set to the empty string this way:
  // without --reset it ends in the error below.
  if (args.Reset && !args.Value.empty()) return Incompatible("update-config", "--reset", "--value");
  if (!args.Reset && args.Value.empty()) return base::core::MakeError("specify --value or --reset");
  if (args.Key.empty()) return base::core::MakeError("must be run with --key");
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
base::core::Result<T> Decode(const Client& client, std::string_view subcommand,
                             const base::core::Result<std::string>& out) {
  // A failed run keeps its own error, and only a run that succeeded can end as an unreadable
  // answer. Callers can therefore pass the result of Exec straight in and check once.
  if (!out.ok()) return out.error();
  auto record = dravik::json::Unmarshal<T>(*out);
  if (!record.ok()) return client.UnreadableAnswer(record.error(), subcommand);
  return record;
}

// For subcommands whose output is of no interest: the text is dropped and only success or the
// run's error is left.
base::core::Error Done(const base::core::Result<std::string>& out) {
  return out.ok() ? base::core::Error() : out.error();
}

}  // namespace

// For flags the operation can do without. On an older dravikctl it warns and returns false, and
// the caller must then take the flag out of its line. The result of Warn is ignored, so a warning
// that cannot be given does not stop the operation. Call it only when the flag was asked for, or
// the warning comes for nothing.
bool Client::HasOptionalFlag(const base::core::ContextPtr& ctx, uint64_t api, std::string_view flag) {
  if (CachedAPIVersion(ctx) >= api) return true;
  Warn(UnsupportedFlagWarning(flag)).Ignore();
  return false;
}

base::core::Error Client::AddAggregator(const base::core::ContextPtr& ctx, const AddAggregatorArgs& args) {
  if (args.Host.empty()) return base::core::MakeError("add-aggregator must be run with --host");
  // The password goes into the run only in its sealed form. It is sealed before the command
  // starts, so a failure there returns with no aggregator added. Without a password this stays
  // empty.
  std::string sealed;
  if (!args.Password.empty()) {
    auto s = SecurePassword(ctx, args.Password, false);
    if (!s.ok()) return s.error();
    sealed = std::move(*s);
  }
  return Done(Exec(ctx, AddAggregatorLine(args).Argv(sealed)));
}

base::core::Error Client::AddLeaf(const base::core::ContextPtr& ctx, const AddLeafArgs& args) {
  if (args.Host.empty()) return base::core::MakeError("add-leaf must be run with --host");
  std::string sealed;
  // An empty string means no password here, unlike in ChangeRootPassword and CreateNode, where the
  // optional tells an empty password from none.
  if (!args.Password.empty()) {
    auto s = SecurePassword(ctx, args.Password, false);
    if (!s.ok()) return s.error();
    sealed = std::move(*s);
  }
  return Done(Exec(ctx, AddLeafLine(args).Argv(sealed)));
}

base::core::Error Client::BootstrapAggregator(const base::core::ContextPtr& ctx, const BootstrapAggregatorArgs& args) {
  if (args.Host.empty()) return base::core::MakeError("bootstrap-aggregator must be run with --host");
  return Done(Exec(ctx, BootstrapAggregatorLine(args).Argv()));
}

base::core::Error Client::ChangeRootPassword(const base::core::ContextPtr& ctx, const ChangeRootPasswordArgs& args) {
  const std::string subcommand = "change-root-password";
  if (base::core::Error err = CheckIdsOrAll(subcommand, args.DravikIDs, args.All)) return err;
  // CheckIdsOrAll knows nothing of this flag, so its conflict with named nodes is tested here.
  // Together with --all it passes.
  if (args.FixSecureKey && !args.DravikIDs.empty()) {
    return Incompatible(subcommand, "--dravik-id", "--fix-secure-key");
  }
  Invocation line = ChangeRootPasswordLine(args);
  // Version 1 knows the flag by its older name. The version is asked for only when the flag is
  // set, so a plain password change does not depend on it.
  if (args.FixSecureKey && CachedAPIVersion(ctx) < kFixSecureKeyAPI) {
    line.RenameInRun("--fix-secure-key", "--reset-encryption-key");
  }
  std::string sealed;
  // A password that is present but empty is sealed and sent too, since the test is on the optional
  // and not on the text.
  if (args.Password) {
    auto s = SecurePassword(ctx, *args.Password, false);
    if (!s.ok()) return s.error();
    sealed = std::move(*s);
  }
  return Done(Exec(ctx, line.Argv(sealed)));
}

base::core::Result<std::string> Client::CreateNode(const base::core::ContextPtr& ctx, const CreateNodeArgs& args) {
  Invocation line = CreateNodeLine(args);
  std::string sealed;
  // The outcome depends on the password and the version. With version 1, "x" is refused and ""
  // goes on without the flag; from version 2 both are sealed and sent. With no password at all,
  // version 4 and later refuse unless the node is not to be started.
  if (args.Password) {
    // An older dravikctl has no way to take the password: creating (and
    // starting) the node without it would leave it open while reporting
    // success, so a password that matters is refused before anything runs.
    if (CachedAPIVersion(ctx) >= kCreatePasswordAPI) {
      auto s = SecurePassword(ctx, *args.Password, true);
      if (!s.ok()) return s.error();
      sealed = std::move(*s);
    } else if (!args.Password->empty()) {
      return base::core::MakeError(
          "the installed dravikctl cannot set a root password when it creates a node: create "
          "the node without a root password and then set one with change-root-password, or "
          "upgrade the quarneldb-server package");
    } else {
      // An empty password asks for nothing that the older dravikctl would fail to do, so the flag
      // is dropped and the node is created.
      line.LeaveOutOfRun("--secure-password");
    }
  } else if (!args.NoStart && CachedAPIVersion(ctx) >= kPasswordRequiredAPI) {
    // Only a password that is absent gets here. One given as an empty string took the branch
    // above, which lets a caller ask for a node without a root password on purpose.
    return base::core::MakeError("a database root password must be specified if the node will be started");
  }
  // The order of the two conditions matters: HasOptionalFlag warns as a side effect, so it must
  // not be called for a flag that was not given.
  if (!args.SslFipsMode.empty() && !HasOptionalFlag(ctx, kSslFipsModeAPI, "--ssl-fips-mode")) {
    line.LeaveOutOfRun("--ssl-fips-mode");
  }
  auto record = Decode<outputv1::CreateNode>(*this, "create-node", Exec(ctx, line.Argv(sealed)));
  if (!record.ok()) return record.error();
  return std::move(record->DravikID);
}

base::core::Error Client::DeleteNode(const base::core::ContextPtr& ctx, const DeleteNodeArgs& args) {
  if (base::core::Error err = CheckIdsOrAll("delete-node", args.DravikIDs, args.All)) return err;
  Invocation line = DeleteNodeLine(args);
  if (args.Stop) {
    // Before version 6 delete-node cannot stop the nodes itself, so the work takes two runs:
    // stop-node on the same selection, then delete-node without the flag. A failed stop returns
    // before anything is deleted. A delete that fails after the stop leaves the nodes stopped, as
    // nothing here starts them again.
    if (CachedAPIVersion(ctx) < kDeleteStopAPI) {
      line.LeaveOutOfRun("--stop");
      StopNodeArgs stop;
      stop.DravikIDs = args.DravikIDs;
      stop.All = args.All;
      if (base::core::Error err = StopNode(ctx, stop)) return err;
    }
  }
  return Done(Exec(ctx, line.Argv()));
}

base::core::Result<outputv1::DescribeNode> Client::DescribeNode(const base::core::ContextPtr& ctx,
                                                                const DescribeNodeArgs& args) {
  if (args.DravikID.empty()) return Required("--dravik-id");
  const dravik::Property property = args.PropertyWrapper.Name;
  // Only these two properties need the version, so a request for another one is sent without
  // asking for it.
  if ((property == dravik::Property::Config || property == dravik::Property::Variables) &&
      CachedAPIVersion(ctx) < kConfigPropertyAPI) {
    return base::core::Errorf(
        "The '{}' property only exists for newer versions of dravikctl. Upgrade the "
        "dravik-server package in order to use this flag.",
        dravik::String(property));
  }
  return Decode<outputv1::DescribeNode>(*this, "describe-node", Exec(ctx, DescribeNodeLine(args).Argv()));
}

base::core::Error Client::EnableHighAvailability(const base::core::ContextPtr& ctx,
                                                 const EnableHighAvailabilityArgs& args) {
  // Both skip flags are refused on an older dravikctl, not dropped with a warning as
  // HasOptionalFlag has it: the caller gets an error and never a run in which the check was not
  // skipped as asked. Both gates come before the password is sealed.
  if (args.SkipDiskCheck && CachedAPIVersion(ctx) < kSkipDiskCheckAPI) {
    return base::core::MakeError(
        "The --skip-disk-check flag only exists for newer versions of dravikctl. Upgrade the "
        "dravik-server package in order to use this flag");
  }
  if (args.SkipColocateCheck && CachedAPIVersion(ctx) < kSkipColocateCheckAPI) {
    return base::core::MakeError(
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

base::core::Result<outputv1::Env> Client::Env(const base::core::ContextPtr& ctx) {
  return Decode<outputv1::Env>(*this, "env", Exec(ctx, {"env"}));
}

base::core::Result<std::vector<outputv1::Node>> Client::ListNodes(const base::core::ContextPtr& ctx,
                                                                  const ListNodesArgs* args) {
  auto record = Decode<outputv1::ListNodes>(*this, "list-nodes", Exec(ctx, ListNodesLine(args).Argv()));
  if (!record.ok()) return record.error();
  return std::move(record->Nodes);
}

// Turns an answer that was framed in a larger run into what ListNodes would have returned. An
// empty optional means that the answer settles nothing: it timed out or could not be decoded. A
// filled one is final, either the nodes or the error of a dravikctl that ran and failed.
std::optional<base::core::Result<std::vector<outputv1::Node>>> Client::ListNodesFrom(
    const base::proc::FramedAnswer& answer) {
  // The status that timeout gives when it ends a command at its limit. It says nothing about the
  // nodes, so it is not reported as a failure of dravikctl.
  if (answer.status == 124) return std::nullopt;
  if (answer.status == 0) {
    auto record = Decode<outputv1::ListNodes>(*this, "list-nodes", answer.out);
    if (!record.ok()) return std::nullopt;
    return base::core::Result<std::vector<outputv1::Node>>(std::move(record->Nodes));
  }
  // As Exec says it of a run on a terminal, which has both streams in one.
  const std::string out_text(base::proc::TrimSpace(answer.out));
  // The same masked text goes to the log and into the CtlError. The second argument is empty
  // because there is no separate error stream to read from.
  const std::string failure = Mask(CtlErrorFull(out_text, ""));
  io_->Logf("dravikctl error output: {}", failure);
  // The command was not a process of its own here, so its exit error is built from the status in
  // the frame. FailureMessage needs it to word the failure.
  const base::core::Error ended = base::core::Make<base::proc::ExitError>(answer.status, 0, false);
  return base::core::Result<std::vector<outputv1::Node>>(base::core::WrapWithMessage(
      base::core::Make<CtlError>(failure), FailureMessage("list-nodes", out_text, "", ended, ended.Message())));
}

base::core::Error Client::Optimize(const base::core::ContextPtr& ctx, const OptimizeArgs& args) {
  return Done(Exec(ctx, OptimizeLine(args).Argv()));
}

base::core::Result<std::vector<std::string>> Client::OptimizeVerbose(const base::core::ContextPtr& ctx,
                                                                     const OptimizeArgs& args) {
  // Runs the same line as Optimize, but hands back the messages collected on the way, which
  // Optimize drops.
  auto run = ExecWithVerboseJSON(ctx, OptimizeLine(args).Argv());
  if (!run.ok()) return run.error();
  return std::move(run->messages);
}

base::core::Result<std::string> Client::PrintSecureNodePassword(const base::core::ContextPtr& ctx,
                                                                const PrintSecureNodePasswordArgs& args) {
  if (args.DravikID.empty()) return Required("--dravik-id");
  auto record = Decode<outputv1::SecureNodePassword>(*this, "print-secure-node-password",
                                                     Exec(ctx, PrintSecureNodePasswordLine(args).Argv()));
  if (!record.ok()) return record.error();
  return std::move(record->CipherText);
}

base::core::Result<std::vector<std::string>> Client::PrintSyncVars(const base::core::ContextPtr& ctx) {
  // An older dravikctl lacks the whole subcommand, so there is no flag to leave out. The caller
  // gets one fixed error, which it can tell from a run that failed.
  if (CachedAPIVersion(ctx) < kSyncVarsAPI) return ErrDravikctlAPIVersionNotSupported;
  auto record = Decode<outputv1::ListSyncVars>(*this, "print-sync-vars", Exec(ctx, {"print-sync-vars"}));
  if (!record.ok()) return record.error();
  return std::move(record->SyncVars);
}

base::core::Result<outputv1::Query> Client::Query(const base::core::ContextPtr& ctx, const QueryArgs& args) {
  if (args.DravikID.empty()) return Required("--dravik-id");
  if (args.SQL.empty()) return Required("--sql");
  // dravikctl takes the password in clear; its own output may echo it.
  if (args.Password) Hide(*args.Password);
  // A read is bounded by the read-only deadline. Other statements pass no deadline, since they may
  // be long work.
  return Decode<outputv1::Query>(
      *this, "query", Exec(ctx, QueryRun(ctx, args), args.Read ? std::optional(ReadOnlyDeadline()) : std::nullopt));
}

// Builds the words of a query run for the version in use. A version given in the record wins over
// the client's own.
std::vector<std::string> Client::QueryRun(const base::core::ContextPtr& ctx, const QueryArgs& args) {
  // Asked for lazily: a statement with no password and with strict mode off reaches neither gate,
  // so it costs no version run.
  auto api = [&] { return args.CtlAPIVersion != 0 ? args.CtlAPIVersion : CachedAPIVersion(ctx); };
  Invocation line = QueryLine(args);
  if (args.Password && api() < kQueryPasswordAPI) line.LeaveOutOfRun("--password");
  if (!args.DisableStrictMode && api() < kStrictModeAPI) line.LeaveOutOfRun("--strict-mode");
  return line.Argv();
}

// Runs many statements in as few runs as it can and returns one answer for each, in the order
// given. There are four roads: one by one, a plain batch when no version is needed, a batch under
// the version already kept, and a batch that asks for the version and runs the statements in a
// single script.
std::vector<base::core::Result<outputv1::Query>> Client::QueryEach(const base::core::ContextPtr& ctx,
                                                                   const std::vector<QueryArgs>& each) {
  std::vector<base::core::Result<outputv1::Query>> answers;
  // Query reports a missing ID or SQL and hides a clear password, and the batch below does
  // neither. One such statement is enough to send all of them through Query.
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
      // The version given with a statement wins over that of the batch, as in QueryRun. Strict
      // mode is the only gate needed here, because statements with a password never get this far.
      const uint64_t known = args.CtlAPIVersion != 0 ? args.CtlAPIVersion : api;
      if (!args.DisableStrictMode && known < kStrictModeAPI) line.LeaveOutOfRun("--strict-mode");
      out.push_back(line.Argv());
    }
    return out;
  };
  // Appends to the outer answers and returns them, so it may run only once in a call; each road
  // below ends with it.
  auto decoded = [&](std::vector<base::core::Result<std::string>> outs) {
    for (auto& out : outs) answers.push_back(Decode<outputv1::Query>(*this, "query", out));
    return answers;
  };
  const bool needs_api = std::any_of(each.begin(), each.end(),
                                     [](const QueryArgs& a) { return !a.DisableStrictMode && a.CtlAPIVersion == 0; });
  // The 0 decides nothing: every statement here either turns strict mode off or brings its own
  // version. With a statement that needs the version, 0 would drop --strict-mode wrongly.
  if (!needs_api) return decoded(ExecEach(ctx, lines(0)));
  // Held across the batch, as CachedAPIVersion holds it: threads that need
  // the version at once wait for this one answer.
  std::unique_lock<std::mutex> lock = LockAPIVersion();
  // Zero means that no version is kept yet. With one at hand the lock is given up before the
  // statements run, so that other threads do not wait for them.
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
  // The status is saved in s at once, as the next command would overwrite it. Blanks are removed
  // and v is filled only when the whole answer is one version of at most nine digits, small enough
  // for the shell's test: {"version": 12} gives 12, and anything else leaves v empty. Doubled
  // braces are single ones after formatting. The deadline is rounded up to whole seconds, so 1500
  // ms becomes 2.
  batch.script +=
      fmt::format(R"(a=$(timeout {} {} </dev/null 2>/dev/null); s=$?; printf '%s' "$a"; {})"
                  R"(v=$(printf '%s' "$a" | tr -d ' \t\r\n' | sed -n 's/^{{"version":\([0-9]\{{1,9\}}\)}}$/\1/p'); )",
                  std::chrono::ceil<std::chrono::seconds>(api_deadline).count(),
                  fmt::join(base::text::ShellquoteMany(CommandLine({"api-version"})), " "), batch.frames.End("api"));
  // Both sides share the frames of the batch, so an answer is found in the same way whichever side
  // ran.
  Batch newer{batch.frames}, older{batch.frames};
  // Two sets cover every version, since strict mode is the only gate in these lines: 11 and 18
  // give the same words, and so do 1 and 10. A second gate with another number would need another
  // side.
  const auto newer_lines = lines(kStrictModeAPI), older_lines = lines(1);
  for (size_t i = 0; i < each.size(); ++i) {
    AddToBatch(newer, std::to_string(i), newer_lines[i]);
    AddToBatch(older, std::to_string(i), older_lines[i]);
  }
  // The digit printed first records which side the shell took. The test for an empty v comes
  // before the comparison, which needs a number; a failed run or an unread version takes the older
  // side.
  batch.script += fmt::format(R"(if [ "$s" = 0 ] && [ -n "$v" ] && [ "$v" -ge {} ]; then printf 1; {}{})"
                              R"(else printf 0; {}{}fi)",
                              kStrictModeAPI, batch.frames.End("gate", "0"), newer.script,
                              batch.frames.End("gate", "0"), older.script);
  // Only one side runs, so the time is that of the version plus the longer side, not the sum of
  // both.
  batch.deadline = api_deadline + std::max(newer.deadline, older.deadline);
  // The version's answer, the gate's one digit, and the lines of one side.
  batch.answer_limit =
      FramedAnswerLimitOf("api-version") + 1 + Batch::kFrameEndLimit + std::max(newer.answer_limit, older.answer_limit);
  batch.secret = true;
  const std::string out = RunBatch(ctx, batch);
  std::optional<base::proc::FramedAnswer> api_answer = batch.frames.Find(out, "api");
  if (!api_answer) {
    // Not even the version came back: asked on its own, then the lines.
    lock.unlock();
    // CachedAPIVersion takes the same lock itself, so the lock has to be released first or this
    // thread would wait for itself.
    const uint64_t api = CachedAPIVersion(ctx);
    return decoded(ExecEach(ctx, lines(api)));
  }
  uint64_t api = 1;  // as AskAPIVersion counts a failed run or an answer that does not decode
  if (api_answer->status == 0) {
    if (auto record = dravik::json::Unmarshal<outputv1::APIVersion>(api_answer->out); record.ok()) {
      api = record->Version;
    }
  }
  // A cancelled run can look like a failed one and leave version 1 here. Kept, that number would
  // switch off newer flags for later calls as well.
  if (!ctx->Done()) KeepAPIVersion(api);
  lock.unlock();
  std::optional<base::proc::FramedAnswer> gate = batch.frames.Find(out, "gate");
  // The shell's reading is checked against the decoded version. They differ if the decoder takes
  // an answer that the stricter pattern did not: with version 12 decoded but 0 printed, the older
  // lines ran, and the statements are sent again with the right ones.
  const std::string side = api >= kStrictModeAPI ? "1" : "0";
  if (!gate || gate->out != side) return decoded(ExecEach(ctx, lines(api)));
  const auto& sent = api >= kStrictModeAPI ? newer_lines : older_lines;
  // The answers were framed under their index in the request, so place i here belongs to statement
  // i. A place may be empty, and Settle gets it together with the line that was sent.
  const std::vector<std::optional<base::proc::FramedAnswer>> framed = batch.frames.Numbered(out, each.size());
  std::vector<base::core::Result<std::string>> outs;
  for (size_t i = 0; i < each.size(); ++i) outs.push_back(Settle(ctx, sent[i], framed[i]));
  return decoded(std::move(outs));
}

base::core::Result<std::string> Client::RegisterNode(const base::core::ContextPtr& ctx, const RegisterNodeArgs& args) {
  if (args.ConfigPath.empty()) return base::core::MakeError("register-node must be run with --dravik-config");
  Invocation line = RegisterNodeLine(args);
  std::string sealed;
  if (!args.Password.empty()) {
    auto s = SecurePassword(ctx, args.Password, true);
    if (!s.ok()) return s.error();
    sealed = std::move(*s);
  }
  // Each flag is gated on its own, so version 12 takes --read-only-cnf and drops --ssl-fips-mode
  // with a warning. The node is registered either way.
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

base::core::Error Client::RemoveAggregator(const base::core::ContextPtr& ctx, const RemoveAggregatorArgs& args) {
  if (args.Host.empty()) return base::core::MakeError("remove-aggregator must be run with --host");
  return Done(Exec(ctx, RemoveAggregatorLine(args).Argv()));
}

base::core::Error Client::RemoveLeaf(const base::core::ContextPtr& ctx, const RemoveLeafArgs& args) {
  if (args.Host.empty()) return base::core::MakeError("remove-leaf must be run with --host");
  return Done(Exec(ctx, RemoveLeafLine(args).Argv()));
}

base::core::Error Client::RestartNode(const base::core::ContextPtr& ctx, const RestartNodeArgs& args) {
  if (base::core::Error err = CheckIdsOrAll("restart-node", args.DravikIDs, args.All)) return err;
  return Done(Exec(ctx, RestartNodeLine(args).Argv()));
}

base::core::Result<std::vector<outputv1::Aggregator>> Client::ShowAggregators(const base::core::ContextPtr& ctx) {
  auto record = Decode<outputv1::ShowAggregators>(*this, "show-aggregators", Exec(ctx, {"show-aggregators"}));
  if (!record.ok()) return record.error();
  return std::move(record->Aggregators);
}

base::core::Result<std::vector<outputv1::ClusterNode>> Client::ShowCluster(const base::core::ContextPtr& ctx) {
  // As in PrintSyncVars, the subcommand itself is missing below this version, so nothing is run.
  if (CachedAPIVersion(ctx) < kShowClusterAPI) return ErrDravikctlAPIVersionNotSupported;
  auto record = Decode<outputv1::ShowCluster>(*this, "show-cluster", Exec(ctx, {"show-cluster"}));
  if (!record.ok()) return record.error();
  return std::move(record->Nodes);
}

base::core::Result<std::vector<outputv1::Leaf>> Client::ShowLeaves(const base::core::ContextPtr& ctx) {
  auto record = Decode<outputv1::ShowLeaves>(*this, "show-leaves", Exec(ctx, {"show-leaves"}));
  if (!record.ok()) return record.error();
  return std::move(record->Leaves);
}

base::core::Error Client::StartNode(const base::core::ContextPtr& ctx, const StartNodeArgs& args) {
  if (base::core::Error err = CheckSelection("start-node", args.DravikIDs, args.Role, args.All)) {
    return err;
  }
  return Done(Exec(ctx, StartNodeLine(args).Argv()));
}

base::core::Result<std::vector<std::string>> Client::StartNodeVerbose(const base::core::ContextPtr& ctx,
                                                                      const StartNodeArgs& args) {
  // The same check as in StartNode, so a bad selection is refused with the same error before
  // either form runs.
  if (base::core::Error err = CheckSelection("start-node", args.DravikIDs, args.Role, args.All)) {
    return err;
  }
  auto run = ExecWithVerboseJSON(ctx, StartNodeLine(args).Argv());
  if (!run.ok()) return run.error();
  return std::move(run->messages);
}

// Also the first step of DeleteNode on an older dravikctl, which passes IDs or all and no role, so
// a change to the selection rules here affects deletion too.
base::core::Error Client::StopNode(const base::core::ContextPtr& ctx, const StopNodeArgs& args) {
  if (base::core::Error err = CheckSelection("stop-node", args.DravikIDs, args.Role, args.All)) {
    return err;
  }
  return Done(Exec(ctx, StopNodeLine(args).Argv()));
}

base::core::Error Client::UnregisterNode(const base::core::ContextPtr& ctx, const UnregisterNodeArgs& args) {
  // The version comes before the arguments, so an older dravikctl gives the version error even
  // when the selection is wrong as well.
  if (CachedAPIVersion(ctx) < kUnregisterAPI) return ErrDravikctlAPIVersionNotSupported;
  if (base::core::Error err = CheckIdsOrAll("unregister-node", args.DravikIDs, args.All)) return err;
  return Done(Exec(ctx, UnregisterNodeLine(args).Argv()));
}

base::core::Error Client::UpdateConfig(const base::core::ContextPtr& ctx, const UpdateConfigArgs& args) {
  if (base::core::Error err = CheckUpdateConfig(args)) return err;
  return Done(Exec(ctx, UpdateConfigLine(args).Argv()));
}

base::core::Result<std::vector<outputv1::NodeConfig>> Client::UpdateConfigVerbose(const base::core::ContextPtr& ctx,
                                                                                  const UpdateConfigArgs& args) {
  if (base::core::Error err = CheckUpdateConfig(args)) return err;
  // The extra switch makes dravikctl answer with a record of the nodes, which is decoded here,
  // while UpdateConfig drops its output. It is marked as belonging to the run only, which keeps it
  // out of the plan text.
  auto record = Decode<outputv1::UpdateConfig>(
      *this, "update-config", Exec(ctx, UpdateConfigLine(args).Switch("--detailed-output", true).RunOnly().Argv()));
  if (!record.ok()) return record.error();
  return std::move(record->Nodes);
}

base::core::Error Client::UpdateNodeBasedir(const base::core::ContextPtr& ctx, const UpdateNodeBasedirArgs& args) {
  if (CachedAPIVersion(ctx) < kUpdateBasedirAPI) return ErrDravikctlAPIVersionNotSupported;
  // Only both missing is an error; the two may be given together, and both then go to the command
  // line builder.
  if (args.RenameTo.empty() && args.TargetPath.empty()) {
    return base::core::MakeError("one of --rename-to or --target-path is required");
  }
  if (args.DravikID.empty()) return Required("--dravik-id");
  return Done(Exec(ctx, UpdateNodeBasedirLine(args).Argv()));
}

base::core::Result<outputv1::Version> Client::Version(const base::core::ContextPtr& ctx) {
  // The command is passed as a function and not as a result, so it runs only if KeptVersion calls
  // it.
  return KeptVersion([&] { return Decode<outputv1::Version>(*this, "version", Exec(ctx, {"version"})); });
}

}  // namespace traskel::db::dravikctl::client

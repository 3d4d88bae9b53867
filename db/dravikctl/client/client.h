// The node-control client: the one place where the programs speak to
// `dravikctl`, the node-control program on a database host.
//
// Every run is `<binary> --json --yes [--config <path>] <subcommand> <flags>`
// through the host's command runner, with both output streams collected. A
// run that cannot start or exits non-zero fails with
//   error running dravikctl: <runner error>: \nstdout: <out>\nstderr: <err>
// (each stream trimmed, "(empty)" for none); standard output is decoded as
// JSON only after a successful run.
//
// The client asks `dravikctl` for its protocol version when an operation
// first needs it; a feature that the version lacks is refused, left out (with
// or without a warning), or reached by an older flag or an older sequence of
// subcommands. A host's `version` and `api-version` answers are kept for the
// process: every client of the same host, program and configuration file
// reads them from there (a client without a host name, from its own copies),
// until a package change on the host forgets them.
//
// Passwords and the host's secure key are registered as secrets with the I/O
// manager before anything may print them, and every failure text the client
// makes is masked with them.
//
// A client is cheap. Its kept answers may be read from several threads at
// once (one Querier runs statements in parallel through one client); threads
// that need an answer at once wait for the one run that asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/proc/cmd.h"
#include "base/proc/framed_runs.h"
#include "db/dravikctl/client/args.h"
#include "db/dravikctl/outputv1/describe_node.h"
#include "db/dravikctl/outputv1/env.h"
#include "db/dravikctl/outputv1/nodes.h"
#include "db/dravikctl/outputv1/query.h"
#include "db/dravikctl/outputv1/topology.h"
#include "db/dravikctl/outputv1/update_config.h"

namespace traskel::base::io {
class API;
class SensitiveDataFilter;
}  // namespace traskel::base::io

namespace traskel::host::connection {
class Connection;
}

namespace traskel::db::dravikctl::client {

// What operations that need a newer `dravikctl` return, compared with `Is`.
inline const base::core::Error ErrDravikctlAPIVersionNotSupported = base::core::NewSentinel(
    "target version of dravikctl does not support this feature. Please upgrade to a newer "
    "version of quarneldb-server.");

// The cause inside every run failure: the two streams of the failed run.
class CtlError final : public base::core::ErrorInfo {
 public:
  explicit CtlError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// "\nstdout: <out>\nstderr: <err>", an empty stream shown as "(empty)".
std::string CtlErrorFull(std::string_view stdout_text, std::string_view stderr_text);

struct Config {
  // The program on the host; empty: `dravikctl` along the host's PATH.
  std::string BinaryPath;
  // `dravikctl`'s configuration file on the host; empty: none is named.
  std::string ConfigPath;
  // Where the client logs, warns and registers secrets; required, and it
  // must outlive the client.
  base::io::API* Io = nullptr;
  // The host's name in failure texts; may be empty.
  std::string Host;
};

// How long a read-only run (env, version, api-version, list-nodes,
// describe-node, show-*) may take: 60 s unless changed. A run past its
// deadline fails for its host with "dravikctl list-nodes on h2 did not answer
// within 60s". Runs that change nodes have longer bounds of their own.
std::chrono::milliseconds ReadOnlyDeadline();
// Changes it for every client of the program (tests shorten it).
void SetReadOnlyDeadline(std::chrono::milliseconds deadline);

class Client {
 public:
  // A client on a host's command runner (see New); runs nothing.
  Client(base::proc::Commander comm, Config config);

  // `dravikctl`'s API version: the host's kept answer (CachedAPIVersion),
  // asked once for the process. A failed run or an answer that does not
  // decode counts as 1, the oldest protocol.
  uint64_t APIVersion(const base::core::ContextPtr& ctx);
  // The two paths; `Io` is left empty.
  Config GetConfig() const;
  // Whether the program is found on the host.
  bool BinaryExists(const base::core::ContextPtr& ctx);
  // The command line that a run of `args` executes: the program, the
  // default arguments, then `args`.
  std::vector<std::string> CommandLine(std::vector<std::string> args) const;

  base::core::Error AddAggregator(const base::core::ContextPtr& ctx, const AddAggregatorArgs& args);
  base::core::Error AddLeaf(const base::core::ContextPtr& ctx, const AddLeafArgs& args);
  base::core::Error BootstrapAggregator(const base::core::ContextPtr& ctx, const BootstrapAggregatorArgs& args);
  base::core::Error ChangeRootPassword(const base::core::ContextPtr& ctx, const ChangeRootPasswordArgs& args);
  // The ID that `dravikctl` gave the new node.
  base::core::Result<std::string> CreateNode(const base::core::ContextPtr& ctx, const CreateNodeArgs& args);
  base::core::Error DeleteNode(const base::core::ContextPtr& ctx, const DeleteNodeArgs& args);
  base::core::Result<outputv1::DescribeNode> DescribeNode(const base::core::ContextPtr& ctx,
                                                          const DescribeNodeArgs& args);
  base::core::Error EnableHighAvailability(const base::core::ContextPtr& ctx, const EnableHighAvailabilityArgs& args);
  base::core::Result<outputv1::Env> Env(const base::core::ContextPtr& ctx);
  // `args` may be null: no filters.
  base::core::Result<std::vector<outputv1::Node>> ListNodes(const base::core::ContextPtr& ctx,
                                                            const ListNodesArgs* args = nullptr);
  // What ListNodes gives for a run of CommandLine({"list-nodes"}) made in a
  // script of the caller's (framed, its standard error in its output, as a
  // terminal has it) that ended with a status: its nodes, or the error that
  // the run on its own gives for that failure. None where only a run on its
  // own can tell: the frame's bound ended it (124), or its record does not
  // decode.
  std::optional<base::core::Result<std::vector<outputv1::Node>>> ListNodesFrom(const base::proc::FramedAnswer& answer);
  base::core::Error Optimize(const base::core::ContextPtr& ctx, const OptimizeArgs& args);
  // The messages of the verbose envelope; none where `dravikctl` has no envelope.
  base::core::Result<std::vector<std::string>> OptimizeVerbose(const base::core::ContextPtr& ctx,
                                                               const OptimizeArgs& args);
  // The host's secure key (its bytes).
  base::core::Result<std::string> PrintSecureKey(const base::core::ContextPtr& ctx);
  // The node's encrypted root password as its base64 text, not decoded.
  base::core::Result<std::string> PrintSecureNodePassword(const base::core::ContextPtr& ctx,
                                                          const PrintSecureNodePasswordArgs& args);
  base::core::Result<std::vector<std::string>> PrintSyncVars(const base::core::ContextPtr& ctx);
  base::core::Result<outputv1::Query> Query(const base::core::ContextPtr& ctx, const QueryArgs& args);
  // The ID of the registered node.
  base::core::Result<std::string> RegisterNode(const base::core::ContextPtr& ctx, const RegisterNodeArgs& args);
  base::core::Error RemoveAggregator(const base::core::ContextPtr& ctx, const RemoveAggregatorArgs& args);
  base::core::Error RemoveLeaf(const base::core::ContextPtr& ctx, const RemoveLeafArgs& args);
  base::core::Error RestartNode(const base::core::ContextPtr& ctx, const RestartNodeArgs& args);
  base::core::Result<std::vector<outputv1::Aggregator>> ShowAggregators(const base::core::ContextPtr& ctx);
  base::core::Result<std::vector<outputv1::ClusterNode>> ShowCluster(const base::core::ContextPtr& ctx);
  base::core::Result<std::vector<outputv1::Leaf>> ShowLeaves(const base::core::ContextPtr& ctx);
  base::core::Error StartNode(const base::core::ContextPtr& ctx, const StartNodeArgs& args);
  base::core::Result<std::vector<std::string>> StartNodeVerbose(const base::core::ContextPtr& ctx,
                                                                const StartNodeArgs& args);
  base::core::Error StopNode(const base::core::ContextPtr& ctx, const StopNodeArgs& args);
  base::core::Error UnregisterNode(const base::core::ContextPtr& ctx, const UnregisterNodeArgs& args);
  base::core::Error UpdateConfig(const base::core::ContextPtr& ctx, const UpdateConfigArgs& args);
  // The per-node outcomes.
  base::core::Result<std::vector<outputv1::NodeConfig>> UpdateConfigVerbose(const base::core::ContextPtr& ctx,
                                                                            const UpdateConfigArgs& args);
  base::core::Error UpdateNodeBasedir(const base::core::ContextPtr& ctx, const UpdateNodeBasedirArgs& args);
  // The host's secure key, created when the host has none.
  base::core::Result<std::string> UpsertSecureKey(const base::core::ContextPtr& ctx);
  // The `version` record, asked once for the host (a failure is not kept).
  base::core::Result<outputv1::Version> Version(const base::core::ContextPtr& ctx);

  // Runs that only read, in one command on the host (on a remote host one
  // session where each run took one), in order: each answer as the run on
  // its own would have it. A run that failed is asked again on its own,
  // for its error; those the batch did not answer (it could not start, or
  // its output ended early) are asked one by one. `each` holds the
  // arguments after the program and its default arguments.
  std::vector<base::core::Result<std::string>> ExecEach(const base::core::ContextPtr& ctx,
                                                        const std::vector<std::vector<std::string>>& each);
  // Query of each statement, in one command on the host where each took
  // one, with the API version asked in the same command when it is not yet
  // known. Statements with a password are run one by one.
  std::vector<base::core::Result<outputv1::Query>> QueryEach(const base::core::ContextPtr& ctx,
                                                             const std::vector<QueryArgs>& each);

  // Read-only runs asked together: while the returned holder lives, the
  // first of `each` that a client of this host, program and configuration
  // file runs asks all of them in one command, and the first run of each
  // takes that command's answer. A run that failed there, that the command
  // did not answer, or that comes a second time is run on its own, for its
  // own answer or error. `each` holds the arguments after the program and
  // its default arguments (QueryRun gives those of a statement).
  std::shared_ptr<const void> AskTogether(std::vector<std::vector<std::string>> each);
  // The arguments that Query runs for `args` (the API version asked when
  // it is not yet known).
  std::vector<std::string> QueryRun(const base::core::ContextPtr& ctx, const QueryArgs& args);

  // What a host's dravikctl said of its versions; shared by the clients of
  // one host, program and configuration file.
  struct HostAnswers;

  // An answer that could not be read (not JSON, or not the record asked
  // for), named with the subcommand and the host as a failed run is.
  base::core::Error UnreadableAnswer(const base::core::Error& err, std::string_view subcommand) const;

 private:
  struct VerboseRun {
    std::string output;
    std::vector<std::string> messages;
  };

  // Runs `<binary> <default args> <args>` and returns its standard output.
  // `deadline`, when given, in place of the subcommand's own.
  base::core::Result<std::string> Exec(const base::core::ContextPtr& ctx, std::vector<std::string> args,
                                       std::optional<std::chrono::milliseconds> deadline = std::nullopt);
  // The answer of `args` from the runs asked together (AskTogether), asking
  // them first where none of them ran yet; none where `args` is not one of
  // them or its run there did not succeed.
  std::optional<std::string> AskedTogether(const base::core::ContextPtr& ctx, const std::vector<std::string>& args);

  // One batch of runs: its shell script, the number of runs framed in it
  // and the bound of the whole.
  struct Batch {
    base::proc::Frames frames;  // of the batch's script
    std::string script;
    std::chrono::milliseconds deadline{0};
    bool secret = false;
    size_t answer_limit = 0;  // of its output: its runs' framed bounds (FramedAnswerLimitOf)
    // What a frame's end line may take in the output, past its answer.
    static constexpr size_t kFrameEndLimit = 256;
  };
  // What the answer of one run of `subcommand` may hold on its standard
  // output; past it the run fails.
  static size_t AnswerLimitOf(std::string_view subcommand);
  // The same with the frame's end line: its share of a batch's bound.
  static size_t FramedAnswerLimitOf(std::string_view subcommand);
  // The error of a run that printed past `limit` on `stream`.
  base::core::Error PastBoundError(std::string_view subcommand, size_t limit, std::string_view stream) const;
  // A new batch with a mark of its own.
  static Batch NewBatch();
  // Adds the run of `args` framed as `name` to the script.
  void AddToBatch(Batch& batch, const std::string& name, const std::vector<std::string>& args) const;
  // Runs the batch's script as one command on the host, without a
  // terminal; its output as far as it came.
  std::string RunBatch(const base::core::ContextPtr& ctx, const Batch& batch);
  // The runs of `each` in one batch: each run's framed answer, none where
  // the batch did not answer it.
  std::vector<std::optional<base::proc::FramedAnswer>> RunInOneBatch(const base::core::ContextPtr& ctx,
                                                                     const std::vector<std::vector<std::string>>& each);
  // What Exec returns for `args` given the run's framed answer in a batch:
  // its output when it exited 0, the deadline's error when its bound ended
  // it, else Exec's own answer.
  base::core::Result<std::string> Settle(const base::core::ContextPtr& ctx, const std::vector<std::string>& args,
                                         const std::optional<base::proc::FramedAnswer>& framed);
  // The error of a run that passed its deadline.
  base::core::Error DeadlineError(std::string_view subcommand, std::chrono::milliseconds deadline) const;
  // As Exec, in the verbose envelope where `dravikctl` has a working one.
  base::core::Result<VerboseRun> ExecWithVerboseJSON(const base::core::ContextPtr& ctx, std::vector<std::string> args);
  // The base64 text of the password sealed under the host's key (created
  // first when `upsert`).
  base::core::Result<std::string> EncryptPassword(const base::core::ContextPtr& ctx, const std::string& password,
                                                  bool upsert);
  // EncryptPassword with the operations' failure context.
  base::core::Result<std::string> SecurePassword(const base::core::ContextPtr& ctx, const std::string& password,
                                                 bool upsert);
  // The host's kept `version` record, else the answer of `ask` (kept when
  // it succeeds).
  base::core::Result<outputv1::Version> KeptVersion(const std::function<base::core::Result<outputv1::Version>()>& ask);
  // The API version from the host's answers: asked once for the host unless
  // the answer was 0 or `ctx` ended the run.
  uint64_t CachedAPIVersion(const base::core::ContextPtr& ctx);
  // One run of `api-version`.
  uint64_t AskAPIVersion(const base::core::ContextPtr& ctx);
  // The lock that CachedAPIVersion holds across its question, and the kept
  // answer (0: not known), read and set under it.
  std::unique_lock<std::mutex> LockAPIVersion();
  uint64_t KeptAPIVersion() const;
  void KeepAPIVersion(uint64_t api);
  base::core::Result<std::string> SecureKey(const base::core::ContextPtr& ctx, const std::string& subcommand);
  // Registers a secret with the I/O manager and with this client's masking.
  void Hide(std::string_view secret);
  std::string Mask(std::string_view text) const;
  // The message of a failed run: "error running dravikctl: " with
  // dravikctl's own words first, then the subcommand and how it ended.
  std::string FailureMessage(std::string_view subcommand, std::string_view out, std::string_view err,
                             const base::core::Error& run, const std::string& runner) const;
  base::core::Error Warn(std::string_view message);
  // Whether `dravikctl` has an optional flag (from API version `api`); warns
  // that the flag is left out when it has not.
  bool HasOptionalFlag(const base::core::ContextPtr& ctx, uint64_t api, std::string_view flag);

  base::proc::Commander comm_;
  std::string binary_path_;
  std::string config_path_;
  std::vector<std::string> default_args_;
  std::shared_ptr<HostAnswers> answers_;
  base::io::API* io_;
  std::string host_;
  std::shared_ptr<base::io::SensitiveDataFilter> secrets_;
};

// A client on the command runner of a host connection, which keeps the
// escalation the connection was built with; runs nothing.
Client New(const host::connection::Connection& conn, Config config);

// Forgets what the dravikctl programs of `host` said of their versions: a
// package installed or removed there may have changed them.
void ForgetVersions(const std::string& host);
// Forgets it for every host (command lines run in one test process, each as
// a new process would).
void ForgetAllVersions();

}  // namespace traskel::db::dravikctl::client

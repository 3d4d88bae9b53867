#include "db/dravikctl/client/client.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/core/json.h"
#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "base/crypto/aes.h"
#include "base/io/api.h"
#include "base/io/noop.h"
#include "base/io/sensitive_data_filter.h"
#include "base/io/verbose_json.h"
#include "base/proc/cmd.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"
#include "db/dravik/json_decode.h"
#include "db/dravikctl/client/wait_notice.h"
#include "db/dravikctl/outputv1/api_version.h"
#include "db/dravikctl/outputv1/secure_key.h"
#include "host/connection/connection.h"
#include "host/ssh/ssh_cmd.h"

namespace traskel::db::dravikctl::client {
namespace {

constexpr const char* kDefaultBinary = "dravikctl";
constexpr uint64_t kVerboseJSONAPIVersion = 16;
// Releases whose envelope is broken: they get plain runs whatever their API version.
constexpr std::string_view kBrokenEnvelopeVersions[] = {"7.5.13", "7.5.14", "7.6.4", "7.6.5"};

std::atomic<int64_t> g_read_only_deadline_ms{60'000};

// The hosts' answers for the process, by host, program and configuration file.
struct AnswersKey {
  std::string host, binary, config;
  auto operator<=>(const AnswersKey&) const = default;
};
std::mutex g_answers_mu;
std::map<AnswersKey, std::shared_ptr<Client::HostAnswers>>& Answers() {
  static auto* answers = new std::map<AnswersKey, std::shared_ptr<Client::HostAnswers>>();
  return *answers;
}

// The bounds of the runs that change nodes or may run long, each above what
// the run itself may take on a busy cluster. A run past its bound fails as a
// read-only one does.
constexpr auto kSecretDeadline = std::chrono::minutes(5);       // keys, sealed passwords, sync variables
constexpr auto kRegistryDeadline = std::chrono::minutes(10);    // register-node, unregister-node
constexpr auto kNodeChangeDeadline = std::chrono::hours(1);     // create, delete, start, stop, restart, passwords, config
constexpr auto kTopologyDeadline = std::chrono::hours(2);       // aggregators and leaves, bootstrap
// High availability and the base-directory move copy data; optimize and
// queries (user statements, snapshots, backups) run as long as their work.
constexpr auto kLongWorkDeadline = std::chrono::hours(24);

struct SubcommandDeadline {
  std::string_view subcommand;
  std::chrono::milliseconds deadline;
};
constexpr SubcommandDeadline kDeadlines[] = {
    {"print-secure-key", kSecretDeadline},
    {"upsert-secure-key", kSecretDeadline},
    {"print-secure-node-password", kSecretDeadline},
    {"print-sync-vars", kSecretDeadline},
    {"register-node", kRegistryDeadline},
    {"unregister-node", kRegistryDeadline},
    {"create-node", kNodeChangeDeadline},
    {"delete-node", kNodeChangeDeadline},
    {"start-node", kNodeChangeDeadline},
    {"stop-node", kNodeChangeDeadline},
    {"restart-node", kNodeChangeDeadline},
    {"change-root-password", kNodeChangeDeadline},
    {"update-config", kNodeChangeDeadline},
    {"add-aggregator", kTopologyDeadline},
    {"add-leaf", kTopologyDeadline},
    {"remove-aggregator", kTopologyDeadline},
    {"remove-leaf", kTopologyDeadline},
    {"bootstrap-aggregator", kTopologyDeadline},
    {"enable-high-availability", kLongWorkDeadline},
    {"update-node-basedir", kLongWorkDeadline},
    {"optimize", kLongWorkDeadline},
    {"query", kLongWorkDeadline},
};

// The bounds of what a run may print. An answer lists a host's nodes or
// describes one (a few KiB a node), or holds a query's rows: the database
// collectors read catalogue tables through `query`, some MiB on a large
// cluster. Each bound is far above the largest real answer; a run past it
// is ended and fails. Its standard error is its error text.
constexpr size_t kAnswerLimit = size_t{16} << 20;
constexpr size_t kQueryAnswerLimit = size_t{256} << 20;
constexpr size_t kErrorTextLimit = size_t{1} << 20;

// The subcommand of a run's arguments (after "--verbose-json").
std::string_view SubcommandOf(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg != "--verbose-json") return arg;
  }
  return {};
}

// A subcommand's deadline; anything not named above only reads.
std::chrono::milliseconds DeadlineOf(std::string_view subcommand) {
  for (const SubcommandDeadline& d : kDeadlines) {
    if (d.subcommand == subcommand) return d.deadline;
  }
  return ReadOnlyDeadline();
}

// "60s" for whole seconds, the duration's usual form otherwise.
std::string DeadlineText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return base::core::FormatDuration(d);
}

base::io::API& NoOpIo() {
  static base::io::NoOp noop;
  return noop;
}

}  // namespace

std::string CtlErrorFull(std::string_view stdout_text, std::string_view stderr_text) {
  auto shown = [](std::string_view s) {
    return s.empty() ? std::string("(empty)") : base::proc::Truncate(std::string(s));
  };
  return "\nstdout: " + shown(stdout_text) + "\nstderr: " + shown(stderr_text);
}

std::chrono::milliseconds ReadOnlyDeadline() {
  return std::chrono::milliseconds(g_read_only_deadline_ms.load());
}

void SetReadOnlyDeadline(std::chrono::milliseconds deadline) {
  g_read_only_deadline_ms.store(deadline.count());
}

std::string Client::FailureMessage(std::string_view subcommand, std::string_view out, std::string_view err,
                                   const base::core::Error& run, const std::string& runner) const {
  // The cause: dravikctl's own words (a command on a terminal over SSH has
  // them on its standard output).
  std::string cause = base::proc::Truncate(Mask(!err.empty() ? err : !out.empty() ? out : "no output"));
  // How it ended: the exit status, or why it could not start.
  std::string ended;
  if (const auto* exit = run.As<base::proc::ExitError>()) {
    ended = exit->Message();
  } else {
    const base::core::Error* innermost = &run;
    while (innermost->Cause()) innermost = &innermost->Cause();
    ended = Mask(innermost->Message());
  }
  std::string where = host_.empty() ? "" : " on " + host_;
  std::string text = fmt::format("error running dravikctl: {} (dravikctl {}{}: {})", cause, subcommand,
                                 where, ended);
  if (!err.empty() && !out.empty()) text += "\nstdout: " + base::proc::Truncate(Mask(out));
  // Advice that the runner put in front of its failure (the SSH session
  // limit, a host that stopped answering) stays.
  if (const auto* stopped = run.As<host::ssh::HostStoppedAnswering>()) {
    text += "\n" + stopped->Summary();
  } else if (size_t at = runner.find("error running command: `"); at != std::string::npos && at > 2) {
    text += "\n" + runner.substr(0, at - 2);
  }
  return text;
}

base::core::Error Client::UnreadableAnswer(const base::core::Error& err, std::string_view subcommand) const {
  std::string where = host_.empty() ? "" : " on " + host_;
  return base::core::WrapWithMessage(err, fmt::format("could not read dravikctl's answer: {} (dravikctl {}{}: not the "
                                                      "JSON record expected)",
                                                      Mask(err.Message()), subcommand, where));
}

// Each answer is asked by one run at a time: threads that need it at once
// wait for that run instead of each asking.
struct Client::HostAnswers {
  std::mutex api_mu;
  uint64_t api = 0;  // 0 until known
  std::mutex version_mu;
  std::optional<outputv1::Version> version;
  // The runs asked together while their holder lives.
  struct Together {
    std::vector<std::vector<std::string>> runs;
    std::mutex mu;  // held while they are asked
    bool asked = false;
    std::vector<std::optional<std::string>> outputs;  // of the runs that succeeded
  };
  std::mutex together_mu;
  std::weak_ptr<Together> together;

  void Forget() {
    {
      std::lock_guard lock(api_mu);
      api = 0;
    }
    {
      std::lock_guard lock(together_mu);
      together.reset();
    }
    std::lock_guard lock(version_mu);
    version.reset();
  }
};

void ForgetVersions(const std::string& host) {
  std::vector<std::shared_ptr<Client::HostAnswers>> found;
  {
    std::lock_guard lock(g_answers_mu);
    for (const auto& [key, answers] : Answers()) {
      if (key.host == host) found.push_back(answers);
    }
  }
  for (const auto& answers : found) answers->Forget();
}

void ForgetAllVersions() {
  std::vector<std::shared_ptr<Client::HostAnswers>> found;
  {
    std::lock_guard lock(g_answers_mu);
    for (const auto& [key, answers] : Answers()) found.push_back(answers);
  }
  for (const auto& answers : found) answers->Forget();
}

Client::Client(base::proc::Commander comm, Config config)
    : comm_(std::move(comm)),
      binary_path_(config.BinaryPath.empty() ? kDefaultBinary : config.BinaryPath),
      config_path_(std::move(config.ConfigPath)),
      default_args_({"--json", "--yes"}),
      io_(config.Io ? config.Io : &NoOpIo()),
      host_(std::move(config.Host)),
      secrets_(std::make_shared<base::io::SensitiveDataFilter>()) {
  if (!config_path_.empty()) {
    default_args_.push_back("--config");
    default_args_.push_back(config_path_);
  }
  if (host_.empty()) {
    answers_ = std::make_shared<HostAnswers>();
  } else {
    std::lock_guard lock(g_answers_mu);
    std::shared_ptr<HostAnswers>& shared = Answers()[AnswersKey{host_, binary_path_, config_path_}];
    if (!shared) shared = std::make_shared<HostAnswers>();
    answers_ = shared;
  }
}

namespace {

// A statement may carry a store's keys or a user's password; the password
// flags carry the root password, in clear or sealed.
bool HoldsSecret(std::string_view subcommand, const std::vector<std::string>& argv) {
  if (subcommand == "query") return true;
  return std::any_of(argv.begin(), argv.end(),
                     [](const std::string& a) { return a == "--password" || a == "--secure-password"; });
}

}  // namespace

Client New(const host::connection::Connection& conn, Config config) {
  return Client(conn.Commander(), std::move(config));
}

std::vector<std::string> Client::CommandLine(std::vector<std::string> args) const {
  std::vector<std::string> line = {binary_path_};
  line.insert(line.end(), default_args_.begin(), default_args_.end());
  line.insert(line.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return line;
}

Config Client::GetConfig() const {
  Config config;
  config.BinaryPath = binary_path_;
  config.ConfigPath = config_path_;
  return config;
}

void Client::Hide(std::string_view secret) {
  if (secret.empty()) return;
  secrets_->Add(secret);
  // The program's I/O manager masks its output, its log and the final error
  // line with what it holds.
  if (io_) io_->HideSecret(secret);
}

std::string Client::Mask(std::string_view text) const { return secrets_->Hide(text); }

base::core::Error Client::Warn(std::string_view message) { return io_->Warn(message); }

std::shared_ptr<const void> Client::AskTogether(std::vector<std::vector<std::string>> each) {
  auto together = std::make_shared<HostAnswers::Together>();
  together->runs = std::move(each);
  std::lock_guard lock(answers_->together_mu);
  answers_->together = together;
  return together;
}

std::optional<std::string> Client::AskedTogether(const base::core::ContextPtr& ctx,
                                                 const std::vector<std::string>& args) {
  std::shared_ptr<HostAnswers::Together> together;
  {
    std::lock_guard lock(answers_->together_mu);
    together = answers_->together.lock();
  }
  if (!together) return std::nullopt;
  const auto& runs = together->runs;
  const auto at = std::find(runs.begin(), runs.end(), args);
  if (at == runs.end()) return std::nullopt;
  std::lock_guard lock(together->mu);
  if (!together->asked) {
    together->asked = true;
    together->outputs.resize(runs.size());
    std::vector<std::optional<base::proc::FramedAnswer>> framed = RunInOneBatch(ctx, runs);
    for (size_t i = 0; i < runs.size(); ++i) {
      // An answer past its run's bound is not kept: the run on its own
      // fails for it.
      if (framed[i] && framed[i]->status == 0 && framed[i]->out.size() <= AnswerLimitOf(SubcommandOf(runs[i])))
        together->outputs[i] = std::move(framed[i]->out);
    }
  }
  // Each answer serves one run: a question asked again is asked of the
  // host, for the answer of that moment.
  return std::exchange(together->outputs[static_cast<size_t>(at - runs.begin())], std::nullopt);
}

base::core::Result<std::string> Client::Exec(const base::core::ContextPtr& ctx, std::vector<std::string> args,
                                             std::optional<std::chrono::milliseconds> within) {
  if (std::optional<std::string> kept = AskedTogether(ctx, args)) return *std::move(kept);
  std::string subcommand(SubcommandOf(args));
  std::chrono::milliseconds deadline = within.value_or(DeadlineOf(subcommand));
  std::vector<std::string> argv = default_args_;
  argv.insert(argv.end(), std::make_move_iterator(args.begin()),
              std::make_move_iterator(args.end()));
  auto [run_ctx, cancel] = base::core::WithTimeout(ctx, deadline);
  base::proc::CmdPtr cmd = comm_(run_ctx, binary_path_, argv);
  if (HoldsSecret(subcommand, argv)) cmd->SetSecretArguments();
  // A run that prints past its bound is ended there.
  auto out = std::make_shared<base::core::LimitedWriter>(AnswerLimitOf(subcommand), cancel);
  auto err = std::make_shared<base::core::LimitedWriter>(kErrorTextLimit, cancel);
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  std::optional<WaitNotice> notice;
  notice.emplace(io_, host_.empty() ? fmt::format("Still waiting for 'dravikctl {}' (no answer for {})", subcommand,
                                                  DeadlineText(WaitNoticeAfter()))
                                    : fmt::format("Still waiting for host {}: 'dravikctl {}' has not answered for {}",
                                                  host_, subcommand, DeadlineText(WaitNoticeAfter())));
  base::proc::RunResult result = cmd->Run();
  notice.reset();
  bool past_deadline = run_ctx->Done() && !ctx->Done();
  cancel();
  for (const auto& [stream, name] : {std::pair{out.get(), "standard output"}, std::pair{err.get(), "standard error"}}) {
    if (stream->Full() && !ctx->Done()) return PastBoundError(subcommand, stream->Limit(), name);
  }
  if (result.err && past_deadline) return DeadlineError(subcommand, deadline);
  if (result.err) {
    std::string out_text(base::proc::TrimSpace(out->str()));
    std::string err_text(base::proc::TrimSpace(err->str()));
    std::string failure = Mask(CtlErrorFull(out_text, err_text));
    io_->Logf("dravikctl error output: {}", failure);
    // The command line (the ssh command with its quoting, when remote) goes
    // to the log; the message leads with what dravikctl said.
    std::string runner = Mask(result.err.Message());
    io_->Logf("dravikctl run failed: {}", runner);
    base::core::Error kind = base::core::Make<CtlError>(failure);
    // A host that stopped answering stays known as one to the callers: the
    // command may have run there all the same.
    if (const auto* silent = result.err.As<host::ssh::HostStoppedAnswering>()) {
      kind = base::core::Make<host::ssh::HostStoppedAnswering>(kind, silent->Host());
    }
    return base::core::WrapWithMessage(kind, FailureMessage(subcommand, out_text, err_text, result.err, runner));
  }
  return out->str();
}

base::core::Error Client::DeadlineError(std::string_view subcommand, std::chrono::milliseconds deadline) const {
  std::string where = host_.empty() ? "" : " on " + host_;
  return base::core::WrapWithMessage(
      base::core::ErrDeadlineExceeded,
      fmt::format("dravikctl {}{} did not answer within {}", subcommand, where, DeadlineText(deadline)));
}

size_t Client::AnswerLimitOf(std::string_view subcommand) {
  return subcommand == "query" ? kQueryAnswerLimit : kAnswerLimit;
}

size_t Client::FramedAnswerLimitOf(std::string_view subcommand) {
  return AnswerLimitOf(subcommand) + Batch::kFrameEndLimit;
}

base::core::Error Client::PastBoundError(std::string_view subcommand, size_t limit, std::string_view stream) const {
  std::string where = host_.empty() ? "" : " on " + host_;
  return base::core::Errorf(
      "dravikctl {}{} printed more than {} on its {}, more than any answer of it holds; it was stopped there",
      subcommand, where, base::core::BoundText(limit), stream);
}

Client::Batch Client::NewBatch() { return Batch{base::proc::Frames(), "", std::chrono::milliseconds(0), false, 0}; }

void Client::AddToBatch(Batch& batch, const std::string& name, const std::vector<std::string>& args) const {
  const std::string_view subcommand = SubcommandOf(args);
  const std::chrono::milliseconds deadline = DeadlineOf(subcommand);
  std::vector<std::string> line = CommandLine(args);
  if (HoldsSecret(subcommand, line)) batch.secret = true;
  // Each run keeps its own bound there; the batch's is the sum of them.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(deadline).count();
  batch.script += batch.frames.Run(name, line, static_cast<int>(seconds), /*keep_stderr=*/false);
  batch.deadline += deadline;
  batch.answer_limit += FramedAnswerLimitOf(subcommand);
}

std::string Client::RunBatch(const base::core::ContextPtr& ctx, const Batch& batch) {
  // A little over the runs' own bounds: the session's start and the
  // shell's work between the runs.
  auto [run_ctx, cancel] = base::core::WithTimeout(ctx, batch.deadline + std::chrono::seconds(30));
  base::proc::CmdPtr cmd = comm_(run_ctx, "sh", {"-c", batch.script});
  // The answers are data, framed by lines: no terminal in between.
  cmd->SetBinaryOutput();
  if (batch.secret) cmd->SetSecretArguments();
  // Its output is bounded as its runs' are, one after the other; what
  // passes the bound ends the batch, and the runs it did not answer are
  // asked alone.
  auto out = std::make_shared<base::core::LimitedWriter>(batch.answer_limit, cancel);
  cmd->SetStdout(out);
  cmd->SetStderr(std::make_shared<base::core::LimitedWriter>(kErrorTextLimit, nullptr, /*fail_when_full=*/false));
  base::proc::RunResult result = cmd->Run();
  cancel();
  if (result.err)
    io_->Logf("dravikctl batch on {} ended early: {}", host_.empty() ? "this host" : host_,
              base::proc::Truncate(Mask(result.err.Message())));
  return out->str();
}

std::vector<std::optional<base::proc::FramedAnswer>> Client::RunInOneBatch(
    const base::core::ContextPtr& ctx, const std::vector<std::vector<std::string>>& each) {
  Batch batch = NewBatch();
  for (size_t i = 0; i < each.size(); ++i) AddToBatch(batch, std::to_string(i), each[i]);
  return batch.frames.Numbered(RunBatch(ctx, batch), each.size());
}

base::core::Result<std::string> Client::Settle(const base::core::ContextPtr& ctx, const std::vector<std::string>& args,
                                               const std::optional<base::proc::FramedAnswer>& framed) {
  if (framed && framed->status == 0) {
    // Each answer keeps its own bound: the batch's is only their sum.
    const std::string_view subcommand = SubcommandOf(args);
    if (framed->out.size() > AnswerLimitOf(subcommand))
      return PastBoundError(subcommand, AnswerLimitOf(subcommand), "standard output");
    return framed->out;
  }
  // `timeout`'s status: the run's bound ended it, as Exec's deadline would.
  if (framed && framed->status == 124) {
    const std::string_view subcommand = SubcommandOf(args);
    return DeadlineError(subcommand, DeadlineOf(subcommand));
  }
  return Exec(ctx, args);
}

std::vector<base::core::Result<std::string>> Client::ExecEach(const base::core::ContextPtr& ctx,
                                                              const std::vector<std::vector<std::string>>& each) {
  std::vector<base::core::Result<std::string>> answers;
  if (each.size() < 2) {
    for (const auto& args : each) answers.push_back(Exec(ctx, args));
    return answers;
  }
  const std::vector<std::optional<base::proc::FramedAnswer>> framed = RunInOneBatch(ctx, each);
  for (size_t i = 0; i < each.size(); ++i) answers.push_back(Settle(ctx, each[i], framed[i]));
  return answers;
}

uint64_t Client::APIVersion(const base::core::ContextPtr& ctx) { return CachedAPIVersion(ctx); }

uint64_t Client::AskAPIVersion(const base::core::ContextPtr& ctx) {
  base::core::Result<std::string> out = Exec(ctx, {"api-version"});
  if (!out.ok()) return 1;
  auto record = dravik::json::Unmarshal<outputv1::APIVersion>(*out);
  if (!record.ok()) return 1;
  return record->Version;
}

std::unique_lock<std::mutex> Client::LockAPIVersion() { return std::unique_lock<std::mutex>(answers_->api_mu); }

uint64_t Client::KeptAPIVersion() const { return answers_->api; }

void Client::KeepAPIVersion(uint64_t api) { answers_->api = api; }

uint64_t Client::CachedAPIVersion(const base::core::ContextPtr& ctx) {
  // Held across the run: threads that need the version at once wait for the
  // one answer instead of each asking.
  std::lock_guard lock(answers_->api_mu);
  if (answers_->api != 0) return answers_->api;
  uint64_t api = AskAPIVersion(ctx);
  // A run that the caller's end cut short said nothing of the host; 0 is
  // asked again.
  if (!ctx->Done()) answers_->api = api;
  return api;
}

base::core::Result<outputv1::Version> Client::KeptVersion(
    const std::function<base::core::Result<outputv1::Version>()>& ask) {
  std::lock_guard lock(answers_->version_mu);
  if (answers_->version) return *answers_->version;
  base::core::Result<outputv1::Version> version = ask();
  if (version.ok()) answers_->version = *version;
  return version;
}

bool Client::BinaryExists(const base::core::ContextPtr& ctx) {
  base::core::Result<std::string> path = base::proc::LookPath(ctx, comm_, binary_path_);
  return path.ok() && !path->empty();
}

base::core::Result<Client::VerboseRun> Client::ExecWithVerboseJSON(const base::core::ContextPtr& ctx,
                                                                   std::vector<std::string> args) {
  base::core::Result<outputv1::Version> version = Version(ctx);
  if (!version.ok()) return version.error();
  bool broken = false;
  for (std::string_view prefix : kBrokenEnvelopeVersions) {
    if (version->Version.starts_with(prefix)) broken = true;
  }
  if (CachedAPIVersion(ctx) < kVerboseJSONAPIVersion || broken) {
    base::core::Result<std::string> out = Exec(ctx, std::move(args));
    if (!out.ok()) return out.error();
    return VerboseRun{std::move(out).value(), {}};
  }
  args.insert(args.begin(), "--verbose-json");
  base::core::Result<std::string> out = Exec(ctx, std::move(args));
  if (!out.ok()) return out.error();
  if (out->empty()) return VerboseRun{};
  base::core::Result<base::io::VerboseJSON> envelope = base::io::ParseVerboseJSON(*out);
  if (!envelope.ok()) return envelope.error();
  return VerboseRun{std::move(envelope->output), std::move(envelope->msg)};
}

base::core::Result<std::string> Client::SecureKey(const base::core::ContextPtr& ctx, const std::string& subcommand) {
  base::core::Result<std::string> out = Exec(ctx, {subcommand});
  if (!out.ok()) return out.error();
  // The JSON holds the key's base64 text: known as a secret before the
  // decoding can fail with a message about it.
  if (auto json = base::core::ParseJson(*out); json.ok() && json->is_object()) {
    if (auto it = json->find("secure"); it != json->end() && it->is_string()) {
      Hide(it->get<std::string>());
    }
  }
  auto record = dravik::json::Unmarshal<outputv1::SecureKey>(*out);
  if (!record.ok()) return record.error();
  Hide(base::core::Base64Encode(record->Secure));
  return std::move(record->Secure);
}

base::core::Result<std::string> Client::PrintSecureKey(const base::core::ContextPtr& ctx) {
  return SecureKey(ctx, "print-secure-key");
}

base::core::Result<std::string> Client::UpsertSecureKey(const base::core::ContextPtr& ctx) {
  return SecureKey(ctx, "upsert-secure-key");
}

base::core::Result<std::string> Client::EncryptPassword(const base::core::ContextPtr& ctx, const std::string& password,
                                                        bool upsert) {
  Hide(password);
  base::core::Result<std::string> key = upsert ? UpsertSecureKey(ctx) : PrintSecureKey(ctx);
  if (!key.ok()) return key.error();
  base::core::Result<base::crypto::EncryptedBlob> sealed =
      base::crypto::Encrypt(password, *key, base::crypto::Cipher::AES256);
  if (!sealed.ok()) return sealed.error();
  Hide(sealed->CipherText);
  return std::move(sealed->CipherText);
}

base::core::Result<std::string> Client::SecurePassword(const base::core::ContextPtr& ctx, const std::string& password,
                                                       bool upsert) {
  base::core::Result<std::string> sealed = EncryptPassword(ctx, password, upsert);
  if (!sealed.ok()) return base::core::Wrap(sealed.error(), "failed to encrypt password");
  return sealed;
}

}  // namespace traskel::db::dravikctl::client

/*
 * Runs deployments in threads and bridges each one to its callers through a RecordManager. Output
 * flows from the run's I/O manager through a ChunkWriter into Append, which keeps each chunk both
 * as data and as JSON. Answers flow from WriteInput through the unbuffered InputPipe to the run's
 * reads. DeployRegistry maps IDs to records: NewRecord comes first, then Start, whose thread runs
 * the set-up, fixes the final status and closes the input. The registry's mu_ guards the map, and
 * each record's own mu_ guards its status and chunks. The setuper functions at the end build what
 * Start runs.
 */
#include "programs/deploy/ui/registry.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "base/io/manager.h"
#include "model/cluster/snapshot.h"
#include "model/env/env.h"
#include "ops/setup_cluster/engine.h"

namespace traskel::programs::deploy::ui {

namespace {

// The description's passwords are secrets of the run's manager.
void HidePasswords(base::io::Manager& io, const ops::cluster_config::ClusterConfig& c) {
  // Must run before the set-up starts writing, because chunks are stored as they arrive and are
  // not masked again later. Absent passwords are skipped.
  if (c.RootPassword) io.Hide(*c.RootPassword);
  for (const auto& h : c.Hosts) {
    for (const auto& n : h.Nodes) {
      if (n.Config.Password) io.Hide(*n.Config.Password);
    }
  }
}

constexpr std::string_view kClosedPipe = "io: read/write on closed pipe";

// Whole seconds, with the fraction cut off: 1700000000.9 gives 1700000000. Chunks written within
// one second share a timestamp, so their order comes from their place in the list.
int64_t NowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Serves one handoff across as many reads as the buffer needs: "yes\n" read with a size of 2 gives
// "ye", then "s\n", and only the third read waits for new data. A result of 0 for a non-zero size
// means the pipe is closed.
base::core::Result<size_t> InputPipe::Read(char* buffer, size_t size) {
  if (size == 0) return size_t(0);
  if (pos_ == pending_.size()) {
    auto next = ch_.Receive();
    if (!next) return size_t(0);
    pending_ = std::move(next->data);
    pos_ = 0;
    // The callback runs before the promise is set. Swapping the two would let the writer return
    // before the record shows its prompt as answered.
    if (taken_) taken_(pending_);
    next->taken->set_value();
  }
  size_t n = std::min(size, pending_.size() - pos_);
  std::memcpy(buffer, pending_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::core::Result<size_t> InputPipe::Write(const base::core::ContextPtr& ctx, std::string data) {
  // An empty write never reaches the reader, where a handoff of no bytes would make Read return 0
  // and look like the end of the input.
  if (data.empty()) return size_t(0);
  // The size is taken now because `data` is moved into the handoff below.
  size_t size = data.size();
  auto taken = std::make_shared<std::promise<void>>();
  auto handed = taken->get_future();
  if (ch_.Send(ctx, Handoff{std::move(data), std::move(taken)})) {
    // The reader goes on at once from taking the bytes to saying so.
    handed.wait();
    return size;
  }
  // A failed send has two causes, and the context tells them apart: if it has ended, the time
  // limit is reported, even when the pipe was closed as well.
  if (ctx && ctx->Err()) {
    return base::core::Errorf("the deploy did not take the input within the time limit: {}", ctx->Err().Message());
  }
  return base::core::MakeError(std::string(kClosedPipe));
}

void InputPipe::Close() { ch_.Close(); }

// One of the run's two outputs: each write becomes one chunk.
class ChunkWriter final : public base::core::Writer {
 public:
  ChunkWriter(RecordManager* rec, OutputSource source) : rec_(rec), source_(source) {}
  base::core::Error Write(std::string_view data) override {
    rec_->Append(source_, data);
    return {};
  }

 private:
  RecordManager* rec_;  // owns the manager that owns this writer
  OutputSource source_;
};

// The callbacks set up here hold a plain `this`. The pipe's callback uses mu_ and rec_, which are
// declared before pipe_ and so already exist when it is built.
RecordManager::RecordManager()
    : pipe_(std::make_shared<InputPipe>([this](std::string_view taken) {
        // A line that reaches the run answers its prompt. The record says so
        // before the answer's request returns: a poll after that answer must
        // not see the answered prompt still waiting (the run clears it too,
        // but only once it is back from its read).
        if (taken.find('\n') == std::string_view::npos) return;
        std::lock_guard lock(mu_);
        rec_.Status.StdinBlocked = false;
      })) {
  rec_.Status.State = ClusterState::Running;
  io_ = base::io::NewManager(pipe_, std::make_shared<ChunkWriter>(this, OutputSource::Stdout),
                             std::make_shared<ChunkWriter>(this, OutputSource::Stderr));
  io_->SetVerbosity(1);
  io_->SetTTY(false);
  io_->SetInteractive(true);
  io_->SetFormat(base::io::output::TextFormat);
  io_->SetDisableSpinner(true);
  io_->SetPasswordFromInput(true);
  // Wraps a status change so that it takes mu_ when the hook fires, not when it is registered. The
  // hooks fire during the run while other threads may be copying the record.
  auto set = [this](auto change) {
    return [this, change] {
      std::lock_guard lock(mu_);
      change(rec_.Status);
    };
  };
  io_->OnReadline(set([](ClusterStatus& s) { s.StdinBlocked = true; }));
  io_->AfterReadline(set([](ClusterStatus& s) { s.StdinBlocked = false; }));
  io_->OnPromptPassword(set([](ClusterStatus& s) { s.BlockedType = StdinBlockedType::Password; }));
  io_->AfterPromptPassword(set([](ClusterStatus& s) { s.BlockedType = StdinBlockedType::Text; }));
}

// Io() hands out shared ownership, so the manager and its pipe can outlive this object. Closing
// the pipe ends the input for whoever still holds them.
RecordManager::~RecordManager() { pipe_->Close(); }

void RecordManager::Append(OutputSource source, std::string_view data) {
  std::lock_guard lock(mu_);
  // Both forms grow under one lock, so encoded_chunks_ matches rec_.LogChunks item for item
  // whenever a reader holds mu_. A new way to change LogChunks must update both.
  rec_.LogChunks.push_back({std::string(data), source, NowSeconds()});
  AppendChunkJson(encoded_chunks_, rec_.LogChunks.back());
}

std::optional<ErrorResponse> RecordManager::WriteInput(std::string_view body, base::core::Clock::duration limit) {
  // An answer sent while another is on its way waits for its turn, within
  // the same time limit: answers reach the run whole and in their order.
  auto [ctx, cancel] = base::core::WithTimeout(base::core::Context::Background(), limit);
  std::unique_lock turn(input_turn_, std::defer_lock);
  // The context's clock is already running, so waiting for the turn uses up the same limit: with
  // 10 seconds, a 4 second wait leaves about 6 for the body and the line feed together.
  if (!turn.try_lock_for(limit)) {
    cancel();
    return ErrorResponse{
        "the deploy did not take the input within the time limit: the previous input is still "
        "waiting to be read",
        kCodeInputCopy};
  }
  // mu_ must not be held here. The reader takes it in the pipe's callback before it releases this
  // write, so holding it would block both sides for good.
  auto copied = pipe_->Write(ctx, std::string(body));
  // The line is completed whatever became of the body.
  auto newline = pipe_->Write(ctx, "\n");
  cancel();
  if (!copied.ok()) return ErrorResponse{copied.error().Message(), kCodeInputCopy};
  if (!newline.ok()) return ErrorResponse{newline.error().Message(), kCodeInputNewline};
  if (*newline != 1) return ErrorResponse{"failed to write a new line", kCodeInputNewline};
  return std::nullopt;
}

DeployRecord RecordManager::GetRecord() const {
  std::lock_guard lock(mu_);
  return rec_;
}

std::string RecordManager::EncodedRecord() const {
  std::lock_guard lock(mu_);
  // Only the status is encoded per call; the chunks' text is reused, so polling a long log does
  // not encode it again each time.
  return MarshalRecordFromChunks(encoded_chunks_, rec_.Status).value();
}

ClusterState RecordManager::State() const {
  std::lock_guard lock(mu_);
  return rec_.Status.State;
}

void RecordManager::FinalizeStatus(const base::core::Error& err) {
  // The error text does not pass through the ChunkWriters, so its secrets are masked here, before
  // mu_ is taken.
  std::string message = err ? io_->MaskWithAllSecrets(err.Message()) : std::string();
  std::lock_guard lock(mu_);
  // Starting from a fresh status also drops a prompt left open: StdinBlocked returns to false and
  // BlockedType to Text. A second call replaces the first outcome entirely.
  rec_.Status = ClusterStatus{};
  rec_.Status.State = err ? ClusterState::Error : ClusterState::Success;
  rec_.Status.ErrorMessage = std::move(message);
}

DeployRegistry::~DeployRegistry() {
  // Inputs close before the joins, since a run waiting at a prompt would otherwise never finish.
  // Runs are not cancelled: the joins last as long as the slowest set-up.
  CloseInputs();
  std::lock_guard lock(threads_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

base::core::Result<base::crypto::UUID> RandomID() {
  // Exceptions from drawing the ID become an error value, so callers have one way of failure to
  // handle.
  try {
    auto id = base::crypto::ParseUUID(base::crypto::NewUUID4());
    if (id) return *id;
    return base::core::MakeError("cannot draw a deploy ID");
  } catch (const std::exception& e) {
    return base::core::Errorf("cannot draw a deploy ID: {}", e.what());
  }
}

base::core::Result<std::pair<RecordPtr, base::crypto::UUID>> DeployRegistry::NewRecord() {
  // The ID is drawn and the record built before mu_ is taken, so lookups wait only for the
  // insertion. Records are not removed afterwards, so a finished run stays readable.
  auto id = ids_();
  if (!id.ok()) return id.error();
  auto rec = std::make_shared<RecordManager>();
  std::unique_lock lock(mu_);
  records_[*id] = rec;
  return std::make_pair(rec, *id);
}

void DeployRegistry::Start(const RecordPtr& rec, const base::crypto::UUID& id,
                           ops::cluster_config::ClusterConfig description, ClusterSetuper setup) {
  (void)id;
  HidePasswords(*rec->Io(), description);
  // Counted before the thread exists, so WaitRuns cannot see zero between Start and the thread's
  // first step.
  active_->fetch_add(1);
  std::lock_guard lock(threads_mu_);
  // The thread owns copies of all it uses, including the record and the counter, and touches no
  // member of the registry.
  threads_.emplace_back([rec, description = std::move(description), setup = std::move(setup), active = active_] {
    base::core::Error err = setup(description, rec->Io());
    rec->FinalizeStatus(err);
    rec->CloseInput();
    // Counted down last: once WaitRuns sees zero, every started run has its final status and a
    // closed input.
    active->fetch_sub(1);
  });
}

// The caller must hold mu_, shared or exclusive. It is not taken here because the callers already
// have it and a shared_mutex must not be locked twice by one thread. `*out` is written only on
// success.
std::optional<ErrorResponse> DeployRegistry::Lookup(const std::string& raw_id, RecordPtr* out) const {
  auto id = base::crypto::ParseUUIDText(raw_id);
  if (!id.ok()) return ErrorResponse{id.error().Message(), kCodeBadDeployID};
  auto it = records_.find(*id);
  if (it == records_.end()) {
    return ErrorResponse{fmt::format("no deploy found with id {}", base::crypto::FormatUUID(*id)), kCodeDeployNotFound};
  }
  *out = it->second;
  return std::nullopt;
}

std::optional<ErrorResponse> DeployRegistry::GetDeployRecord(const std::string& raw_id, DeployRecord* out) const {
  std::shared_lock lock(mu_);
  RecordPtr rec;
  if (auto err = Lookup(raw_id, &rec)) return err;
  *out = rec->GetRecord();
  return std::nullopt;
}

std::vector<RecordUUID> DeployRegistry::GetAllRecords() const {
  std::shared_lock lock(mu_);
  std::vector<RecordUUID> all;
  all.reserve(records_.size());
  // Each record is copied under its own lock, so the list is consistent per run but not one
  // instant across runs.
  for (const auto& [id, rec] : records_) all.push_back({rec->GetRecord(), id});
  return all;
}

std::optional<ErrorResponse> DeployRegistry::GetRecordPtr(const std::string& raw_id, RecordPtr* out) const {
  std::shared_lock lock(mu_);
  return Lookup(raw_id, out);
}

std::optional<ErrorResponse> DeployRegistry::GetRecordStdin(const std::string& raw_id, RecordPtr* out) const {
  return GetRecordPtr(raw_id, out);
}

void DeployRegistry::CloseInputs() {
  std::unique_lock lock(mu_);
  for (const auto& [id, rec] : records_) rec->CloseInput();
}

bool DeployRegistry::WaitRuns(const base::core::ContextPtr& ctx) {
  // Checks every 20 ms. Sleep reports an error once `ctx` ends, which gives false while runs may
  // still be going.
  while (active_->load() > 0) {
    if (base::core::Sleep(ctx, std::chrono::milliseconds(20))) return false;
  }
  return true;
}

namespace {

// The set-up's environment: `env`'s shared parts with the run's manager and
// a snapshot of its own that reports through that manager.
std::unique_ptr<model::env::Env> RunEnv(model::env::Env& env, const std::shared_ptr<base::io::Manager>& io,
                                        const base::core::ContextPtr& ctx) {
  auto run = std::make_unique<model::env::Env>();
  run->Paths = env.Paths;
  run->Io = io;
  run->Fs = env.Fs;
  run->State = env.State;
  run->Exec = env.Exec;
  run->Version = env.Version;
  run->CommitHash = env.CommitHash;
  run->Parallelism = env.Parallelism;
  run->UsingDefaultParallelism = env.UsingDefaultParallelism;
  run->ConnectionManager = env.ConnectionManager;
  // The masters of the server's earlier runs serve this one only while
  // their hosts still answer over them.
  if (run->ConnectionManager) run->ConnectionManager->RetestMasters();
  run->BackupCache = env.BackupCache;
  run->IncrementalBackupCache = env.IncrementalBackupCache;
  run->BackupCacheDamage = env.BackupCacheDamage;
  run->Downloader = env.Downloader;
  // A null `ctx` falls back to the server's own background context.
  run->BackgroundCtx = ctx ? ctx : env.BackgroundCtx;
  run->IsKube = env.IsKube;
  if (run->State) {
    // Hosts registered by an earlier run count; a failed reload keeps what
    // was loaded. A state without a file (in memory) has nothing to reload.
    if (!run->Paths.StateFilePath.empty()) run->State->Reload().Ignore();
    // Loaded after the reload, so that the snapshot is built from the hosts now in the state.
    // Without a state, Snapshot is left as the new Env made it.
    run->Snapshot =
        model::cluster::LoadSnapshotFromDisk(*run->Fs, run->Paths.CacheFilePath, io.get(), run->ConnectionManager.get(),
                                             run->State->Read(), run->Parallelism);
  }
  return run;
}

}  // namespace

ClusterSetuper WithSuccessTimer(ClusterSetuper setup, std::function<void()> shutdown,
                                base::core::Clock::duration success_ttl, base::core::ContextPtr ctx) {
  if (!ctx) ctx = base::core::Context::Background();
  return [setup = std::move(setup), shutdown = std::move(shutdown), success_ttl, ctx](
             const ops::cluster_config::ClusterConfig& description,
             const std::shared_ptr<base::io::Manager>& io) -> base::core::Error {
    base::core::Error err = setup(description, io);
    if (err) return err;
    // The timer is detached and holds copies, so it delays neither the run's end nor the
    // registry's joins. Successes do not reset each other: with 300 seconds, runs succeeding at 0
    // and 60 call `shutdown` at 300 and 360, so it must bear repeated calls from other threads.
    std::thread([shutdown, success_ttl, ctx] {
      if (!base::core::Sleep(ctx, success_ttl)) shutdown();
    }).detach();
    return {};
  };
}

ClusterSetuper EngineSetuper(model::env::Env& env, ops::setup_cluster::Commander& commander,
                             base::core::ContextPtr ctx) {
  // `env` and `commander` are held by reference and must outlive every run. The copy of `env` is
  // made when a run starts, not when this function is called.
  return [&env, &commander, ctx](const ops::cluster_config::ClusterConfig& description,
                                 const std::shared_ptr<base::io::Manager>& io) -> base::core::Error {
    auto run = RunEnv(env, io, ctx);
    return ops::setup_cluster::SetupClusterYAML(*run, commander, description, true, false);
  };
}

ClusterSetuper GetSetupCluster(model::env::Env& env, ops::setup_cluster::Commander& commander,
                               std::function<void()> shutdown, base::core::Clock::duration success_ttl) {
  // BackgroundCtx is read once, here, so it must be set in `env` before this call.
  return WithSuccessTimer(EngineSetuper(env, commander, env.BackgroundCtx), std::move(shutdown), success_ttl,
                          env.BackgroundCtx);
}

}  // namespace traskel::programs::deploy::ui

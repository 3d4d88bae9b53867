// The deploy runs of one UI server: each submitted cluster description runs
// the set-up engine in a thread of its own, with an I/O manager whose output
// becomes timestamped log chunks and whose input is a pipe that the API
// feeds one answer at a time.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/channel.h"
#include "base/core/context.h"
#include "base/core/stream.h"
#include "base/crypto/uuid.h"
#include "ops/cluster_config/cluster_config.h"
#include "programs/deploy/ui/records.h"

namespace traskel::base::io {
class Manager;
}
namespace traskel::model::env {
struct Env;
}
namespace traskel::ops::setup_cluster {
class Commander;
}

namespace traskel::programs::deploy::ui {

// The run's input: a write hands its bytes to the reading side and returns
// only once the reader has taken them; nothing is buffered in between.
class InputPipe final : public base::core::Reader {
 public:
  // `taken` runs on the reading side with each write's bytes as they are
  // taken, and the write returns only after it.
  explicit InputPipe(std::function<void(std::string_view)> taken = nullptr) : taken_(std::move(taken)) {}

  base::core::Result<size_t> Read(char* buffer, size_t size) override;
  // The count of bytes the reader took: all of `data`. Fails with "io:
  // read/write on closed pipe" once the pipe is closed (also while waiting),
  // and with a time-out error when `ctx` ends first; nothing is delivered
  // then.
  base::core::Result<size_t> Write(const base::core::ContextPtr& ctx, std::string data);
  // Ends the input: a waiting or later read sees the end, waiting and later
  // writes fail.
  void Close();

 private:
  struct Handoff {
    std::string data;
    std::shared_ptr<std::promise<void>> taken;  // set by the reader once `taken_` has run
  };
  std::function<void(std::string_view)> taken_;
  base::core::Channel<Handoff> ch_{0};
  std::string pending_;  // reader side only
  size_t pos_ = 0;
};

// One run: its record, its I/O manager and its input.
class RecordManager {
 public:
  RecordManager();
  ~RecordManager();

  const std::shared_ptr<base::io::Manager>& Io() const { return io_; }
  // The answer to the run's prompt: `body` and a line feed, one answer at
  // a time per run (a second one waits for its turn); the whole waits at
  // most `limit` for the run to take it. The
  // line feed follows even a failed body (code 7); a failed line feed alone
  // is code 8.
  std::optional<ErrorResponse> WriteInput(std::string_view body, base::core::Clock::duration limit);
  void CloseInput() { pipe_->Close(); }

  DeployRecord GetRecord() const;
  // The record as the API answers it (MarshalRecord's text), from chunks
  // encoded as they were written. It always encodes: its texts are
  // strings, whose bytes that are not UTF-8 become U+FFFD.
  std::string EncodedRecord() const;
  ClusterState State() const;
  // Ends the status: "success" without an error, else "error" with its text.
  void FinalizeStatus(const base::core::Error& err);

 private:
  friend class ChunkWriter;
  void Append(OutputSource source, std::string_view data);

  mutable std::mutex mu_;
  DeployRecord rec_;
  std::string encoded_chunks_;  // AppendChunkJson of each of rec_.LogChunks
  std::shared_ptr<InputPipe> pipe_;
  std::timed_mutex input_turn_;
  std::shared_ptr<base::io::Manager> io_;
};

using RecordPtr = std::shared_ptr<RecordManager>;

// Runs one set-up with the description, talking through the manager.
using ClusterSetuper = std::function<base::core::Error(const ops::cluster_config::ClusterConfig&,
                                                       const std::shared_ptr<base::io::Manager>&)>;

// Draws the ID of a new run; fails when the system's random source does.
using IDSource = std::function<base::core::Result<base::crypto::UUID>()>;
// A random (version 4) UUID.
base::core::Result<base::crypto::UUID> RandomID();

// A run's record with the ID of its run.
struct RecordUUID {
  DeployRecord Record;
  base::crypto::UUID UUID;
};

class DeployRegistry {
 public:
  explicit DeployRegistry(IDSource ids = RandomID) : ids_(std::move(ids)) {}
  ~DeployRegistry();

  // A new run in state "running" with its ID; runs execute side by side.
  // Without an ID no record is made.
  base::core::Result<std::pair<RecordPtr, base::crypto::UUID>> NewRecord();
  // Starts the run's thread: `setup` with the description, then the
  // record's final status; the run's input is closed when it ends.
  void Start(const RecordPtr& rec, const base::crypto::UUID& id, ops::cluster_config::ClusterConfig description,
             ClusterSetuper setup);

  std::optional<ErrorResponse> GetDeployRecord(const std::string& raw_id, DeployRecord* out) const;
  std::optional<ErrorResponse> GetRecordPtr(const std::string& raw_id, RecordPtr* out) const;
  std::optional<ErrorResponse> GetRecordStdin(const std::string& raw_id, RecordPtr* out) const;
  // Every run's record with its ID, in no fixed order.
  std::vector<RecordUUID> GetAllRecords() const;

  // For the end of the process: every run's input ends, so no prompt and no
  // writer of an answer waits any more.
  void CloseInputs();
  // Waits until every run's thread has finished, at most until `ctx` ends;
  // true when all have.
  bool WaitRuns(const base::core::ContextPtr& ctx);

 private:
  std::optional<ErrorResponse> Lookup(const std::string& raw_id, RecordPtr* out) const;

  IDSource ids_;
  mutable std::shared_mutex mu_;
  std::map<base::crypto::UUID, RecordPtr> records_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
};

// `setup`, and after each success a timer that calls `shutdown` after
// `success_ttl` (the timer ends early only with `ctx`).
ClusterSetuper WithSuccessTimer(ClusterSetuper setup, std::function<void()> shutdown,
                                base::core::Clock::duration success_ttl, base::core::ContextPtr ctx);

// The set-up engine on a copy of `env` whose I/O manager is the run's and
// whose background context is `ctx`, with rollback on and no plan
// confirmation.
ClusterSetuper EngineSetuper(model::env::Env& env, ops::setup_cluster::Commander& commander,
                             base::core::ContextPtr ctx);

// The runner of every run: EngineSetuper with the after-success timer.
ClusterSetuper GetSetupCluster(model::env::Env& env, ops::setup_cluster::Commander& commander,
                               std::function<void()> shutdown, base::core::Clock::duration success_ttl);

}  // namespace traskel::programs::deploy::ui

// What the backup commands' files share.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/fs/file_lock.h"
#include "model/backup/backup.h"
#include "model/backup/backup_type/backup_type.h"
#include "model/backup/repository/repository.h"
#include "model/env/env.h"

namespace traskel::programs::admin::backup {

extern const char* const kRepositoryHelp;

// The name of a new backup: "<database>_<suffix>" for the incremental types
// (every version of one carries it), else the UTC time, five hexadecimal
// digits of a salted MD5 digest, the cluster ID and the database, joined
// by "-".
std::string getBackupName(const std::string& db, const std::string& clusterID, const std::string& suffix,
                          const model::backup::backup_type::BackupType& type);

// Whether `node` holds a master partition of any distributed database, asked
// over a connection to that node.
base::core::Result<bool> hasMasterPartition(const base::core::ContextPtr& ctx, model::env::Env& env,
                                            const model::cluster::Node& node);
// The hosts of the leaves that hold master partitions, each once.
base::core::Result<std::vector<fleet::system::HostPtr>> getHostsWithMasterPartitions(const base::core::ContextPtr& ctx,
                                                                                     model::env::Env& env);

// "backups not found:" and one bullet line per name.
base::core::Error NotFoundError(const std::vector<std::string>& names);

struct validateResult {
  model::backup::Backup backup;
  base::core::Error err;
  // The check found the backup at fault (else `err`, if any, is of asking
  // the repository: it could not be read).
  bool Invalid() const;
};

// Validates the backups on the worker pool, printing one line per backup as
// the checks finish: valid, invalid, or not checked because the repository
// could not be read; the results in that order. Fails only when the run was
// interrupted.
base::core::Result<std::vector<validateResult>> RunValidations(model::env::Env& env,
                                                               model::backup::repository::Repository& repo,
                                                               const std::vector<model::backup::Backup>& full,
                                                               const std::vector<model::backup::Backup>& incremental,
                                                               bool full_checksum, const std::string& spin);

// The restore lock at `path`. While another process's restore holds it, the
// wait shows what it waits for and gives up after `bound` ("another restore
// has held the restore lock (<path>) for more than <bound>; ...") or when
// `ctx` ends (the interrupt).
base::core::Result<base::fs::FileLock> TakeRestoreLock(const base::core::ContextPtr& ctx, base::io::API& io,
                                                       base::fs::Fs* fs, const std::string& path,
                                                       std::chrono::milliseconds bound);

// Collects the reports of a pool's units, printing each as it comes.
template <class R>
base::core::Error CollectReports(model::env::Env& env, base::core::Channel<R>& reports,
                                 const base::concurrency::ParallelDoneChan& finished, size_t units,
                                 const std::string& spin, const std::function<void(const R&)>& print) {
  env.Io->Spin(spin).Ignore();
  size_t got = 0;
  while (std::optional<R> report = reports.Receive(finished.Context())) {
    print(*report);
    if (++got < units) env.Io->Spin(spin).Ignore();
  }
  env.Io->StopSpin();
  if (env.BackgroundCtx->Done()) {
    base::core::Error err = env.BackgroundCtx->Err();
    env.Io->Fail(fmt::format("aborting ({})", err.Message())).Ignore();
    return err;
  }
  return {};
}

}  // namespace traskel::programs::admin::backup

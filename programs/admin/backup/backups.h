// plenk-admin's backup commands: validate-backup, create-backup,
// restore-backup, delete-backup, list-backups and summarize-backups, over
// one repository each (--repository), and the checks that come before a
// backup or restore.
#pragma once

#include <string>
#include <vector>

#include "base/core/result.h"
#include "model/backup/repository/backend.h"
#include "model/backup/repository/repository.h"
#include "model/env/env.h"
#include "programs/admin/shape.h"

namespace admin::cmd {

Command ValidateBackup(traskel::config::Env& env);
Command CreateBackup(traskel::config::Env& env);
Command RestoreBackup(traskel::config::Env& env);
Command DeleteBackup(traskel::config::Env& env);
Command ListBackups(traskel::config::Env& env);
Command SummarizeBackups(traskel::config::Env& env);

// The repository of `location`: a file repository reaches the master
// aggregator's host as the dravikctl user, an S3 one this host's credential
// chain. Its secrets are hidden from then on.
util::Result<backup::repository::BackendPtr> BackupBackend(traskel::config::Env& env, const std::string& location);
backup::repository::Repository BackupRepository(traskel::config::Env& env, backup::repository::BackendPtr backend);
backup::repository::CatalogueFile BackupCatalogue(traskel::config::Env& env);

// Every node running, and every node the master aggregator knows listed.
util::Error CheckClusterHealth(const util::ContextPtr& ctx, traskel::config::Env& env);
// A file repository seen alike from the master aggregator's host and from
// every host that holds master partitions: a marker written through the
// first must show on the others. The marker is removed.
util::Error VerifyAccessibility(const util::ContextPtr& ctx, traskel::config::Env& env,
                                const backup::repository::Backend& backend);

// Backup names from the command line each name one folder of the
// repository.
util::Error CheckBackupNames(const std::vector<std::string>& names);

}  // namespace admin::cmd

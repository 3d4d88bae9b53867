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

namespace traskel::programs::admin::backup {

Command ValidateBackup(model::env::Env& env);
Command CreateBackup(model::env::Env& env);
Command RestoreBackup(model::env::Env& env);
Command DeleteBackup(model::env::Env& env);
Command ListBackups(model::env::Env& env);
Command SummarizeBackups(model::env::Env& env);

// The repository of `location`: a file repository reaches the master
// aggregator's host as the dravikctl user, an S3 one this host's credential
// chain. Its secrets are hidden from then on.
base::core::Result<model::backup::repository::BackendPtr> BackupBackend(model::env::Env& env,
                                                                        const std::string& location);
model::backup::repository::Repository BackupRepository(model::env::Env& env,
                                                       model::backup::repository::BackendPtr backend);
model::backup::repository::CatalogueFile BackupCatalogue(model::env::Env& env);

// Every node running, and every node the master aggregator knows listed.
base::core::Error CheckClusterHealth(const base::core::ContextPtr& ctx, model::env::Env& env);
// A file repository seen alike from the master aggregator's host and from
// every host that holds master partitions: a marker written through the
// first must show on the others. The marker is removed.
base::core::Error VerifyAccessibility(const base::core::ContextPtr& ctx, model::env::Env& env,
                                      const model::backup::repository::Backend& backend);

// Backup names from the command line each name one folder of the
// repository.
base::core::Error CheckBackupNames(const std::vector<std::string>& names);

}  // namespace traskel::programs::admin::backup

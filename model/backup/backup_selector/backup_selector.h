// The flags by which the listing commands choose backups (by name, time
// window, database, cluster, the latest per cluster and database, or all)
// and the filter they make.
#pragma once

#include <vector>

#include "base/core/error.h"
#include "base/flags/text.h"
#include "base/flags/time.h"
#include "base/io/api.h"
#include "base/text/string_set.h"
#include "model/backup/backup.h"

namespace CLI {
class App;
}

namespace traskel::model::backup::backup_selector {

struct AddFlagsOptions {
  bool HideBackupNameFlag = false;  // each Hide* leaves its flag out
  bool HideLatestFlag = false;
  bool HideAllFlag = false;
  bool SelectLatestByDefault = false;
};

class BackupSelector {
 public:
  BackupSelector() = default;
  BackupSelector(const BackupSelector&) = delete;
  BackupSelector& operator=(const BackupSelector&) = delete;

  void AddFlags(CLI::App& cmd, const AddFlagsOptions& options);
  // "--all flag is not compatible with other conditions"; --after later
  // than --before; a value both in --tag and --not-tag.
  base::core::Error Validate() const;
  // The matching backups in input order; the latest of them per cluster and
  // database with --latest, or by default when nothing was chosen.
  std::vector<Backup> Select(const std::vector<Backup>& backups, base::io::API& io) const;
  bool selectionOptionsSpecified() const;

 private:
  bool doesSelect(const Backup& b) const;

  base::text::StringSet backupName_;
  base::flags::PflagTime before_, after_;
  base::text::StringSet tag_, notTag_;
  base::text::StringSet database_, clusterName_, clusterID_;
  bool latest_ = false;
  bool all_ = false;
  bool selectLatestByDefault_ = false;

  base::flags::PflagStringSet backupNameFlag_{backupName_}, tagFlag_{tag_}, notTagFlag_{notTag_};
  base::flags::PflagStringSet databaseFlag_{database_}, clusterNameFlag_{clusterName_}, clusterIDFlag_{clusterID_};
};

// One backup per cluster ID and database: the one with the latest start
// time, the first in input order among equal times. No fixed order.
std::vector<Backup> getMostRecentBackups(const std::vector<Backup>& backups);

}  // namespace traskel::model::backup::backup_selector

// The statements by which the server backs up and restores one database to
// and from a repository: the database between backquotes, the location as a
// double-quoted string, and the repository's CONFIG and CREDENTIALS as JSON
// between single quotes.
#pragma once

#include <string>
#include <vector>

#include "base/core/result.h"
#include "model/backup/backup_type/backup_type.h"
#include "model/backup/repository/backend.h"

namespace traskel::model::backup::repository::query_generator {

struct QueryOptions {
  std::string BackupName;    // the last element of the location
  std::string DatabaseName;  // backed up, or restored as
};

struct BackupQuery : QueryOptions {
  backup_type::BackupType Type;
  base::core::Result<std::string> GenQuery(const Backend& backend) const;
};

struct RestoreQuery : QueryOptions {
  // Empty for a full or split backup; decimal digits only, as it goes into
  // the statement without quotes.
  std::string IncrBackupID;
  base::core::Result<std::string> GenQuery(const Backend& backend) const;
};

// The protocol word (none for files), the location, CONFIG and CREDENTIALS.
base::core::Result<std::vector<std::string>> GenCommonQueryParts(const Backend& backend, const QueryOptions& options);

// `name` between backquotes, each backquote inside doubled.
std::string QuoteDatabaseName(const std::string& name);

}  // namespace traskel::model::backup::repository::query_generator

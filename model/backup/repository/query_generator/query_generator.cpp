/*
 * Turns backup and restore requests into SQL text for the database server. Each GenQuery writes
 * its own opening words, appends the storage pieces that GenCommonQueryParts takes from the
 * backend, and joins everything with single spaces. The pieces are positional, so the order in
 * which they are pushed is the statement's syntax. An error from any step ends the call without a
 * partial statement.
 */
#include "model/backup/repository/query_generator/query_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/core/textcompat.h"
#include "model/backup/repository/keys.h"
#include "model/queries/schema.h"

namespace traskel::model::backup::repository::query_generator {

namespace {

std::string Join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

// A backtick inside the name is doubled, since a single one would end the identifier early: a`b
// becomes `a``b`.
std::string QuoteDatabaseName(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

base::core::Result<std::vector<std::string>> GenCommonQueryParts(const Backend& backend, const QueryOptions& options) {
  std::vector<std::string> pieces;
  std::string protocol = backend.Protocol();
  // A file repository has no protocol word, so its path comes first; for others the word is
  // uppercased, "s3" to "S3".
  if (protocol != kProtocolFile) {
    // The unsigned char parameter matters: toupper is undefined for negative values other than
    // EOF.
    std::transform(protocol.begin(), protocol.end(), protocol.begin(), [](unsigned char c) { return std::toupper(c); });
    pieces.push_back(protocol);
  }
  pieces.push_back(base::core::Quote(JoinKey({backend.Path(), options.BackupName})));
  std::optional<base::core::Json> config = backend.BackupConfig();
  // The pointer refers to the local optional, which must stay alive through this call; a backend
  // without a configuration passes nullptr.
  base::core::Result<std::vector<std::string>> c = queries::GetStorageConfigQueryParts(config ? &*config : nullptr);
  if (!c.ok()) return c.error();
  pieces.insert(pieces.end(), c->begin(), c->end());
  std::optional<base::core::Json> creds = backend.BackupCredentials();
  base::core::Result<std::vector<std::string>> k = queries::GetStorageCredentialsQueryParts(creds ? &*creds : nullptr);
  if (!k.ok()) return k.error();
  pieces.insert(pieces.end(), k->begin(), k->end());
  return pieces;
}

base::core::Result<std::string> BackupQuery::GenQuery(const Backend& backend) const {
  std::vector<std::string> pieces = {fmt::format("BACKUP DATABASE {}", QuoteDatabaseName(DatabaseName))};
  switch (Type.value()) {
    case backup_type::BackupType::Split: pieces.push_back("WITH SPLIT PARTITIONS"); break;
    case backup_type::BackupType::Init: pieces.push_back("WITH INIT"); break;
    case backup_type::BackupType::Differential: pieces.push_back("WITH DIFFERENTIAL"); break;
    // Any other type adds no WITH clause, leaving "BACKUP DATABASE `shop` TO ...".
    default: break;
  }
  pieces.push_back("TO");
  base::core::Result<std::vector<std::string>> common = GenCommonQueryParts(backend, *this);
  if (!common.ok()) return common.error();
  pieces.insert(pieces.end(), common->begin(), common->end());
  return Join(pieces);
}

base::core::Result<std::string> RestoreQuery::GenQuery(const Backend& backend) const {
  // The ID goes into the statement unquoted, so it is checked before any text is built. "-1" gets
  // its own refusal, but an error from the check takes precedence.
  if (base::core::Error err = CheckIncrBackupID(IncrBackupID); err || IncrBackupID == "-1") {
    return err ? err : base::core::MakeError("invalid incremental backup ID \"-1\": a full backup has none");
  }
  std::vector<std::string> pieces = {fmt::format("RESTORE DATABASE {} FROM", QuoteDatabaseName(DatabaseName))};
  base::core::Result<std::vector<std::string>> common = GenCommonQueryParts(backend, *this);
  if (!common.ok()) return common.error();
  pieces.insert(pieces.end(), common->begin(), common->end());
  // With ID "42" the statement ends in "WITH FILE=42"; an empty ID adds nothing.
  if (!IncrBackupID.empty()) pieces.push_back(fmt::format("WITH FILE={}", IncrBackupID));
  return Join(pieces);
}

}  // namespace traskel::model::backup::repository::query_generator

/*
 * Converts backup types between flag words and numbers, and checks that a cluster is new enough
 * for a type. The version check looks up the type's minimum first and asks the cluster only if
 * there is one.
 */
#include "model/backup/backup_type/backup_type.h"

#include <fmt/format.h>

#include <array>
#include <map>

#include "base/core/errors.h"
#include "db/dravik/minimum_version_error.h"

namespace traskel::model::backup::backup_type {
namespace {

// The position of each name is its enum value, and both String and UnmarshalFlag rely on that, so
// the order must follow BackupType::Value.
constexpr std::array<std::string_view, 4> kNames = {"full", "split", "init", "differential"};

// Built once: every type but full needs the release that brought split and
// incremental backups.
const std::map<int, base::text::SemVer>& MinVersions() {
  static const std::map<int, base::text::SemVer> kTable = [] {
    const base::text::SemVer v710{7, 1, 0, "", ""};
    return std::map<int, base::text::SemVer>{
        {BackupType::Split, v710}, {BackupType::Init, v710}, {BackupType::Differential, v710}};
  }();
  return kTable;
}

}  // namespace

std::vector<std::string> BackupType::FlagValues() const {
  return std::vector<std::string>(kNames.begin(), kNames.end());
}

std::string BackupType::String() const {
  // The constructor accepts any int, so both ends are checked before indexing; 7 comes out as
  // "BackupType(7)".
  if (value_ >= 0 && value_ < static_cast<int>(kNames.size())) {
    return std::string(kNames[static_cast<size_t>(value_)]);
  }
  return fmt::format("BackupType({})", value_);
}

// Writes value_ only on a match, so a refused word leaves the previous type in place.
base::core::Error BackupType::UnmarshalFlag(std::string_view word) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == word) {
      value_ = static_cast<int>(i);
      return {};
    }
  }
  return base::core::Errorf("{} does not belong to BackupType values", word);
}

bool BackupType::IsIncremental() const { return value_ == Init || value_ == Differential; }

std::optional<base::text::SemVer> MinServerVersion(const BackupType& type) {
  auto it = MinVersions().find(type.value());
  // A type absent from the table has no minimum. That covers full and also numbers without a name.
  if (it == MinVersions().end()) return std::nullopt;
  return it->second;
}

base::core::Error CheckServerVersion(const base::core::ContextPtr& ctx, ClusterVersions& cluster,
                                     const BackupType& type) {
  std::optional<base::text::SemVer> min = MinServerVersion(type);
  // Returns before the cluster is asked, so a full backup does not depend on its nodes being
  // listed.
  if (!min) return {};
  base::core::Result<bool> ok = cluster.RequireMinNodeDravikVersion(ctx, *min);
  // An error means the versions could not be determined, which is kept apart from the false that
  // reports a node that is too old.
  if (!ok.ok()) return ok.error();
  if (*ok) return {};
  return base::core::Make<db::dravik::LessThanMinimumVersionError>(
      fmt::format("plenk-admin create-backup --backup-type {}", type.String()), *min);
}

}  // namespace traskel::model::backup::backup_type

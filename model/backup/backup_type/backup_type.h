// The kind of backup that create-backup takes: full, split, init or
// differential, set from a flag by its name, with the server version that
// each kind needs on every node of the cluster.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/flags/text.h"
#include "base/text/semver.h"

namespace traskel::model::backup::backup_type {

class BackupType final : public base::flags::PflagEnumTarget {
 public:
  enum Value : int { Full = 0, Split = 1, Init = 2, Differential = 3 };

  BackupType(int value = Full) : value_(value) {}  // NOLINT: implicit like an enum
  int value() const { return value_; }

  // "full", "split", "init", "differential".
  std::vector<std::string> FlagValues() const override;
  // The name; "BackupType(<n>)" for a value without one.
  std::string String() const override;
  // Takes exactly one of the names (case-sensitive); else "<text> does not
  // belong to BackupType values".
  base::core::Error UnmarshalFlag(std::string_view word) override;
  // Init and differential backups.
  bool IsIncremental() const;

  bool operator==(const BackupType& other) const { return value_ == other.value_; }

 private:
  int value_;
};

// The server version that every node must run for `type`; none for full.
std::optional<base::text::SemVer> MinServerVersion(const BackupType& type);

// What the version check needs of the cluster: whether every node runs at
// least `min` (a node exactly at `min` passes). Errors of listing the nodes
// or of reading their versions are returned.
class ClusterVersions {
 public:
  virtual ~ClusterVersions() = default;
  virtual base::core::Result<bool> RequireMinNodeDravikVersion(const base::core::ContextPtr& ctx,
                                                               const base::text::SemVer& min) = 0;
};

// No error when `type` needs no minimum or every node runs at least it; a
// db::dravik::LessThanMinimumVersionError for "plenk-admin create-backup
// --backup-type <name>" when some node is older; the cluster's own errors
// unchanged.
base::core::Error CheckServerVersion(const base::core::ContextPtr& ctx, ClusterVersions& cluster,
                                     const BackupType& type);

}  // namespace traskel::model::backup::backup_type

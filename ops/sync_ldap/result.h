// The result of `sync-ldap`: how many users and groups were created and
// dropped and how many grants and revokes were made, successful and failed,
// and optionally which ones.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "base/core/json.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"
#include "ops/sync_ldap/sync_action/sync_action.h"

namespace traskel::ops::sync_ldap::outputv1 {

// Counts per kind of action.
struct Summary {
  int64_t CreateUser = 0;            // "createUser"
  int64_t DropUser = 0;              // "dropUser"
  int64_t CreateGroup = 0;           // "createGroup"
  int64_t DropGroup = 0;             // "dropGroup"
  int64_t GrantGroupsToUser = 0;     // "grantGroupsToUser"
  int64_t RevokeGroupsFromUser = 0;  // "revokeGroupsFromUser"
};

struct SyncSummary {
  Summary Success;  // "success"
  Summary Fail;     // "fail"
};

using GroupsByUser = std::map<std::string, std::vector<std::string>>;

// The names per kind of action; in JSON a list that received no name is null.
struct Result {
  std::vector<std::string> CreateUser;  // "createUser"
  std::vector<std::string> DropUser;    // "dropUser"
  std::vector<std::string> CreateGroup; // "createGroup"
  std::vector<std::string> DropGroup;   // "dropGroup"
  GroupsByUser GrantGroupsToUser;       // "grantGroupsToUser"
  GroupsByUser RevokeGroupsFromUser;    // "revokeGroupsFromUser"
};

struct Detail {
  outputv1::Result Success;         // "success"
  outputv1::Result Fail;            // "fail"
  std::vector<std::string> Errors;  // "errors", null when no action failed
};

// JSON {"summary", "detail" (null when absent), "syncedGroups"}. Text an
// outline of the counts per kind, or "LDAP users and groups are already
// synced" when nothing was to do.
struct SyncLDAP final : base::io::output::Formatter {
  SyncSummary Summary;                     // "summary"
  std::optional<outputv1::Detail> Detail;  // "detail"
  std::vector<std::string> LDAPUserGroups; // "syncedGroups"

  base::core::Result<std::string> Format(base::io::output::Format format) const override;
  // The text of the record as an error.
  std::string Error() const;
};

// A synchronisation in which some action failed: the error text of SyncLDAP,
// rendered as the filled record in the chosen format.
class SyncLDAPError final : public base::core::ErrorInfo, public base::io::output::Formatter {
 public:
  explicit SyncLDAPError(SyncLDAP record) : record_(std::move(record)) {}
  std::string Message() const override { return record_.Error(); }
  base::core::Result<std::string> Format(base::io::output::Format format) const override {
    return record_.Format(format);
  }
  const SyncLDAP& Record() const { return record_; }

 private:
  SyncLDAP record_;
};

// Counts and records every executed action under success or failure (the
// error texts of failures in order), with the detail only when `show_detail`.
// When any action failed the result is an empty record and a SyncLDAPError
// holding the filled one.
base::core::Result<SyncLDAP> MakeSyncLDAP(const std::vector<sync_action::SyncActionWithResult>& actions,
                                          const std::vector<std::string>& ldap_groups, bool show_detail);

base::core::Json ToJson(const SyncLDAP& record);

}  // namespace traskel::ops::sync_ldap::outputv1

/*
 * Turns the outcome of a run of sync actions into a record that can be shown as JSON or as a text
 * outline. MakeSyncLDAP walks the executed actions once and sends each through Record, which
 * updates the counts and the name lists of either the success side or the fail side. The ToJson
 * overloads nest along the structs, and PrettyText builds the outline from the counts alone, so
 * text output does not depend on the detail being kept. Format picks between the two. When some
 * action failed, the same filled record travels inside a SyncLDAPError.
 */
#include "ops/sync_ldap/result.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/outline/outline.h"
#include "model/outputv1/render.h"

namespace traskel::ops::sync_ldap::outputv1 {

namespace {

// Lists that received no name are written as null.
base::core::Json List(const std::vector<std::string>& names) {
  return names.empty() ? base::core::Json(nullptr) : base::core::Json(names);
}

// Every count is written even when zero, so the keys are the same for each run.
base::core::Json ToJson(const Summary& s) {
  return base::core::Json{{"createUser", s.CreateUser},
                          {"dropUser", s.DropUser},
                          {"createGroup", s.CreateGroup},
                          {"dropGroup", s.DropGroup},
                          {"grantGroupsToUser", s.GrantGroupsToUser},
                          {"revokeGroupsFromUser", s.RevokeGroupsFromUser}};
}

// The four name lists go through List and become null when empty, while the two maps are converted
// directly, so a run without grants writes {} for "grantGroupsToUser".
base::core::Json ToJson(const Result& r) {
  return base::core::Json{{"createUser", List(r.CreateUser)},
                          {"dropUser", List(r.DropUser)},
                          {"createGroup", List(r.CreateGroup)},
                          {"dropGroup", List(r.DropGroup)},
                          {"grantGroupsToUser", base::core::Json(r.GrantGroupsToUser)},
                          {"revokeGroupsFromUser", base::core::Json(r.RevokeGroupsFromUser)}};
}

base::core::Json ToJson(const Detail& d) {
  return base::core::Json{{"success", ToJson(d.Success)}, {"fail", ToJson(d.Fail)}, {"errors", List(d.Errors)}};
}

// Counts and records one action; other action types count nowhere.
void Record(const sync_action::SyncAction& a, Summary& summary, Result& result) {
  // There is no default branch: a type outside these six leaves both summary and result untouched.
  switch (a.ActionType) {
    case sync_action::CreateUser:
      ++summary.CreateUser;
      result.CreateUser.push_back(a.User);
      break;
    case sync_action::DropUser:
      ++summary.DropUser;
      result.DropUser.push_back(a.User);
      break;
    case sync_action::CreateGroup:
      ++summary.CreateGroup;
      result.CreateGroup.push_back(a.Group);
      break;
    case sync_action::DropGroup:
      ++summary.DropGroup;
      result.DropGroup.push_back(a.Group);
      break;
    case sync_action::GrantGroupToUser:
      ++summary.GrantGroupsToUser;
      // The first grant for a user creates the entry. Later ones append, so ann granted dba and
      // then ops gives {"ann": ["dba", "ops"]}.
      result.GrantGroupsToUser[a.User].push_back(a.Group);
      break;
    case sync_action::RevokeGroupFromUser:
      ++summary.RevokeGroupsFromUser;
      result.RevokeGroupsFromUser[a.User].push_back(a.Group);
      break;
  }
}

// Builds one line per kind of action that was attempted, under a headline naming the synced
// groups.
std::string PrettyText(const SyncLDAP& r) {
  struct Kind {
    const char* verb;
    const char* noun;
    int64_t success, fail;
  };
  const Summary& s = r.Summary.Success;
  const Summary& f = r.Summary.Fail;
  // The order of the rows is the order of the lines in the outline.
  const Kind kinds[] = {
      {"Created", "user", s.CreateUser, f.CreateUser},
      {"Dropped", "user", s.DropUser, f.DropUser},
      {"Created", "group", s.CreateGroup, f.CreateGroup},
      {"Dropped", "group", s.DropGroup, f.DropGroup},
      {"Granted", "group", s.GrantGroupsToUser, f.GrantGroupsToUser},
      {"Revoked", "group", s.RevokeGroupsFromUser, f.RevokeGroupsFromUser},
  };
  std::vector<std::string> lines;
  for (const Kind& k : kinds) {
    int64_t total = k.success + k.fail;
    // A kind is left out only when nothing was attempted. One whose attempts all failed still
    // shows, as in "Created 0 users out of 1".
    if (total == 0) continue;
    // The plural follows the success count, not the total: 1 success and 1 failure give "Created 1
    // user out of 2".
    lines.push_back(fmt::format("{} {} {}{} out of {}", k.verb, k.success, k.noun,
                                k.success == 1 ? "" : "s", total));
  }
  if (lines.empty()) return "LDAP users and groups are already synced\n";
  std::vector<std::string> groups;
  for (const std::string& g : r.LDAPUserGroups) groups.push_back("'" + g + "'");
  base::text::outline::Tree tree = base::text::outline::Outline(
      {fmt::format("Traskel synced {} with the following results:", fmt::join(groups, ", ")), lines});
  return tree.Render() + "\n";
}

}  // namespace

base::core::Json ToJson(const SyncLDAP& r) {
  return base::core::Json{
      {"summary", base::core::Json{{"success", ToJson(r.Summary.Success)}, {"fail", ToJson(r.Summary.Fail)}}},
      {"detail", r.Detail ? ToJson(*r.Detail) : base::core::Json(nullptr)},
      {"syncedGroups", List(r.LDAPUserGroups)}};
}

base::core::Result<std::string> SyncLDAP::Format(base::io::output::Format format) const {
  // The JSON tree is built before the call whichever format is asked for, while the text is passed
  // as a callback. The callback captures `this`, so it must not outlive the record.
  return model::outputv1::JSONOrText(format, ToJson(*this),
                                     [this]() -> base::core::Result<std::string> { return PrettyText(*this); });
}

std::string SyncLDAP::Error() const {
  return "some error occurred while executing the command 'plenk-admin sync-ldap'";
}

base::core::Result<SyncLDAP> MakeSyncLDAP(const std::vector<sync_action::SyncActionWithResult>& actions,
                                          const std::vector<std::string>& ldap_groups, bool show_detail) {
  SyncLDAP record;
  record.LDAPUserGroups = ldap_groups;
  outputv1::Detail detail;
  bool failed = false;
  for (const sync_action::SyncActionWithResult& a : actions) {
    if (a.Err) {
      failed = true;
      // The message is stored here rather than in Record, so a failed action of an unlisted type
      // still adds its error text and still makes the whole run fail.
      detail.Errors.push_back(a.Err.Message());
      Record(a, record.Summary.Fail, detail.Fail);
    } else {
      Record(a, record.Summary.Success, detail.Success);
    }
  }
  // Detail is collected in any case and attached only on request; without it the field stays unset
  // and is written as null.
  if (show_detail) record.Detail = std::move(detail);
  // The filled record moves into the error, so a caller that wants the counts of a partly failed
  // run has to take them from the SyncLDAPError.
  if (failed) return base::core::Make<SyncLDAPError>(std::move(record));
  return record;
}

}  // namespace traskel::ops::sync_ldap::outputv1

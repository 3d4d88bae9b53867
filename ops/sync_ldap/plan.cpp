#include "ops/sync_ldap/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "base/concurrency/done_chan.h"
#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/core/interrupt.h"
#include "db/dravik/errors.h"
#include "db/sql/user_statements.h"

namespace traskel::ops::sync_ldap {
namespace {

using base::text::outline::Tree;
using sync_action::SyncAction;
using sync_action::SyncActionWithResult;

std::vector<std::string> Sorted(const base::text::StringSet& set) {
  std::vector<std::string> out = set.Elements();
  std::sort(out.begin(), out.end());
  return out;
}

size_t CountValues(const base::text::StringSetMap& map) {
  size_t n = 0;
  for (const auto& [_, set] : map) n += set.Size();
  return n;
}

Tree Summary(const char* action, size_t count, const char* object) {
  if (count == 0) return Tree();
  return base::text::outline::Outline({fmt::format("{} {} {}{}", action, count, object, count == 1 ? "" : "s")});
}

Tree CreateDrop(const char* title, const base::text::StringSet& set) {
  if (set.Size() == 0) return Tree();
  return base::text::outline::Outline({title, base::text::outline::OutlineStrings(Sorted(set))});
}

Tree GrantRevoke(const char* title, const char* perUser, const base::text::StringSetMap& map) {
  Tree users;
  for (const auto& [user, groups] : map) {
    if (groups.Size() == 0) continue;
    users.Add(fmt::format(fmt::runtime(perUser), user));
    users.Add(base::text::outline::OutlineStrings(Sorted(groups)));
  }
  if (users.empty()) return Tree();
  return base::text::outline::Outline({title, users});
}

Tree PlanOf(const base::text::StringSet& groups, const std::vector<Tree>& subtrees) {
  Tree body;
  for (const Tree& t : subtrees) {
    for (const auto& e : t.Elements()) body.Add(e);
  }
  if (body.empty()) return Tree();
  std::vector<std::string> quoted;
  for (const std::string& g : Sorted(groups)) quoted.push_back("'" + g + "'");
  return base::text::outline::Outline(
      {fmt::format("Traskel is about to sync {} by performing the following actions:", fmt::join(quoted, ", ")), body});
}

std::vector<SyncAction> CreateDropActions(const base::text::StringSet& names,
                                          const std::function<std::string(const std::string&)>& statement,
                                          sync_action::ActionType type) {
  std::vector<SyncAction> out;
  for (const std::string& name : Sorted(names)) {
    SyncAction a{statement(name), type, "", ""};
    if (type == sync_action::CreateUser || type == sync_action::DropUser) {
      a.User = name;
    } else {
      a.Group = name;
    }
    out.push_back(std::move(a));
  }
  return out;
}

void AddGrantRevokeActions(const base::text::StringSetMap& map,
                           std::string (*statement)(std::string_view, std::string_view), sync_action::ActionType type,
                           std::vector<SyncAction>* out) {
  for (const auto& [user, groups] : map) {
    for (const std::string& group : Sorted(groups)) out->push_back({statement(group, user), type, user, group});
  }
}

}  // namespace

base::text::outline::Tree GetExecutionPlan(const base::text::StringSet& groups, const algo::SyncOutput& out) {
  return PlanOf(groups, {Summary("Create", out.UsersToCreate.Size(), "user"),
                         Summary("Drop", out.UsersToDrop.Size(), "user"),
                         Summary("Create", out.GroupsToCreate.Size(), "group"),
                         Summary("Drop", out.GroupsToDrop.Size(), "group"),
                         Summary("Grant", CountValues(out.UserToGroupsToGrant), "group"),
                         Summary("Revoke", CountValues(out.UserToGroupsToRevoke), "group")});
}

base::text::outline::Tree GetDetailedExecutionPlan(const base::text::StringSet& groups, const algo::SyncOutput& out) {
  return PlanOf(groups, {CreateDrop("Create the following users:", out.UsersToCreate),
                         CreateDrop("Drop the following users:", out.UsersToDrop),
                         CreateDrop("Create the following groups:", out.GroupsToCreate),
                         CreateDrop("Drop the following groups:", out.GroupsToDrop),
                         GrantRevoke("Grant the following groups to users:", "To user '{}':", out.UserToGroupsToGrant),
                         GrantRevoke("Revoke the following groups from users:", "From user '{}':",
                                     out.UserToGroupsToRevoke)});
}

std::string GetSAMLName(const std::string& user, const std::string& domain, const std::string& principal) {
  if (!domain.empty()) return user + "@" + domain;
  if (!principal.empty()) return principal;
  return user;
}

void RenameSAMLUsers(state::UsersGroupsWithUserPrincipalName* directory, const std::string& domain) {
  base::text::StringSetMap renamed;
  for (auto& [user, groups] : directory->UsersGroups.UserToGroups) {
    auto principal = directory->UserToPrincipalName.find(user);
    std::string name =
        GetSAMLName(user, domain, principal == directory->UserToPrincipalName.end() ? "" : principal->second);
    renamed[name] = std::move(groups);
  }
  directory->UsersGroups.UserToGroups = std::move(renamed);
}

base::text::StringSet UsersWithHostsToDrop(const base::text::StringSet& usersWithHosts, const std::string& sqlUser) {
  base::text::StringSet out = base::text::NewStringSet({});
  for (const std::string& entry : usersWithHosts.Elements()) {
    const std::string name = db::sql::SplitListedUser(entry).name;
    if (!algo::IsProtectedUser(name, sqlUser)) out.Add(entry);
  }
  return out;
}

std::vector<SyncAction> Phase1Actions(const algo::SyncOutput& out, const UserCreator& creator,
                                      const base::text::StringSet& usersWithHostsToDrop) {
  using namespace db::sql;
  std::vector<SyncAction> all = CreateDropActions(out.UsersToCreate, creator, sync_action::CreateUser);
  auto add = [&all](std::vector<SyncAction> more) { all.insert(all.end(), more.begin(), more.end()); };
  add(CreateDropActions(out.GroupsToCreate, [](const std::string& g) { return GetCreateGroupDefinition(g); },
                        sync_action::CreateGroup));
  add(CreateDropActions(out.UsersToDrop, [](const std::string& u) { return GetDropUserDefinition(u); },
                        sync_action::DropUser));
  add(CreateDropActions(usersWithHostsToDrop, [](const std::string& u) { return GetDropUserWithHostDefinition(u); },
                        sync_action::DropUser));
  add(CreateDropActions(out.GroupsToDrop, [](const std::string& g) { return GetDropGroupDefinition(g); },
                        sync_action::DropGroup));
  return all;
}

std::vector<SyncAction> Phase2Actions(const algo::SyncOutput& out) {
  std::vector<SyncAction> all;
  AddGrantRevokeActions(out.UserToGroupsToGrant, db::sql::GetGrantGroupDefinition, sync_action::GrantGroupToUser, &all);
  AddGrantRevokeActions(out.UserToGroupsToRevoke, db::sql::GetRevokeGroupDefinition, sync_action::RevokeGroupFromUser,
                        &all);
  return all;
}

namespace {

// What one phase got to: the results that came back, and which of its
// actions had begun (their statement sent) by the end.
struct PhaseProgress {
  std::vector<SyncActionWithResult> results;
  std::shared_ptr<std::vector<std::atomic<bool>>> begun;
};

// Hears of a statement about to be sent, on the worker that sends it.
using Sending = std::function<void(const SyncAction& action)>;
// Hears of a statement that ended, on the worker that ran it and before
// that worker sends another; `cut` when the run was interrupted meanwhile
// (a statement that failed then may have been made).
using Ended = std::function<void(const SyncActionWithResult& result, bool cut)>;

base::core::Error RunPhase(const base::core::ContextPtr& ctx, base::io::API& m, const db::sql::Querier& querier,
                           const std::vector<SyncAction>& actions, PhaseProgress* progress, const Sending& sending = {},
                           const Ended& ended = {}) {
  auto results = std::make_shared<base::core::Channel<SyncActionWithResult>>();
  progress->begun = std::make_shared<std::vector<std::atomic<bool>>>(actions.size());
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (size_t i = 0; i < actions.size(); ++i) {
    units.push_back([results, action = actions[i], &querier, &sending, &ended, begun = progress->begun,
                     i](const base::core::ContextPtr& c) {
      // A unit the pool starts after the interrupt sends nothing.
      if (c->Done()) return;
      (*begun)[i] = true;
      if (sending) sending(action);
      auto done = querier.ExecuteOne(action.SQLStatement);
      SyncActionWithResult r;
      static_cast<SyncAction&>(r) = action;
      if (!done.ok()) r.Err = done.error();
      if (ended) ended(r, c->Done());
      results->Send(std::move(r));
    });
  }
  base::concurrency::ParallelDoneChan finished = base::concurrency::ParallelExecuteWithCancel(
      ctx, querier.parallelism(), std::move(units), base::concurrency::NewDoneChan());
  // Ends with the pool or with `ctx`, whichever comes first.
  auto [either, stop] = base::core::WithCancel(ctx);
  auto sub = finished.Context()->OnDone([stop = stop] { stop(); });
  while (auto result = results->Receive(either)) {
    if (result->Err) (void)m.Fail(result->Err.Message());
    progress->results.push_back(std::move(*result));
  }
  stop();
  if (base::core::Error err = ctx->Err()) {
    results->Close();
    finished.Wait();
    // Said even after the interrupt: the run ends here, before any later phase.
    (void)m.Abort(fmt::format("aborting ({})", err.Message()));
    return err;
  }
  return {};
}

std::string Describe(const SyncAction& a) {
  switch (a.ActionType) {
    case sync_action::CreateUser: return fmt::format("create user '{}'", a.User);
    case sync_action::DropUser: return fmt::format("drop user '{}'", a.User);
    case sync_action::CreateGroup: return fmt::format("create group '{}'", a.Group);
    case sync_action::DropGroup: return fmt::format("drop group '{}'", a.Group);
    case sync_action::GrantGroupToUser: return fmt::format("grant group '{}' to user '{}'", a.Group, a.User);
    case sync_action::RevokeGroupFromUser: return fmt::format("revoke group '{}' from user '{}'", a.Group, a.User);
  }
  return sync_action::String(a.ActionType);
}

// Whether the server itself answered `err` with an error of its own: a
// numbered error below 2000 (the client library's are 2000 and above), as
// the connection reported it or as the node-control program printed it.
bool ServerRefused(const base::core::Error& err) {
  if (const auto* numbered = err.As<db::dravik::MySQLError>()) return numbered->Number < 2000;
  auto printed = db::dravik::ExtractMySQLError(db::dravik::InnermostCause(err).Message());
  return printed.ok() && printed->Number < 2000;
}

bool SameAction(const SyncAction& a, const SyncAction& b) {
  return a.ActionType == b.ActionType && a.User == b.User && a.Group == b.Group;
}

// An interrupted sync says what it changed and what it did not get to. The
// changes are those the directory asks for, so there is nothing to undo: the
// same sync run again makes what is left.
base::core::Error InterruptedSync(const base::core::Error& interrupted, const std::vector<SyncAction>& actions,
                                  const PhaseProgress& phase, const std::vector<SyncAction>& later, bool recorded) {
  if (!interrupted.Is(base::core::ErrInterrupted)) return interrupted;
  std::vector<std::string> made, left;
  bool any_begun = false;
  for (size_t i = 0; i < actions.size(); ++i) {
    const SyncAction& a = actions[i];
    any_begun = any_begun || (*phase.begun)[i];
    auto r = std::find_if(phase.results.begin(), phase.results.end(),
                          [&a](const SyncActionWithResult& x) { return SameAction(a, x); });
    if (r != phase.results.end() && !r->Err) {
      made.push_back("  · " + Describe(a));
    } else if (r != phase.results.end()) {
      left.push_back(fmt::format("  · {} (failed: {})", Describe(a), r->Err.Message()));
    } else if ((*phase.begun)[i]) {
      left.push_back(fmt::format("  · {} (under way when interrupted: it may have been made)", Describe(a)));
    } else {
      left.push_back("  · " + Describe(a));
    }
  }
  if (!any_begun) return interrupted;
  for (const SyncAction& a : later) left.push_back("  · " + Describe(a));
  std::string note = "Interrupted while syncing LDAP users and groups.";
  if (!made.empty()) note += fmt::format(" Made before the interrupt:\n{}\n", fmt::join(made, "\n"));
  if (recorded) {
    note += fmt::format("{}What is left, and the command that makes it: the same plenk-admin sync-ldap run again:\n{}",
                        made.empty() ? " " : "", fmt::join(left, "\n"));
  } else {
    // Without a record the next run takes the users made here for users of
    // the database's own: it grants them their groups but never makes them
    // members of the internal group, nor drops them.
    note += fmt::format(
        "{}What is left: the same plenk-admin sync-ldap run again makes it, but for the users made here the group "
        "'{}', which only GRANT GROUP '{}' TO '<user>' gives them:\n{}",
        made.empty() ? " " : "", algo::kInternalGroup, algo::kInternalGroup, fmt::join(left, "\n"));
  }
  return base::core::Make<base::core::InterruptedLeaving>(note);
}

}  // namespace

base::core::Result<std::vector<SyncActionWithResult>> ParallelExecuteSyncActions(
    const base::core::ContextPtr& ctx, base::io::API& m, const db::sql::Querier& querier,
    const std::vector<SyncAction>& actions) {
  PhaseProgress progress;
  if (base::core::Error err = RunPhase(ctx, m, querier, actions, &progress)) return err;
  return std::move(progress.results);
}

base::core::Result<outputv1::SyncLDAP> ExecuteSync(const base::core::ContextPtr& ctx, base::io::API& m,
                                                   const db::sql::Querier& querier, const algo::SyncOutput& out,
                                                   const UserCreator& creator,
                                                   const base::text::StringSet& usersWithHostsToDrop,
                                                   const std::vector<std::string>& groups, bool showDetail,
                                                   bool recorded, const UserHooks& hooks) {
  const std::vector<SyncAction> first = Phase1Actions(out, creator, usersWithHostsToDrop);
  const std::vector<SyncAction> second = Phase2Actions(out);
  const Sending sending = [&](const SyncAction& a) {
    if (a.ActionType == sync_action::CreateUser && hooks.creating) hooks.creating(a.User);
  };
  const Ended ended = [&](const SyncActionWithResult& r, bool cut) {
    if (r.ActionType == sync_action::CreateUser && hooks.refused && r.Err && !cut && ServerRefused(r.Err)) {
      hooks.refused(r.User);
    }
    if (r.ActionType == sync_action::DropUser && hooks.dropped && !r.Err) hooks.dropped(r.User);
  };
  PhaseProgress phase1;
  base::core::Error interrupted = RunPhase(ctx, m, querier, first, &phase1, sending, ended);
  if (interrupted) return InterruptedSync(interrupted, first, phase1, second, recorded);
  PhaseProgress phase2;
  if (base::core::Error err = RunPhase(ctx, m, querier, second, &phase2, sending, ended)) {
    // Phase 1 is done: what it made counts among the changes made.
    PhaseProgress both = phase2;
    std::vector<SyncAction> all = first;
    all.insert(all.end(), second.begin(), second.end());
    both.results.insert(both.results.begin(), phase1.results.begin(), phase1.results.end());
    both.begun = std::make_shared<std::vector<std::atomic<bool>>>(all.size());
    for (size_t i = 0; i < first.size(); ++i) (*both.begun)[i] = true;
    for (size_t i = 0; i < second.size(); ++i) (*both.begun)[first.size() + i] = (*phase2.begun)[i].load();
    return InterruptedSync(err, all, both, {}, recorded);
  }
  std::vector<SyncActionWithResult> all = std::move(phase1.results);
  all.insert(all.end(), std::make_move_iterator(phase2.results.begin()), std::make_move_iterator(phase2.results.end()));
  return outputv1::MakeSyncLDAP(all, groups, showDetail);
}

}  // namespace traskel::ops::sync_ldap

#include "ops/sync_ldap/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/concurrency/done_chan.h"
#include "base/concurrency/worker_pool.h"
#include "base/core/channel.h"
#include "base/core/interrupt.h"
#include "base/fs/fs.h"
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

void AddCreateDropActions(const base::text::StringSet& names,
                          const std::function<std::string(const std::string&)>& statement,
                          sync_action::ActionType type, std::vector<SyncAction>* out) {
  for (const std::string& name : Sorted(names)) {
    SyncAction a{statement(name), type, "", ""};
    if (type == sync_action::CreateUser || type == sync_action::DropUser) {
      a.User = name;
    } else {
      a.Group = name;
    }
    out->push_back(std::move(a));
  }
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
  // Sized once: a large directory's list is not grown to twice its size.
  std::vector<SyncAction> all;
  all.reserve(out.UsersToCreate.Size() + out.GroupsToCreate.Size() + out.UsersToDrop.Size() +
              usersWithHostsToDrop.Size() + out.GroupsToDrop.Size());
  AddCreateDropActions(out.UsersToCreate, creator, sync_action::CreateUser, &all);
  AddCreateDropActions(out.GroupsToCreate, [](const std::string& g) { return GetCreateGroupDefinition(g); },
                       sync_action::CreateGroup, &all);
  AddCreateDropActions(out.UsersToDrop, [](const std::string& u) { return GetDropUserDefinition(u); },
                       sync_action::DropUser, &all);
  AddCreateDropActions(usersWithHostsToDrop, [](const std::string& u) { return GetDropUserWithHostDefinition(u); },
                       sync_action::DropUser, &all);
  AddCreateDropActions(out.GroupsToDrop, [](const std::string& g) { return GetDropGroupDefinition(g); },
                       sync_action::DropGroup, &all);
  return all;
}

std::vector<SyncAction> Phase2Actions(const algo::SyncOutput& out) {
  std::vector<SyncAction> all;
  all.reserve(CountValues(out.UserToGroupsToGrant) + CountValues(out.UserToGroupsToRevoke));
  AddGrantRevokeActions(out.UserToGroupsToGrant, db::sql::GetGrantGroupDefinition, sync_action::GrantGroupToUser, &all);
  AddGrantRevokeActions(out.UserToGroupsToRevoke, db::sql::GetRevokeGroupDefinition, sync_action::RevokeGroupFromUser,
                        &all);
  return all;
}

namespace {

// What one phase got to: the results that came back, and which of its
// actions had begun (their statement sent) by the end.
struct PhaseProgress {
  // The phase's results, after those of earlier phases that the caller
  // left there.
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
  // What the units share, held by reference: the phase waits for its pool
  // to end, and a phase may have millions of units, each of which would
  // otherwise hold a copy of its action.
  struct Shared {
    std::shared_ptr<base::core::Channel<SyncActionWithResult>> results;
    const std::vector<SyncAction>& actions;
    const db::sql::Querier& querier;
    const Sending& sending;
    const Ended& ended;
    std::shared_ptr<std::vector<std::atomic<bool>>> begun;
  };
  const Shared shared{results, actions, querier, sending, ended, progress->begun};
  std::vector<base::concurrency::ParallelWorkUnit> units;
  units.reserve(actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    units.push_back([&shared, i](const base::core::ContextPtr& c) {
      // A unit the pool starts after the interrupt sends nothing.
      if (c->Done()) return;
      const SyncAction& action = shared.actions[i];
      (*shared.begun)[i] = true;
      if (shared.sending) shared.sending(action);
      auto done = shared.querier.ExecuteOne(action.SQLStatement);
      // The result names its action without the statement's text, which a
      // phase of millions would otherwise keep twice.
      SyncActionWithResult r;
      r.ActionType = action.ActionType;
      r.User = action.User;
      r.Group = action.Group;
      if (!done.ok()) r.Err = done.error();
      if (shared.ended) shared.ended(r, c->Done());
      shared.results->Send(std::move(r));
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

// One phase's actions as the interrupt found them: with its progress, or
// none when every action had begun and ended (an earlier phase) or none had
// (a later one).
struct PhaseAtInterrupt {
  const std::vector<SyncAction>& actions;
  const PhaseProgress* progress = nullptr;
  bool ended = false;
};

// A list of an interrupted sync shows this many lines; a longer one is
// written whole to a file, which the text names.
constexpr size_t kShownChanges = 20;

// The results of a phase by their action, found in constant time: a phase
// may hold millions of them.
class ResultIndex {
 public:
  explicit ResultIndex(const std::vector<SyncActionWithResult>* results) {
    if (results == nullptr) return;
    index_.reserve(results->size());
    for (const SyncActionWithResult& r : *results) index_.emplace(Key{r.ActionType, r.User, r.Group}, &r);
  }
  const SyncActionWithResult* Find(const SyncAction& a) const {
    auto it = index_.find(Key{a.ActionType, a.User, a.Group});
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  struct Key {
    int64_t type;
    std::string_view user, group;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const {
      const std::hash<std::string_view> h;
      return h(k.user) * 31 + h(k.group) * 7 + static_cast<size_t>(k.type);
    }
  };
  std::unordered_map<Key, const SyncActionWithResult*, Hash> index_;
};

// The two lists of an interrupted sync, the changes made and those left,
// each line made only when it is shown or written.
class ChangeLists {
 public:
  explicit ChangeLists(const std::vector<PhaseAtInterrupt>& phases) : phases_(phases) {
    for (const PhaseAtInterrupt& phase : phases) {
      // Phases whose results share one list share its index.
      const ResultIndex& index =
          indexes_.try_emplace(phase.progress, phase.progress ? &phase.progress->results : nullptr).first->second;
      for (size_t i = 0; i < phase.actions.size(); ++i) {
        begun_ = begun_ || Begun(phase, i);
        made_ += Made(index.Find(phase.actions[i]));
      }
      all_ += phase.actions.size();
    }
  }
  // Whether any change had begun: if not, there is no list to show.
  bool AnyBegun() const { return begun_; }
  size_t Count(bool made) const { return made ? made_ : all_ - made_; }
  // Every line of the list of the changes made, or of those left, in order,
  // until `each` returns false.
  void ForEach(bool made, const std::function<bool(const std::string& line)>& each) const {
    for (size_t p = 0; p < phases_.size(); ++p) {
      const PhaseAtInterrupt& phase = phases_[p];
      const ResultIndex& index = indexes_.at(phase.progress);
      for (size_t i = 0; i < phase.actions.size(); ++i) {
        const SyncAction& a = phase.actions[i];
        const SyncActionWithResult* r = index.Find(a);
        if (Made(r) != made) continue;
        std::string line;
        if (made) {
          line = "  · " + Describe(a);
        } else if (r != nullptr) {
          line = fmt::format("  · {} (failed: {})", Describe(a), r->Err.Message());
        } else if (Begun(phase, i)) {
          line = fmt::format("  · {} (under way when interrupted: it may have been made)", Describe(a));
        } else {
          line = "  · " + Describe(a);
        }
        if (!each(line)) return;
      }
    }
  }

 private:
  static bool Made(const SyncActionWithResult* r) { return r != nullptr && !r->Err; }
  static bool Begun(const PhaseAtInterrupt& phase, size_t i) {
    return phase.ended || (phase.progress != nullptr && (*phase.progress->begun)[i]);
  }

  const std::vector<PhaseAtInterrupt>& phases_;
  std::map<const PhaseProgress*, ResultIndex> indexes_;
  bool begun_ = false;
  size_t made_ = 0, all_ = 0;
};

// Writes both lists whole, under their titles, to a new file of the
// temporary directory; its path.
base::core::Result<std::string> WriteChangeLists(const ChangeLists& lists, const std::string& made_title,
                                                 const std::string& left_title) {
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
  auto file = base::fs::TempFile(*fs, "", "plenk-admin-sync-ldap-interrupted-*.txt");
  if (!file.ok()) return base::core::Errorf("the file for them could not be made: {}", file.error().Message());
  const std::string path = (*file)->Name();
  std::string buffer;
  base::core::Error failed;
  auto put = [&](std::string_view text) {
    buffer.append(text);
    if (buffer.size() >= (size_t{1} << 20) && !failed) {
      failed = (*file)->Write(buffer);
      buffer.clear();
    }
    return !failed;
  };
  for (const bool made : {true, false}) {
    if (lists.Count(made) == 0) continue;
    put(made ? made_title : left_title);
    put("\n");
    lists.ForEach(made, [&](const std::string& line) { return put(line) && put("\n"); });
  }
  if (!failed && !buffer.empty()) failed = (*file)->Write(buffer);
  if (base::core::Error closed = (*file)->Close(); !failed) failed = closed;
  if (failed) return base::core::Errorf("writing {} failed: {}", path, failed.Message());
  return path;
}

// Whether the server itself answered `err` with an error of its own: a
// numbered error below 2000 (the client library's are 2000 and above), as
// the connection reported it or as the node-control program printed it.
bool ServerRefused(const base::core::Error& err) {
  if (const auto* numbered = err.As<db::dravik::MySQLError>()) return numbered->Number < 2000;
  auto printed = db::dravik::ExtractMySQLError(db::dravik::InnermostCause(err).Message());
  return printed.ok() && printed->Number < 2000;
}

// An interrupted sync says what it changed and what it did not get to. The
// changes are those the directory asks for, so there is nothing to undo: the
// same sync run again makes what is left. A list longer than a screen's
// worth shows its first lines and its count; a file the text names holds
// both lists whole.
base::core::Error InterruptedSync(const base::core::Error& interrupted, const std::vector<PhaseAtInterrupt>& phases,
                                  bool recorded) {
  if (!interrupted.Is(base::core::ErrInterrupted)) return interrupted;
  const ChangeLists lists(phases);
  if (!lists.AnyBegun()) return interrupted;
  const std::string made_title = "Made before the interrupt:";
  const std::string left_title =
      recorded ? "What is left, and the command that makes it: the same plenk-admin sync-ldap run again:"
               // Without a record the next run takes the users made here
               // for users of the database's own: it grants them their
               // groups but never makes them members of the internal group,
               // nor drops them.
               : fmt::format("What is left: the same plenk-admin sync-ldap run again makes it, but for the users made "
                             "here the group '{}', which only GRANT GROUP '{}' TO '<user>' gives them:",
                             algo::kInternalGroup, algo::kInternalGroup);
  // Where the rest of a long list went, or why it went nowhere.
  std::string rest;
  if (lists.Count(true) > kShownChanges || lists.Count(false) > kShownChanges) {
    auto file = WriteChangeLists(lists, made_title, left_title);
    rest = file.ok() ? "listed with the rest in " + *file : "not listed: " + file.error().Message();
  }
  auto shown = [&](bool made) {
    std::vector<std::string> lines;
    lists.ForEach(made, [&lines](const std::string& line) {
      lines.push_back(line);
      return lines.size() < kShownChanges;
    });
    std::string text = fmt::format("{}", fmt::join(lines, "\n"));
    const size_t count = lists.Count(made);
    if (count > kShownChanges) text += fmt::format("\n  … and {} more ({} in all), {}", count - kShownChanges, count, rest);
    return text;
  };
  std::string note = "Interrupted while syncing LDAP users and groups.";
  const bool any_made = lists.Count(true) > 0;
  if (any_made) note += fmt::format(" {}\n{}\n", made_title, shown(true));
  note += fmt::format("{}{}\n{}", any_made ? "" : " ", left_title, shown(false));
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
  std::vector<SyncAction> first = Phase1Actions(out, creator, usersWithHostsToDrop);
  const Sending sending = [&](const SyncAction& a) {
    if (a.ActionType == sync_action::CreateUser && hooks.creating) hooks.creating(a.User);
  };
  const Ended ended = [&](const SyncActionWithResult& r, bool cut) {
    if (r.ActionType == sync_action::CreateUser && hooks.refused && r.Err && !cut && ServerRefused(r.Err)) {
      hooks.refused(r.User);
    }
    if (r.ActionType == sync_action::DropUser && hooks.dropped && !r.Err) hooks.dropped(r.User);
  };
  // Both phases' results go to one list, sized once for all of them: the
  // record reads them together, and a large directory's are neither grown
  // step by step nor copied to join them.
  PhaseProgress phase1;
  phase1.results.reserve(first.size() + CountValues(out.UserToGroupsToGrant) + CountValues(out.UserToGroupsToRevoke));
  base::core::Error interrupted = RunPhase(ctx, m, querier, first, &phase1, sending, ended);
  // The second phase's actions are made once the first has ended, and the
  // first's statements then go (each action's kind and names stay, for the
  // record and an interrupt's list): a large directory's lists are not all
  // held at once.
  if (interrupted) {
    const std::vector<SyncAction> later = Phase2Actions(out);
    return InterruptedSync(interrupted, {{first, &phase1}, {later}}, recorded);
  }
  for (SyncAction& a : first) std::string().swap(a.SQLStatement);
  const std::vector<SyncAction> second = Phase2Actions(out);
  PhaseProgress phase2;
  phase2.results = std::move(phase1.results);
  if (base::core::Error err = RunPhase(ctx, m, querier, second, &phase2, sending, ended)) {
    // Phase 1 is done: what it made counts among the changes made (its
    // results lead the list).
    return InterruptedSync(err, {{first, &phase2, true}, {second, &phase2}}, recorded);
  }
  return outputv1::MakeSyncLDAP(phase2.results, groups, showDetail);
}

}  // namespace traskel::ops::sync_ldap

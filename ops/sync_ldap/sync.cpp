#include "ops/sync_ldap/sync.h"

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/journal/journal.h"
#include "model/outputv1/common.h"
#include "ops/sync_ldap/ldap_client.h"
#include "ops/sync_ldap/plan.h"
#include "ops/sync_ldap/user_creator.h"

namespace traskel::ops::sync_ldap {
namespace {

constexpr const char* kPrepareFailed = "Failed to prepare the sync";

// The record of the users a run makes (SyncRecord).
constexpr const char* kRecordCommand = "sync-ldap";
constexpr const char* kPendingUserKind = "ldap-user";

// What the plan step leaves for the action step.
struct Planned {
  std::optional<SQLClient> sql;
  algo::SyncOutput out;
  UserCreator creator;
  base::text::StringSet usersWithHostsToDrop;
  // The users earlier runs wrote down, and the files they are in.
  base::text::StringSet pending = base::text::NewStringSet({});
  std::vector<std::string> earlierRecords;
  // The users the database holds.
  base::text::StringSet databaseUsers = base::text::NewStringSet({});
};

// The users that interrupted runs wrote down and no run has finished since.
base::core::Error ReadPending(const SyncRecord& record, Planned* planned) {
  if (record.Fs == nullptr || record.Dir.empty()) return {};
  auto found = model::journal::FindUnfinished(*record.Fs, record.Dir, record.Cluster);
  if (!found.ok()) return found.error();
  for (const model::journal::Unfinished& earlier : *found) {
    if (earlier.Command != kRecordCommand) continue;
    for (const model::journal::Entry& e : earlier.Entries) {
      if (e.Kind == kPendingUserKind) planned->pending.Add(e.Subject);
    }
    planned->earlierRecords.push_back(earlier.Path);
  }
  return {};
}

// Reads both sides and plans the sync into `planned`: the users and groups
// of the database and of the directory, and the users earlier runs wrote
// down. Says which of the groups named the directory search did not find.
base::core::Error PrepareSync(base::io::API& m, const config::Sync& sync, const SyncSides& sides,
                              const base::text::StringSet& groups, Planned& planned) {
  (void)m.Spin("Preparing the sync");
  auto fail = [&m](const base::core::Error& err) -> base::core::Error {
    (void)m.Fail(kPrepareFailed);
    return err;
  };
  auto sql = sides.sql();
  if (!sql.ok() && sql.error().Is(ErrHostWithoutPassword)) return sql.error();
  if (!sql.ok()) return fail(sql.error());
  m.Sillyf("Created Quarnel DB client");
  planned.sql.emplace(std::move(*sql));
  auto ldap = sides.ldap();
  if (!ldap.ok()) return fail(ldap.error());
  std::unique_ptr<state::LDAPClient> reader = std::move(*ldap);
  struct Closer {
    state::LDAPClient* r;
    ~Closer() { r->Close(); }
  } closer{reader.get()};
  m.Sillyf("Created LDAP client");
  auto db = planned.sql->GetUsersGroups();
  if (!db.ok()) return fail(db.error());
  m.Sillyf("Listed Quarnel DB users and groups");
  for (const auto& [user, _] : db->UsersGroups.UserToGroups) planned.databaseUsers.Add(user);
  if (base::core::Error err = ReadPending(sides.record, &planned)) return fail(err);
  auto dir = reader->GetUsersGroups();
  if (!dir.ok()) return fail(dir.error());
  // A long read said how far it got in the spinner's place.
  (void)m.Spin("Preparing the sync");
  m.Sillyf("Listed LDAP users and groups");
  // A group named that the search did not find is synced as an empty one:
  // most often a group object class, a base or a name that is not the
  // directory's. Each is named.
  for (const std::string& group : sync.Groups) {
    if (dir->UsersGroups.Groups.Has(group)) continue;
    const config::Search& search = sync.Client.Search;
    (void)m.Warn(fmt::format(
        "the LDAP search found no group named '{}' (group object class '{}', search base '{}'): no directory "
        "user is synced as its member. Check the name, --group-object-class and --search-base",
        group, search.Detail.GroupObjectClass, search.Base));
  }
  if (sync.SQLUser.AuthMethod.value == config::AuthMethod::SAML) {
    RenameSAMLUsers(&*dir, sync.Client.Search.Detail.SAMLUserDomainAttribute);
  }
  // The principal names as the directory gave them (the renaming only reads
  // them), moved rather than copied: a large directory has millions.
  planned.creator = MakeUserCreator(
      sync.SQLUser, std::make_shared<const state::UserToPrincipalName>(std::move(dir->UserToPrincipalName)));
  // Both sides are handed over rather than copied: neither is read again.
  auto out = algo::SyncLDAP({sync.DropUnmanagedUsers, groups, std::move(db->UsersGroups), std::move(dir->UsersGroups),
                             sync.SQLClient.User, planned.pending});
  if (!out.ok()) return fail(out.error());
  planned.out = std::move(*out);
  m.Sillyf("Created action plan");
  (void)m.Succeed("Successfully prepared the sync");
  // A user bound to a host is another account than the host-less user of
  // its name that the sync may create: dropped all the same.
  planned.usersWithHostsToDrop = sync.DropUnmanagedUsers ? UsersWithHostsToDrop(db->UsersWithHosts, sync.SQLClient.User)
                                                         : base::text::NewStringSet({});
  return {};
}

// The plan shown before the question: none when there is nothing to do.
base::text::outline::MaybeTree ShownPlan(const config::Sync& sync, const base::text::StringSet& groups,
                                         Planned& planned) {
  // Shown with the users bound to hosts among those dropped, which are then
  // put back: the plan of a large directory is not copied for it.
  algo::SyncOutput& shown = planned.out;
  base::text::StringSet dropped = shown.UsersToDrop.Copy();
  shown.UsersToDrop = dropped.Union(planned.usersWithHostsToDrop);
  base::text::outline::Tree tree =
      sync.ShowDetail ? GetDetailedExecutionPlan(groups, shown) : GetExecutionPlan(groups, shown);
  shown.UsersToDrop = std::move(dropped);
  if (sync.ShowDetail) {
    if (tree.empty()) return base::text::outline::MaybeTree();
    return base::text::outline::MaybeTree(tree);
  }
  if (tree.empty()) return base::text::outline::MaybeTree();
  base::text::outline::Tree withHint = tree;
  withHint.Add("").Add(
      "To see the detailed execution plan, run the command with the --show-detail flag or set the 'show_detail' "
      "field to 'true' in the configuration file.");
  return base::text::outline::MaybeTree(withHint);
}

// Carries out the planned sync and prints its record.
base::core::Error ApplySync(base::io::API& m, const base::core::ContextPtr& ctx, const config::Sync& sync,
                            Planned& planned, const SyncRecord& where) {
  // A user is written down, and flushed to disk, before its CREATE USER is
  // sent: the statement may end on the server whatever becomes of this run
  // or of its answer, and a run interrupted or killed at any point leaves
  // the user to the next run, which makes it a member of the internal
  // group, and manages it, as if this run had; the next run keeps only the
  // users the database holds. A user whose CREATE USER the server refused
  // leaves the record, so that an account made under its name, then or
  // later, stays the database's own.
  const bool recorded = where.Fs != nullptr && !where.Dir.empty();
  model::journal::JournalPtr journal;
  std::mutex record_mu;
  base::core::Error record_err;
  auto entry_of = [](const std::string& user) {
    return model::journal::Entry{
        .Kind = kPendingUserKind,
        .Subject = user,
        .Left = fmt::format("user '{}' may not yet be a member of '{}'", user, algo::kInternalGroup),
        .Undo = "the same plenk-admin sync-ldap run again"};
  };
  auto write_down = [&](const std::string& user) {
    base::core::Error err = journal->Record(entry_of(user));
    std::lock_guard lock(record_mu);
    if (err && !record_err) record_err = err;
  };
  if (recorded) {
    journal = model::journal::Journal::Open(*where.Fs, where.Dir, kRecordCommand, where.Cluster);
    // The users earlier runs made and wrote down are this run's record
    // now, those the database still holds: one whose CREATE USER never
    // happened would otherwise stay written down, and an account made by
    // hand under its name be taken for the sync's. A user this run drops
    // leaves the record once its DROP USER went through.
    std::vector<model::journal::Entry> kept;
    for (const std::string& user : planned.pending.Elements()) {
      if (planned.databaseUsers.Has(user)) kept.push_back(entry_of(user));
    }
    if (base::core::Error err = journal->RecordEach(kept)) return err;
    for (const std::string& path : planned.earlierRecords) where.Fs->Remove(path).Ignore();
  }
  UserHooks hooks;
  if (journal) {
    hooks.creating = write_down;
    hooks.refused = [&journal](const std::string& user) { journal->Done(kPendingUserKind, user).Ignore(); };
    hooks.dropped = hooks.refused;
  }
  auto record = ExecuteSync(ctx, m, planned.sql->querier(), planned.out, planned.creator, planned.usersWithHostsToDrop,
                            sync.Groups, sync.ShowDetail, recorded, hooks);
  if (!record.ok()) {
    if (record_err) {
      (void)m.Fail(fmt::format("Failed to write down the users made for the next run: {}", record_err.Message()));
    }
    return record.error();
  }
  // Every user made is a member of the internal group.
  if (journal) journal->Clear().Ignore();
  return m.Output(*record);
}

}  // namespace

base::io::ActionWithPlanAndIOManager SyncLDAPAction(base::io::API& m, const base::core::ContextPtr& ctx,
                                                    const config::Sync& sync, SyncSides sides) {
  auto planned = std::make_shared<Planned>();
  base::text::StringSet groups = base::text::NewStringSet(sync.Groups);

  base::io::Plan plan = [&m, sync, sides, planned, groups]() -> base::core::Result<base::text::outline::MaybeTree> {
    if (base::core::Error err = PrepareSync(m, sync, sides, groups, *planned)) return err;
    base::text::outline::MaybeTree shown = ShownPlan(sync, groups, *planned);
    // Nothing to do: every user that earlier runs wrote down and the
    // database holds is a member of the internal group already (the plan
    // would grant it otherwise), and one it does not hold needs nothing.
    // Their records have nothing left to finish.
    if (!shown) {
      for (const std::string& path : planned->earlierRecords) {
        if (base::core::Error err = sides.record.Fs->Remove(path)) {
          m.Debugf("could not remove the finished record {}: {}", path, err.Message());
        }
      }
    }
    return shown;
  };

  base::io::Action action = [&m, ctx, sync, planned, where = sides.record]() -> base::core::Error {
    return ApplySync(m, ctx, sync, *planned, where);
  };

  return base::io::ActionWithPlan(action, plan)
      .WithStandardQuestion()
      .WithIOManager(m)
      .WithOutputOnNoPlan(model::outputv1::Text("LDAP users and groups are already synced"));
}

base::io::ActionWithPlanAndIOManager SyncLDAPActionWithPlanAndIOManager(model::env::Env& env,
                                                                        const config::Sync& sync) {
  SyncSides sides;
  // The direct connection's node lives as long as the action.
  auto node = std::make_shared<std::unique_ptr<db::dravik::ConnectableNode>>();
  sides.sql = [&env, sync, node]() -> base::core::Result<SQLClient> {
    const config::SQLClient& c = sync.SQLClient;
    if (!c.Host.empty()) {
      if (!c.Password) return ErrHostWithoutPassword;
      *node = std::make_unique<db::dravik::ConnectableNode>(
          db::dravik::ConnectionInfo{c.Host, static_cast<int>(c.Port), c.User, *c.Password}, env.Io.get());
      return NewDirectSQLClient(env, **node);
    }
    return NewSQLClient(env, c.User, c.Password);
  };
  const config::SQLClient& target = sync.SQLClient;
  sides.record = {env.Fs.get(), env.JournalDir,
                  target.Host.empty() ? env.Paths.StateFilePath : fmt::format("{}:{}", target.Host, target.Port)};
  sides.ldap = [&env, sync]() -> base::core::Result<std::unique_ptr<state::LDAPClient>> {
    if (sync.LDAPState)
      return std::unique_ptr<state::LDAPClient>(std::make_unique<state::LDAPStateProvider>(*sync.LDAPState));
    return NewLDAPClient(env.BackgroundCtx, env.Parallelism, *env.Io, *env.Fs, sync.Client);
  };
  return SyncLDAPAction(*env.Io, env.BackgroundCtx, sync, std::move(sides));
}

}  // namespace traskel::ops::sync_ldap

// The peak memory of sync-ldap for a directory group of many members (every
// user of the directory a member of it, none of them in the database yet),
// each case in a forked child of its own, against the named baseline:
//
//   DirectoryRead   the directory read alone (connect, bind, the paged
//                   search, the join into users and groups), its result
//                   kept: what the members themselves take once read
//   Sync            the whole sync: both sides read, the plan, one CREATE
//                   USER and two GRANT GROUP statements a member run through
//                   a database double that answers at once, the record
//   SyncInterrupted the same sync interrupted (as by Ctrl-C) once the
//                   1000th user is made: the lists of what was made and what
//                   is left; the counter `lines` is the lines of its text
//
// The directory is the hostile server double's, on loopback: pages of 1000
// users (posixAccount, uid) and, on the last page, the posixGroup
// "everyone" naming each of them as a memberUid. Sizes 100,000 and
// 1,000,000 users. The counter `peak_kb` is the child's peak resident set;
// read each as a ratio to DirectoryRead of the same size. Target: Sync
// within 2x DirectoryRead, and an interrupt's text within 50 lines.
//
// Measured at 1,000,000 users, RelWithDebInfo tree (-O1), one iteration
// each, load 11-58:
//   before (the tree of 13c21a32): DirectoryRead 1,241 MB, Sync
//     2,989 MB (2.41x), SyncInterrupted 2,450 MB (1.97x), 3,000,000 lines
//   after:  DirectoryRead 1,127 MB, Sync 2,184 MB (1.94x), SyncInterrupted
//     1,790 MB (1.59x), 44 lines (Sync 2,418 MB while the two phases'
//     results were joined into a third list at the end)
// The read itself is mostly the join's maps and sets (several hundred bytes
// a user); the sync adds the plan's sets and each phase's actions and
// results.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/core/context.h"
#include "base/core/interrupt.h"
#include "base/fs/fs.h"
#include "base/io/io_testing.h"
#include "bench/child_rss.h"
#include "db/sql/querier.h"
#include "ops/sync_ldap/ldap_client.h"
#include "ops/sync_ldap/sync.h"
#include "tests/support/hostile_ldap_server.h"

namespace traskel::bench {
namespace {

using tests::support::HostileLDAPServer;

constexpr int kUsersPerPage = 1000;

// The directory of `users` users, served for as long as the process runs.
HostileLDAPServer& Server(int users) {
  static std::map<int, HostileLDAPServer*>* servers = new std::map<int, HostileLDAPServer*>();
  auto [it, fresh] = servers->emplace(users, nullptr);
  if (fresh) {
    it->second = new HostileLDAPServer(HostileLDAPServer::Mode::kFreshCookies, std::chrono::hours(1),
                                       {.pages = users / kUsersPerPage, .users_per_page = kUsersPerPage, .group = true});
  }
  return *it->second;
}

ops::sync_ldap::config::Sync Config(int users) {
  ops::sync_ldap::config::Sync s;
  s.Schema.value = ops::sync_ldap::config::Schema::OpenLDAP;
  s.Groups = {"everyone"};
  s.Client.URIs = {Server(users).uri()};
  s.Client.Search.Base = "dc=x";
  s.SQLClient.User = "root";
  s.SQLUser.AuthMethod.value = ops::sync_ldap::config::AuthMethod::PAM;
  s.SQLUser.PAMAuthService = "login";
  ops::sync_ldap::config::AddDefaults(s);
  return s;
}

// A database that holds only root and answers every statement at once;
// `made` hears of each CREATE USER.
db::sql::Querier Database(const base::core::ContextPtr& ctx, std::function<void()> made) {
  auto runner = [made = std::move(made)](const std::string& sql) -> base::core::Result<db::dravikctl::outputv1::Query> {
    db::dravikctl::outputv1::Query q;
    if (sql == "SHOW GROUPS") {
      q.Columns = {"Groups"};
    } else if (sql == "SHOW USERS") {
      q.Columns = {"User"};
      q.Rows = {{{"User", "'root'@'localhost'"}}};
    } else if (sql.starts_with("CREATE USER") && made) {
      made();
    }
    return q;
  };
  return db::sql::Querier(runner, ctx, 8);
}

// The directory read alone, its result kept until the child ends.
bool ReadDirectory(int users) {
  const ops::sync_ldap::config::Sync s = Config(users);
  base::io::testing::Streams streams;
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
  auto reader = ops::sync_ldap::NewLDAPClient(base::core::Context::Background(), 4, *streams.io, *fs, s.Client);
  if (!reader.ok()) return false;
  auto got = (*reader)->GetUsersGroups();
  (*reader)->Close();
  return got.ok() && got->UsersGroups.UserToGroups.size() == static_cast<size_t>(users);
}

// The lines of the interrupted sync's text, as the child counted them: in
// memory that the child shares with this process.
long* InterruptLines() {
  static long* lines = static_cast<long*>(
      ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  return lines;
}

// The whole sync, interrupted after `interrupt_after` users made (0: never).
bool Sync(int users, int interrupt_after) {
  const ops::sync_ldap::config::Sync s = Config(users);
  base::io::testing::Streams streams("y\n");
  std::unique_ptr<base::fs::Fs> fs = base::fs::NewOsFs();
  base::core::ContextPtr ctx = base::core::Context::Derive(base::core::Context::Background(), std::nullopt);
  auto count = std::make_shared<std::atomic<int>>(0);
  std::function<void()> made;
  if (interrupt_after > 0) {
    made = [ctx, count, interrupt_after] {
      if (++*count == interrupt_after) ctx->CancelWithCause(base::core::ErrInterrupted);
    };
  }
  ops::sync_ldap::SyncSides sides{
      [&]() -> base::core::Result<ops::sync_ldap::SQLClient> { return ops::sync_ldap::SQLClient(Database(ctx, made)); },
      [&]() { return ops::sync_ldap::NewLDAPClient(ctx, 4, *streams.io, *fs, s.Client); },
      {}};
  base::core::Error err = ops::sync_ldap::SyncLDAPAction(*streams.io, ctx, s, sides).CommitAndExecute();
  if (interrupt_after == 0) return !err;
  if (!err.Is(base::core::ErrInterrupted)) return false;
  const std::string text = err.Message();
  *InterruptLines() = std::count(text.begin(), text.end(), '\n') + 1;
  // The file that holds both lists whole goes with the run.
  constexpr std::string_view kRest = "listed with the rest in ";
  if (size_t at = text.rfind(kRest); at != std::string::npos) std::filesystem::remove(text.substr(at + kRest.size()));
  return true;
}

void Report(benchmark::State& state, long peak_kb) {
  if (peak_kb < 0) {
    state.SkipWithError("the child failed");
    return;
  }
  state.counters["peak_kb"] = static_cast<double>(peak_kb);
}

void BM_DirectoryRead(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  Server(users);  // in this process, outside the child measured
  long peak = 0;
  for (auto _ : state) peak = PeakRssInChild([users] { return ReadDirectory(users); });
  Report(state, peak);
}

void BM_Sync(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  Server(users);  // in this process, outside the child measured
  long peak = 0;
  for (auto _ : state) peak = PeakRssInChild([users] { return Sync(users, 0); });
  Report(state, peak);
}

void BM_SyncInterrupted(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  Server(users);  // in this process, outside the child measured
  long peak = 0;
  *InterruptLines() = 0;
  for (auto _ : state) peak = PeakRssInChild([users] { return Sync(users, 1000); });
  Report(state, peak);
  state.counters["lines"] = static_cast<double>(*InterruptLines());
}

BENCHMARK(BM_DirectoryRead)->Arg(100000)->Arg(1000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Sync)->Arg(100000)->Arg(1000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_SyncInterrupted)->Arg(100000)->Arg(1000000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace traskel::bench

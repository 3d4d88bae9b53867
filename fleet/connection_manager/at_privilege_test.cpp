// Several hosts at a privilege: the order of the logins and escalations,
// and where a failure stops them.
#include "fleet/connection_manager/at_privilege.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/io/io_testing.h"
#include "fleet/connection_manager/connection_manager_testing.h"

namespace traskel::fleet::connection_manager {
namespace {

using ::testing::ElementsAreArray;

// Runs each case against a fake manager whose hooks write every call into one list, then compares
// that list and the returned error with the case's. The level callback writes to the same list,
// which shows that a level is asked for after its host's connect and just before its raise.
TEST(EachHostAtPrivilege, OrderOfLoginsAndEscalationsAndTheFirstFailure) {
  struct Case {
    std::string name;
    EachHost how;
    std::string fails;  // "<call> <host>" that fails, or empty
    std::vector<std::string> calls;
  };
  // No case sets Parallelism, so the hosts are taken one after another on the calling thread and
  // the exact sequence can be compared.
  const std::vector<Case> cases = {
      {"each host in turn", {}, "",
       {"connect h1", "level h1", "raise h1", "connect h2", "level h2", "raise h2", "connect h3", "level h3",
        "raise h3"}},
      {"logins first", {.LoginsFirst = true}, "",
       {"connect h1", "connect h2", "connect h3", "level h1", "raise h1", "level h2", "raise h2", "level h3",
        "raise h3"}},
      {"connected earlier", {.Connect = false}, "",
       {"level h1", "raise h1", "level h2", "raise h2", "level h3", "raise h3"}},
      {"in turn, an escalation fails", {}, "raise h2",
       {"connect h1", "level h1", "raise h1", "connect h2", "level h2", "raise h2"}},
      {"logins first, a login fails: nothing is raised", {.LoginsFirst = true}, "connect h2",
       {"connect h1", "connect h2"}},
      {"connected earlier, an escalation fails", {.Connect = false}, "raise h1", {"level h1", "raise h1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager and the list are new for each case, so no call recorded by one case shows up in
    // the next.
    testing::FakeConnectionManager manager;
    std::mutex mu;
    std::vector<std::string> calls;
    auto note = [&](const std::string& call) -> base::core::Error {
      std::lock_guard lock(mu);
      calls.push_back(call);
      // The call is recorded before it fails, so a failing call is the last entry expected: with
      // "connect h2" failing under LoginsFirst, the list ends there and h3 is absent. An empty
      // `fails` matches no call, as each has a verb and a host name.
      return call == c.fails ? base::core::MakeError(call + " failed") : base::core::Error();
    };
    manager.on_connect = [&](const base::core::ContextPtr&, const system::HostPtr& h) {
      return note("connect " + h->Hostname());
    };
    manager.on_set_privilege = [&](const base::core::ContextPtr&, const system::HostPtr& h) {
      return note("raise " + h->Hostname());
    };
    std::vector<system::HostPtr> hosts;
    for (const char* name : {"h1", "h2", "h3"}) {
      hosts.push_back(system::NewRemoteHost(name, "", "", "", "", std::nullopt));
    }
    base::io::testing::Streams streams;
    base::core::Error err = EachHostAtPrivilege(
        base::core::Context::Background(), manager, *streams.io, hosts,
        [&](const system::HostPtr& h) {
          // A level callback has no way to report an error, so the result of `note` is dropped;
          // naming a "level" call in `fails` would stop nothing.
          note("level " + h->Hostname()).Ignore();
          return PrivilegeWithReason{host::privilege::Root, host::privilege_reason::kExecuteSystemctl};
        },
        c.how);
    // Comparing the whole message also shows that the failing step's error comes back without
    // added text.
    EXPECT_EQ(err ? err.Message() : "", c.fails.empty() ? "" : c.fails + " failed");
    // The match covers order and length, so one extra call after a failure fails the case.
    EXPECT_THAT(calls, ElementsAreArray(c.calls));
  }
}

}  // namespace
}  // namespace traskel::fleet::connection_manager

/*
 * Checks the text form of the host state file, the checks made on loading it, and the transactions
 * that change it. Many tests work over an in-memory file and compare its full text afterwards;
 * those about processes, threads, lock waits and file ownership use a real temporary directory. A
 * second manager on the same path plays another run, and a fresh one reads back what reached the
 * file. The golden text is the usual starting point, so finding it unchanged shows that nothing
 * was written.
 */
#include "model/config/state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/fs/file_lock.h"
#include "tests/support/forwarding_fs.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/within.h"

namespace traskel::model::config {
namespace {

using fleet::system::Credentials;
using fleet::system::HostPtr;
using fleet::system::NewLocalHost;
using fleet::system::NewRemoteHost;

// The exact text a save produces, for a local host, a remote host with credentials and a tar
// install, and a remote host without ssh. Key order and blank lines matter, because tests compare
// the whole string.
constexpr std::string_view kGolden =
    "version = 1\n"
    "\n"
    "host {\n"
    "  hostname = \"admin-host\"\n"
    "  localhost = true\n"
    "  dravikctlPath = \"/usr/bin/dravikctl\"\n"
    "  dravikctlConfigPath = \"/etc/dravik/dravikctl.hcl\"\n"
    "}\n"
    "\n"
    "host {\n"
    "  hostname = \"db1\"\n"
    "  localhost = false\n"
    "\n"
    "  ssh {\n"
    "    user = \"ann\"\n"
    "    host = \"10.0.0.1\"\n"
    "    port = 22\n"
    "    privateKey = \"/home/ann/.ssh/id_ed25519\"\n"
    "  }\n"
    "\n"
    "  tarInstallDir = \"/opt/q\"\n"
    "  tarInstallState = \"/srv/q/packages.hcl\"\n"
    "}\n"
    "\n"
    "host {\n"
    "  hostname = \"db2\"\n"
    "  localhost = false\n"
    "}\n";

// A manager over an in-memory state file with `text`.
struct MemState {
  // Links the manager but does not load the file, so Read() gives an empty list until a test calls
  // Reload or runs a transaction.
  explicit MemState(std::string_view text) : fs(base::fs::NewMemFs()) {
    // The ASSERT macros return from the enclosing function and cannot be used in a constructor,
    // hence EXPECT.
    EXPECT_FALSE(base::fs::WriteFile(*fs, "/state.hcl", text, 0600));
    manager.LinkToDisk(fs.get(), "/state.hcl", base::fs::GetCurrentUserInfo());
  }
  // A failed read gives a text that no test expects, so a lost file shows up as a plain mismatch.
  std::string File() const { return base::fs::ReadFile(*fs, "/state.hcl").value_or("<missing>"); }
  // Declared before manager so that it is destroyed after it; the manager holds just a raw pointer
  // to this filesystem.
  std::unique_ptr<base::fs::Fs> fs;
  StateManager manager;
};

// Builds a change that copies the list it is given and adds the host at the end. The pointer is
// captured by value, so the change does not depend on the caller's variable.
HostState::Change Append(HostPtr host) {
  return [host](const std::vector<HostPtr>& hosts) -> base::core::Result<std::vector<HostPtr>> {
    std::vector<HostPtr> next = hosts;
    next.push_back(host);
    return next;
  };
}

// Saves `hosts` as the whole contents of the state file `path` on `fs`.
void SaveHosts(base::fs::Fs& fs, const std::string& path, const std::vector<HostPtr>& hosts) {
  // Emptying the file first keeps its old contents from failing the transaction's re-read. The
  // writer below holds no hosts yet, so there is nothing to merge and the given objects are saved
  // as they are. The function returns void because the ASSERT macros need that.
  ASSERT_FALSE(base::fs::WriteFile(fs, path, "", 0600));
  StateManager writer;
  writer.LinkToDisk(&fs, path, base::fs::GetCurrentUserInfo());
  ASSERT_FALSE(writer.Transaction([&](const auto&) { return hosts; }));
}

// A local host prints as its name, a remote one as name and port, with port 0 when it has no
// credentials: "admin-host", "db1:22", "db2:0".
std::vector<std::string> Ids(const std::vector<HostPtr>& hosts) {
  std::vector<std::string> ids;
  for (const HostPtr& h : hosts) ids.push_back(h->ID().String());
  return ids;
}

TEST(StateFile, ReloadReadsEveryKeyAndASaveWritesTheSameText) {
  MemState s(kGolden);
  ASSERT_FALSE(s.manager.Reload());
  std::vector<HostPtr> hosts = s.manager.Read();
  ASSERT_EQ(Ids(hosts), (std::vector<std::string>{"admin-host", "db1:22", "db2:0"}));
  EXPECT_TRUE(hosts[0]->IsLocal());
  EXPECT_EQ(hosts[0]->DravikctlPath(), "/usr/bin/dravikctl");
  EXPECT_EQ(hosts[0]->DravikctlConfigPath(), "/etc/dravik/dravikctl.hcl");
  ASSERT_NE(hosts[1]->Credentials(), nullptr);
  EXPECT_EQ(*hosts[1]->Credentials(), (Credentials{.Port = 22,
                                                   .Username = "ann",
                                                   .Host = "10.0.0.1",
                                                   .IdentityFile = "/home/ann/.ssh/id_ed25519"}));
  EXPECT_EQ(hosts[1]->TarInstallDir(), "/opt/q");
  EXPECT_EQ(hosts[1]->TarInstallState(), "/srv/q/packages.hcl");
  EXPECT_EQ(hosts[2]->Credentials(), nullptr);

  // A separate manager writes the hosts that were read, so equal text shows that no key was lost
  // or reordered on the way in or out.
  SaveHosts(*s.fs, "/state.hcl", hosts);
  EXPECT_EQ(s.File(), kGolden);
}

// Each case starts from a block that is not in its saved form and compares the file after one load
// and one save. The third writes ssh as an attribute with an object value; it is read like a block
// and saved as one.
TEST(StateFile, WrittenFormsOfBlocks) {
  struct Case {
    std::string name, block, want;
  } cases[] = {
      {"a local host drops its ssh block",
       "host {\n  hostname = \"h\"\n  localhost = true\n  ssh {\n    host = \"x\"\n  }\n}\n",
       "host {\n  hostname = \"h\"\n  localhost = true\n}\n"},
      {"the default tar install state is written out",
       "host {\n  hostname = \"h\"\n  localhost = false\n  tarInstallDir = \"/opt/q\"\n}\n",
       "host {\n  hostname = \"h\"\n  localhost = false\n  tarInstallDir = \"/opt/q\"\n"
       "  tarInstallState = \"/opt/q/packages.hcl\"\n}\n"},
      {"every ssh key is written with the block",
       "host {\n  hostname = \"h\"\n  ssh = { host = \"10.0.0.2\" }\n}\n",
       "host {\n  hostname = \"h\"\n  localhost = false\n\n  ssh {\n    user = \"\"\n"
       "    host = \"10.0.0.2\"\n    port = 0\n    privateKey = \"\"\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    MemState s(c.block);
    ASSERT_FALSE(s.manager.Reload()) << c.name;
    SaveHosts(*s.fs, "/state.hcl", s.manager.Read());
    EXPECT_EQ(s.File(), "version = 1\n\n" + c.want) << c.name;
  }
}

TEST(StateFile, ReloadChecks) {
  struct Case {
    std::string text, error;
    std::vector<std::string> ids;
  } cases[] = {
      {"", "", {}},
      {"version = 1\n\n", "", {}},
      {"version = 4\nhost {\n  hostname = \"a\"\n}\n", "", {"a:0"}},
      {"host {\n  hostname = \"a\"\n  tarInstallState = \"/s.hcl\"\n}\n",
       "error parsing host a: tarInstallDir is required when tarInstallState is specified",
       {}},
      {"host {\n  hostname = \"a\"\n  localhost = true\n  tarInstallState = \"/s.hcl\"\n}\n",
       "error parsing host a: tarInstallDir is required when tarInstallState is specified",
       {}},
      {"host {\n  hostname = \"a\"\n  ssh { user = \"ann\" }\n}\n",
       "missing host in ssh credentials for host: a",
       {}},
      {"host {\n  hostname = \"db1\"\n  ssh { \n host = \"x\"\n port = 22 }\n}\n"
       "host {\n  hostname = \"db1\"\n  ssh {\n host = \"y\"\n port = 22 }\n}\n",
       "duplicate host in state file: db1:22",
       {}},
      {"host {\n  hostname = \"db1\"\n}\nhost {\n  hostname = \"db1\"\n}\n",
       "duplicate host in state file: db1:0",
       {}},
      {"host {\n  hostname = \"db1\"\n  localhost = true\n}\n"
       "host {\n  hostname = \"db1\"\n  localhost = true\n}\n",
       "duplicate host in state file: db1",
       {}},
      {"host {\n  hostname = \"db1\"\n  ssh { \n host = \"x\"\n port = 22 }\n}\n"
       "host {\n  hostname = \"db1\"\n  ssh {\n host = \"x\"\n port = 2222 }\n}\n"
       "host {\n  hostname = \"db1\"\n  localhost = true\n}\n",
       "",
       {"db1:22", "db1:2222", "db1"}},
      {"host {\n  hostname = \"a\"\n  localhost = \"maybe\"\n}\n",
       "At 3:15: host[0].localhost",
       {}},
  };
  for (const Case& c : cases) {
    MemState s("");
    // A failed reload keeps what was loaded before.
    ASSERT_FALSE(s.manager.Transaction(Append(NewLocalHost("before", "", "", "", ""))));
    // Writes past the manager, which now holds "before" in memory while the file holds the case's
    // text.
    ASSERT_FALSE(base::fs::WriteFile(*s.fs, "/state.hcl", c.text, 0600));
    base::core::Error err = s.manager.Reload();
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.text << ": " << err.Message();
      EXPECT_EQ(Ids(s.manager.Read()), c.ids) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      // Comparing just the start leaves room for the parser's own detail after the position.
      EXPECT_EQ(err.Message().substr(0, c.error.size()), c.error) << err.Message();
      EXPECT_EQ(Ids(s.manager.Read()), std::vector<std::string>{"before"}) << c.text;
    }
  }
}

TEST(StateFile, ReloadBeforeLinkIsAProgrammingError) {
  StateManager manager;
  // The exception is thrown before the filesystem pointer is used, which is still null at this
  // point.
  EXPECT_THROW(manager.Reload().Ignore(), std::logic_error);
}

// An empty file loads as a list without hosts, not as an error, so the first registration can
// start from one.
TEST(StateTransaction, FirstTransactionOnAnEmptyFileWritesTheVersionLine) {
  MemState s("");
  ASSERT_FALSE(s.manager.Reload());
  EXPECT_TRUE(s.manager.Read().empty());
  ASSERT_FALSE(s.manager.Transaction(Append(NewRemoteHost("db2", "", "", "", "", std::nullopt))));
  EXPECT_EQ(s.File(), "version = 1\n\nhost {\n  hostname = \"db2\"\n  localhost = false\n}\n");
}

TEST(StateTransaction, RefusedChangesLeaveMemoryAndFileAlone) {
  struct Case {
    std::string name;
    HostState::Change change;
    std::string error;
  } cases[] = {
      {"the change fails",
       [](const std::vector<HostPtr>&) -> base::core::Result<std::vector<HostPtr>> {
         return base::core::MakeError("no thanks");
       },
       "no thanks"},
      {"the result repeats an identity",
       [](const std::vector<HostPtr>& hosts) -> base::core::Result<std::vector<HostPtr>> {
         std::vector<HostPtr> next = hosts;
         // Name and port match db1 in the golden text, so the identity repeats even though the
         // address "z" differs.
         next.push_back(fleet::system::NewRemoteHost("db1", "", "", "", "", Credentials{.Port = 22, .Host = "z"}));
         return next;
       },
       "duplicate host in new host list: db1:22"},
  };
  for (const Case& c : cases) {
    // Transaction handles the linked and the unlinked case in separate branches, each with its own
    // checks, so every refusal is tried on both.
    for (bool linked : {true, false}) {
      MemState s(kGolden);
      ASSERT_FALSE(s.manager.Reload());
      StateManager unlinked;
      // Seeds the unlinked manager with the same host objects by a change that ignores its input
      // and returns the linked manager's list.
      ASSERT_FALSE(unlinked.Transaction([&](const auto&) { return s.manager.Read(); }));
      StateManager& m = linked ? s.manager : unlinked;
      std::vector<HostPtr> before = m.Read();
      base::core::Error err = m.Transaction(c.change);
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), c.error) << c.name;
      // Compares pointers, so the very same objects must still be held, in the same order.
      EXPECT_EQ(m.Read(), before) << c.name;
      EXPECT_EQ(s.File(), kGolden) << c.name;
    }
  }
}

TEST(StateTransaction, UnlinkedManagerKeepsHostsInMemoryOnly) {
  StateManager manager;
  ASSERT_FALSE(manager.Transaction(Append(NewLocalHost("a", "", "", "", ""))));
  // With no file to re-read, this change is given the list that the first transaction left in
  // memory.
  ASSERT_FALSE(manager.Transaction(Append(NewRemoteHost("b", "", "", "", "", std::nullopt))));
  EXPECT_EQ(Ids(manager.Read()), (std::vector<std::string>{"a", "b:0"}));
}

// A filesystem whose renames fail on request, so that saves fail after the
// file has been read.
class RenameFailingFs final : public tests::support::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  bool fail_rename = false;

  base::core::Error Rename(const std::string& a, const std::string& b) override {
    // ENOSPC is the error whose text is "no space left on device", which the test looks for in the
    // message.
    if (fail_rename) return base::fs::MakePathError("rename", a, ENOSPC);
    return inner_.Rename(a, b);
  }
};

TEST(StateTransaction, AFailedSaveKeepsTheNewListInMemory) {
  auto mem = base::fs::NewMemFs();
  ASSERT_FALSE(base::fs::WriteFile(*mem, "/state.hcl", kGolden, 0600));
  RenameFailingFs fs(*mem);
  StateManager manager;
  manager.LinkToDisk(&fs, "/state.hcl", base::fs::GetCurrentUserInfo());
  ASSERT_FALSE(manager.Reload());
  // Switched on after the load, so that just the transaction's save fails. By then the new list is
  // already in memory: db3 shows up in Read() while the file still has the golden text.
  fs.fail_rename = true;
  base::core::Error err =
      manager.Transaction(Append(fleet::system::NewRemoteHost("db3", "", "", "", "", std::nullopt)));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no space left on device"), std::string::npos) << err.Message();
  EXPECT_EQ(Ids(manager.Read()),
            (std::vector<std::string>{"admin-host", "db1:22", "db2:0", "db3:0"}));
  EXPECT_EQ(base::fs::ReadFile(*mem, "/state.hcl").value_or(""), kGolden);
}

// A second run over the same state file.
struct OtherRun {
  // Loads at once, so this run holds the hosts as the file has them at the moment of construction.
  explicit OtherRun(MemState& s) {
    manager.LinkToDisk(s.fs.get(), "/state.hcl", base::fs::GetCurrentUserInfo());
    EXPECT_FALSE(manager.Reload());
  }
  StateManager manager;
};

TEST(StateTransaction, SavesOnlyItsOwnChangeToTheListAsReRead) {
  MemState s(kGolden);
  ASSERT_FALSE(s.manager.Reload());
  HostPtr db1 = s.manager.Read()[1];
  HostPtr db2 = s.manager.Read()[2];
  // Set in place and never saved: no later transaction may write it.
  db1->SetTarInstallDir("/opt/stale");

  // Meanwhile another run unregisters db1 and registers it again as another
  // SSH user, and unregisters db2.
  OtherRun b(s);
  // Keeps admin-host alone, so db1 and db2 both leave the file. The next transaction adds db1:22
  // again with other credentials and no tar install directory.
  ASSERT_FALSE(b.manager.Transaction([](const std::vector<HostPtr>& hosts) {
    return base::core::Result<std::vector<HostPtr>>(std::vector<HostPtr>{hosts[0]});
  }));
  ASSERT_FALSE(b.manager.Transaction(Append(NewRemoteHost(
      "db1", "", "", "", "", Credentials{.Port = 22, .Username = "bob", .Host = "10.0.0.9"}))));

  // This manager still holds the old db1 and db2, but the change is given the re-read list of
  // admin-host and the new db1. Adding db3 to that list therefore neither brings db2 back nor
  // writes "/opt/stale".
  ASSERT_FALSE(s.manager.Transaction(Append(NewRemoteHost("db3", "", "", "", "", std::nullopt))));
  OtherRun fresh(s);
  std::vector<HostPtr> saved = fresh.manager.Read();
  ASSERT_EQ(Ids(saved), (std::vector<std::string>{"admin-host", "db1:22", "db3:0"}));
  ASSERT_NE(saved[1]->Credentials(), nullptr);
  EXPECT_EQ(saved[1]->Credentials()->Username, "bob");
  EXPECT_EQ(saved[1]->Credentials()->Host, "10.0.0.9");
  // The new db1 was registered without a tar install directory, so a value here would have come
  // from the stale object.
  EXPECT_EQ(saved[1]->TarInstallDir(), "");

  // The held objects show what was saved; a host that left keeps its values.
  std::vector<HostPtr> now = s.manager.Read();
  ASSERT_EQ(Ids(now), (std::vector<std::string>{"admin-host", "db1:22", "db3:0"}));
  EXPECT_EQ(now[1], db1) << "the object other code holds, refreshed";
  ASSERT_NE(db1->Credentials(), nullptr);
  EXPECT_EQ(db1->Credentials()->Username, "bob");
  EXPECT_EQ(db1->TarInstallDir(), "");
  EXPECT_EQ(db2->Hostname(), "db2");
}

TEST(StateTransaction, ConcurrentFieldChangesOfOneHostBothLand) {
  MemState s(kGolden);
  ASSERT_FALSE(s.manager.Reload());
  HostPtr db1 = s.manager.Read()[1];
  OtherRun b(s);
  ASSERT_FALSE(UpdateHost(b.manager, db1->ID(), [](fleet::system::Host& h) {
    h.SetDravikctlPath("/opt/b/dravikctl");
    return base::core::Error();
  }));
  // This manager has not seen the other run's dravikctl path. The path survives because the setter
  // runs on the host as re-read from the file, not on the db1 held here.
  ASSERT_FALSE(UpdateHost(s.manager, db1->ID(), [](fleet::system::Host& h) {
    h.SetTarInstallDir("/opt/a");
    return base::core::Error();
  }));

  OtherRun fresh(s);
  HostPtr saved = fresh.manager.Read()[1];
  EXPECT_EQ(saved->DravikctlPath(), "/opt/b/dravikctl");
  EXPECT_EQ(saved->TarInstallDir(), "/opt/a");
  // The golden text names the tar install state explicitly, so a new install directory does not
  // move it.
  EXPECT_EQ(saved->TarInstallState(), "/srv/q/packages.hcl");
  // db1 was read before either update; it shows both values because the transaction copied the
  // saved host into this same object.
  EXPECT_EQ(db1->DravikctlPath(), "/opt/b/dravikctl");
  EXPECT_EQ(db1->TarInstallDir(), "/opt/a");
}

TEST(StateTransaction, UpdateHostRefusals) {
  struct Case {
    std::string name, id;
    std::function<base::core::Error(fleet::system::Host&)> set;
    std::string error;
  } cases[] = {
      {"a host no longer registered", "db9:22",
       [](fleet::system::Host& h) {
         // Not reached: no host in the file has the identity db9:22, and the setter runs on a
         // match alone.
         h.SetTarInstallDir("/x");
         return base::core::Error();
       },
       "host db9:22 is not registered"},
      {"the change fails", "db1:22",
       [](fleet::system::Host& h) {
         // Changes the host before failing. The change lands on the re-read object, which is
         // dropped with the error, so neither the file nor the held host ends up with "/x".
         h.SetTarInstallDir("/x");
         return base::core::MakeError("no thanks");
       },
       "no thanks"},
  };
  for (const Case& c : cases) {
    MemState s(kGolden);
    ASSERT_FALSE(s.manager.Reload());
    base::core::Error err = UpdateHost(s.manager, fleet::system::HostID(c.id), c.set);
    EXPECT_EQ(err.Message(), c.error) << c.name;
    EXPECT_EQ(s.File(), kGolden) << c.name;
    EXPECT_EQ(s.manager.Read()[1]->TarInstallDir(), "/opt/q") << c.name;
  }
}

TEST(StateTransaction, AnUnreadableFileStopsTheTransaction) {
  MemState s(kGolden);
  ASSERT_FALSE(s.manager.Reload());
  // Valid HCL that fails a later check: neither block has ssh, so both hosts have the identity
  // a:0.
  const std::string broken = "host {\n  hostname = \"a\"\n}\nhost {\n  hostname = \"a\"\n}\n";
  ASSERT_FALSE(base::fs::WriteFile(*s.fs, "/state.hcl", broken, 0600));
  bool called = false;
  base::core::Error err = s.manager.Transaction([&](const std::vector<HostPtr>& hosts) {
    called = true;
    return base::core::Result<std::vector<HostPtr>>(hosts);
  });
  // The re-read fails before the change is called. So the flag stays false, the broken text is not
  // overwritten, and the three golden hosts stay in memory.
  EXPECT_EQ(err.Message(), "duplicate host in state file: a:0");
  EXPECT_FALSE(called);
  EXPECT_EQ(s.File(), broken);
  EXPECT_EQ(s.manager.Read().size(), 3u);
}

// Registers `count` hosts named `<prefix>-<i>` with `manager`, one
// transaction each, reading the list after each; false at the first failure.
bool RegisterHosts(StateManager& manager, const std::string& prefix, int count) {
  for (int i = 0; i < count; ++i) {
    auto host = fleet::system::NewRemoteHost(fmt::format("{}-{}", prefix, i), "", "", "", "", std::nullopt);
    // An Error converts to true when it holds a failure.
    if (manager.Transaction(Append(host))) return false;
    (void)manager.Read();
  }
  return true;
}

// The same with a manager of its own over the state file at `path`.
bool RegisterHosts(const std::string& path, const std::string& prefix, int count) {
  // Creates its own filesystem and manager, so callers in different processes have just the path
  // in common.
  auto fs = base::fs::NewOsFs();
  StateManager manager;
  manager.LinkToDisk(fs.get(), path, base::fs::GetCurrentUserInfo());
  if (manager.Reload()) return false;
  return RegisterHosts(manager, prefix, count);
}

TEST(StateTransaction, ConcurrentProcessesKeepEveryRegistration) {
  tests::support::TempDir dir;
  const std::string path = dir / "traskel-state.hcl";
  auto fs = base::fs::NewOsFs();
  // The file has to exist before the processes start, because each of them begins with a Reload.
  ASSERT_FALSE(base::fs::WriteFile(*fs, path, "", 0600));
  constexpr int kProcesses = 4;
  constexpr int kHosts = 25;
  ASSERT_TRUE(tests::support::RunInProcesses(
      kProcesses, [&](int p) { return RegisterHosts(path, fmt::format("p{}", p), kHosts); }));

  StateManager manager;
  manager.LinkToDisk(fs.get(), path, base::fs::GetCurrentUserInfo());
  ASSERT_FALSE(manager.Reload());
  std::vector<std::string> ids = Ids(manager.Read());
  // Four processes with 25 hosts each must leave 100 entries. A process that saved a list read
  // before another's save would drop hosts and lower the count.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProcesses * kHosts));
  for (int p = 0; p < kProcesses; ++p) {
    // Each process's hosts keep its registration order.
    std::vector<std::string> own;
    for (const std::string& id : ids) {
      // rfind with start position 0 can match at the beginning alone, so this is a prefix test.
      if (id.rfind(fmt::format("p{}-", p), 0) == 0) own.push_back(id);
    }
    ASSERT_EQ(own.size(), static_cast<size_t>(kHosts));
    // For process 1 the fourth entry must be "p1-3:0"; the port is 0 because these hosts have no
    // credentials.
    for (int i = 0; i < kHosts; ++i) EXPECT_EQ(own[i], fmt::format("p{}-{}:0", p, i));
  }
  // The lock file stays behind after the last release; holding the lock, not the presence of the
  // file, keeps others out.
  EXPECT_TRUE(base::fs::Exists(*fs, path + ".lock"));
}

// Threads of one process that change the hosts at once (the package steps
// of several hosts side by side) each see the others' changes: the file's
// lock keeps out other processes only, so none of them may start from a list
// that another is replacing.
TEST(StateTransaction, ConcurrentThreadsKeepEveryRegistration) {
  tests::support::TempDir dir;
  const std::string path = dir / "traskel-state.hcl";
  auto fs = base::fs::NewOsFs();
  ASSERT_FALSE(base::fs::WriteFile(*fs, path, "", 0600));
  constexpr int kThreads = 8;
  constexpr int kHosts = 40;
  // The in-memory round runs first and leaves the file empty, so the linked round with its new
  // manager also starts without hosts.
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "linked to the file" : "in memory");
    StateManager manager;
    if (linked) manager.LinkToDisk(fs.get(), path, base::fs::GetCurrentUserInfo());
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the thread runs. The other
      // variables are captured by reference and outlive the threads, which are joined below.
      threads.emplace_back([&, t] {
        if (!RegisterHosts(manager, fmt::format("t{}-{}", linked, t), kHosts)) ++failed;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failed, 0);
    // Eight threads with 40 hosts each give 320 in both rounds.
    EXPECT_EQ(manager.Read().size(), static_cast<size_t>(kThreads * kHosts));
  }
}

// A process that keeps the state file's lock (stopped, or stuck) does not
// hold this one without end: the wait fails with a message that says so,
// the file is left alone, and once the lock is free the change goes through.
TEST(StateTransaction, ALockHeldTooLongFailsTheWait) {
  tests::support::TempDir dir;
  const std::string path = dir / "traskel-state.hcl";
  auto fs = base::fs::NewOsFs();
  ASSERT_FALSE(base::fs::WriteFile(*fs, path, "", 0600));
  // The child sends one byte through `locked` once it has the lock, then blocks on `release` until
  // the parent closes its end. This fixes the order of events without sleeping.
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The holder must be another process, since the file lock does not keep out threads of the same
  // one.
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(locked[0]);
    ::close(release[1]);
    auto child_fs = base::fs::NewOsFs();
    auto lock = base::fs::AcquireFileWriteLock({path + ".lock", child_fs.get(), nullptr});
    char c = 'x';
    // _exit skips the exit handlers and buffers inherited from the parent. If the child ends
    // without sending its byte, the pipe closes and the parent's read returns 0 instead of
    // blocking.
    if (!lock.ok() || ::write(locked[1], &c, 1) != 1) ::_exit(1);
    ::read(release[0], &c, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char c;
  // Waits until the child has the lock, so that the transaction below is sure to find it taken.
  ASSERT_EQ(::read(locked[0], &c, 1), 1);

  StateManager manager;
  manager.LinkToDisk(fs.get(), path, base::fs::GetCurrentUserInfo());
  // Replaces the one-minute default, so that the wait should end long before the 30 seconds given
  // to Within.
  manager.SetLockWait(std::chrono::milliseconds(300));
  base::core::Error err = tests::support::Within(
      std::chrono::seconds(30), "the state transaction's wait for a lock held past 300ms",
      [&] { return manager.Transaction(Append(fleet::system::NewLocalHost("h1", "", "", "", ""))); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to lock state file " + path + ": another process has held its lock (" +
                               path + ".lock) for more than 300ms; try again once it has ended");
  // The transaction gave up before reading or saving, so the file is still empty.
  EXPECT_EQ(base::fs::ReadFile(*fs, path).value_or("<missing>"), "");

  ::close(release[1]);
  int status = 0;
  // The system drops a process's file locks when it ends, so waiting for the child here makes sure
  // that the next transaction finds the lock free.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(locked[0]);
  ASSERT_FALSE(manager.Transaction(Append(NewLocalHost("h1", "", "", "", ""))));
  EXPECT_EQ(Ids(manager.Read()), std::vector<std::string>{"h1"});
}

TEST(StateTransaction, SavedFileHasModeAndOwner) {
  tests::support::TempDir dir;
  const std::string path = dir / "traskel-state.hcl";
  auto fs = base::fs::NewOsFs();
  // Created with mode 0600, so the 0640 found at the end must come from the save.
  ASSERT_FALSE(base::fs::WriteFile(*fs, path, "", 0600));
  StateManager manager;
  manager.LinkToDisk(fs.get(), path, base::fs::GetCurrentUserInfo());
  ASSERT_FALSE(manager.Reload());
  ASSERT_FALSE(manager.Transaction(Append(NewLocalHost("a", "", "", "", ""))));
  auto info = fs->Stat(path);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->Perm(), 0640u);
  // The manager was linked with the current user, so the saved file must belong to that user.
  EXPECT_EQ(info->uid, ::getuid());
}

}  // namespace
}  // namespace traskel::model::config

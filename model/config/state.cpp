/*
 * Converts host blocks to host objects and back, and runs changes to the host list as
 * transactions. A linked transaction takes mu_ and then the file lock, re-reads the file, passes
 * that list to the change, checks the identities, merges the result into hosts_ and saves it. mu_
 * orders the threads of this process, while the lock file orders processes. Save and KeepRefreshed
 * do no locking of their own and rely on the caller holding mu_. LinkToDisk has to come before
 * Reload, whereas an unlinked manager can still run transactions in memory.
 */
#include "model/config/state.h"

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/core/textcompat.h"
#include "base/fs/file_lock.h"

namespace traskel::model::config {

namespace hcl = base::encoding::hcl;
using fleet::system::HostID;
using fleet::system::HostPtr;

void SSHCredentials::HclFields(hcl::Fields& f) {
  f("user", User);
  f("host", Host);
  f("port", Port);
  f("privateKey", PrivateKey);
}

void HostV1::HclFields(hcl::Fields& f) {
  f("hostname", Hostname);
  f("localhost", Localhost);
  f("ssh", SSH);
  f("dravikctlPath", DravikctlPath, hcl::kOmitEmpty);
  f("dravikctlConfigPath", DravikctlConfigPath, hcl::kOmitEmpty);
  f("tarInstallDir", TarInstallDir, hcl::kOmitEmpty);
  f("tarInstallState", TarInstallState, hcl::kOmitEmpty);
}

void StateFileV1::HclFields(hcl::Fields& f) { f("host", Hosts); }

const base::fs::VersionedFile& StateFile() {
  static const base::fs::VersionedFile kFile =
      base::fs::DefineVersionedFile({[] { return std::make_unique<StateFileV1>(); }});
  return kFile;
}

// The tar check comes first and so covers local hosts too; the ssh check is reached by remote
// hosts alone. A remote block without ssh is valid and gives a host without credentials.
base::core::Result<HostPtr> HostFromV1(const HostV1& b) {
  if (!b.TarInstallState.empty() && b.TarInstallDir.empty()) {
    return base::core::Errorf("error parsing host {}: tarInstallDir is required when tarInstallState is specified",
                              b.Hostname);
  }
  if (b.Localhost) {
    return HostPtr(fleet::system::NewLocalHost(b.Hostname, b.DravikctlPath, b.DravikctlConfigPath, b.TarInstallDir,
                                               b.TarInstallState));
  }
  std::optional<fleet::system::Credentials> creds;
  if (b.SSH) {
    if (b.SSH->Host.empty()) {
      return base::core::Errorf("missing host in ssh credentials for host: {}", b.Hostname);
    }
    creds = fleet::system::Credentials{
        .Port = b.SSH->Port, .Username = b.SSH->User, .Host = b.SSH->Host, .IdentityFile = b.SSH->PrivateKey};
  }
  return HostPtr(fleet::system::NewRemoteHost(b.Hostname, b.DravikctlPath, b.DravikctlConfigPath, b.TarInstallDir,
                                              b.TarInstallState, std::move(creds)));
}

// Reads through the host's getters, so a derived value is written as well: a block with just
// tarInstallDir "/opt/q" comes back with tarInstallState "/opt/q/packages.hcl".
HostV1 HostToV1(const fleet::system::Host& host) {
  HostV1 b;
  b.Hostname = host.Hostname();
  b.Localhost = host.IsLocal();
  if (const fleet::system::Credentials* c = host.Credentials()) {
    b.SSH = SSHCredentials{
        .User = c->Username, .Host = c->Host, .Port = c->Port, .PrivateKey = c->IdentityFile};
  }
  b.DravikctlPath = host.DravikctlPath();
  b.DravikctlConfigPath = host.DravikctlConfigPath();
  b.TarInstallDir = host.TarInstallDir();
  b.TarInstallState = host.TarInstallState();
  return b;
}

// Keeps fs as a plain pointer, so the filesystem must outlive the manager's use of it. Takes no
// lock, so call it before other threads use the manager.
void StateManager::LinkToDisk(base::fs::Fs* fs, std::string path, base::fs::UserInfo user) {
  fs_ = fs;
  state_path_ = std::move(path);
  user_ = user;
  linked_to_disk_ = true;
}

// Builds a new list and leaves hosts_ alone, so a failed load costs the caller nothing. It does
// not take mu_, because Transaction calls it while already holding that non-recursive mutex.
base::core::Result<std::vector<HostPtr>> StateManager::LoadHosts() const {
  if (!linked_to_disk_) throw std::logic_error("no disk location known, call LinkToDisk first");
  auto file = StateFile().LoadFromDiskAs<StateFileV1>(*fs_, state_path_);
  if (!file.ok()) return file.error();
  std::vector<HostPtr> hosts;
  std::unordered_set<HostID> seen;
  for (const HostV1& block : (*file)->Hosts) {
    auto host = HostFromV1(block);
    if (!host.ok()) return host.error();
    // Identity is what ID() gives, not the hostname: db1 may appear with port 22 and again with
    // port 2222, but not twice without ssh.
    if (!seen.insert((*host)->ID()).second) {
      return base::core::Errorf("duplicate host in state file: {}", (*host)->ID().String());
    }
    hosts.push_back(std::move(*host));
  }
  return hosts;
}

// Copies the pointers, not the hosts: the list is the caller's own, the objects are those the
// manager holds.
std::vector<HostPtr> StateManager::Read() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

// Loads before taking mu_, so readers do not wait for the file access.
base::core::Error StateManager::Reload() {
  auto hosts = LoadHosts();
  if (!hosts.ok()) return hosts.error();
  std::lock_guard lock(mu_);
  hosts_ = std::move(*hosts);
  return {};
}

base::core::Error StateManager::Save() const {
  StateFileV1 file;
  for (const HostPtr& host : hosts_) file.Hosts.push_back(HostToV1(*host));
  return StateFile().SaveToDisk(*fs_, state_path_, &user_, file);
}

namespace {

// A list that repeats an identity would make a file that no later run loads.
base::core::Error CheckUniqueIdentities(const std::vector<HostPtr>& hosts) {
  std::unordered_set<HostID> seen;
  for (const HostPtr& host : hosts) {
    if (!seen.insert(host->ID()).second) {
      return base::core::Errorf("duplicate host in new host list: {}", host->ID().String());
    }
  }
  return {};
}

// The saved values into the object another holder sees; false when the two
// are hosts of different kinds.
bool AssignHost(fleet::system::Host& held, const fleet::system::Host& saved) {
  // Assigning through the base type would leave out what the concrete type adds, so both sides are
  // cast to the same concrete type first.
  if (auto* to = dynamic_cast<fleet::system::RemoteHost*>(&held)) {
    if (auto* from = dynamic_cast<const fleet::system::RemoteHost*>(&saved)) {
      *to = *from;
      return true;
    }
  } else if (auto* to = dynamic_cast<fleet::system::LocalHost*>(&held)) {
    if (auto* from = dynamic_cast<const fleet::system::LocalHost*>(&saved)) {
      *to = *from;
      return true;
    }
  }
  return false;
}

}  // namespace

void StateManager::KeepRefreshed(std::vector<HostPtr> saved) {
  std::unordered_map<HostID, HostPtr> held;
  for (const HostPtr& host : hosts_) held.emplace(host->ID(), host);
  for (HostPtr& host : saved) {
    auto it = held.find(host->ID());
    // A new identity has no held object to refresh, and an entry that already is the held object
    // needs no copying.
    if (it == held.end() || it->second == host) continue;
    if (AssignHost(*it->second, *host)) host = it->second;
  }
  hosts_ = std::move(saved);
}

base::core::Error StateManager::Transaction(const Change& change) {
  std::lock_guard turn(mu_);
  if (!linked_to_disk_) {
    auto result = change(hosts_);
    if (!result.ok()) return result.error();
    if (base::core::Error err = CheckUniqueIdentities(*result)) return err;
    hosts_ = std::move(*result);
    return {};
  }

  // Another process holds the lock only for its own read-modify-write; one
  // that keeps it longer than the wait is stuck (stopped, or hung on a full
  // disk), and this run says so instead of waiting with it.
  auto [wait_ctx, cancel_wait] = base::core::WithTimeout(base::core::Context::Background(), lock_wait_);
  // A save renames a file into place, so the lock sits on a separate file that stays the same
  // across saves.
  const std::string lock_path = state_path_ + ".lock";
  auto lock = base::fs::AcquireFileWriteLock({lock_path, fs_, &user_, wait_ctx});
  // The deadline covers the wait alone, so its context ends here whether or not the lock was
  // obtained.
  cancel_wait();
  if (!lock.ok()) {
    if (lock.error().Is(base::core::ErrDeadlineExceeded)) {
      return base::core::WrapWithMessage(lock.error(),
                                         fmt::format("failed to lock state file {}: another process has held its lock "
                                                     "({}) for more than {}; try again once it has ended",
                                                     state_path_, lock_path, base::core::FormatDuration(lock_wait_)));
    }
    return base::core::Wrapf(lock.error(), "failed to lock state file {}", state_path_);
  }
  // Another process may have changed the file since it was loaded: the change
  // starts from what the file holds now, never from this process's copies.
  auto current = LoadHosts();
  if (!current.ok()) return current.error();
  auto result = change(*current);
  if (!result.ok()) return result.error();
  if (base::core::Error err = CheckUniqueIdentities(*result)) return err;
  // Memory is updated before the save because Save writes out hosts_; that is why a failed save
  // leaves the new list in memory.
  KeepRefreshed(std::move(*result));
  base::core::Error saved = Save();
  // The lock is released even after a failed save, and the save's error is the one reported when
  // both fail.
  base::core::Error released = lock->Release();
  return saved ? saved : released;
}

base::core::Error UpdateHost(HostState& state, const HostID& id,
                             const std::function<base::core::Error(fleet::system::Host& host)>& set) {
  return state.Transaction([&](const std::vector<HostPtr>& hosts) -> base::core::Result<std::vector<HostPtr>> {
    for (const HostPtr& host : hosts) {
      if (host->ID() != id) continue;
      if (base::core::Error err = set(*host)) return err;
      // Returning the same list makes the transaction save the host just edited along with the
      // untouched ones.
      return hosts;
    }
    return base::core::Errorf("host {} is not registered", id.String());
  });
}

}  // namespace traskel::model::config

// The host state file "traskel-state.hcl": the registered hosts, one `host`
// block each, in registration order. `StateManager` loads it, hands the hosts
// out and applies changes as transactions.
//
// A transaction of a manager linked to disk holds an exclusive lock on the
// state file's path plus ".lock" from the re-read of the file to its save,
// so commands of several processes that change hosts at the same time (two
// register-host runs) each see the other's hosts and none is lost.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/fs/userinfo.h"
#include "base/fs/versioned_file.h"
#include "fleet/system/host.h"

namespace traskel::model::config {

// The `ssh` block of a host; every key is written whenever the block is.
struct SSHCredentials {
  std::string User;        // "user"
  std::string Host;        // "host": the SSH address; required
  int Port = 0;            // "port"
  std::string PrivateKey;  // "privateKey": path of the private key file

  void HclFields(base::encoding::hcl::Fields& f);
  bool operator==(const SSHCredentials&) const = default;
};

// One `host` block.
struct HostV1 {
  std::string Hostname;               // "hostname", always written
  bool Localhost = false;             // "localhost", always written
  std::optional<SSHCredentials> SSH;  // "ssh", only when present
  std::string DravikctlPath;          // "dravikctlPath", only when set
  std::string DravikctlConfigPath;    // "dravikctlConfigPath", only when set
  std::string TarInstallDir;          // "tarInstallDir", only when set
  std::string TarInstallState;        // "tarInstallState", only when set

  void HclFields(base::encoding::hcl::Fields& f);
  bool operator==(const HostV1&) const = default;
};

struct StateFileV1 final : base::fs::Version {
  std::vector<HostV1> Hosts;  // repeated `host` blocks

  int GetVersion() const override { return 1; }
  base::core::Error MigrateFrom(const base::fs::Version& previous) override { return {}; }
  void HclFields(base::encoding::hcl::Fields& f) override;
};

// The definition of the host state file format (one version).
const base::fs::VersionedFile& StateFile();

// The host of a block, after the block's own checks: "error parsing host
// <name>: tarInstallDir is required when tarInstallState is specified", and
// for a remote host "missing host in ssh credentials for host: <name>". A
// local block's `ssh` block is ignored.
base::core::Result<fleet::system::HostPtr> HostFromV1(const HostV1& block);
// The block of a host; the tar install state is written out explicitly.
HostV1 HostToV1(const fleet::system::Host& host);

// The registered hosts as the tool environment uses them.
class HostState {
 public:
  using Change = std::function<base::core::Result<std::vector<fleet::system::HostPtr>>(
      const std::vector<fleet::system::HostPtr>& hosts)>;

  virtual ~HostState() = default;
  // The registered hosts, in the file's order.
  virtual std::vector<fleet::system::HostPtr> Read() const = 0;
  // Replaces the hosts by the file's contents.
  virtual base::core::Error Reload() = 0;
  // Gives `change` the hosts and keeps (and saves) the list it returns; an
  // error of `change` is returned and nothing changes.
  virtual base::core::Error Transaction(const Change& change) = 0;
};

// Sets fields of the registered host `id` (a dravikctl path, a tar install
// directory) and saves them, in one transaction: `set` runs on the host as
// the state file holds it now, so only the fields it sets change. Fails with
// "host <id> is not registered" when the file no longer holds the host; an
// error of `set` is returned and nothing changes.
base::core::Error UpdateHost(HostState& state, const fleet::system::HostID& id,
                             const std::function<base::core::Error(fleet::system::Host& host)>& set);

class StateManager final : public HostState {
 public:
  // Ties the manager to the state file at `path` on `fs`; saved files and a
  // created lock file are handed to `user`.
  void LinkToDisk(base::fs::Fs* fs, std::string path, base::fs::UserInfo user);

  std::vector<fleet::system::HostPtr> Read() const override;

  // Loads the state file. Every block must be valid and no identity may
  // repeat ("duplicate host in state file: <id>"); after a failure the
  // previous hosts remain. Calling it before LinkToDisk is a programming
  // error (std::logic_error).
  base::core::Error Reload() override;

  // Unlinked: applies `change` to the hosts in memory. Linked, under the
  // state file's lock: re-reads the file with Reload's checks and gives
  // `change` that list as hosts of its own, so what this process holds in
  // memory (another run's host of the same identity, a field set in place)
  // is never written back by it; refuses a result with a repeated identity
  // and saves the result. Then the hosts this manager held are refreshed: a
  // held host whose identity is in the result takes the result's values and
  // stands in the list in its place, so code that holds it sees what was
  // saved; a held host not in the result leaves the list. The result stays
  // current even when the save fails. Threads of this process take their
  // turns (the file's lock keeps out only other processes).
  base::core::Error Transaction(const Change& change) override;
  // How long a linked Transaction waits for another process's lock on the
  // state file before it fails (one minute by default).
  void SetLockWait(base::core::Clock::duration wait) { lock_wait_ = wait; }

 private:
  base::core::Result<std::vector<fleet::system::HostPtr>> LoadHosts() const;
  base::core::Error Save() const;
  void KeepRefreshed(std::vector<fleet::system::HostPtr> saved);

  // Guards hosts_, and lets one Transaction run at a time.
  mutable std::mutex mu_;
  bool linked_to_disk_ = false;
  base::fs::Fs* fs_ = nullptr;
  std::string state_path_;
  base::fs::UserInfo user_;
  std::vector<fleet::system::HostPtr> hosts_;
  base::core::Clock::duration lock_wait_ = std::chrono::minutes(1);
};

}  // namespace traskel::model::config

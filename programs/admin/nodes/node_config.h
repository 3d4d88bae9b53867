// The commands that update node configuration (update-config) and change
// the database root password or the host's secure key
// (change-root-password). Both work on one host after the other, on the
// command's own thread; nothing is rolled back when a later host fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "base/flags/text.h"
#include "cli/root.h"
#include "fleet/system/host.h"
#include "model/env/env.h"
#include "programs/admin/shape.h"

namespace traskel::base::io {
class API;
}

namespace traskel::programs::admin::nodes {

struct UpdateConfigOptions {
  UpdateConfigOptions() { DravikID.MinLength = 1; }
  std::string CtlHost;
  base::flags::PflagDravikID DravikID;
  bool All = false;
  std::string Key;
  std::string Value;
  bool Global = false;
  bool Reset = false;
};

struct ChangeRootPasswordOptions {
  std::string CtlHost;
  base::flags::PflagDravikID DravikID;  // at least 10 characters
  bool All = false;
  base::flags::PflagRequiredString Password;
  bool FixSecureKey = false;
};

// The node IDs to act on, per host: each host once, in the order first met.
struct HostNodeIDs {
  fleet::system::HostPtr Host;
  std::vector<std::string> DravikIDs;
};
using NodesToUpdate = std::vector<HostNodeIDs>;

// Appends `dravik_id` to the list of `host` (same host ID), adding the host
// at the end when it is not there yet.
void AddNodeToUpdate(NodesToUpdate& nodes, const fleet::system::HostPtr& host, std::string dravik_id);

// update-config's checks before anything runs. Warns (and goes on) when the
// value only takes effect once every node has it and --all is not given.
base::core::Error CheckUpdateConfigFlags(base::io::API& io, const UpdateConfigOptions& o);
// The confirmation text: the dravikctl command line, then the hosts (with
// `all_on_host`: each host is told --all) or each host's node IDs.
std::string UpdateConfigCommitMessage(const NodesToUpdate& nodes, const UpdateConfigOptions& o,
                                      bool all_on_host);
// Whether a host's dravikctl gives per-node results (--detailed-output):
// API version 17 or later, except the releases 7.5.13 and 7.6.4 (and every
// version text that begins with them).
bool UsesDetailedUpdateConfig(uint64_t api_version, std::string_view dravikctl_version);

// change-root-password's checks. Without --password the password comes from
// DRAVIK_PASSWORD or, interactively, a prompt, and is stored in `o`.
base::core::Error CheckChangeRootPasswordFlags(base::io::API& io, ChangeRootPasswordOptions& o);
// The confirmation text; the password is never shown.
std::string ChangeRootPasswordCommitMessage(const NodesToUpdate& nodes, const ChangeRootPasswordOptions& o);

Command UpdateConfig(model::env::Env& env);
Command ChangeRootPassword(model::env::Env& env);

}  // namespace traskel::programs::admin::nodes

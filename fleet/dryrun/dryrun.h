// Plan lines for steps that are single `dravikctl` invocations: "Run '...'"
// around the command line as a user would type it (the plan form of the
// subcommand's one description, db/dravikctl/client/invocation.h), each in an
// outline tree that the caller nests into its own plan. Values are inserted
// as they are, unquoted; passwords always show as six "●". Pure functions:
// nothing runs.
#pragma once

#include "base/text/outline/outline.h"
#include "db/dravikctl/client/args.h"
#include "db/dravikctl/client/invocation.h"
#include "fleet/system/host.h"

namespace traskel::dryrun {

// What a set password shows as, whatever its length or content.
using dravikctl::client::kMaskedPassword;

outline::Tree AddAggregatorMessage(const dravikctl::client::AddAggregatorArgs& args);
outline::Tree AddLeafMessage(const dravikctl::client::AddLeafArgs& args);
outline::Tree CreateNodeMessage(const dravikctl::client::CreateNodeArgs& args);
outline::Tree UpdateConfigMessage(const dravikctl::client::UpdateConfigArgs& args);
outline::Tree StartNodeMessage(const dravikctl::client::StartNodeArgs& args);
outline::Tree StopNodeMessage(const dravikctl::client::StopNodeArgs& args);
outline::Tree ChangeRootPasswordMessage(const dravikctl::client::ChangeRootPasswordArgs& args);
outline::Tree BootstrapAggregatorMessage(const dravikctl::client::BootstrapAggregatorArgs& args);
outline::Tree RegisterNodeMessage(const dravikctl::client::RegisterNodeArgs& args);
outline::Tree UpdateNodeBasedirCommitMessage(const dravikctl::client::UpdateNodeBasedirArgs& args);
// The Run line, and when a password is set a nested line on re-adding the
// leaves with the user and the masked password.
outline::Tree GetEnableHighAvailabilityCommitMessage(
    const dravikctl::client::EnableHighAvailabilityArgs& args);

// The host's settings, one line each and only those that are set; always
// starts with "Localhost: true" or "Localhost: false".
outline::Tree HostInfoTree(const system::Host& host);

}  // namespace traskel::dryrun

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

namespace traskel::fleet::dryrun {

// What a set password shows as, whatever its length or content.
using db::dravikctl::client::kMaskedPassword;

base::text::outline::Tree AddAggregatorMessage(const db::dravikctl::client::AddAggregatorArgs& args);
base::text::outline::Tree AddLeafMessage(const db::dravikctl::client::AddLeafArgs& args);
base::text::outline::Tree CreateNodeMessage(const db::dravikctl::client::CreateNodeArgs& args);
base::text::outline::Tree UpdateConfigMessage(const db::dravikctl::client::UpdateConfigArgs& args);
base::text::outline::Tree StartNodeMessage(const db::dravikctl::client::StartNodeArgs& args);
base::text::outline::Tree StopNodeMessage(const db::dravikctl::client::StopNodeArgs& args);
base::text::outline::Tree ChangeRootPasswordMessage(const db::dravikctl::client::ChangeRootPasswordArgs& args);
base::text::outline::Tree BootstrapAggregatorMessage(const db::dravikctl::client::BootstrapAggregatorArgs& args);
base::text::outline::Tree RegisterNodeMessage(const db::dravikctl::client::RegisterNodeArgs& args);
base::text::outline::Tree UpdateNodeBasedirCommitMessage(const db::dravikctl::client::UpdateNodeBasedirArgs& args);
// The Run line, and when a password is set a nested line on re-adding the
// leaves with the user and the masked password.
base::text::outline::Tree GetEnableHighAvailabilityCommitMessage(
    const db::dravikctl::client::EnableHighAvailabilityArgs& args);

// The host's settings, one line each and only those that are set; always
// starts with "Localhost: true" or "Localhost: false".
base::text::outline::Tree HostInfoTree(const system::Host& host);

}  // namespace traskel::fleet::dryrun

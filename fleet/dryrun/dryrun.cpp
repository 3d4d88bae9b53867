/*
 * Builds the text that a plan shows for dravikctl commands and for a host's settings. A message
 * function turns its arguments into an Invocation through the matching Line function, and RunLine
 * puts that invocation's plan form into a tree of one line. Enabling high availability can add a
 * nested line to that tree, while the host listing is built without RunLine.
 */
#include "fleet/dryrun/dryrun.h"

#include <fmt/format.h>

#include <string>

namespace traskel::fleet::dryrun {
namespace {

using namespace db::dravikctl::client;

// Masks nothing itself: a password has to come out of PlanText() already hidden. With All set,
// StartNodeMessage gets "Run 'dravikctl start-node --all'" from here.
base::text::outline::Tree RunLine(const Invocation& line) {
  return base::text::outline::Outline({fmt::format("Run 'dravikctl {}'", line.PlanText())});
}

}  // namespace

base::text::outline::Tree AddAggregatorMessage(const AddAggregatorArgs& args) {
  return RunLine(AddAggregatorLine(args));
}

base::text::outline::Tree AddLeafMessage(const AddLeafArgs& args) { return RunLine(AddLeafLine(args)); }

base::text::outline::Tree CreateNodeMessage(const CreateNodeArgs& args) { return RunLine(CreateNodeLine(args)); }

base::text::outline::Tree UpdateConfigMessage(const UpdateConfigArgs& args) { return RunLine(UpdateConfigLine(args)); }

base::text::outline::Tree StartNodeMessage(const StartNodeArgs& args) { return RunLine(StartNodeLine(args)); }

base::text::outline::Tree StopNodeMessage(const StopNodeArgs& args) { return RunLine(StopNodeLine(args)); }

base::text::outline::Tree ChangeRootPasswordMessage(const ChangeRootPasswordArgs& args) {
  return RunLine(ChangeRootPasswordLine(args));
}

base::text::outline::Tree BootstrapAggregatorMessage(const BootstrapAggregatorArgs& args) {
  return RunLine(BootstrapAggregatorLine(args));
}

base::text::outline::Tree RegisterNodeMessage(const RegisterNodeArgs& args) { return RunLine(RegisterNodeLine(args)); }

base::text::outline::Tree UpdateNodeBasedirCommitMessage(const UpdateNodeBasedirArgs& args) {
  return RunLine(UpdateNodeBasedirLine(args));
}

base::text::outline::Tree GetEnableHighAvailabilityCommitMessage(const EnableHighAvailabilityArgs& args) {
  base::text::outline::Tree tree = RunLine(EnableHighAvailabilityLine(args));
  if (!args.Password.empty()) {
    // A tree added to a tree goes one level below the Run line, whereas the strings that
    // HostInfoTree adds stay at the top level.
    tree.Add(base::text::outline::Outline(
        {fmt::format("Use \"{}\" user with password \"{}\" to re-add the leaves to the new availability group",
                     args.User, kMaskedPassword)}));
  }
  return tree;
}

base::text::outline::Tree HostInfoTree(const system::Host& host) {
  base::text::outline::Tree tree;
  tree.Add(fmt::format("Localhost: {}", host.IsLocal()));
  if (const system::Credentials* creds = host.Credentials()) {
    // Port 0 counts as not set. The credentials' own Host is never printed, so credentials holding
    // just a host add no line.
    tree.AddOpt(creds->Port != 0, fmt::format("Port: {}", creds->Port));
    tree.AddOpt(!creds->Username.empty(), fmt::format("Username: {}", creds->Username));
    tree.AddOpt(!creds->IdentityFile.empty(), fmt::format("Identity File: {}", creds->IdentityFile));
  }
  auto line = [&tree](const char* label, const std::string& value) {
    tree.AddOpt(!value.empty(), fmt::format("{}: {}", label, value));
  };
  line("Dravikctl Path", host.DravikctlPath());
  line("Dravikctl Config Path", host.DravikctlConfigPath());
  line("Tar Install Dir", host.TarInstallDir());
  line("Tar Install State", host.TarInstallState());
  return tree;
}

}  // namespace traskel::fleet::dryrun

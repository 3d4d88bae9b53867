// The command line of each `dravikctl` subcommand, described once: its words
// (a flag, its value, the condition under which it is given) in the order
// the run sends them. The client runs the description; a plan shows the
// same description as a user would type it ("Run 'dravikctl ...'").
//
// Where the two read differently, the description says so word by word: a
// password is sent sealed after --secure-password and shown as --password
// with six "●"; a word may be the run's alone, or have a name, condition or
// place of its own in the plan. The installed dravikctl's gaps (a flag it
// lacks or names otherwise) are the client's to apply before the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/dravik/enum_names.h"
#include "db/dravikctl/client/args.h"

namespace traskel::db::dravikctl::client {

// What a set password shows as, whatever its length or content.
inline constexpr const char* kMaskedPassword = "●●●●●●";

class Invocation {
 public:
  explicit Invocation(std::string subcommand);

  // A flag and its value, given when `when`.
  Invocation& Value(const char* flag, std::string value, bool when = true);
  // Given when the value is not empty.
  Invocation& Text(const char* flag, const std::string& value);
  // Given when the value is not zero.
  Invocation& Int(const char* flag, int64_t value);
  Invocation& Switch(const char* flag, bool when);
  // Given when the value is not the enumeration's unspecified one.
  template <dravik::NamedEnum E>
  Invocation& Enum(const char* flag, E value) {
    return Value(flag, value != E{} ? dravik::String(value) : std::string(), value != E{});
  }
  // "--dravik-id" with the IDs joined by commas; none without IDs.
  Invocation& Ids(const std::vector<std::string>& ids);
  // The same in the run; a plan shows the flag for every list given, an
  // empty one with an empty value.
  Invocation& Ids(const NodeIDs& ids);
  // The run sends "--secure-password" with the sealed password (see Argv);
  // a plan shows "--password ●●●●●●".
  Invocation& Password(bool when);

  // How a plan differs on the last word: shown under another name, under a
  // condition of its own, with its value masked, or not at all.
  Invocation& PlanFlag(const char* flag);
  Invocation& PlanWhen(bool when);
  Invocation& PlanMasked();
  Invocation& RunOnly();
  // The plan's order where it differs from the run's, by the run's flag
  // names; the words it does not name follow in the run's order.
  Invocation& PlanOrder(std::vector<std::string> flags);

  // The installed dravikctl's gaps: the run leaves `flag` out, or sends it
  // under another name.
  Invocation& LeaveOutOfRun(const std::string& flag);
  Invocation& RenameInRun(const std::string& flag, const char* name);

  const std::string& Subcommand() const { return subcommand_; }
  // The run's arguments (after the program and its default arguments); a
  // password word carries `sealed_password`.
  std::vector<std::string> Argv(const std::string& sealed_password = "") const;
  // The words after "dravikctl" as a plan shows them, joined by spaces.
  std::string PlanText() const;
  // The run's words joined by spaces, a password masked, the flags named in
  // `first` first: what a step's progress lines say it runs.
  std::string RunText(const std::vector<std::string>& first = {}) const;

 private:
  // Every word described is kept, given or not: a plan may show a word
  // that the run leaves out.
  struct Word {
    std::string flag;
    std::optional<std::string> value;  // none: a switch
    bool password = false;
    bool in_run = true;
    bool in_plan = true;
    std::string plan_flag;  // empty: the flag
    bool plan_masked = false;
  };

  // `words` with those named in `order` first, in that order.
  std::vector<const Word*> Ordered(const std::vector<std::string>& order) const;

  std::string subcommand_;
  std::vector<Word> words_;
  std::vector<std::string> plan_order_;
};

// One description per subcommand. Each takes the record as the client
// checked it; the client's refusals of a record come before.
Invocation AddAggregatorLine(const AddAggregatorArgs& args);
Invocation AddLeafLine(const AddLeafArgs& args);
Invocation BootstrapAggregatorLine(const BootstrapAggregatorArgs& args);
Invocation ChangeRootPasswordLine(const ChangeRootPasswordArgs& args);
Invocation CreateNodeLine(const CreateNodeArgs& args);
Invocation DeleteNodeLine(const DeleteNodeArgs& args);
Invocation DescribeNodeLine(const DescribeNodeArgs& args);
Invocation EnableHighAvailabilityLine(const EnableHighAvailabilityArgs& args);
// `args` may be null: no filters.
Invocation ListNodesLine(const ListNodesArgs* args);
Invocation OptimizeLine(const OptimizeArgs& args);
Invocation PrintSecureNodePasswordLine(const PrintSecureNodePasswordArgs& args);
// The password is sent in clear (a plan masks it).
Invocation QueryLine(const QueryArgs& args);
Invocation RegisterNodeLine(const RegisterNodeArgs& args);
Invocation RemoveAggregatorLine(const RemoveAggregatorArgs& args);
Invocation RemoveLeafLine(const RemoveLeafArgs& args);
Invocation RestartNodeLine(const RestartNodeArgs& args);
Invocation StartNodeLine(const StartNodeArgs& args);
Invocation StopNodeLine(const StopNodeArgs& args);
Invocation UnregisterNodeLine(const UnregisterNodeArgs& args);
Invocation UpdateConfigLine(const UpdateConfigArgs& args);
Invocation UpdateNodeBasedirLine(const UpdateNodeBasedirArgs& args);

}  // namespace traskel::db::dravikctl::client

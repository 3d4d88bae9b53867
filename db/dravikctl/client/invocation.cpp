/*
 * Builds each subcommand's command line as a list of words that is rendered three ways: Argv for
 * execution, PlanText for a plan and RunText for progress output. The builder functions at the end
 * fill an Invocation by chained calls, where a modifier such as PlanFlag or RunOnly changes the
 * word appended just before it, so call order carries meaning. Words whose condition is false are
 * stored too, and the renderers filter them by separate run and plan conditions. Run adjustments
 * made later through LeaveOutOfRun and RenameInRun look words up by flag.
 */
#include "db/dravikctl/client/invocation.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/core/textcompat.h"

namespace traskel::db::dravikctl::client {

Invocation::Invocation(std::string subcommand) : subcommand_(std::move(subcommand)) {}

Invocation& Invocation::Value(const char* flag, std::string value, bool when) {
  // The word is appended even when `when` is false. Otherwise a modifier chained after it would
  // change the previous word, and PlanWhen(true) could not bring it back for the plan.
  words_.push_back(Word{.flag = flag, .value = std::move(value), .in_run = when, .in_plan = when});
  return *this;
}

Invocation& Invocation::Text(const char* flag, const std::string& value) {
  return Value(flag, value, !value.empty());
}

Invocation& Invocation::Int(const char* flag, int64_t value) {
  // Zero counts as not given, so a caller that must send an explicit 0 has to use Value with its
  // own condition, as OptimizeLine does.
  return Value(flag, std::to_string(value), value != 0);
}

Invocation& Invocation::Switch(const char* flag, bool when) {
  // `value` stays nullopt, which is how the renderers know to print the flag alone. An empty
  // string would instead add an empty argument after it.
  words_.push_back(Word{.flag = flag, .in_run = when, .in_plan = when});
  return *this;
}

Invocation& Invocation::Ids(const std::vector<std::string>& ids) {
  return Value("--dravik-id", fmt::format("{}", fmt::join(ids, ",")), !ids.empty());
}

// The inner call makes both conditions depend on the list being non-empty; PlanWhen then replaces
// the plan's condition alone. For a list that is given but empty, Argv has no --dravik-id while
// PlanText still shows the flag.
Invocation& Invocation::Ids(const NodeIDs& ids) { return Ids(ids.List()).PlanWhen(ids.Given()); }

Invocation& Invocation::Password(bool when) {
  // The password itself is never stored here: the value is an empty placeholder, Argv puts its own
  // argument in its place and the text forms print the mask.
  words_.push_back(Word{.flag = "--secure-password",
                        .value = std::string(),
                        .password = true,
                        .in_run = when,
                        .in_plan = when,
                        .plan_flag = "--password",
                        .plan_masked = true});
  return *this;
}

Invocation& Invocation::PlanFlag(const char* flag) {
  // Like the other modifiers below, this needs at least one word to exist already, since back() on
  // an empty vector is undefined.
  words_.back().plan_flag = flag;
  return *this;
}

Invocation& Invocation::PlanWhen(bool when) {
  words_.back().in_plan = when;
  return *this;
}

Invocation& Invocation::PlanMasked() {
  words_.back().plan_masked = true;
  return *this;
}

Invocation& Invocation::RunOnly() { return PlanWhen(false); }

Invocation& Invocation::PlanOrder(std::vector<std::string> flags) {
  plan_order_ = std::move(flags);
  return *this;
}

Invocation& Invocation::LeaveOutOfRun(const std::string& flag) {
  // Every word with this flag is affected, and a flag that is not present is silently ignored. The
  // plan's condition is untouched, so PlanText still shows the word.
  for (Word& w : words_) {
    if (w.flag == flag) w.in_run = false;
  }
  return *this;
}

Invocation& Invocation::RenameInRun(const std::string& flag, const char* name) {
  for (Word& w : words_) {
    if (w.flag != flag) continue;
    // The plan keeps the name the description gave.
    if (w.plan_flag.empty()) w.plan_flag = w.flag;
    // From here on the word is found by its new name only, so a later LeaveOutOfRun or RenameInRun
    // must use that one. A second rename keeps the plan name saved by the first, and a password
    // word keeps the --password it began with.
    w.flag = name;
  }
  return *this;
}

std::vector<std::string> Invocation::Argv(const std::string& sealed_password) const {
  std::vector<std::string> argv{subcommand_};
  for (const Word& w : words_) {
    if (!w.in_run) continue;
    // Flag and value are separate elements, so a value with spaces stays one argument and needs no
    // quoting.
    argv.push_back(w.flag);
    // This must be tested before `value`, because a password word also has a value, the empty
    // placeholder, which would be sent instead.
    if (w.password) {
      argv.push_back(sealed_password);
    } else if (w.value) {
      argv.push_back(*w.value);
    }
  }
  return argv;
}

std::vector<const Invocation::Word*> Invocation::Ordered(const std::vector<std::string>& order) const {
  // The pointers refer to elements of words_, so they are valid only until a word is added or the
  // Invocation goes away. Words are returned whatever their conditions, and the callers filter
  // them.
  std::vector<const Word*> out;
  // With words --a, --b, --c and the order {--c, --x}, this pass yields --c and skips the unknown
  // --x; the second pass adds --a and --b. A flag named twice in `order` would be returned twice.
  for (const std::string& flag : order) {
    for (const Word& w : words_) {
      if (w.flag == flag) out.push_back(&w);
    }
  }
  for (const Word& w : words_) {
    if (std::find(order.begin(), order.end(), w.flag) == order.end()) out.push_back(&w);
  }
  return out;
}

std::string Invocation::PlanText() const {
  std::vector<std::string> shown{subcommand_};
  // Sorting uses the run's flag, and the plan's name is substituted only when printing, so
  // plan_order_ lists --secure-password rather than --password.
  for (const Word* w : Ordered(plan_order_)) {
    if (!w->in_plan) continue;
    shown.push_back(w->plan_flag.empty() ? w->flag : w->plan_flag);
    if (w->plan_masked) {
      shown.push_back(kMaskedPassword);
    } else if (w->value) {
      shown.push_back(*w->value);
    }
  }
  return fmt::format("{}", fmt::join(shown, " "));
}

std::string Invocation::RunText(const std::vector<std::string>& first) const {
  std::vector<std::string> shown{subcommand_};
  for (const Word* w : Ordered(first)) {
    if (!w->in_run) continue;
    shown.push_back(w->flag);
    // Both marks are checked because QueryLine's password is an ordinary value, marked only by
    // PlanMasked. Testing `password` alone would print it in clear in the progress text.
    if (w->password || w->plan_masked) {
      shown.push_back(kMaskedPassword);
    } else if (w->value) {
      shown.push_back(*w->value);
    }
  }
  return fmt::format("{}", fmt::join(shown, " "));
}

// --- the subcommands ---

namespace {

// The host words of add-aggregator and add-leaf; the host flag is always
// written (the client refuses a record without a host first).
Invocation HostLine(const char* subcommand, const std::string& host, int64_t port, const std::string& user,
                    const std::string& password) {
  Invocation line(subcommand);
  // An empty password means none here, so the flag is omitted. The builders that take an optional
  // password test has_value() instead, and there a set but empty one still produces the flag.
  line.Value("--host", host).Int("--port", port).Text("--user", user).Password(!password.empty());
  return line;
}

}  // namespace

Invocation AddAggregatorLine(const AddAggregatorArgs& args) {
  return HostLine("add-aggregator", args.Host, args.Port, args.User, args.Password);
}

Invocation AddLeafLine(const AddLeafArgs& args) {
  Invocation line = HostLine("add-leaf", args.Host, args.Port, args.User, args.Password);
  // Appended after the host words, so it follows the password in both run and plan; group 0 is
  // left out.
  line.Int("--availability-group", args.AvailabilityGroup);
  return line;
}

Invocation BootstrapAggregatorLine(const BootstrapAggregatorArgs& args) {
  Invocation line("bootstrap-aggregator");
  // PlanWhen(true) applies to --dravik-id alone: with an empty ID the run omits the flag, while
  // the plan shows it with an empty value.
  line.Value("--host", args.Host).Text("--dravik-id", args.DravikID).PlanWhen(true);
  return line;
}

Invocation ChangeRootPasswordLine(const ChangeRootPasswordArgs& args) {
  Invocation line("change-root-password");
  // The plan order differs from the run's only in placing the password ahead of --fix-secure-key.
  line.Ids(args.DravikIDs)
      .Switch("--all", args.All)
      .Switch("--fix-secure-key", args.FixSecureKey)
      .Password(args.Password.has_value())
      .PlanOrder({"--dravik-id", "--all", "--secure-password", "--fix-secure-key"});
  return line;
}

Invocation CreateNodeLine(const CreateNodeArgs& args) {
  Invocation line("create-node");
  // RunOnly near the end covers just --timeout, which is why the plan order does not name it. The
  // timeout's number is sent with an "s" suffix, and zero drops the word.
  line.Text("--auditlogsdir", args.AuditlogsDir)
      .Text("--base-install-dir", args.BaseInstallDir)
      .Text("--dravik-config", args.ConfigPath)
      .Text("--datadir", args.DataDir)
      .Switch("--no-start", args.NoStart)
      .Switch("--disable-auto-restart", args.DisableAutoRestart)
      .Text("--plancachedir", args.PlancacheDir)
      .Int("--port", args.Port)
      .Text("--tracelogsdir", args.TracelogsDir)
      .Text("--bind-address", args.BindAddress)
      .Password(args.Password.has_value())
      .Text("--ssl-fips-mode", args.SslFipsMode)
      .Value("--timeout", std::to_string(args.Timeout) + "s", args.Timeout != 0)
      .RunOnly()
      .PlanOrder({"--port", "--bind-address", "--auditlogsdir", "--base-install-dir", "--dravik-config",
                  "--datadir", "--plancachedir", "--tracelogsdir", "--no-start", "--disable-auto-restart",
                  "--secure-password", "--ssl-fips-mode"});
  return line;
}

Invocation DeleteNodeLine(const DeleteNodeArgs& args) {
  Invocation line("delete-node");
  line.Ids(args.DravikIDs).Switch("--all", args.All).Switch("--stop", args.Stop);
  return line;
}

Invocation DescribeNodeLine(const DescribeNodeArgs& args) {
  Invocation line("describe-node");
  line.Value("--dravik-id", args.DravikID);
  const dravik::PropertyWrapper& property = args.PropertyWrapper;
  // These two cases take their text from the wrapper's own String(), while the remaining
  // properties use the enumerator's name. Unspecified adds no --property at all.
  switch (property.Name) {
    case dravik::Property::Unspecified:
      break;
    case dravik::Property::Config:
    case dravik::Property::Variables:
      line.Value("--property", property.String());
      break;
    default:
      line.Value("--property", dravik::String(property.Name));
  }
  return line;
}

Invocation EnableHighAvailabilityLine(const EnableHighAvailabilityArgs& args) {
  Invocation line("enable-high-availability");
  // Each RunOnly hides one word, the one before it. The user, the password and
  // --skip-colocate-check are therefore absent from the plan, while --skip-disk-check appears
  // there when set.
  line.Text("--user", args.User)
      .RunOnly()
      .Password(!args.Password.empty())
      .RunOnly()
      .Switch("--skip-disk-check", args.SkipDiskCheck)
      .Switch("--skip-colocate-check", args.SkipColocateCheck)
      .RunOnly();
  return line;
}

Invocation ListNodesLine(const ListNodesArgs* args) {
  Invocation line("list-nodes");
  if (args) {
    line.Enum("--role", args->Role)
        .Enum("--process-state", args->ProcessState)
        .Int("--availability-group", args->AvailabilityGroup);
  }
  return line;
}

Invocation OptimizeLine(const OptimizeArgs& args) {
  Invocation line("optimize");
  // Presence decides, not the number, so a percentage explicitly set to 0 is still sent.
  // value_or(0) merely supplies text for the unset case, since the argument is evaluated either
  // way.
  line.Switch("--no-numa", args.NoNuma)
      .Value("--memory-percentage", std::to_string(args.MemoryPercentage.value_or(0)),
             args.MemoryPercentage.has_value());
  return line;
}

Invocation PrintSecureNodePasswordLine(const PrintSecureNodePasswordArgs& args) {
  Invocation line("print-secure-node-password");
  line.Value("--dravik-id", args.DravikID);
  return line;
}

Invocation QueryLine(const QueryArgs& args) {
  Invocation line("query");
  // The password goes through Value rather than Password, so Argv sends this text and ignores its
  // sealed_password argument. The last switch inverts its field: --strict-mode is given unless
  // DisableStrictMode is set.
  line.Value("--dravik-id", args.DravikID)
      .Value("--sql", args.SQL)
      .Value("--password", args.Password.value_or(""), args.Password.has_value())
      .PlanMasked()
      .Text("--user", args.User)
      .Value("--row-timeout", base::core::FormatDuration(args.RowTimeout), args.RowTimeout.count() != 0)
      .Switch("--strict-mode", !args.DisableStrictMode);
  return line;
}

Invocation RegisterNodeLine(const RegisterNodeArgs& args) {
  Invocation line("register-node");
  // RunOnly applies to --read-only-cnf alone. The plan also moves --force behind --ssl-fips-mode.
  line.Text("--dravik-config", args.ConfigPath)
      .Text("--auditlogsdir", args.AuditlogsDir)
      .Text("--datadir", args.DataDir)
      .Text("--plancachedir", args.PlancacheDir)
      .Text("--tracelogsdir", args.TracelogsDir)
      .Int("--port", args.Port)
      .Text("--pid-file", args.PidFile)
      .Password(!args.Password.empty())
      .Switch("--force", args.Force)
      .Switch("--read-only-cnf", args.ReadOnlyCnf)
      .RunOnly()
      .Text("--ssl-fips-mode", args.SslFipsMode)
      .PlanOrder({"--dravik-config", "--auditlogsdir", "--datadir", "--plancachedir", "--tracelogsdir", "--port",
                  "--pid-file", "--secure-password", "--ssl-fips-mode", "--force"});
  return line;
}

Invocation RemoveAggregatorLine(const RemoveAggregatorArgs& args) {
  Invocation line("remove-aggregator");
  // Unlike in HostLine, an empty host leaves the flag out here.
  line.Text("--host", args.Host).Int("--port", args.Port);
  return line;
}

Invocation RemoveLeafLine(const RemoveLeafArgs& args) {
  Invocation line("remove-leaf");
  line.Text("--host", args.Host).Int("--port", args.Port).Switch("--force", args.Force);
  return line;
}

Invocation RestartNodeLine(const RestartNodeArgs& args) {
  Invocation line("restart-node");
  line.Ids(args.DravikIDs)
      .Switch("--all", args.All)
      .Switch("--disable-auto-restart", args.DisableAutoRestart);
  return line;
}

Invocation StartNodeLine(const StartNodeArgs& args) {
  Invocation line("start-node");
  // The role filter reaches the run but not the plan, whereas StopNodeLine shows it in both.
  line.Ids(args.DravikIDs)
      .Enum("--role", args.Role)
      .RunOnly()
      .Switch("--all", args.All)
      .Switch("--disable-auto-restart", args.DisableAutoRestart);
  return line;
}

Invocation StopNodeLine(const StopNodeArgs& args) {
  Invocation line("stop-node");
  line.Ids(args.DravikIDs).Enum("--role", args.Role).Switch("--all", args.All);
  return line;
}

Invocation UnregisterNodeLine(const UnregisterNodeArgs& args) {
  Invocation line("unregister-node");
  line.Ids(args.DravikIDs).Switch("--all", args.All);
  return line;
}

Invocation UpdateConfigLine(const UpdateConfigArgs& args) {
  Invocation line("update-config");
  // PlanFlag must directly follow the switch it renames: the run sends --set-global and the plan
  // reads --global.
  line.Ids(args.DravikIDs)
      .Switch("--all", args.All)
      .Text("--key", args.Key)
      .Text("--value", args.Value)
      .Switch("--set-global", args.Global)
      .PlanFlag("--global")
      .Switch("--reset", args.Reset);
  return line;
}

Invocation UpdateNodeBasedirLine(const UpdateNodeBasedirArgs& args) {
  Invocation line("update-node-basedir");
  // --dravik-id is unconditional here, whereas both path words disappear when empty.
  line.Text("--target-path", args.TargetPath)
      .Text("--rename-to", args.RenameTo)
      .Value("--dravik-id", args.DravikID)
      .Switch("--disable-auto-restart", args.DisableAutoRestart)
      .Switch("--force", args.Force);
  return line;
}

}  // namespace traskel::db::dravikctl::client

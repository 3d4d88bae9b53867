/*
 * Carries out the uninstall command as a plan followed by an action. The plan chooses and connects
 * the hosts, settles the package format, checks the hosts in parallel and returns the text to
 * confirm; the action removes the packages in parallel and prints the reports. Both closures share
 * one heap record: the plan writes the hosts and package type there and the action reads them, so
 * the plan has to run first. Failures before the confirmation text come back as the plan's error.
 */
#include <fmt/format.h>

#include <mutex>

#include "deploy/cmd/commands.h"
#include "deploy/cmd/hosts.h"
#include "deploy/uninstall/uninstall.h"
#include "io/manager.h"
#include "traskel/outputv1/common.h"
#include "util/errors.h"
#include "util/outline/outline.h"
#include "util/worker_pool.h"

namespace deploy::cmd {

namespace {

// The removers over the low-level record.
class Removers final : public uninstall::OneRemover, public uninstall::AllRemover {
 public:
  // Holds a reference only, so the commands object must outlive this adapter.
  explicit Removers(lowlevel::Commands& commands) : commands_(commands) {}
  util::Error UninstallOne(const util::ContextPtr& ctx, Env& env, const HostPtr& host,
                           traskel::system::pkg::Type type, const std::string& version) override {
    return commands_.UninstallOne(ctx, env, host, type, version);
  }
  util::Error UninstallAll(const util::ContextPtr& ctx, Env& env, const HostPtr& host,
                           traskel::system::pkg::Type type) override {
    return commands_.UninstallAll(ctx, env, host, type);
  }

 private:
  lowlevel::Commands& commands_;
};

outline::Tree uninstallAllCommitMessage(const std::vector<HostPtr>& hosts) {
  outline::Tree hosts_tree;
  for (const auto& h : hosts) hosts_tree.Add(h->Hostname());
  return outline::Outline(
      {"Traskel will uninstall all versions of quarneldb-server on the following hosts:",
       hosts_tree});
}

outline::Tree uninstallOneCommitMessage(const std::vector<HostPtr>& hosts,
                                        const std::string& version) {
  outline::Tree lines;
  for (const auto& h : hosts) {
    lines.Add(fmt::format("Uninstall quarneldb-server version {} on {}", version, h->Hostname()));
  }
  return outline::Outline({"Traskel will perform the following actions:", lines});
}

}  // namespace

// Passes when exactly one of a version and the all-versions flag is given, and explicit hosts are
// not combined with the all-hosts flag. Giving neither hosts nor that flag passes here too. The
// first broken rule decides the error returned.
util::Error ValidateUninstallOptions(const UninstallOptions& o) {
  if (!o.Version.empty() && o.AllVersions) {
    return util::Make<util::IncompatibleFlagsError>("uninstall", "--version", "--all-versions");
  }
  if (o.Version.empty() && !o.AllVersions) {
    return util::MakeError("either --version or --all-versions must be provided");
  }
  if (!o.Hosts.empty() && o.All) {
    return util::Make<util::IncompatibleFlagsError>("uninstall", "--host", "--all");
  }
  return {};
}

util::ActionWithPlan UninstallActionWithPlan(Env& env, lowlevel::Commands& commands,
                                             UninstallOptions options) {
  // The type stays empty until the plan has settled it; the action dereferences it without a
  // check.
  struct Shared {
    UninstallOptions options;
    util::ContextPtr ctx;
    std::vector<HostPtr> hosts;
    std::optional<traskel::system::pkg::Type> type;
  };
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->ctx = env.BackgroundCtx;

  // The environment and the commands are captured by reference and must outlive the returned
  // object; the shared record is kept alive by the closures themselves.
  util::Plan plan = [&env, &commands, shared]() -> util::Result<outline::MaybeTree> {
    const auto& o = shared->options;
    auto hosts = ChooseHosts(env, o.Hosts, o.All);
    if (!hosts.ok()) return hosts.error();
    shared->hosts = *hosts;
    if (auto err = ConnectHosts(shared->ctx, env, shared->hosts)) return err;
    // A format forced by the options wins, and detection on the hosts runs only without one.
    auto type = o.ForcePackageFormat.PackageManager();
    if (!type) {
      auto detected = commands.DetectPackageManager(shared->ctx, env, shared->hosts);
      if (!detected.ok()) return detected.error();
      type = *detected;
    }
    shared->type = *type;
    if (auto err = RaiseForPackageManager(shared->ctx, env, shared->hosts, *type)) return err;

    util::ErrorChan errs;
    std::vector<util::ParallelWorkUnit> units;
    for (const auto& host : shared->hosts) {
      // Host and type are copied into the unit, since the type is a local of the plan.
      units.push_back([&env, &commands, shared, host, sender = errs.Sender(),
                       type = *type](const util::ContextPtr& ctx) {
        const auto& o = shared->options;
        util::Error err = o.AllVersions
                              ? commands.CheckUninstallAll(ctx, env, host, type, o.IgnoreNodesExistError)
                              : commands.CheckUninstallOne(ctx, env, host, type, o.Version);
        if (err) sender->Send(err);
      });
    }
    auto cancel = util::NewDoneChan();
    auto finished =
        util::ParallelExecuteWithCancel(shared->ctx, env.Parallelism, std::move(units), cancel);
    // For all versions every failure is gathered and the messages are joined by line breaks, so
    // "a" and "b" give "a\nb". For one version the first error is enough, and the cancel channel
    // is handed over with it.
    if (o.AllVersions) {
      auto failures = util::CollectAllErrors(finished, errs);
      if (!failures.empty()) {
        std::string text;
        for (const auto& f : failures) text += (text.empty() ? "" : "\n") + f.Message();
        return util::MakeError(text);
      }
    } else if (auto err = util::CollectFirstError(finished, errs, cancel)) {
      return err;
    }
    // An empty tree means there is nothing to do, for which RunUninstall has its own text.
    if (shared->hosts.empty()) return outline::MaybeTree();
    return outline::MaybeTree(o.AllVersions ? uninstallAllCommitMessage(shared->hosts)
                                            : uninstallOneCommitMessage(shared->hosts, o.Version));
  };

  util::Action action = [&env, &commands, shared]() -> util::Error {
    const auto& o = shared->options;
    // The helpers get this object by reference, so the pointer is held until the reports have been
    // printed.
    auto removers = std::make_shared<Removers>(commands);
    // With one version the room equals the host count, so 3 hosts give 3; with all versions it is
    // 0.
    size_t room = o.AllVersions ? 0 : shared->hosts.size();
    auto reports = std::make_shared<uninstall::Reports>(room);
    std::vector<util::ParallelWorkUnit> units;
    for (const auto& host : shared->hosts) {
      units.push_back(o.AllVersions
                          ? uninstall::AllHelper(env, host, *shared->type, *removers, reports)
                          : uninstall::OneHelper(env, host, *shared->type, *removers, reports,
                                                 o.Version));
    }
    auto finished = util::ParallelExecuteWithCancel(shared->ctx, env.Parallelism,
                                                    std::move(units), util::NewDoneChan());
    return uninstall::PrintReports(env, *reports, finished, static_cast<int>(shared->hosts.size()),
                                   o.AllVersions ? "" : o.Version);
  };
  return util::ActionWithPlan(std::move(action), std::move(plan));
}

util::Error RunUninstall(Env& env, lowlevel::Commands& commands, UninstallOptions& o) {
  // The options are copied here, so moving them into the shared record leaves the caller's object
  // intact.
  return UninstallActionWithPlan(env, commands, o)
      .WithStandardQuestion()
      .WithIOManager(*env.Io)
      .WithOutputOnSuccess(traskel::outputv1::Success{})
      .WithOutputOnNoPlan(traskel::outputv1::Text("There are no hosts where to uninstall quarneldb-server"))
      .CommitAndExecute();
}

}  // namespace deploy::cmd

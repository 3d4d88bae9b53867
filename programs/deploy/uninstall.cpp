#include <fmt/format.h>

#include <mutex>

#include "base/concurrency/worker_pool.h"
#include "base/core/errors.h"
#include "base/core/interrupt.h"
#include "base/io/manager.h"
#include "base/proc/signals.h"
#include "base/text/outline/outline.h"
#include "model/outputv1/common.h"
#include "ops/uninstall/uninstall.h"
#include "programs/deploy/commands.h"
#include "programs/deploy/hosts.h"

namespace deploy::cmd {

namespace {

// The removers over the low-level record.
class Removers final : public uninstall::OneRemover, public uninstall::AllRemover {
 public:
  // The removals run on `work`, not on the pool's context.
  Removers(lowlevel::Commands& commands, util::ContextPtr work)
      : commands_(commands), work_(std::move(work)) {}
  util::Error UninstallOne(const util::ContextPtr&, Env& env, const HostPtr& host,
                           traskel::system::pkg::Type type, const std::string& version) override {
    return commands_.UninstallOne(work_, env, host, type, version);
  }
  util::Error UninstallAll(const util::ContextPtr&, Env& env, const HostPtr& host,
                           traskel::system::pkg::Type type) override {
    return commands_.UninstallAll(work_, env, host, type);
  }

 private:
  lowlevel::Commands& commands_;
  util::ContextPtr work_;
};

// How long removals under way may take after an interrupt, and the look at
// what the hosts still hold.
constexpr std::chrono::minutes kRemovalUndoLimit{3};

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

io::ActionWithPlan UninstallActionWithPlan(Env& env, lowlevel::Commands& commands, UninstallOptions options) {
  struct Shared {
    UninstallOptions options;
    util::ContextPtr ctx;
    std::vector<HostPtr> hosts;
    std::optional<traskel::system::pkg::Type> type;
  };
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->ctx = env.BackgroundCtx;

  io::Plan plan = [&env, &commands, shared]() -> util::Result<outline::MaybeTree> {
    const auto& o = shared->options;
    auto hosts = ChooseHosts(env, o.Hosts, o.All);
    if (!hosts.ok()) return hosts.error();
    shared->hosts = *hosts;
    if (auto err = ConnectHosts(shared->ctx, env, shared->hosts)) return err;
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
    if (shared->hosts.empty()) return outline::MaybeTree();
    return outline::MaybeTree(o.AllVersions ? uninstallAllCommitMessage(shared->hosts)
                                            : uninstallOneCommitMessage(shared->hosts, o.Version));
  };

  io::Action action = [&env, &commands, shared]() -> util::Error {
    const auto& o = shared->options;
    // The program does not cut a removal under way short: a package program
    // stopped half-way leaves a package half removed and its lock taken. An
    // interrupt keeps the hosts not yet begun from starting; the removals
    // under way end on the undo's context (the next interrupt abandons
    // them). Their commands run in sessions of their own, so that a
    // terminal's Ctrl-C reaches the program alone and not their ssh; the
    // hosts that still hold a package are then read again and named.
    struct Watch {
      util::UndoContext undo;
      std::mutex mu;
      std::vector<util::Subscription> subs;
      void Drop() {
        std::vector<util::Subscription> dropped;
        std::lock_guard lock(mu);
        dropped.swap(subs);
      }
    };
    auto watch = std::make_shared<Watch>();
    auto [work, end_work] = util::WithCancel(util::Context::Background());
    util::Subscription interrupted = shared->ctx->OnDone([watch, end_work = end_work] {
      util::ContextPtr undoing = watch->undo.Begin(kRemovalUndoLimit);
      util::Subscription sub = undoing->OnDone(end_work);
      std::lock_guard lock(watch->mu);
      watch->subs.push_back(std::move(sub));
    });
    auto removers = std::make_shared<Removers>(commands, work);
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
    util::Error err = uninstall::PrintReports(env, *reports, finished,
                                              static_cast<int>(shared->hosts.size()),
                                              o.AllVersions ? "" : o.Version);
    interrupted.Release();
    end_work();
    watch->Drop();
    if (!shared->ctx->Done()) return err;
    // Interrupted: what the hosts hold now, read on the undo's context.
    util::ContextPtr undoing = watch->undo.Begin(kRemovalUndoLimit);
    env.Io->Spin("Reading the server packages the hosts still hold").Ignore();
    std::vector<std::string> holding;
    // Named for the command that finishes: with --version, the hosts that
    // still hold that version, which it can remove.
    std::vector<std::string> lines =
        PackagesLeft(undoing, env, shared->hosts, *shared->type, &holding, o.AllVersions ? "" : o.Version);
    env.Io->StopSpin();
    if (holding.empty()) return util::ErrInterrupted;
    std::string note = o.AllVersions ? "Interrupted: these hosts still hold quarneldb-server:"
                                     : "Interrupted: these hosts still hold quarneldb-server " + o.Version + ":";
    for (const auto& line : lines) note += "\n  · " + line;
    note += fmt::format("\nRun 'plenk-deploy uninstall {} {}' to finish.",
                        o.AllVersions ? std::string("--all-versions") : "--version " + o.Version,
                        HostFlags(holding));
    return util::Make<util::InterruptedLeaving>(note);
  };
  return io::ActionWithPlan(std::move(action), std::move(plan));
}

util::Error RunUninstall(Env& env, lowlevel::Commands& commands, UninstallOptions& o) {
  return UninstallActionWithPlan(env, commands, o)
      .WithStandardQuestion()
      .WithIOManager(*env.Io)
      .WithOutputOnSuccess(traskel::outputv1::Success{})
      .WithOutputOnNoPlan(traskel::outputv1::Text("There are no hosts where to uninstall quarneldb-server"))
      .CommitAndExecute();
}

}  // namespace deploy::cmd

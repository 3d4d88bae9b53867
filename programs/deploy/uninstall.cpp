/*
 * Removes quarneldb-server from a set of hosts, either one version or every version, in two phases
 * that share one heap-held state. The plan phase picks and connects the hosts, settles the package
 * type, asks each host whether the removal is possible, and returns the text to confirm. The
 * action phase then removes in parallel from the hosts and with the type that the plan stored, so
 * it needs a plan that succeeded first. An interrupt during the action stops further hosts from
 * starting, gives removals under way a time limit, and turns the result into a list of hosts that
 * still hold the package.
 */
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

namespace traskel::programs::deploy {

namespace {

// The removers over the low-level record.
class Removers final : public ops::uninstall::OneRemover, public ops::uninstall::AllRemover {
 public:
  // The removals run on `work`, not on the pool's context.
  Removers(ops::packages::Commands& commands, base::core::ContextPtr work)
      : commands_(commands), work_(std::move(work)) {}
  base::core::Error UninstallOne(const base::core::ContextPtr&, Env& env, const HostPtr& host, fleet::pkg::Type type,
                                 const std::string& version) override {
    // The context handed in is left unnamed and replaced by work_. The pool runs on the program's
    // context, which an interrupt ends, so passing it on would cut this removal short.
    return commands_.UninstallOne(work_, env, host, type, version);
  }
  base::core::Error UninstallAll(const base::core::ContextPtr&, Env& env, const HostPtr& host,
                                 fleet::pkg::Type type) override {
    return commands_.UninstallAll(work_, env, host, type);
  }

 private:
  // Held by reference, so the Commands object has to outlive every removal.
  ops::packages::Commands& commands_;
  base::core::ContextPtr work_;
};

// How long removals under way may take after an interrupt, and the look at
// what the hosts still hold.
constexpr std::chrono::minutes kRemovalUndoLimit{3};

base::text::outline::Tree uninstallAllCommitMessage(const std::vector<HostPtr>& hosts) {
  base::text::outline::Tree hosts_tree;
  for (const auto& h : hosts) hosts_tree.Add(h->Hostname());
  return base::text::outline::Outline(
      {"Traskel will uninstall all versions of quarneldb-server on the following hosts:", hosts_tree});
}

// One line per host, for example "Uninstall quarneldb-server version 1.2.3 on h1".
base::text::outline::Tree uninstallOneCommitMessage(const std::vector<HostPtr>& hosts, const std::string& version) {
  base::text::outline::Tree lines;
  for (const auto& h : hosts) {
    lines.Add(fmt::format("Uninstall quarneldb-server version {} on {}", version, h->Hostname()));
  }
  return base::text::outline::Outline({"Traskel will perform the following actions:", lines});
}

}  // namespace

// Exactly one of Version and AllVersions has to be given: both together and neither are refused.
// Hosts and All may not be combined, but leaving both out passes here.
base::core::Error ValidateUninstallOptions(const UninstallOptions& o) {
  if (!o.Version.empty() && o.AllVersions) {
    return base::core::Make<base::core::IncompatibleFlagsError>("uninstall", "--version", "--all-versions");
  }
  if (o.Version.empty() && !o.AllVersions) {
    return base::core::MakeError("either --version or --all-versions must be provided");
  }
  if (!o.Hosts.empty() && o.All) {
    return base::core::Make<base::core::IncompatibleFlagsError>("uninstall", "--host", "--all");
  }
  return {};
}

base::io::ActionWithPlan UninstallActionWithPlan(Env& env, ops::packages::Commands& commands,
                                                 UninstallOptions options) {
  // Carries results from the plan to the action. The plan fills hosts and type; the action
  // dereferences type without a check, which holds only after a plan that got past the package
  // manager step.
  struct Shared {
    UninstallOptions options;
    base::core::ContextPtr ctx;
    std::vector<HostPtr> hosts;
    std::optional<fleet::pkg::Type> type;
  };
  // Both lambdas run after this function has returned, so they share ownership of the state. They
  // hold env and commands by reference only, and those must outlive the returned object.
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->ctx = env.BackgroundCtx;

  base::io::Plan plan = [&env, &commands, shared]() -> base::core::Result<base::text::outline::MaybeTree> {
    const auto& o = shared->options;
    auto hosts = ChooseHosts(env, o.Hosts, o.All);
    if (!hosts.ok()) return hosts.error();
    shared->hosts = *hosts;
    if (auto err = ConnectHosts(shared->ctx, env, shared->hosts)) return err;
    // A forced package format wins; the hosts are asked, over the connections just made, only when
    // none was given.
    auto type = o.ForcePackageFormat.PackageManager();
    if (!type) {
      auto detected = commands.DetectPackageManager(shared->ctx, env, shared->hosts);
      if (!detected.ok()) return detected.error();
      type = *detected;
    }
    shared->type = *type;
    if (auto err = RaiseForPackageManager(shared->ctx, env, shared->hosts, *type)) return err;

    base::concurrency::ErrorChan errs;
    std::vector<base::concurrency::ParallelWorkUnit> units;
    for (const auto& host : shared->hosts) {
      // Each unit copies the host, the type and the shared pointer, and sends at most one error. A
      // unit whose check passes sends nothing.
      units.push_back(
          [&env, &commands, shared, host, sender = errs.Sender(), type = *type](const base::core::ContextPtr& ctx) {
            const auto& o = shared->options;
            base::core::Error err = o.AllVersions
                                        ? commands.CheckUninstallAll(ctx, env, host, type, o.IgnoreNodesExistError)
                                        : commands.CheckUninstallOne(ctx, env, host, type, o.Version);
            if (err) sender->Send(err);
          });
    }
    auto cancel = base::concurrency::NewDoneChan();
    auto finished =
        base::concurrency::ParallelExecuteWithCancel(shared->ctx, env.Parallelism, std::move(units), cancel);
    // With all versions every host's failure is gathered and joined by newlines, so two failing
    // hosts give a two-line message. With one version the first error is returned, and the cancel
    // channel is handed over so that the remaining checks can be called off.
    if (o.AllVersions) {
      auto failures = base::concurrency::CollectAllErrors(finished, errs);
      if (!failures.empty()) {
        std::string text;
        for (const auto& f : failures) text += (text.empty() ? "" : "\n") + f.Message();
        return base::core::MakeError(text);
      }
    } else if (auto err = base::concurrency::CollectFirstError(finished, errs, cancel)) {
      return err;
    }
    // No hosts means an empty tree instead of a heading with nothing under it; RunUninstall sets
    // the output for a run without a plan.
    if (shared->hosts.empty()) return base::text::outline::MaybeTree();
    return base::text::outline::MaybeTree(o.AllVersions ? uninstallAllCommitMessage(shared->hosts)
                                                        : uninstallOneCommitMessage(shared->hosts, o.Version));
  };

  base::io::Action action = [&env, &commands, shared]() -> base::core::Error {
    const auto& o = shared->options;
    // The program does not cut a removal under way short: a package program
    // stopped half-way leaves a package half removed and its lock taken. An
    // interrupt keeps the hosts not yet begun from starting; the removals
    // under way end on the undo's context (the next interrupt abandons
    // them). Their commands run in sessions of their own, so that a
    // terminal's Ctrl-C reaches the program alone and not their ssh; the
    // hosts that still hold a package are then read again and named.
    struct Watch {
      base::proc::UndoContext undo;
      std::mutex mu;
      // Keeps the link from the undo's context to end_work until Drop. The mutex guards it because
      // the interrupt callback adds to it while the action may be emptying it.
      std::vector<base::core::Subscription> subs;
      void Drop() {
        // Declared before the lock, so it is destroyed after the lock is released. The
        // subscriptions thus go away without mu held.
        std::vector<base::core::Subscription> dropped;
        std::lock_guard lock(mu);
        dropped.swap(subs);
      }
    };
    auto watch = std::make_shared<Watch>();
    // Derived from Background and not from shared->ctx, so an interrupt does not end it directly.
    // It ends through end_work alone.
    auto [work, end_work] = base::core::WithCancel(base::core::Context::Background());
    // The chain on an interrupt: shared->ctx ends, the undo begins with its three-minute limit,
    // and when the undo's context ends in turn, end_work cancels the removals still running.
    base::core::Subscription interrupted = shared->ctx->OnDone([watch, end_work = end_work] {
      base::core::ContextPtr undoing = watch->undo.Begin(kRemovalUndoLimit);
      base::core::Subscription sub = undoing->OnDone(end_work);
      std::lock_guard lock(watch->mu);
      watch->subs.push_back(std::move(sub));
    });
    // The helpers get *removers and not the shared pointer, so this local keeps the object alive
    // while the units run.
    auto removers = std::make_shared<Removers>(commands, work);
    size_t room = o.AllVersions ? 0 : shared->hosts.size();
    auto reports = std::make_shared<ops::uninstall::Reports>(room);
    std::vector<base::concurrency::ParallelWorkUnit> units;
    for (const auto& host : shared->hosts) {
      units.push_back(o.AllVersions
                          ? ops::uninstall::AllHelper(env, host, *shared->type, *removers, reports)
                          : ops::uninstall::OneHelper(env, host, *shared->type, *removers, reports, o.Version));
    }
    // The pool runs on shared->ctx, which is what keeps unstarted hosts from beginning after an
    // interrupt. The cancel channel is not kept, so unlike in the plan a failure on one host is
    // not used here to stop the others.
    auto finished = base::concurrency::ParallelExecuteWithCancel(shared->ctx, env.Parallelism, std::move(units),
                                                                 base::concurrency::NewDoneChan());
    base::core::Error err = ops::uninstall::PrintReports(
        env, *reports, finished, static_cast<int>(shared->hosts.size()), o.AllVersions ? "" : o.Version);
    // Taken down only after PrintReports has returned, since end_work would cancel removals still
    // running on the work context.
    interrupted.Release();
    end_work();
    watch->Drop();
    // The removal's own error counts only without an interrupt. Otherwise it is dropped, and the
    // answer comes from what the hosts hold now.
    if (!shared->ctx->Done()) return err;
    // Interrupted: what the hosts hold now, read on the undo's context.
    base::core::ContextPtr undoing = watch->undo.Begin(kRemovalUndoLimit);
    env.Io->Spin("Reading the server packages the hosts still hold").Ignore();
    std::vector<std::string> holding;
    // Named for the command that finishes: with --version, the hosts that
    // still hold that version, which it can remove.
    std::vector<std::string> lines =
        PackagesLeft(undoing, env, shared->hosts, *shared->type, &holding, o.AllVersions ? "" : o.Version);
    env.Io->StopSpin();
    // With nothing left on the hosts there is nothing to finish, so the plain interrupt error is
    // enough, even if the interrupt came after the last removal.
    if (holding.empty()) return base::core::ErrInterrupted;
    std::string note = o.AllVersions ? "Interrupted: these hosts still hold quarneldb-server:"
                                     : "Interrupted: these hosts still hold quarneldb-server " + o.Version + ":";
    for (const auto& line : lines) note += "\n  · " + line;
    // Repeats the mode of this run, so version 1.2.3 gives "--version 1.2.3", and limits the hosts
    // to those in holding.
    note += fmt::format("\nRun 'plenk-deploy uninstall {} {}' to finish.",
                        o.AllVersions ? std::string("--all-versions") : "--version " + o.Version,
                        HostFlags(holding));
    return base::core::Make<base::core::InterruptedLeaving>(note);
  };
  return base::io::ActionWithPlan(std::move(action), std::move(plan));
}

// The options are passed by value, so the caller's o is copied and stays intact.
base::core::Error RunUninstall(Env& env, ops::packages::Commands& commands, UninstallOptions& o) {
  return UninstallActionWithPlan(env, commands, o)
      .WithStandardQuestion()
      .WithIOManager(*env.Io)
      .WithOutputOnSuccess(model::outputv1::Success{})
      .WithOutputOnNoPlan(model::outputv1::Text("There are no hosts where to uninstall quarneldb-server"))
      .CommitAndExecute();
}

}  // namespace traskel::programs::deploy

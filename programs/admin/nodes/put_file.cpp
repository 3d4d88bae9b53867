// put-file: one local file copied to the same absolute path on chosen hosts,
// in parallel, after every host was reached and checked for the target.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/core/errors.h"
#include "base/core/textcompat.h"
#include "base/fs/fs.h"
#include "base/io/api.h"
#include "base/text/outline/outline.h"
#include "programs/admin/nodes/files_autostart.h"

namespace traskel::programs::admin::nodes {

using model::env::Env;

namespace {

// The directories that a copy creates on the way to its target: writable by
// their owner only, so that nobody else can swap or remove the copied file.
constexpr base::fs::Mode kTargetDirMode = 0755;

// The hosts that will receive the file. Hosts whose check failed are
// printed and left out, and end the command unless `force`; so do hosts
// where the target already exists (`force` overwrites it).
base::core::Result<HostConnections> CheckFileOnHosts(const base::core::ContextPtr& ctx, Env& env,
                                                     const HostConnections& hosts, const std::string& target_path,
                                                     bool force) {
  // Sorts each host into up to two of three lists: a failed check puts it in `failures` alone,
  // while an existing target puts it in `existing` and in `to_copy` as well.
  HostConnections to_copy;
  std::vector<std::string> failures;
  std::vector<std::string> existing;
  for (const auto& [host, conn] : hosts) {
    base::core::Result<bool> exists = conn->Fs()->Exists(ctx, target_path);
    if (!exists.ok()) {
      failures.push_back(host->Hostname() + ": " + exists.error().Message());
      continue;
    }
    // Added before the existence result is looked at, since with `force` such a host gets the file
    // anyway. Without `force` the whole list is thrown away further down.
    to_copy.emplace_back(host, conn);
    if (*exists) existing.push_back(host->Hostname());
  }
  // Failed checks are handled first, so without `force` the list of existing files is not printed
  // when there are failures too.
  if (!failures.empty()) {
    env.Io
        ->Println(base::text::outline::Outline({"While checking the file existence on the available hosts the "
                                                "following errors have occurred:",
                                                failures})
                      .Render())
        .Ignore();
    if (!force) {
      return base::core::MakeError(
          "If you would like to ignore these errors and continue: rerun put-file command with "
          "--force flag");
    }
  }
  if (!existing.empty()) {
    env.Io->Println(base::text::outline::Outline({"The file exists on the following hosts:", existing}).Render())
        .Ignore();
    if (!force) {
      return base::core::MakeError(
          "If you would like to rewrite the file on these hosts: rerun put-file command with --force "
          "flag");
    }
  }
  // Under `force` this is every host whose check worked; without it, reaching this point means
  // that no check failed and no target existed.
  return to_copy;
}

// Nothing is created or written on a host before the confirmation; up to then hosts are only
// looked up, connected to and checked. Each filter takes the previous one's result, and --force
// decides whether a lost host ends the command.
base::core::Error RunPutFile(Env& env, PutFileOptions& o) {
  const base::core::ContextPtr& ctx = env.BackgroundCtx;
  const std::string& source = o.SourcePath.Path();
  const std::string& target = o.TargetPath.Path();

  base::core::Result<std::vector<HostPtr>> fetched = model::host_selection::FetchHosts(env, o.All, o.Hosts, o.Force);
  if (!fetched.ok()) return fetched.error();
  // A host named twice must be copied to once only, or two parallel units would write the same
  // target at the same time.
  std::vector<HostPtr> hosts = model::host_selection::UniqueHosts(*fetched);
  // The file would be copied onto itself.
  if (target == source) hosts = model::host_selection::RemoveLocalHosts(hosts);
  // Also reached when source and target paths are equal and only local hosts were named, as these
  // have just been removed.
  if (hosts.empty()) return base::core::MakeError("No hosts selected to copy the file");

  base::core::Result<std::vector<HostPtr>> reachable = model::host_selection::FilterHosts(ctx, env, hosts, o.Force);
  if (!reachable.ok()) return reachable.error();
  base::core::Result<HostConnections> connections = model::host_selection::FilterConnections(env, *reachable, o.Force);
  if (!connections.ok()) return connections.error();
  base::core::Result<HostConnections> to_copy = CheckFileOnHosts(ctx, env, *connections, target, o.Force);
  if (!to_copy.ok()) return to_copy.error();

  // Declining, or any other error from the confirmation, ends the command here with no copy
  // started.
  if (base::core::Error err = env.Io->CommitChanges(ConfirmUploadMessage(*to_copy, source))) return err;

  auto reports = std::make_shared<base::core::Channel<HostReport>>();
  std::vector<base::concurrency::ParallelWorkUnit> units;
  for (const auto& [host, conn] : *to_copy) {
    // The two paths are references in this function, but the capture copies the strings, so a unit
    // does not depend on the options staying alive. The channel is shared for the same reason.
    units.push_back([reports, host, conn, source, target](const base::core::ContextPtr& unit_ctx) {
      std::unique_ptr<host::connection::Fs> fs = conn->Fs();
      // Creates the parent directory and not the target itself: for /srv/data/file.txt that is
      // /srv/data.
      base::core::Error err = fs->MkdirAll(unit_ctx, base::fs::Dir(target), kTargetDirMode);
      // Skipped when the directory could not be made, so the report carries the first error and
      // not one that follows from it.
      if (!err) err = fs->SendFile(unit_ctx, source, target);
      // Sent on success and failure alike, because the spinner and the final counts are drawn from
      // these reports.
      reports->Send(HostReport{host, std::move(err)});
    });
  }
  base::concurrency::ParallelDoneChan finished = base::concurrency::ParallelExecuteWithCancel(
      ctx, env.Parallelism, std::move(units), base::concurrency::NewDoneChan());
  ReportsOutcome outcome = PrintCopyReports(*env.Io, *reports, finished, static_cast<int>(to_copy->size()));
  // The outcome has two texts: Message, which is printed with the counts, and Err, which is
  // returned so that the command ends as failed. A single failed host is enough for this, even
  // with --force.
  if (outcome.Err) {
    env.Io->Fail(outcome.Message).Ignore();
    return outcome.Err;
  }
  env.Io->Succeed(outcome.Message).Ignore();
  return base::core::Error();
}

}  // namespace

// Names the source path and the hosts, but not the target. The question closes the text, since
// this is the message the user answers.
std::string ConfirmUploadMessage(const HostConnections& hosts, const std::string& source_path) {
  return base::text::outline::Outline(
             {"Traskel is going to upload " + base::core::Quote(source_path) + " to the following hosts:",
              model::host_selection::Hostnames(hosts), "Would you like to continue?"})
      .Render();
}

// Follows the reports until the copies are through and builds the outcome without printing it;
// RunPutFile decides between success and failure by Err.
ReportsOutcome PrintCopyReports(base::io::API& io, base::core::Channel<HostReport>& reports,
                                const base::concurrency::ParallelDoneChan& finished, int num_hosts) {
  io.Spin(fmt::format("Copying to {} hosts", num_hosts)).Ignore();
  // Only successful copies leave the count.
  const int copied = static_cast<int>(
      PrintHostReports(io, reports, finished, "Successfully copied to ", [num_hosts](int, int succeeded) {
        return fmt::format("Copying to {} hosts", num_hosts - succeeded);
      }).size());
  // Taking 5 hosts and 3 copies, the message says 3 succeeded and 2 failed, and the error says 2
  // out of 5. A host that sent no report is counted among the failed.
  if (copied < num_hosts) {
    return ReportsOutcome{
        base::text::outline::Outline(
            {"Failed to copy a file on all hosts:",
             {fmt::format("{} hosts succeeded", copied), fmt::format("{} hosts failed", num_hosts - copied)}})
            .Render(),
        base::core::Errorf("Failed to copy the file to {} out of {} host(s)", num_hosts - copied, num_hosts)};
  }
  // Err is left empty here, which is the caller's sign for success.
  return ReportsOutcome{fmt::format("Done! Successfully copied the file to {} host(s)", copied), {}};
}

// Both callbacks that capture `env` do so by reference, so it has to outlive the command. The
// setup needs it for the file system that the source path is tied to; the target is a path on
// other hosts and gets none.
Command PutFile(Env& env) {
  return cli::MakeCommand<PutFileOptions>(
      "put-file", "Upload a file to the specified hosts", "",
      [&env](CLI::App& cmd, PutFileOptions& o) {
        base::flags::AddFlag(cmd, "--host", o.HostsFlag, "Specify host(s) to upload the file to");
        cli::RequiredFlag(
            base::flags::AddFlag(cmd, "-s,--source-path", o.SourcePath.SetFs(*env.Fs), "Specify the file to send"));
        cli::RequiredFlag(
            base::flags::AddFlag(cmd, "-t,--target-path", o.TargetPath,
                                 "Specify the absolute path of the destination, including the filename (e.g. "
                                 "/tmp/file.txt)"));
        cmd.add_flag("--all", o.All, "Copy the file to all hosts in the cluster");
        // One flag covers several cases: hosts that can't be reached or checked are skipped, and
        // existing targets are overwritten.
        cmd.add_flag("--force", o.Force,
                     "Ignore unavailable hosts and overwrite target-path files if they exist. Use this "
                     "flag with caution, as any overwritten file will not be recoverable");
      },
      [](PutFileOptions& o) { return base::core::CheckAllAndHostsOptions(o.Hosts, o.All); },
      [&env](PutFileOptions& o) { return RunPutFile(env, o); });
}

}  // namespace traskel::programs::admin::nodes

/*
 * Collects a report, checks it and prints the outcome. CollectAndCheck has the report written
 * under a temporary directory and gives its path to Check, which unpacks it unless it is a
 * directory, opens a reader and lets CheckUnpackedReport run the selected checkers.
 * PrintCheckResults then shows the results and groups the checker ids by status. Temporary paths
 * are held by guards, so their removal is also tried on the error returns.
 */
#include "ops/report/driver/check.h"

#include <fmt/format.h>

#include "host/connection/temp_nodes.h"
#include "ops/report/collectors/collection_errors.h"
#include "ops/report/driver/collect.h"

namespace traskel::ops::report::driver {
namespace {

// Deletes a path tree when the scope ends and does nothing for an empty path, so a guard can be
// declared first and armed later. Removal errors are ignored, as a destructor cannot return them.
struct RemoveOnExit {
  base::fs::Fs& fs;
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) fs.RemoveAll(path).Ignore();
  }
};

}  // namespace

std::string CheckMsg(const std::string& id, check::Status status) {
  std::string tag = check::Tag(status);
  // Pads so that id, dots and tag take 50 characters: an id of 10 and a tag of 4 give 36 dots. The
  // sum is signed because unsigned sizes would wrap for a long id, which now just gets no dots.
  long dots = 50 - static_cast<long>(id.size()) - static_cast<long>(tag.size());
  return fmt::format("{} {} [{}]", id, std::string(dots > 0 ? size_t(dots) : 0, '.'), tag);
}

base::core::Result<std::vector<check::Formatter>> CheckUnpackedReport(const Env& env, const schema::Registry& registry,
                                                                      const CheckerIndexMap& index,
                                                                      schema::ReportReader& reader) {
  std::vector<check::Formatter> results;
  size_t hosts = reader.Hosts().size();
  for (const std::string& id : registry.Selected().Elements()) {
    auto found = index.find(id);
    // A selected id without a check function is passed over and gives no result.
    if (found == index.end() || !found->second->Check) continue;
    if (base::core::Error err = env.Io->Spin(id)) {
      env.Io->StopSpin();
      return err;
    }
    check::Formatter f;
    f.Checker = id;
    f.Results = found->second->Check(reader);
    // The skip test goes first and needs the number of hosts; OverallStatus decides just when that
    // test says no.
    f.OverallStatus =
        check::OverallSkip(f.Results, hosts) ? check::Status::Skip : check::OverallStatus(f.Results);
    results.push_back(std::move(f));
  }
  env.Io->StopSpin();
  return results;
}

base::core::Result<std::vector<check::Formatter>> Check(model::env::Env& tool, const CheckOptions& options) {
  base::fs::Fs& fs = *tool.Fs;
  auto info = fs.Stat(options.ReportPath);
  if (!info.ok()) return info.error();
  std::string dir = options.ReportPath;
  RemoveOnExit remove{fs, ""};
  if (!info->IsDir()) {
    auto temp = host::connection::CreateLocalTempDir(fs, "", "plenk-report");
    if (!temp.ok()) return temp.error();
    // Armed before unpacking, so a half-unpacked report is removed as well. A report that is
    // already a directory leaves the guard empty and stays in place.
    remove.path = *temp;
    if (base::core::Error err = UnpackReport(fs, options.ReportPath, *temp)) return err;
    dir = *temp;
  }
  NewReportReaderResult opened = NewReportReader(fs, dir);
  if (opened.Err) return opened.Err;
  if (opened.Reader->Hosts().empty()) return base::core::Errorf("report '{}' contains no hosts", dir);
  if (options.Uncollected) {
    for (const std::string& host : opened.Reader->Hosts()) {
      auto failed = opened.Reader->HasCollector(host, collectors::kCollectionErrorsID);
      if (failed.ok() && *failed) options.Uncollected->push_back(host);
    }
  }
  Env env = DriverEnvFromTool(tool, tool.Io.get());
  return CheckUnpackedReport(env, *options.Registry, CheckerIndex(), *opened.Reader);
}

base::core::Result<CheckStatus> PrintCheckResults(std::vector<check::Formatter> results, const Env& env,
                                                  bool show_skips, check::Status lowest) {
  CheckStatus stats;
  for (check::Formatter& f : results) {
    // Recorded before any filter, so the returned groups also hold checkers that are not printed,
    // Unavailable ones among them.
    stats[f.OverallStatus].push_back(f.Checker);
    if (f.OverallStatus == check::Status::Unavailable) continue;
    bool shown = f.OverallStatus >= lowest;
    if (shown) {
      std::string line = CheckMsg(f.Checker, f.OverallStatus);
      base::core::Error err;
      if (f.OverallStatus == check::Status::Skip) {
        err = env.Io->Println("? " + line);
      } else if (f.OverallStatus >= check::Status::Warning) {
        err = env.Io->Fail(line);
      } else {
        err = env.Io->Succeed(line);
      }
      if (err) return err;
    }
    // Clears the details but not the summary line, which has already been printed if the status
    // was high enough.
    if (f.OverallStatus == check::Status::Skip && !show_skips) f.Results.clear();
    if (shown) {
      if (base::core::Error err = env.Io->Output(f)) return err;
    }
  }
  return stats;
}

base::core::Result<std::vector<check::Formatter>> CollectAndCheck(model::env::Env& tool,
                                                                  const CollectAndCheckOptions& options,
                                                                  const std::string& executable) {
  base::fs::Fs& fs = *tool.Fs;
  std::string name = ReportName(std::chrono::system_clock::now());
  auto temp = host::connection::CreateLocalTempDir(fs, options.TempDir, "plenk-report");
  if (!temp.ok()) return temp.error();
  RemoveOnExit remove{fs, *temp};
  CollectOptions collect;
  collect.Registry = options.CollectorsRegistry;
  collect.OutputPath = base::fs::Join(*temp, name);
  collect.Hosts = options.Hosts;
  collect.TempDir = options.TempDir;
  collect.RemoteTempDir = options.RemoteTempDir;
  auto path = Collect(tool, collect, executable, options.CollectorsRegistry->MaskIP);
  if (!path.ok()) return path.error();
  // A path other than the requested one needs a guard of its own; the requested one goes with the
  // temporary directory.
  RemoveOnExit remove_other{fs, *path == collect.OutputPath ? "" : *path};

  // Owns the default registry until Check has returned, as checkers is just a raw pointer.
  std::unique_ptr<schema::Registry> fresh;
  schema::Registry* checkers = options.CheckersRegistry;
  if (checkers == nullptr) {
    fresh = CheckerRegistry();
    checkers = fresh.get();
  }
  // Changes the caller's registry when one was passed in, so the setting outlasts this call.
  checkers->IncludePerformanceChecks = options.CollectorsRegistry->IncludePerformanceChecks;
  CheckOptions check;
  check.Registry = checkers;
  check.ReportPath = *path;
  check.ShowSkips = options.ShowSkips;
  check.Uncollected = options.Uncollected;
  return Check(tool, check);
}

base::core::Result<CheckStatus> CollectAndCheckAndPrintResults(model::env::Env& tool,
                                                               const CollectAndCheckOptions& options,
                                                               const std::string& executable) {
  auto results = CollectAndCheck(tool, options, executable);
  if (!results.ok()) return results.error();
  Env env = DriverEnvFromTool(tool, tool.Io.get());
  return PrintCheckResults(std::move(*results), env, options.ShowSkips, options.IgnoreStatusBelow);
}

}  // namespace traskel::ops::report::driver

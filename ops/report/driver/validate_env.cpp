/*
 * Settles whether a cluster-changing command may go on, and holds helpers for coloured grades and
 * for result files on a host. ValidateEnv first obtains a report program whose commit hash equals
 * that of the running tool, then hands it to the collection step together with the collectors to
 * run, and turns the resulting statistics into success or a question to the user. Errors double as
 * control flow: an empty error means go on, so the answer of a prompt is returned unchanged. The
 * grade and file helpers share no state with the validation.
 */
#include "ops/report/driver/validate_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/core/docs.h"
#include "base/core/errors.h"
#include "base/io/action_with_plan.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/text/outline/outline.h"
#include "host/connection/privileged.h"
#include "host/connection/temp_nodes.h"
#include "ops/report/collectors/collection_errors.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/driver/commit_hash_error.h"
#include "ops/report/driver/local.h"
#include "ops/report/driver/remote.h"

namespace traskel::ops::report::driver {
namespace {

std::string List(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// Why the program in the working directory must not be run: anyone but the
// invoking user or root could have put or changed it there.
std::string WhyNotTrusted(const std::string& path) {
  // lstat examines a symbolic link itself, so a link fails the regular-file test below whatever it
  // points to.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return fmt::format("cannot inspect it: {}", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != geteuid() && st.st_uid != 0) return fmt::format("it belongs to user ID {}", st.st_uid);
  // 022 selects the write bits of group and others: mode 0775 leaves 020 and is refused, mode 0755
  // leaves 0 and passes.
  if (st.st_mode & 022) return fmt::format("it is writable by others (mode {:o})", st.st_mode & 07777);
  return "";
}

}  // namespace

base::core::Error VerifySameCommitHash(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                       const std::string& path) {
  auto hash = GetCommitHash(ctx, tool.Exec, path, "");
  if (!hash.ok())
    return base::core::Wrapf(hash.error(), "verifying commit hash failed for plenk-report binary at {}", path);
  if (*hash != tool.CommitHash) {
    return base::core::Errorf(
        "plenk-report binary at {} has a different commit hash from the currently running command (expected {}, got "
        "{})",
        path, tool.CommitHash, *hash);
  }
  return {};
}

base::core::Result<std::string> GetReportExecutablePath(model::env::Env& tool) {
  const base::core::ContextPtr& ctx = tool.BackgroundCtx;
  // Remembers a failed hash check while the search goes on. A failure in the working directory
  // replaces the one from the search path.
  base::core::Error wrong;
  auto found = base::proc::LookPath(ctx, tool.Exec, kReportProgram);
  if (found.ok()) {
    base::core::Error err = VerifySameCommitHash(ctx, tool, *found);
    if (!err) return *found;
    // A hash that could not be obtained is wrapped just like one that differs, so ValidateEnv
    // turns both into a question.
    wrong = base::core::Make<driver::WrongCommitHashError>(err);
  } else if (found.error().As<base::proc::FileNotFoundError>() == nullptr) {
    // Only "not found" lets the search continue in the working directory; any other lookup failure
    // ends it here.
    return found.error();
  }
  auto dir = base::proc::GetWorkDir(ctx, tool.Exec);
  if (!dir.ok()) return dir.error();
  std::string candidate = base::fs::Join(*dir, kReportProgram);
  if (base::proc::ValidExecutable(ctx, tool.Exec, candidate)) {
    // Owner and mode are examined before the hash check, since that check already uses the program
    // through tool.Exec.
    std::string why = WhyNotTrusted(candidate);
    if (!why.empty()) {
      // A refused candidate is only logged and leaves `wrong` as it was, so the outcome may still
      // be the empty path.
      tool.Io->Logf("Not using {}: {}", candidate, why);
    } else {
      base::core::Error err = VerifySameCommitHash(ctx, tool, candidate);
      if (!err) return candidate;
      wrong = base::core::Make<driver::WrongCommitHashError>(err);
    }
  }
  if (wrong) return wrong;
  return std::string();
}

base::core::Error ProcessCheckStatus(model::env::Env& tool, const CheckStatus& stats,
                                     const std::vector<std::string>& uncollected) {
  std::vector<std::string> items;
  // Adds one line per status that has entries. The format string arrives as a parameter, hence
  // fmt::runtime instead of a compile-time check.
  auto add = [&](check::Status s, const char* text) {
    auto it = stats.find(s);
    if (it != stats.end() && !it->second.empty()) items.push_back(fmt::format(fmt::runtime(text), List(it->second)));
  };
  add(check::Status::Failure, "Some checks have failed: {}");
  add(check::Status::Error, "Some checks have errors: {}");
  if (!uncollected.empty()) items.push_back(fmt::format("Some hosts could not be collected: {}", List(uncollected)));
  // Statuses other than Failure and Error are not looked at, so an environment with nothing but
  // warnings passes.
  if (items.empty()) return tool.Io->Succeed("Passed environment validation");
  base::text::outline::Tree tree;
  tree.Add(items);
  return tool.Io->CommitChanges(base::io::DryRunMessage(
      fmt::format("\nSome issues occurred while validating environment\nFor more information, please refer to {}",
                  std::string(base::core::kDocsBase) + "/db/latest/deploy/validate-your-environment/"),
      tree));
}

std::vector<std::string>& ValidationCollectorsForTesting() {
  // One list for the whole process, handed out by reference: what a test puts in stays for later
  // calls until it is cleared.
  static std::vector<std::string> ids;
  return ids;
}

std::unique_ptr<schema::Registry> ValidationCollectors() {
  auto collectors = collectors::Registry();
  // The pre-installation selection and an explicit list exclude each other: with ids given, the
  // flag is false and `Only` names the collectors.
  collectors->ValidateEnv = ValidationCollectorsForTesting().empty();
  for (const std::string& id : ValidationCollectorsForTesting()) collectors->Only.Add(id);
  return collectors;
}

base::text::outline::Tree ValidationDryRun() { return CollectorsDryRun(*ValidationCollectors()); }

base::core::Error ValidateEnv(model::env::Env& tool, const std::vector<std::string>& hostnames) {
  auto path = GetReportExecutablePath(tool);
  if (!path.ok()) {
    // A failed hash check becomes a question the user can accept; other lookup errors stop the
    // command.
    if (path.error().As<driver::WrongCommitHashError>() != nullptr) {
      return tool.Io->CommitChanges(fmt::format(
          "{}\nWould you like to continue without validating the environment?", path.error().Message()));
    }
    return path.error();
  }
  // A missing program is no obstacle: the result of the warning decides, and nothing is collected.
  if (path->empty()) return tool.Io->Warn(kReportNotFoundWarning);

  auto collectors = ValidationCollectors();
  CollectAndCheckOptions options;
  options.Hosts = hostnames;
  options.IgnoreStatusBelow = check::Status::Warning;
  // The options hold bare pointers to `collectors` and `uncollected`, so both locals must live
  // until the collection call returns.
  options.CollectorsRegistry = collectors.get();
  std::vector<std::string> uncollected;
  options.Uncollected = &uncollected;
  auto stats = CollectAndCheckAndPrintResults(tool, options, *path);
  if (!stats.ok()) {
    return tool.Io->CommitChanges(fmt::format(
        "Failed to validate environment: {}\nWould you like to continue with an environment that cannot be validated?",
        stats.error().Message()));
  }
  return ProcessCheckStatus(tool, *stats, uncollected);
}

bool ScoreColors(const base::io::Manager& io) {
  const char* term = std::getenv("TERM");
  // An unset TERM gives a null pointer, which is tested before a string is built from it; unset
  // therefore does not count as "dumb".
  return io.GetFormat() == base::io::output::TextFormat && io.IsSpinnerColor() &&
         !(term && std::string(term) == "dumb") && isatty(STDOUT_FILENO);
}

std::string GetStringForScore(const std::string& grade, bool file_mode, bool colors) {
  if (file_mode || !colors) return grade;
  const char* code = grade == "INTERMEDIATE" ? "33" : grade == "SLOW" ? "31" : "32";
  return fmt::format("\x1b[{}m{}\x1b[0m", code, grade);
}

std::string GetStringForScore(model::env::Env& tool, const std::string& grade, bool file_mode) {
  // In file mode the terminal is not queried at all, because the left operand already decides.
  return GetStringForScore(grade, file_mode, !file_mode && ScoreColors(*tool.Io));
}

std::string generateFilenameWithTimestamp(const std::string& pattern) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The stamp takes 17 characters plus the terminator, as in 2021-03-04T173012, so 32 bytes leave
  // room; strftime writes nothing usable if the buffer is too small.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H%M%S", &local);
  std::string out = pattern;
  // Only the first "%s" is replaced, and a pattern without one is used unchanged, so
  // "calibrate-results-%s.csv" gets a new name each second.
  if (size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, stamp);
  return out;
}

base::core::Result<std::string> SaveToFileOnMaster(const base::core::ContextPtr& ctx, const std::string& data,
                                                   const std::string& pattern, const host::connection::Connection& conn,
                                                   std::string* path) {
  base::proc::Commander comm = conn.Commander();
  std::string dir = base::proc::ResolveTmpDir(ctx, comm);
  std::string target = base::fs::Join(dir, generateFilenameWithTimestamp(pattern));
  // Set before the first step that can fail, so that a caller can name the file in its error
  // message.
  if (path != nullptr) *path = target;
  // Created in the directory of the target, which keeps the final mv a rename within one file
  // system instead of a copy.
  auto temp = host::connection::CreateRemoteTempFSNodeWithNoRetry(ctx, comm, dir, false);
  if (!temp.ok()) return temp.error();
  auto fs = conn.Fs();
  auto run = [&](const std::string& program, const std::vector<std::string>& args) -> base::core::Error {
    base::proc::RunResult ran = comm(ctx, program, args)->Run();
    return ran.ok() ? base::core::Error() : ran.err;
  };
  // The temporary file belongs to the runner's (perhaps escalated) user, the
  // transfer arrives as the login user: the runner installs the content.
  // mktemp makes the file private; the result file is for every reader.
  base::core::Error err = host::connection::PrivilegedWriteFile(ctx, data, conn, *temp, 0644);
  if (!err) err = run("chmod", {"644", "--", *temp});
  // -T treats the target as a plain name: a link to a directory is replaced, not entered. "--"
  // keeps a path with a leading dash from being read as an option.
  if (!err) err = run("mv", {"-f", "-T", "--", *temp, target});
  if (err) {
    // The outcome of this cleanup is dropped so that the caller sees the error that caused it.
    fs->Remove(ctx, *temp).Ignore();
    return err;
  }
  return target;
}

}  // namespace traskel::ops::report::driver

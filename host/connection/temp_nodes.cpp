/*
 * Makes temporary files and directories, locally through the given Fs and elsewhere by running
 * mktemp through a Commander. A failure in a caller's directory leads to one retry in the default
 * place, while an empty directory means that place from the start. Local directories carry the run
 * tag in their names, and MakeTempDir first sweeps its base for directories whose tagged process
 * no longer exists. Naming and sweep rely on the same tag layout, so RunTag, MakeTempDir and
 * IsLeftOfGoneRun must change together.
 */
#include "host/connection/temp_nodes.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "base/proc/run_output.h"

namespace traskel::host::connection {
namespace {

constexpr const char* kFallbackMessage = "failed to create tempfile in temp-dir and in $TMPDIR: {}";

// Removes this user's directories "<base><prefix><run tag>..." in `base` of
// runs of this machine that are gone (killed before they removed them).
void RemoveDirsOfGoneRuns(const std::string& base, const std::string& prefix) {
  std::error_code ec;
  // A base that cannot be opened gives an empty loop, so creation goes on and reports its own
  // error.
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    std::string name = entry.path().filename().string();
    if (!IsLeftOfGoneRun(name, prefix)) continue;
    struct stat st;
    // lstat judges a symbolic link itself, not its target, so a link with a matching name is
    // skipped.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
  }
}

// A new directory "<dir>/<prefix><run tag>-<random digits>" with mode 0700.
base::core::Result<std::string> MakeTempDir(base::fs::Fs& fs, const std::string& dir, const std::string& prefix) {
  std::string base = dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = (tmp && *tmp) ? tmp : "/tmp";
  }
  if (base.back() != '/') base += '/';
  RemoveDirsOfGoneRuns(base, prefix);
  thread_local std::mt19937_64 rng(std::random_device{}());
  base::core::Error last;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // With pid 4242 and a draw of 17 the name ends in "4242-000000017"; the hyphen keeps
    // IsLeftOfGoneRun from reading the random digits as part of the pid.
    std::string path = base + prefix + RunTag() + fmt::format("-{:09d}", rng() % 1000000000ULL);
    base::core::Error err = fs.Mkdir(path, 0700);
    if (!err) return path;
    // Only a name already taken is worth another draw; any other error ends the loop at once.
    if (!base::fs::IsExist(err)) return err;
    last = err;
  }
  return last;
}

}  // namespace

base::core::Result<base::fs::FilePtr> CreateLocalTempFile(base::fs::Fs& fs, const std::string& dir,
                                                          const std::string& prefix) {
  base::core::Result<base::fs::FilePtr> file = base::fs::TempFile(fs, dir, prefix);
  if (file.ok() || dir.empty()) return file;
  base::core::Result<base::fs::FilePtr> fallback = base::fs::TempFile(fs, "", prefix);
  if (fallback.ok()) return fallback;
  return base::core::Wrapf(file.error(), kFallbackMessage, fallback.error().Message());
}

base::core::Result<std::string> CreateLocalTempDir(base::fs::Fs& fs, const std::string& dir,
                                                   const std::string& prefix) {
  base::core::Result<std::string> path = MakeTempDir(fs, dir, prefix);
  if (path.ok() || dir.empty()) return path;
  base::core::Result<std::string> fallback = MakeTempDir(fs, "", prefix);
  if (fallback.ok()) return fallback;
  return base::core::Wrapf(path.error(), kFallbackMessage, fallback.error().Message());
}

base::core::Result<std::string> CreateRemoteTempFSNodeWithNoRetry(const base::core::ContextPtr& ctx,
                                                                  const base::proc::Commander& comm,
                                                                  const std::string& dir, bool directory) {
  std::vector<std::string> args;
  if (directory) args.push_back("--directory");
  if (!dir.empty()) args.push_back("--tmpdir=" + dir);
  base::proc::CmdPtr cmd = comm(ctx, "mktemp", args);
  cmd->SetBinaryOutput();  // a file operation: no remote terminal
  auto out = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit);  // a path
  cmd->SetStdout(out);
  base::proc::RunResult r = cmd->Run();
  if (r.err) return r.err;
  // mktemp ends the path with a newline, which would otherwise become part of the result.
  return base::proc::TrimSpace(out->str());
}

base::core::Result<std::string> CreateRemoteTempFSNode(const base::core::ContextPtr& ctx,
                                                       const base::proc::Commander& comm, const std::string& dir,
                                                       bool directory) {
  base::core::Result<std::string> path = CreateRemoteTempFSNodeWithNoRetry(ctx, comm, dir, directory);
  if (path.ok() || dir.empty()) return path;
  return CreateRemoteTempFSNodeWithNoRetry(ctx, comm, "", directory);
}

std::string MachineTag() {
  static const std::string tag = [] {
    std::string boot;
    if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
      char buffer[64] = {};
      if (std::fgets(buffer, sizeof buffer, f)) boot = buffer;
      std::fclose(f);
    }
    // Drops the hyphens and the newline: "1b4e28ba-2fa1-11d2..." gives the tag "1b4e28ba2fa1-"
    // after the cut to 12 digits. An unreadable file leaves just "-".
    std::erase_if(boot, [](char c) { return !std::isxdigit(static_cast<unsigned char>(c)); });
    return boot.substr(0, 12) + "-";
  }();
  return tag;
}

std::string RunTag() { return MachineTag() + std::to_string(::getpid()); }

bool IsLeftOfGoneRun(std::string_view name, std::string_view prefix) {
  const std::string machine = MachineTag();
  if (!name.starts_with(prefix) || !name.substr(prefix.size()).starts_with(machine)) return false;
  std::string_view rest = name.substr(prefix.size() + machine.size());
  size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  // Nine digits always fit a 32-bit pid_t, so neither the conversion nor the cast can overflow;
  // without digits there is no process to ask about.
  if (digits == 0 || digits > 9) return false;
  pid_t pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, digits))));
  if (pid == ::getpid()) return false;
  // Signal 0 only probes the pid. EPERM means the process exists under another user, so just ESRCH
  // counts as gone; a reused pid keeps the leftover in place.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace traskel::host::connection

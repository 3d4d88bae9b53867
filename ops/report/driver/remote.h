// Collection of a remote host through a copy of this program: a copy of the
// same build is found or uploaded on the host, run there as collect-local
// under the connecting user, and its archive fetched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "base/proc/cmd.h"
#include "fleet/system/host.h"
#include "host/connection/connection.h"
#include "model/env/env.h"
#include "ops/report/driver/reader.h"
#include "ops/report/schema/registry.h"

namespace traskel::ops::report::driver {

// Collects `host` with the copy and returns the path of the fetched archive
// on this machine (in `local_dir` when set, else in `temp_dir` when set);
// `temp_dir` is the host's temporary directory when set. `report_bin` is
// this program.
base::core::Result<std::string> RunCollectDistributed(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                                      const schema::Registry& registry,
                                                      const fleet::system::HostPtr& host, const std::string& report_bin,
                                                      const std::string& temp_dir, const std::string& local_dir = "");

// What one command tells of the host before its copy is looked for: the
// connecting user's ID, the host's TMPDIR (empty when unset) and a new
// scratch directory (in `temp_dir` when that works, else the host's
// temporary directory). `ok` is false when the command failed; `scratch`
// is empty when mktemp failed.
// The environment variable that makes collect-local end with the SSH session
// that started it (its standard output closed by the host's sshd), set for
// each remote run: a copy of an older build ignores it.
inline constexpr const char* kEndWithSessionVariable = "TRASKEL_END_WITH_SESSION";

// The start of a run's scratch directory on a host (the run's tag follows).
inline constexpr const char* kScratchPrefix = "plenk-report-scratch-";

// With `copy`, the same command also checks the copy of this program in the
// upload directory (`name` there, expected SHA-256 `sha256`) and, when the
// host finds it trusted, asks its version: what GetRemoteBinaryPath would
// ask in commands of their own.
struct CopyQuestion {
  std::string name;
  std::string sha256;
};
struct CopyAnswers {
  bool asked = false;
  std::string path;
  std::string check_status, check_out, check_err;
  // "-" when the version was not asked.
  std::string version_status, version_out;
};
struct HostProbe {
  bool ok = false;
  std::string uid;
  std::string tmpdir;
  std::string scratch;
  // Scratch directories beside it that killed runs of this machine left.
  std::vector<std::string> stale;
  CopyAnswers copy;
};
HostProbe ProbeHost(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, const std::string& temp_dir,
                    const CopyQuestion* copy = nullptr);

// The program to run on the host: a copy uploaded earlier, an installed
// plenk-report, or a fresh upload, each only when it is of our build; an
// installed copy of another build as the last resort (logged). A copy in
// the upload directory is run or reused only when the directory and the file
// belong to the connecting user (`probe.uid`), are no links, are writable by
// nobody else and the file's SHA-256 equals this program's: byte for byte
// this program, so of our build with no need to ask it. `*scratch_upload`
// gets a directory made for this upload alone (the caller removes it) when
// the shared upload directory cannot be trusted.
base::core::Result<std::string> GetRemoteBinaryPath(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                                    const base::proc::Commander& comm, const std::string& report_bin,
                                                    const fleet::system::HostPtr& host, const std::string& temp_dir,
                                                    const HostProbe& probe, std::string* scratch_upload);

// The bounds of a host's report archive as this machine copies it: its
// bytes (what an archive of kHostArchiveLimits' 4 GiB of entries may pack
// to), a wait without a byte, and its whole time, which grows with the bytes
// that came at `MinRate` bytes a second: an archive that arrives steadily
// takes as long as it needs, one that trickles or comes without end stops.
struct FetchBounds {
  uint64_t Bytes = static_cast<uint64_t>(kHostArchiveLimits.TotalBytes + (kHostArchiveLimits.TotalBytes >> 6));
  std::chrono::milliseconds Stall = std::chrono::seconds(60);
  std::chrono::milliseconds Within = std::chrono::minutes(10);
  uint64_t MinRate = uint64_t{256} << 10;
};

// A copy that passed one of its FetchBounds fails with an error that Is this
// one, its text naming the bound; the copy is then not tried again.
inline const base::core::Error ErrPastFetchBound = base::core::NewSentinel("the copy passed its bound");

// Streams the archive at `source` on the host (`cat` through `comm`) into
// `destination` on `fs`, then removes `dirs` on the host, in one command;
// whether the removal worked is no part of the outcome. The copy ends at
// `bounds`.
base::core::Error FetchAndRemove(const base::core::ContextPtr& ctx, base::fs::Fs& fs, const base::proc::Commander& comm,
                                 const std::string& source, const std::string& destination,
                                 const std::vector<std::string>& dirs, const FetchBounds& bounds = {});

// The same copy from a stream that `open` opens on the host with the copy's
// context (which its bounds end).
base::core::Error FetchStream(
    const base::core::ContextPtr& ctx, base::fs::Fs& fs,
    const std::function<base::core::Result<host::connection::ReadCloserPtr>(const base::core::ContextPtr& ctx)>& open,
    const std::string& destination, const FetchBounds& bounds = {});

// The commit hash that `version --json` of the program prints.
base::core::Result<std::string> GetCommitHash(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                              const std::string& program, const std::string& temp_dir);

// "plenk-report-<version>-<first ten of the hash>" in the upload directory:
// `temp_dir`, else the host's TMPDIR `host_tmpdir`, else /tmp, then
// "plenk-report".
std::string ConstructReportPath(model::env::Env& tool, const std::string& temp_dir, const std::string& host_tmpdir);

// The collect-local arguments for the copy (Kubernetes metadata collectors
// left out of the selection).
std::vector<std::string> RemoteCollectArgs(const schema::Registry& registry, const std::string& output_path,
                                           const std::string& hostname, const std::string& temp_dir,
                                           const std::string& dravikctl_path, const std::string& dravikctl_config);

// Why the file at `path` on the host must not be run as the connecting user
// with uid `uid`: empty when it and its directory are that user's own, no
// links, writable by nobody else, and the file's SHA-256 is `sha256`. One
// command on the host; it hashes the file only when both are the user's own.
std::string WhyNotOwnCopy(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, const std::string& path,
                          const std::string& uid, const std::string& sha256);

}  // namespace traskel::ops::report::driver

#include "ops/report/driver/remote.h"

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/core/detail.h"
#include "base/core/errors.h"
#include "base/core/interrupt.h"
#include "base/core/textcompat.h"
#include "base/crypto/sha256.h"
#include "base/io/noop.h"
#include "base/proc/host_queries.h"
#include "base/proc/look_path.h"
#include "base/proc/run_output.h"
#include "base/proc/signals.h"
#include "base/text/shellquote.h"
#include "fleet/connection_manager/at_privilege.h"
#include "fleet/pkg/tar/package_db.h"
#include "fleet/system/dravikctl_config.h"
#include "host/connection/connection.h"
#include "host/connection/temp_nodes.h"
#include "host/privilege/privilege.h"
#include "model/outputv1/common.h"
#include "ops/report/collectors/collectors.h"

namespace traskel::ops::report::driver {
namespace {

struct Ran {
  std::string out, err;
  base::core::Error run_err;
};

// Runs without a terminal, so that standard error stays apart and the exit
// status is not lost.
Ran RunSeparate(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, const std::string& program,
                const std::vector<std::string>& args) {
  base::proc::CmdPtr cmd = comm(ctx, program, args);
  cmd->SetBinaryOutput();
  auto out = std::make_shared<base::core::LimitedWriter>(base::proc::kOutputLimit);
  auto err = std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit);
  cmd->SetStdout(out);
  cmd->SetStderr(err);
  base::proc::RunResult run = cmd->Run();
  return Ran{out->str(), err->str(), run.err};
}

std::string ShortHash(const std::string& hash) { return hash.size() > 10 ? hash.substr(0, 10) : hash; }

// This program's SHA-256, read once per path.
// This program's SHA-256, hashed once per process by a thread of its own
// that the first host starts: hashing the program takes as long as an SSH
// login, and runs meanwhile.
std::shared_future<base::core::Result<std::string>> OwnSha256(const std::shared_ptr<base::fs::Fs>& fs,
                                                              const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_future<base::core::Result<std::string>>> known;
  std::lock_guard lock(mu);
  auto [it, added] = known.try_emplace(path);
  if (added) {
    it->second = std::async(std::launch::async, [fs, path]() -> base::core::Result<std::string> {
                   return base::crypto::Sha256OfFile(*fs, path);
                 }).share();
  }
  return it->second;
}

base::core::Error SendFile(const base::core::ContextPtr& ctx, model::env::Env& tool, const fleet::system::HostPtr& host,
                           const std::string& source, const std::string& destination) {
  auto conn = tool.ConnectionManager->Connection(host);
  if (!conn.ok()) return conn.error();
  std::string dir = base::fs::Dir(destination);
  tool.Io->Debugf("Uploading {} to {} on the host {}", source, destination, host->Hostname());
  if (base::core::Error err = (*conn)->Fs()->MkdirAll(ctx, dir, 0744)) {
    return base::core::Wrapf(err, "could not create directory {}", dir);
  }
  if (base::core::Error err = (*conn)->Fs()->SendFile(ctx, source, destination)) {
    return base::core::Wrapf(err, "copy of {} to {} failed", source, host->Hostname());
  }
  return {};
}

// Watches a host's archive as it is copied here: past its bytes, a wait
// without a byte or its whole time, the copy's context is ended and Why()
// names the bound. The time bounds are kept by a thread of its own, which
// wakes only when one may have passed.
class FetchWatch {
 public:
  FetchWatch(const base::core::ContextPtr& ctx, const FetchBounds& bounds)
      : bounds_(bounds), start_(base::core::Clock::now()), last_(start_) {
    auto [copy_ctx, cancel] = base::core::WithCancel(ctx);
    ctx_ = std::move(copy_ctx);
    cancel_ = std::move(cancel);
    watcher_ = std::thread([this] { Watch(); });
  }
  ~FetchWatch() { Stop().Ignore(); }
  FetchWatch(const FetchWatch&) = delete;
  FetchWatch& operator=(const FetchWatch&) = delete;

  const base::core::ContextPtr& Context() const { return ctx_; }

  // Counts `n` bytes that came; past the byte bound the copy is ended and
  // the error returned.
  base::core::Error Came(size_t n) {
    base::core::Error why;
    {
      std::lock_guard lock(mu_);
      bytes_ += n;
      last_ = base::core::Clock::now();
      if (bytes_ > bounds_.Bytes && !why_) {
        Past(fmt::format(
            "the host's report archive passed {}, more than the archive of a host's report of at most {} packs to; "
            "its copy was stopped there",
            base::core::BoundText(bounds_.Bytes), base::core::BoundText(kHostArchiveLimits.TotalBytes)));
      }
      why = why_;
    }
    if (why) cancel_();
    return why;
  }

  // Ends the watch; the bound that ended the copy, if one did.
  base::core::Error Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    cancel_();
    std::lock_guard lock(mu_);
    return why_;
  }

 private:
  // Under mu_; the caller ends the copy's context after.
  void Past(const std::string& text) { why_ = base::core::WrapWithMessage(ErrPastFetchBound, text); }

  void Watch() {
    std::unique_lock lock(mu_);
    while (!stopped_ && !why_) {
      const auto allowed =
          bounds_.Within + std::chrono::milliseconds(bounds_.MinRate == 0 ? 0 : bytes_ * 1000 / bounds_.MinRate);
      const auto whole_end = start_ + allowed;
      const auto stall_end = last_ + bounds_.Stall;
      const auto now = base::core::Clock::now();
      if (now >= stall_end) {
        Past(fmt::format("the host sent no byte of its report archive for {}; its copy was stopped there",
                         base::core::FormatDuration(bounds_.Stall)));
      } else if (now >= whole_end) {
        Past(
            fmt::format("the host's report archive did not come within {} and the time its {} bytes take at {} a "
                        "second; its copy was stopped there",
                        base::core::FormatDuration(bounds_.Within), bytes_, base::core::BoundText(bounds_.MinRate)));
      } else {
        cv_.wait_until(lock, std::min(whole_end, stall_end));
      }
    }
    const bool past = static_cast<bool>(why_);
    lock.unlock();
    if (past) cancel_();
  }

  const FetchBounds bounds_;
  base::core::ContextPtr ctx_;
  base::core::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  const base::core::Clock::time_point start_;
  base::core::Clock::time_point last_;
  uint64_t bytes_ = 0;
  bool stopped_ = false;
  base::core::Error why_;
  std::thread watcher_;
};

// What a command prints into the archive's file, counted by the watch: a
// writer without a descriptor, so that the bytes pass here.
class WatchedFile final : public base::core::Writer {
 public:
  WatchedFile(base::fs::File& file, FetchWatch& watch) : file_(file), watch_(watch) {}
  base::core::Error Write(std::string_view data) override {
    if (base::core::Error err = watch_.Came(data.size())) return err;
    return file_.Write(data);
  }

 private:
  base::fs::File& file_;
  FetchWatch& watch_;
};

// A pod's file, which comes back whole, read as a stream.
class BytesStream final : public host::connection::ReadCloser {
 public:
  explicit BytesStream(std::string bytes) : in_(std::move(bytes)) {}
  base::core::Result<size_t> Read(char* buffer, size_t size) override { return in_.Read(buffer, size); }
  base::core::Error Close() override { return {}; }

 private:
  base::core::StringReader in_;
};

// Streams the remote file into the local one, never holding it whole, where
// the host can stream it; within the fetch's bounds.
base::core::Error FetchFile(const base::core::ContextPtr& ctx, model::env::Env& tool,
                            const fleet::system::HostPtr& host, const std::string& source,
                            const std::string& destination) {
  auto conn = tool.ConnectionManager->Connection(host);
  if (!conn.ok()) return conn.error();
  return FetchStream(
      ctx, *tool.Fs,
      [&](const base::core::ContextPtr& copy_ctx) -> base::core::Result<host::connection::ReadCloserPtr> {
        auto in = (*conn)->Fs()->ReadFileStream(copy_ctx, source);
        if (!in.ok() && in.error().As<base::core::UnimplementedError>() != nullptr) {
          // A pod's files come back only whole, within the pod's bound.
          auto data = (*conn)->Fs()->ReadFile(copy_ctx, source);
          if (!data.ok()) return data.error();
          return host::connection::ReadCloserPtr(std::make_unique<BytesStream>(std::move(*data)));
        }
        return in;
      },
      destination);
}

// The arguments that ask a copy its version.
std::vector<std::string> VersionArgs(const std::string& temp_dir) {
  std::vector<std::string> args = {"version", "--json"};
  if (!temp_dir.empty()) args.insert(args.end(), {"--runtime-dir", temp_dir});
  return args;
}

// The commit hash in the output of `version --json`.
base::core::Result<std::string> CommitHashOf(const std::string& out) {
  auto json = base::core::ParseJson(out);
  if (!json.ok()) return json.error();
  model::outputv1::Version version;
  if (base::core::Error err = model::outputv1::UnmarshalJSON(*json, &version)) return err;
  if (version.CommitHash.empty()) return base::core::MakeError("non-empty commit hash expected");
  return version.CommitHash;
}

}  // namespace

base::core::Error FetchAndRemove(const base::core::ContextPtr& ctx, base::fs::Fs& fs, const base::proc::Commander& comm,
                                 const std::string& source, const std::string& destination,
                                 const std::vector<std::string>& dirs, const FetchBounds& bounds) {
  auto opened = fs.OpenFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opened.ok()) return opened.error();
  base::fs::FilePtr file = std::move(*opened);
  FetchWatch watch(ctx, bounds);
  std::vector<std::string> args = {"-c", "cat -- \"$1\" || exit; shift; [ $# -eq 0 ] || rm -rf -- \"$@\" || :", "sh",
                                   source};
  args.insert(args.end(), dirs.begin(), dirs.end());
  base::proc::CmdPtr cmd = comm(watch.Context(), "sh", args);
  cmd->SetBinaryOutput();
  cmd->SetStdout(std::make_shared<WatchedFile>(*file, watch));
  cmd->SetStderr(std::make_shared<base::core::LimitedWriter>(base::proc::kErrorOutputLimit, nullptr, false));
  base::proc::RunResult run = cmd->Run();
  base::core::Error past = watch.Stop();
  base::core::Error closed = file->Close();
  if (past && !ctx->Done()) return past;
  if (run.err) return run.err;
  return closed;
}

base::core::Error FetchStream(
    const base::core::ContextPtr& ctx, base::fs::Fs& fs,
    const std::function<base::core::Result<host::connection::ReadCloserPtr>(const base::core::ContextPtr& ctx)>& open,
    const std::string& destination, const FetchBounds& bounds) {
  FetchWatch watch(ctx, bounds);
  auto in = open(watch.Context());
  if (!in.ok()) {
    base::core::Error past = watch.Stop();
    return past && !ctx->Done() ? past : in.error();
  }
  auto file = fs.OpenFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file.ok()) {
    (*in)->Close().Ignore();
    return file.error();
  }
  std::string buffer(1 << 16, '\0');
  base::core::Error failed;
  for (;;) {
    auto n = (*in)->Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    if (base::core::Error err = watch.Came(*n)) {
      failed = err;
      break;
    }
    if (base::core::Error err = (*file)->Write(std::string_view(buffer.data(), *n))) {
      failed = err;
      break;
    }
  }
  base::core::Error past = watch.Stop();
  base::core::Error close_in = (*in)->Close();
  base::core::Error close_out = (*file)->Close();
  if (past && !ctx->Done()) return past;
  if (failed) return failed;
  if (close_in) return close_in;
  return close_out;
}

std::vector<std::string> RemoteCollectArgs(const schema::Registry& registry, const std::string& output_path,
                                           const std::string& hostname, const std::string& temp_dir,
                                           const std::string& dravikctl_path, const std::string& dravikctl_config) {
  std::vector<std::string> args = {"collect-local", "--output-path", output_path, "--hostname", hostname, "--json"};
  if (!temp_dir.empty()) args.insert(args.end(), {"--runtime-dir", temp_dir});
  if (!dravikctl_path.empty()) args.insert(args.end(), {"--dravikctl-path", dravikctl_path});
  if (!dravikctl_config.empty()) args.insert(args.end(), {"--dravikctl-config-path", dravikctl_config});
  // The metadata collectors exist only where Kubernetes is collected.
  base::text::StringSet metadata = collectors::GetMetadataCollectors();
  std::vector<std::string> flags = registry.Flags();
  for (size_t i = 0; i < flags.size(); ++i) {
    const std::string& f = flags[i];
    if ((f == "--include" || f == "--exclude" || f == "--only") && i + 1 < flags.size()) {
      if (!metadata.Has(flags[i + 1])) args.insert(args.end(), {f, flags[i + 1]});
      ++i;
      continue;
    }
    args.push_back(f);
  }
  return args;
}

base::core::Result<std::string> GetCommitHash(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                              const std::string& program, const std::string& temp_dir) {
  Ran ran = RunSeparate(ctx, comm, program, VersionArgs(temp_dir));
  if (ran.run_err) {
    return base::core::Errorf("{}\nStdout: {}\nStderr: {}", ran.run_err.Message(), base::proc::TrimSpace(ran.out),
                              base::proc::TrimSpace(ran.err));
  }
  return CommitHashOf(ran.out);
}

std::string ConstructReportPath(model::env::Env& tool, const std::string& temp_dir, const std::string& host_tmpdir) {
  std::string dir = temp_dir;
  if (dir.empty()) dir = base::proc::TrimSpace(host_tmpdir).empty() ? "/tmp" : base::proc::TrimSpace(host_tmpdir);
  return base::fs::Join(base::fs::Join(dir, "plenk-report"),
                        fmt::format("plenk-report-{}-{}", tool.Version, ShortHash(tool.CommitHash)));
}

namespace {

// The checks of a copy in the upload directory, as one shell function: the
// mode, owner and kind of the directory ($1) and the file ($2), then the
// file's hash, only for a regular file that is the user's own in a directory
// of the user's own: a pipe or device planted there is never read. openssl
// hashes with the processor's instructions where it has them (a quarter of
// sha256sum's time here); sha256sum where there is no openssl.
constexpr const char* kCopyCheck =
    "stat -c '%u %a %F' -- \"$1\" \"$2\" || return; "
    "if [ -O \"$1\" ] && [ -O \"$2\" ] && [ -f \"$2\" ] && [ ! -h \"$2\" ]; then "
    "openssl dgst -sha256 -r -- \"$2\" 2>/dev/null || sha256sum -- \"$2\" || true; fi";

// Why the copy at `path` must not be run, from the output of kCopyCheck.
std::string JudgeOwnCopy(const std::string& path, const std::string& uid, const std::string& sha256,
                         const std::string& out, const std::string& err) {
  std::string dir = base::fs::Dir(path);
  std::vector<std::string> lines;
  for (std::string_view rest = out; !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.emplace_back(base::proc::TrimSpace(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  std::string sum_line = lines.size() == 3 ? lines[2] : "";
  if (lines.size() == 3) lines.pop_back();
  if (lines.size() != 2) return fmt::format("cannot inspect {}: unexpected stat output", path);
  const std::string names[2] = {dir, path};
  const std::string kinds[2] = {"directory", "regular file"};
  for (int i = 0; i < 2; ++i) {
    std::string owner, mode, kind;
    size_t a = lines[i].find(' ');
    size_t b = a == std::string::npos ? a : lines[i].find(' ', a + 1);
    if (b == std::string::npos) return fmt::format("cannot inspect {}", names[i]);
    owner = lines[i].substr(0, a);
    mode = lines[i].substr(a + 1, b - a - 1);
    kind = lines[i].substr(b + 1);
    if (kind != kinds[i]) return fmt::format("{} is a {}, not a {}", names[i], kind, kinds[i]);
    if (owner != uid) return fmt::format("{} belongs to user ID {}, not to {}", names[i], owner, uid);
    unsigned bits = 0;
    try {
      bits = std::stoul(mode, nullptr, 8);
    } catch (...) {
      return fmt::format("cannot read the mode of {}", names[i]);
    }
    if (bits & 022) return fmt::format("{} is writable by others (mode {})", names[i], mode);
  }
  if (sum_line.empty()) return fmt::format("cannot hash {}: {}", path, base::proc::TrimSpace(err));
  std::string got = sum_line.substr(0, sum_line.find(' '));
  if (got != sha256) return fmt::format("{} is not a copy of this program (SHA-256 {})", path, got);
  return "";
}

}  // namespace

namespace {

std::vector<std::string> ProbeCommand(const std::string& temp_dir, const CopyQuestion* copy) {
  // Each answer ends in a NUL, which no TMPDIR holds. mktemp falls back to
  // the host's temporary directory as CreateRemoteTempFSNode does.
  // The scratch directory carries this run's tag. With a copy to ask about,
  // its path in the upload directory follows, with the checks of kCopyCheck
  // (their status, output and error output) and, when the shell finds the
  // copy as trusted as JudgeOwnCopy wants it (else "-"), the status and
  // output of its version: a reused copy costs no command of its own. The
  // user's directories beside the scratch with the tag of another run of
  // this machine come last.
  std::string script =
      "t=\"$2$3.XXXXXXXX\"; "
      "if [ -n \"$1\" ]; then d=$(mktemp --directory --tmpdir=\"$1\" \"$t\" || mktemp --directory --tmpdir \"$t\"); "
      "else d=$(mktemp --directory --tmpdir \"$t\"); fi; printf '%s\\0' \"$(id -u)\" \"$(printenv TMPDIR)\" \"$d\"; "
      "td=$1 p=$2$4 n=$5 sum=$6; shift 6; ";
  script += std::string("check() { ") + kCopyCheck + "; }; ";
  script +=
      "if [ -n \"$n\" ]; then b=${td:-${TMPDIR:-/tmp}}; u=\"$b/plenk-report/$n\"; e=/dev/null; "
      "[ -n \"$d\" ] && e=\"$d/.check\"; c=$(check \"${u%/*}\" \"$u\" 2>\"$e\"); r=$?; "
      "printf '%s\\0%s\\0%s\\0' \"$u\" \"$r\" \"$c\"; cat \"$e\" 2>/dev/null; printf '\\0'; "
      "[ \"$e\" = /dev/null ] || rm -f \"$e\"; "
      "printf '%s\\n' \"$c\" | { read -r o1 m1 k1; read -r o2 m2 k2; read -r h x; "
      "if [ \"$r\" = 0 ] && [ -n \"$m1\" ] && [ -n \"$m2\" ] && [ \"$h\" = \"$sum\" ] && "
      "[ \"$k1\" = directory ] && [ \"$k2\" = 'regular file' ] && [ -O \"${u%/*}\" ] && [ ! -h \"${u%/*}\" ] && "
      "[ -O \"$u\" ] && [ ! -h \"$u\" ] && [ $((0$m1 & 18)) = 0 ] && [ $((0$m2 & 18)) = 0 ]; then "
      "v=$(\"$u\" \"$@\" 2>/dev/null); printf '%s\\0%s\\0' \"$?\" \"$v\"; else printf -- '-\\0\\0'; fi; }; fi; "
      "[ -n \"$d\" ] && for o in \"${d%/*}/$p\"*; do "
      "[ -d \"$o\" ] && [ -O \"$o\" ] && [ \"$o\" != \"$d\" ] && printf '%s\\0' \"$o\"; done; :";
  std::vector<std::string> args = {"-c",
                                   script,
                                   "sh",
                                   temp_dir,
                                   kScratchPrefix,
                                   host::connection::RunTag(),
                                   host::connection::MachineTag(),
                                   copy ? copy->name : "",
                                   copy ? copy->sha256 : ""};
  for (std::string& a : VersionArgs(temp_dir)) args.push_back(std::move(a));
  return args;
}

HostProbe ParseProbe(const std::string& out, bool with_copy) {
  HostProbe probe;
  std::vector<std::string> fields;
  for (size_t at = 0, nul; (nul = out.find('\0', at)) != std::string::npos; at = nul + 1) {
    fields.push_back(out.substr(at, nul - at));
  }
  if (fields.size() < 3) return probe;
  probe.ok = true;
  probe.uid = base::proc::TrimSpace(fields[0]);
  probe.tmpdir = fields[1];
  probe.scratch = base::proc::TrimSpace(fields[2]);
  size_t next = 3;
  if (with_copy && fields.size() >= 9) {
    probe.copy.asked = true;
    probe.copy.path = fields[3];
    probe.copy.check_status = fields[4];
    probe.copy.check_out = fields[5];
    probe.copy.check_err = fields[6];
    probe.copy.version_status = fields[7];
    probe.copy.version_out = fields[8];
    next = 9;
  }
  for (size_t i = next; i < fields.size(); ++i) {
    if (host::connection::IsLeftOfGoneRun(base::fs::Base(fields[i]), kScratchPrefix)) {
      probe.stale.push_back(fields[i]);
    }
  }
  return probe;
}

}  // namespace

HostProbe ProbeHost(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, const std::string& temp_dir,
                    const CopyQuestion* copy) {
  std::vector<std::string> args = ProbeCommand(temp_dir, copy);
  Ran ran = RunSeparate(ctx, comm, "sh", args);
  if (ran.run_err) return HostProbe{};
  return ParseProbe(ran.out, copy != nullptr);
}

std::string WhyNotOwnCopy(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, const std::string& path,
                          const std::string& uid, const std::string& sha256) {
  Ran stat = RunSeparate(ctx, comm, "sh", {"-c", kCopyCheck, "sh", base::fs::Dir(path), path});
  if (stat.run_err) return fmt::format("cannot inspect {}: {}", path, stat.run_err.Message());
  return JudgeOwnCopy(path, uid, sha256, stat.out, stat.err);
}

base::core::Result<std::string> GetRemoteBinaryPath(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                                    const base::proc::Commander& comm, const std::string& report_bin,
                                                    const fleet::system::HostPtr& host, const std::string& temp_dir,
                                                    const HostProbe& probe, std::string* scratch_upload) {
  base::io::API& io = *tool.Io;
  const std::string name = host->Hostname();
  std::string host_tmpdir = probe.tmpdir;
  std::string uid = probe.uid;
  std::string uid_err;
  if (!probe.ok) {
    // The one command failed: each answer asked on its own.
    if (temp_dir.empty()) host_tmpdir = base::proc::CmdPrintenvTmpDir(ctx, comm).value_or("");
    Ran id = RunSeparate(ctx, comm, "id", {"-u"});
    uid = base::proc::TrimSpace(id.out);
    uid_err = id.run_err.Message();
  }
  std::string upload = ConstructReportPath(tool, temp_dir, host_tmpdir);
  const base::core::Result<std::string>& own_sha = OwnSha256(tool.Fs, report_bin).get();

  // 1. A copy uploaded earlier, when nobody else can have put or changed it
  // and it is this program byte for byte.
  std::string why;
  if (!own_sha.ok()) {
    why = own_sha.error().Message();
  } else if (uid.empty()) {
    why = fmt::format("cannot read the user ID: {}", uid_err);
  } else if (const CopyAnswers& asked = probe.copy; asked.asked && asked.path == upload) {
    why = asked.check_status == "0" ? JudgeOwnCopy(upload, uid, *own_sha, asked.check_out, asked.check_err)
                                    : fmt::format("cannot inspect {}: exit status {}: {}", upload, asked.check_status,
                                                  base::proc::TrimSpace(asked.check_err));
  } else {
    why = WhyNotOwnCopy(ctx, comm, upload, uid, *own_sha);
  }
  if (why.empty()) {
    // Byte for byte this program, yet asked all the same: a copy that cannot
    // run there (a noexec temporary directory) gives way to an installed one.
    // The probe asked already when it found the copy as trusted.
    const CopyAnswers& asked = probe.copy;
    auto hash = asked.asked && asked.path == upload && asked.version_status == "0"
                    ? CommitHashOf(asked.version_out)
                    : GetCommitHash(ctx, comm, upload, temp_dir);
    if (!hash.ok()) {
      io.Sillyf("{}", hash.error().Message());
    } else if (*hash == tool.CommitHash) {
      return upload;
    }
  } else {
    io.Sillyf("not reusing {} on the host {}: {}", upload, name, why);
  }

  // 2. An installed plenk-report of this build.
  std::string installed;
  std::string installed_hash;
  auto found = base::proc::LookPath(ctx, comm, "plenk-report");
  if (!found.ok()) {
    io.Sillyf("{}", found.error().Message());
  } else {
    auto hash = GetCommitHash(ctx, comm, *found, temp_dir);
    if (!hash.ok()) {
      io.Sillyf("{}", hash.error().Message());
    } else if (*hash == tool.CommitHash) {
      return *found;
    } else {
      installed = *found;
      installed_hash = *hash;
    }
  }

  // 3. A fresh upload: into the shared directory when it is the user's own,
  // else into a directory made for this upload.
  base::core::Error step_err;
  std::string dir = base::fs::Dir(upload);
  auto conn = tool.ConnectionManager->Connection(host);
  if (conn.ok()) (*conn)->Fs()->MkdirAll(ctx, dir, 0744).Ignore();
  Ran stat = RunSeparate(ctx, comm, "stat", {"-c", "%u %a %F", "--", dir});
  std::string line = base::proc::TrimSpace(stat.out);
  bool shared_ok = false;
  if (!stat.run_err && !uid.empty() && line.rfind(uid + " ", 0) == 0 && line.ends_with(" directory")) {
    std::string mode = line.substr(uid.size() + 1, line.find(' ', uid.size() + 1) - uid.size() - 1);
    try {
      shared_ok = (std::stoul(mode, nullptr, 8) & 022) == 0;
    } catch (...) {
    }
  }
  if (!shared_ok) {
    io.Sillyf("the upload directory {} on the host {} is not the user's own ({}); uploading into a new directory",
              dir, name, line);
    auto fresh = host::connection::CreateRemoteTempFSNode(ctx, comm, temp_dir, true);
    if (fresh.ok()) {
      *scratch_upload = *fresh;
      upload = base::fs::Join(*fresh, base::fs::Base(upload));
    } else {
      io.Sillyf("{}", fresh.error().Message());
    }
  }
  base::core::Error sent = shared_ok || !scratch_upload->empty()
                               ? SendFile(ctx, tool, host, report_bin, upload)
                               : base::core::MakeError("no upload directory of the user's own");
  if (sent) {
    io.Sillyf("{}", sent.Message());
    step_err = base::core::Errorf(
        "unable to find or set up an 'plenk-report' binary on the host {}.\nThis may be due to not having write (w) "
        "and/or execute (x) permissions on either the /tmp directory, or the directory defined in $TMPDIR, on the "
        "remote host.\nIf this is the case, use the \"--temp-dir\" flag.\nError: {}",
        name, sent.Message());
  } else {
    auto hash = GetCommitHash(ctx, comm, upload, temp_dir);
    if (!hash.ok()) {
      io.Sillyf("{}", hash.error().Message());
      step_err = base::core::Errorf("unable to get the version of the uploaded plenk-report binary on the host {}: {}",
                                    name, hash.error().Message());
    } else if (*hash == tool.CommitHash) {
      return upload;
    } else {
      step_err =
          base::core::Errorf("the uploaded plenk-report binary on the host {} reports the commit hash {}, expected {}",
                             name, *hash, tool.CommitHash);
    }
  }

  // 4. The last resort: an installed copy of another build.
  if (!installed.empty()) {
    io.Logf("using outdated report (with the commit hash {}) on the host {}", installed_hash, name);
    return installed;
  }
  return step_err;
}

base::core::Result<std::string> RunCollectDistributed(const base::core::ContextPtr& ctx, model::env::Env& tool,
                                                      const schema::Registry& registry,
                                                      const fleet::system::HostPtr& host, const std::string& report_bin,
                                                      const std::string& temp_dir, const std::string& local_dir) {
  auto& manager = *tool.ConnectionManager;
  const std::shared_future<base::core::Result<std::string>> own_sha = OwnSha256(tool.Fs, report_bin);
  // The probe (with the question about the copy) rides on the login's test
  // when this step starts the host's master: one round trip less.
  CopyQuestion question;
  if (const base::core::Result<std::string>& sha = own_sha.get(); sha.ok()) {
    question = {base::fs::Base(ConstructReportPath(tool, temp_dir, "")), *sha};
  }
  const CopyQuestion* asked = question.sha256.empty() ? nullptr : &question;
  std::optional<std::string> early;
  if (!host->IsLocal()) {
    std::vector<std::string> probe_args = ProbeCommand(temp_dir, asked);
    std::string also = "set --";
    for (size_t i = 3; i < probe_args.size(); ++i) also += " " + base::text::Shellquote(probe_args[i]);
    also += "; { " + probe_args[1] + "\n} 2>/dev/null";
    if (base::core::Error err = manager.ConnectAlso(ctx, host, also, &early)) return err;
  }
  if (base::core::Error err = fleet::connection_manager::ConnectAtPrivilege(ctx, manager, *tool.Io, host,
                                                                            {host::privilege::Unprivileged})) {
    return err;
  }
  auto conn = manager.Connection(host);
  if (!conn.ok()) return conn.error();
  // The upload and the fetch arrive as the SSH login user whatever the
  // host's escalation (an earlier step may have left it under sudo): the
  // directories they fill and the archive they read are made by that user too.
  base::proc::Commander comm = (*conn)->Commander();
  if (auto* remote = dynamic_cast<const host::connection::RemoteConnection*>(conn->get())) {
    comm = remote->LoginCommander();
  }

  base::io::NoOp silent;
  db::dravikctl::client::Config partial;
  auto resolved = fleet::system::DravikctlConfig(ctx, **conn, host, &silent, false, &partial);
  if (!resolved.ok()) {
    if (!resolved.error().Is(fleet::pkg::tar::ErrNoCurrentPackage)) return resolved.error();
    resolved = partial;
  }

  // The user's ID, the host's TMPDIR and the scratch directory in one
  // command: every round trip counts on each host.
  base::proc::UndoContext undo;
  HostProbe probe;
  if (early) probe = ParseProbe(*early, asked != nullptr);
  if (probe.ok) {
    tool.Io->Sillyf("the host {} answered the probe with its login", host->Hostname());
  } else {
    probe = ProbeHost(ctx, comm, temp_dir, asked);
  }
  std::string scratch_upload;
  // What this run leaves on the host: its scratch and upload directories
  // and those of killed runs.
  auto left_dirs = [&] {
    std::vector<std::string> dirs = probe.stale;
    for (const std::string* dir : {&probe.scratch, &scratch_upload}) {
      if (!dir->empty()) dirs.push_back(*dir);
    }
    return dirs;
  };
  bool cleaned = false;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    std::vector<std::string> dirs = left_dirs();
    if (cleaned || dirs.empty()) return;
    dirs.insert(dirs.begin(), {"-rf", "--"});
    // After an interrupt too: on a context of its own.
    Ran removed = RunSeparate(undo.Begin(std::chrono::seconds(60)), comm, "rm", dirs);
    // Begun before the run's interrupt, the removal ended with it (its ssh
    // child may have too): once more, on a context that the interrupt
    // already heard does not end.
    if (removed.run_err && (ctx->Done() || base::core::InterruptNoted())) {
      base::proc::UndoContext again;
      RunSeparate(again.Begin(std::chrono::seconds(60)), comm, "rm", dirs);
    }
  }};
  auto program = GetRemoteBinaryPath(ctx, tool, comm, report_bin, host, temp_dir, probe, &scratch_upload);
  if (!program.ok()) return program.error();
  if (probe.scratch.empty()) {
    auto made = host::connection::CreateRemoteTempFSNode(ctx, comm, temp_dir, true);
    if (!made.ok()) return made.error();
    probe.scratch = *made;
  }

  std::string remote_archive = base::fs::Join(probe.scratch, "report-local.tar.gz");
  std::vector<std::string> args = RemoteCollectArgs(registry, remote_archive, host->Hostname(), temp_dir,
                                                    resolved->BinaryPath, resolved->ConfigPath);
  // The collector ends with this session (a killed or interrupted run ends
  // it): it watches its standard output, which the host's sshd closes then.
  args.insert(args.begin(), {std::string(kEndWithSessionVariable) + "=1", *program});
  Ran ran = RunSeparate(ctx, comm, "env", args);
  if (ran.run_err) {
    std::string said = base::proc::Truncate(base::proc::TrimSpace(ran.err));
    return said.empty() ? ran.run_err : base::core::Wrap(ran.run_err, said);
  }
  auto local =
      host::connection::CreateRemoteTempFSNode(ctx, tool.Exec, local_dir.empty() ? temp_dir : local_dir, false);
  if (!local.ok()) return local.error();
  // Over SSH the fetch removes what the run leaves in the same command; when
  // that fails, the fetch on its own says why (and the clean-up follows).
  if (dynamic_cast<const host::connection::RemoteConnection*>(conn->get()) != nullptr) {
    base::core::Error fetched = FetchAndRemove(ctx, *tool.Fs, comm, remote_archive, *local, left_dirs());
    if (!fetched) {
      cleaned = true;
      return *local;
    }
    // A host that sent too much or too slowly is not asked again.
    if (fetched.Is(ErrPastFetchBound)) {
      tool.Fs->Remove(*local).Ignore();
      return fetched;
    }
  }
  if (base::core::Error err = FetchFile(ctx, tool, host, remote_archive, *local)) {
    tool.Fs->Remove(*local).Ignore();
    return err;
  }
  return *local;
}

}  // namespace traskel::ops::report::driver

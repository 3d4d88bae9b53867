// Connections: how the programs run commands and touch files on one host.
// A connection pairs the host's command runner with `Fs`, the same eleven
// file operations whether the host is this machine or a remote host reached
// over its SSH master, and two that merge operations (an existence test of
// many paths, a read of a path that may be absent), which a remote host
// answers with one command each.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/core/stream.h"
#include "base/fs/fs.h"
#include "base/proc/cmd.h"

namespace traskel::host::connection {

using Mode = base::fs::Mode;

// A stream of a file's content; close it when done (also early).
class ReadCloser : public base::core::Reader {
 public:
  virtual base::core::Error Close() = 0;
};
using ReadCloserPtr = std::unique_ptr<ReadCloser>;

// Takes the pieces of the index-th of several streams read one after another.
using ChunkSink = std::function<base::core::Error(size_t index, std::string_view bytes)>;

// Opens the index-th of several streams.
using StreamOpener = std::function<base::core::Result<ReadCloserPtr>(size_t index)>;

// Opens streams 0 … count-1 one after another and hands each one's pieces
// to `consume`, closing it at its end; the first error, of an open, a read
// or `consume`, ends it.
base::core::Error ReadEachStream(size_t count, const StreamOpener& open, const ChunkSink& consume);

// The error of a command that ran on `host` and failed, as an operator
// reads it: "error running command: `PROGRAM ARGS` on host HOST: " with how
// it ended and what it printed (`printed`, the host's own cause), the
// command as it was asked. The lines that carried it there (ssh, sudo, the
// session watcher) are in the -v log, in its "Running command" line. An end
// that is not the command's own (ssh's status 255, a signal, a host that
// stopped answering, a command that never started), or one without a host,
// keeps its error as it is.
base::core::Error HostCommandError(const base::core::Error& err, std::string_view printed, const std::string& host,
                                   const std::string& program, const std::vector<std::string>& args);

// The names (not paths) directly in a directory, each list in byte order.
struct DirListing {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};

// The file operations of a host. Every operation takes a context first; of a
// mode only the nine permission bits matter on remote hosts.
class Fs {
 public:
  virtual ~Fs() = default;
  // Whether the path exists (false without error when it does not).
  virtual base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& path) = 0;
  // The index of the first of `paths` that does not exist, or paths.size()
  // when all do. Here Exists path by path up to the first absent one; a
  // remote host answers for many paths with one command.
  virtual base::core::Result<size_t> FirstMissing(const base::core::ContextPtr& ctx,
                                                  const std::vector<std::string>& paths);
  // FirstMissing of each list of paths, in order; here one list after the
  // other, while a remote host answers for many lists with one command.
  virtual base::core::Result<std::vector<size_t>> FirstMissingOfEach(
      const base::core::ContextPtr& ctx, const std::vector<std::vector<std::string>>& lists);
  // Regular files (locally: everything that is not a directory) and
  // directories directly in `dir`.
  virtual base::core::Result<DirListing> ListDir(const base::core::ContextPtr& ctx, const std::string& dir) = 0;
  // ListDir of each of `dirs`, in order, one answer per directory. Here one
  // after the other; a remote host lists a few hundred directories with one
  // command, and lists a directory it could not list again on its own, for
  // its error.
  virtual std::vector<base::core::Result<DirListing>> ListDirEach(const base::core::ContextPtr& ctx,
                                                                  const std::vector<std::string>& dirs);
  virtual base::core::Error MkdirAll(const base::core::ContextPtr& ctx, const std::string& path, Mode perm) = 0;
  // The whole content, byte for byte.
  virtual base::core::Result<std::string> ReadFile(const base::core::ContextPtr& ctx, const std::string& path) = 0;
  virtual base::core::Result<ReadCloserPtr> ReadFileStream(const base::core::ContextPtr& ctx,
                                                           const std::string& path) = 0;
  // ReadFileStream of a path that may be absent: a null stream (and no
  // error) when nothing exists at `path`. Here Exists, then ReadFileStream;
  // a remote host answers both with one command.
  virtual base::core::Result<ReadCloserPtr> ReadFileStreamIfExists(const base::core::ContextPtr& ctx,
                                                                   const std::string& path);
  // The content of each of `paths` in order, handed to `consume` piece by
  // piece with the path's index; one file ends before the next begins. The
  // first error, of a read or of `consume`, ends it. Here one stream per
  // file; a remote host sends many files with one command.
  virtual base::core::Error ReadEachFile(const base::core::ContextPtr& ctx, const std::vector<std::string>& paths,
                                         const ChunkSink& consume);
  // What ReadHeadEach knows of one path: nothing (`known` false: read it
  // alone, for its own answer or error), that it is absent, or its first
  // bytes.
  struct Head {
    bool known = false;
    bool exists = false;
    std::string bytes;
  };
  // The first `bytes` bytes of each of `paths`, in order, one answer per
  // path. Here nothing is known; a remote host reads a few hundred small
  // files with one command, and leaves unknown a path that did not read.
  virtual std::vector<Head> ReadHeadEach(const base::core::ContextPtr& ctx, const std::vector<std::string>& paths,
                                         size_t bytes);
  virtual base::core::Error Remove(const base::core::ContextPtr& ctx, const std::string& path) = 0;
  virtual base::core::Error RemoveAll(const base::core::ContextPtr& ctx, const std::string& path) = 0;
  // What became of one path of RemoveEachExisting: absent, or there and
  // removed; `err`: it could not be tested (not `existed`) or removed.
  struct Removal {
    bool existed = false;
    base::core::Error err;
  };
  // Exists, then RemoveAll of each path that exists, in order, one answer
  // per path; with `to_first_gap` the paths after the first that is absent
  // or does not go are left alone and unanswered. Here path by path; a
  // remote host takes a few hundred paths in one command, and asks RemoveAll
  // again only of a path that would not go, for its error.
  virtual std::vector<Removal> RemoveEachExisting(const base::core::ContextPtr& ctx,
                                                  const std::vector<std::string>& paths, bool to_first_gap);
  // Copies a file of the administration host to the connection's host.
  virtual base::core::Error SendFile(const base::core::ContextPtr& ctx, const std::string& source,
                                     const std::string& destination) = 0;
  // A new empty file with `perm`; remote hosts use their default temporary
  // directory and name pattern.
  virtual base::core::Result<std::string> TempFile(const base::core::ContextPtr& ctx, const std::string& dir,
                                                   const std::string& prefix, Mode perm) = 0;
  // Creates the file with `perm` when it is missing; an existing one stays
  // as it is.
  virtual base::core::Error Touch(const base::core::ContextPtr& ctx, const std::string& path, Mode perm) = 0;
  virtual base::core::Error WriteFile(const base::core::ContextPtr& ctx, const std::string& path, std::string_view data,
                                      Mode perm) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // The host's command runner (with the host's escalation).
  virtual base::proc::Commander Commander() const = 0;
  virtual std::unique_ptr<connection::Fs> Fs() const = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// This machine: commands through `exec`, files in this process as the
// invoking user (whatever escalation `exec` carries).
class LocalConnection final : public Connection {
 public:
  LocalConnection(base::proc::Commander exec, std::shared_ptr<base::fs::Fs> fs)
      : exec_(std::move(exec)), fs_(std::move(fs)) {}
  base::proc::Commander Commander() const override { return exec_; }
  std::unique_ptr<connection::Fs> Fs() const override;
  const std::shared_ptr<base::fs::Fs>& FileSystem() const { return fs_; }

 private:
  base::proc::Commander exec_;
  std::shared_ptr<base::fs::Fs> fs_;
};

std::shared_ptr<LocalConnection> Local(base::proc::Commander exec, std::shared_ptr<base::fs::Fs> fs);

class LocalFs final : public Fs {
 public:
  explicit LocalFs(std::shared_ptr<base::fs::Fs> fs) : fs_(std::move(fs)) {}

  base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Result<DirListing> ListDir(const base::core::ContextPtr& ctx, const std::string& dir) override;
  base::core::Error MkdirAll(const base::core::ContextPtr& ctx, const std::string& path, Mode perm) override;
  base::core::Result<std::string> ReadFile(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Result<ReadCloserPtr> ReadFileStream(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Error Remove(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Error RemoveAll(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Error SendFile(const base::core::ContextPtr& ctx, const std::string& source,
                             const std::string& destination) override;
  base::core::Result<std::string> TempFile(const base::core::ContextPtr& ctx, const std::string& dir,
                                           const std::string& prefix, Mode perm) override;
  base::core::Error Touch(const base::core::ContextPtr& ctx, const std::string& path, Mode perm) override;
  base::core::Error WriteFile(const base::core::ContextPtr& ctx, const std::string& path, std::string_view data,
                              Mode perm) override;

 private:
  std::shared_ptr<base::fs::Fs> fs_;
};

// Where file transfers to a remote host go: its SSH master's control socket
// and the host name used as the transfer's remote side.
struct ScpInfo {
  std::string ControlPath;
  std::string Hostname;
};

// Which program a host's transfers use, found out once per connection:
// 0 not yet known, 1 scp, 2 rsync.
using TransferTool = std::atomic<int>;

// A remote host: commands through `exec` (over the SSH master, and under sudo
// when the host is escalated); transfers run here through `local`'s runner as
// the invoking user and arrive as the SSH login user.
class RemoteConnection final : public Connection {
 public:
  RemoteConnection(LocalConnection local, base::proc::Commander exec, ScpInfo scp)
      : local_(std::move(local)),
        exec_(std::move(exec)),
        scp_(std::move(scp)),
        transfer_(std::make_shared<TransferTool>(0)) {}
  base::proc::Commander Commander() const override { return exec_; }
  std::unique_ptr<connection::Fs> Fs() const override;

  const LocalConnection& LocalSide() const { return local_; }
  const ScpInfo& Scp() const { return scp_; }
  // Commands on the host as the SSH login user: over the master, without the
  // host's escalation and without a session slot (as a transfer).
  base::proc::Commander LoginCommander() const;
  // The host answered `which scp` as its commands run (in a batch of other
  // questions): its transfers go by scp without asking again.
  void KnowScpFound() const { transfer_->store(1); }

 private:
  LocalConnection local_;
  base::proc::Commander exec_;
  ScpInfo scp_;
  std::shared_ptr<TransferTool> transfer_;
};

std::shared_ptr<RemoteConnection> Remote(LocalConnection local, base::proc::Commander exec, ScpInfo scp);

// The same host with `middleware` on top of every command that `conn` runs,
// its file operations and transfers included. A connection of another kind
// comes back as it is.
ConnectionPtr Through(const ConnectionPtr& conn, const base::proc::CommanderMiddleware& middleware);

class RemoteFs final : public Fs {
 public:
  // `transfer` remembers the transfer program between the file systems of one
  // connection.
  RemoteFs(LocalConnection local, base::proc::Commander exec, ScpInfo scp,
           std::shared_ptr<TransferTool> transfer = std::make_shared<TransferTool>(0))
      : local_(std::move(local)), exec_(std::move(exec)), scp_(std::move(scp)), transfer_(std::move(transfer)) {}

  base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& path) override;
  // One command per few hundred paths.
  base::core::Result<size_t> FirstMissing(const base::core::ContextPtr& ctx,
                                          const std::vector<std::string>& paths) override;
  // One command per few hundred paths too.
  base::core::Result<std::vector<size_t>> FirstMissingOfEach(
      const base::core::ContextPtr& ctx, const std::vector<std::vector<std::string>>& lists) override;
  base::core::Result<DirListing> ListDir(const base::core::ContextPtr& ctx, const std::string& dir) override;
  // One command per few hundred directories.
  std::vector<base::core::Result<DirListing>> ListDirEach(const base::core::ContextPtr& ctx,
                                                          const std::vector<std::string>& dirs) override;
  base::core::Error MkdirAll(const base::core::ContextPtr& ctx, const std::string& path, Mode perm) override;
  base::core::Result<std::string> ReadFile(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Result<ReadCloserPtr> ReadFileStream(const base::core::ContextPtr& ctx, const std::string& path) override;
  // One command, which tells an absent path by its exit status; it returns
  // once the first bytes (or the end) arrived.
  base::core::Result<ReadCloserPtr> ReadFileStreamIfExists(const base::core::ContextPtr& ctx,
                                                           const std::string& path) override;
  // One command per few hundred regular files, which sends their sizes and
  // then their bytes; a file whose size changes while it is read fails the
  // read.
  base::core::Error ReadEachFile(const base::core::ContextPtr& ctx, const std::vector<std::string>& paths,
                                 const ChunkSink& consume) override;
  // One command per few hundred paths.
  std::vector<Head> ReadHeadEach(const base::core::ContextPtr& ctx, const std::vector<std::string>& paths,
                                 size_t bytes) override;
  base::core::Error Remove(const base::core::ContextPtr& ctx, const std::string& path) override;
  base::core::Error RemoveAll(const base::core::ContextPtr& ctx, const std::string& path) override;
  // One command per few hundred paths; a path is removed once it is no
  // longer there, whatever rm's status said.
  std::vector<Removal> RemoveEachExisting(const base::core::ContextPtr& ctx, const std::vector<std::string>& paths,
                                          bool to_first_gap) override;
  // By scp when the host has it, else by rsync, over the host's SSH master
  // (the host is asked once per connection).
  base::core::Error SendFile(const base::core::ContextPtr& ctx, const std::string& source,
                             const std::string& destination) override;
  base::core::Result<std::string> TempFile(const base::core::ContextPtr& ctx, const std::string& dir,
                                           const std::string& prefix, Mode perm) override;
  // One command.
  base::core::Error Touch(const base::core::ContextPtr& ctx, const std::string& path, Mode perm) override;
  // Through a local temporary file and SendFile.
  base::core::Error WriteFile(const base::core::ContextPtr& ctx, const std::string& path, std::string_view data,
                              Mode perm) override;

 private:
  // RemoveAll of a path that a batch could not remove, for its own error;
  // one that rm says it removed and that is still there fails too.
  base::core::Error RemoveStubborn(const base::core::ContextPtr& ctx, const std::string& path);

  LocalConnection local_;
  base::proc::Commander exec_;
  ScpInfo scp_;
  std::shared_ptr<TransferTool> transfer_;
};

// A path as a command's operand: one that begins with "-" (which a command
// would take for options) or with "!" or "(" (which `find` would take for
// its expression) gets "./" in front.
std::string PathOperand(const std::string& path);

// The remote side of a transfer, "HOST:PATH", with an IPv6 address in
// brackets; refuses a host name that would be taken for an option.
base::core::Result<std::string> TransferTarget(const std::string& host, const std::string& path);

// A mode as `chmod`, `mkdir -m` and `install -m` take it: octal of the nine
// permission bits, without a leading zero ("755").
std::string ModeText(Mode perm);

}  // namespace traskel::host::connection

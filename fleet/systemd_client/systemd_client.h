// The systemd client: runs `plenk-systemd-client` on a host, the root-only
// script that starts, stops or restarts one node's "dravik@<ID>" unit
// instance with per-run arguments for `dravikctl`.
//
// Script protocol: `plenk-systemd-client COMMAND NODE_ID ARGUMENTS`, COMMAND
// one of start, stop, restart; exit 4 when not run as root, 1 for a refused
// request (start of an active unit, stop or restart of an inactive one, a bad
// command, node ID or argument text), else systemctl's status.
#pragma once

#include <string>
#include <vector>

#include "base/core/context.h"
#include "base/core/error.h"
#include "base/core/result.h"
#include "base/proc/cmd.h"

namespace traskel::fleet::systemd_client {

inline constexpr const char* kScriptName = "plenk-systemd-client";
// The script's status for a caller that is not root (LSB "insufficient
// privilege", which systemctl also uses).
inline constexpr int kExitCodePermissionDenied = 4;

// The script refused to run for lack of privilege.
class SystemCtlPermissionsDenied final : public base::core::ErrorInfo {
 public:
  std::string Message() const override {
    return "the user does not have sufficient permissions to use systemctl";
  }
};

// One node's request.
struct CommandArgs {
  std::string DravikID;           // the full node ID
  std::vector<std::string> Args;  // extra dravikctl arguments ("--disable-auto-restart")
};

// The script's argument vectors: the command word, the ID, and the arguments
// joined by blanks as one double-quoted, backslash-escaped text (two quote
// characters for none). They only build the vector.
std::vector<std::string> StartNodeService(const CommandArgs& args);
std::vector<std::string> StopNodeService(const CommandArgs& args);
std::vector<std::string> RestartNodeService(const CommandArgs& args);

class Client {
 public:
  Client(std::string path, base::proc::Commander comm) : Path(std::move(path)), Comm(std::move(comm)) {}

  // Runs the script with `args`; its standard output on success. Exit 4 is
  // SystemCtlPermissionsDenied; any other failure reads
  // "error running plenk-systemd-client: <output>\n<error output>: <cause>".
  base::core::Result<std::string> Exec(const base::core::ContextPtr& ctx, const std::vector<std::string>& args) const;

  // Nothing for a running node; a stopped node whose instance is still active
  // is restarted, else started.
  base::core::Error StartNode(const base::core::ContextPtr& ctx, bool is_node_running, bool is_service_running,
                              const CommandArgs& args) const;
  // Nothing for a stopped node; a running node whose instance is inactive is
  // first brought under systemd by a start, then stopped (the script refuses
  // to stop an inactive instance).
  base::core::Error StopNode(const base::core::ContextPtr& ctx, bool is_node_running, bool is_service_running,
                             const CommandArgs& args) const;

  std::string Path;           // the script on the host
  base::proc::Commander Comm;  // the host's runner
};

// A client for the script beside `path` (its directory joined with
// "plenk-systemd-client"); fails with "unable to lookup path to the file %q"
// when that is not an executable file on the host.
base::core::Result<Client> NewSystemdClient(const base::core::ContextPtr& ctx, const std::string& path,
                                            const base::proc::Commander& comm);

// Whether the node's instance "dravik@<ID>.service" is active
// (`systemctl is-active <unit> -q` exits 0).
bool IsServiceRunning(const base::core::ContextPtr& ctx, const base::proc::Commander& comm, const std::string& node_id);

// Why a script that was found may not be run as root.
class UntrustedClientError final : public base::core::ErrorInfo {
 public:
  UntrustedClientError(std::string path, std::string reason)
      : path_(std::move(path)), reason_(std::move(reason)) {}
  std::string Message() const override;

 private:
  std::string path_;
  std::string reason_;
};

// The script's path on a host: in the tar install directory, else /usr/bin.
std::string ClientPath(const std::string& tar_install_dir);

// The client for a host, only when the script may be run as root: a regular
// file owned by root and writable by nobody else, in a directory owned by
// root and writable by nobody else, below directories that nobody but root
// can change (others may write only where the sticky bit is set); no part of
// the path may be a symbolic link. Otherwise the error says why
// (UntrustedClientError, or NewSystemdClient's error when there is no
// script); callers log it and control the nodes through dravikctl instead.
base::core::Result<Client> FindTrustedClient(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                                             const std::string& tar_install_dir);

}  // namespace traskel::fleet::systemd_client

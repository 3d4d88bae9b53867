// File operations where the invoking user may not act: they run through the
// connection's command runner, which carries the host's sudo escalation (its
// `Fs` does not).
#pragma once

#include <string>
#include <string_view>

#include "host/connection/connection.h"

namespace traskel::host::connection {

// Writes `content` to `path` as the escalated user, with mode `perm`, owned
// by that user. The content first goes into a fresh private directory (mode
// 0700), which nobody else can enter, and is installed from there; the
// directory goes on every way out. On a remote host the directory is the
// escalated user's and the whole write is one remote command with the
// content on its input; elsewhere it is the transfer's user's (this process
// here, the runner's user on other kinds of connections).
base::core::Error PrivilegedWriteFile(const base::core::ContextPtr& ctx, std::string_view content,
                                      const Connection& conn, const std::string& path, Mode perm);

base::core::Error PrivilegedRemoveFile(const base::core::ContextPtr& ctx, const Connection& conn,
                                       const std::string& path);

// The content, byte for byte, as the escalated user reads it.
base::core::Result<std::string> PrivilegedReadFile(const base::core::ContextPtr& ctx, const Connection& conn,
                                                   const std::string& path);

}  // namespace traskel::host::connection

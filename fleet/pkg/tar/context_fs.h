// The file operations that the tar package database needs of a host, each
// bound to the command's context. A host connection offers them for local
// and remote hosts alike; `NewLocalContextFs` serves a filesystem of this
// machine directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/proc/cmd.h"

namespace traskel::fleet::pkg::tar {

class ContextFs {
 public:
  virtual ~ContextFs() = default;
  // False without error when the path does not exist.
  virtual base::core::Result<bool> Exists(const base::core::ContextPtr& ctx, const std::string& path) = 0;
  virtual base::core::Error MkdirAll(const base::core::ContextPtr& ctx, const std::string& path,
                                     base::fs::Mode mode) = 0;
  virtual base::core::Result<std::string> ReadFile(const base::core::ContextPtr& ctx, const std::string& path) = 0;
  // Creates or truncates the file.
  virtual base::core::Error WriteFile(const base::core::ContextPtr& ctx, const std::string& path, std::string_view data,
                                      base::fs::Mode mode) = 0;
  virtual base::core::Error Remove(const base::core::ContextPtr& ctx, const std::string& path) = 0;
  // The names of the files (not directories) directly in `dir`.
  virtual base::core::Result<std::vector<std::string>> ListFiles(const base::core::ContextPtr& ctx,
                                                                 const std::string& dir) = 0;
  // Puts `from` in the place of `to` in one step, replacing `to`: a rename on
  // this machine, `MoveFile` through the connection's command runner on a
  // remote host.
  virtual base::core::Error Rename(const base::core::ContextPtr& ctx, const std::string& from,
                                   const std::string& to) = 0;
};

// The operations over `fs` (which must outlive the result); the context is
// not consulted.
std::shared_ptr<ContextFs> NewLocalContextFs(base::fs::Fs& fs);

// Runs `mv -f -- from to` through `comm`.
base::core::Error MoveFile(const base::core::ContextPtr& ctx, const base::proc::Commander& comm,
                           const std::string& from, const std::string& to);

}  // namespace traskel::fleet::pkg::tar

// The file operations that the tar package database needs of a host, each
// bound to the command's context. A host connection offers them for local
// and remote hosts alike; `NewLocalContextFs` serves a filesystem of this
// machine directly.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/fs/fs.h"
#include "base/proc/cmd.h"

namespace traskel::system::pkg::tar {

class ContextFs {
 public:
  virtual ~ContextFs() = default;
  // False without error when the path does not exist.
  virtual util::Result<bool> Exists(const util::ContextPtr& ctx, const std::string& path) = 0;
  virtual util::Error MkdirAll(const util::ContextPtr& ctx, const std::string& path,
                               util::fs::Mode mode) = 0;
  virtual util::Result<std::string> ReadFile(const util::ContextPtr& ctx,
                                             const std::string& path) = 0;
  // Creates or truncates the file.
  virtual util::Error WriteFile(const util::ContextPtr& ctx, const std::string& path,
                                std::string_view data, util::fs::Mode mode) = 0;
  virtual util::Error Remove(const util::ContextPtr& ctx, const std::string& path) = 0;
  // Puts `from` in the place of `to` in one step, replacing `to`: a rename on
  // this machine, `MoveFile` through the connection's command runner on a
  // remote host.
  virtual util::Error Rename(const util::ContextPtr& ctx, const std::string& from,
                             const std::string& to) = 0;
};

// The operations over `fs` (which must outlive the result); the context is
// not consulted.
std::shared_ptr<ContextFs> NewLocalContextFs(util::fs::Fs& fs);

// Runs `mv -f -- from to` through `comm`.
util::Error MoveFile(const util::ContextPtr& ctx, const commander::Commander& comm,
                     const std::string& from, const std::string& to);

}  // namespace traskel::system::pkg::tar

// The sudo middleware: runs each command as another user through `sudo`, with
// the password fed on standard input and the command's output starting after
// a per-process start token.
#pragma once

#include <string>
#include <vector>

#include "util/commander/cmd.h"

namespace commander {

// The process's start token: a random version-4 UUID, made once.
const std::string& SudoOutputStartToken();

// The `sudo` arguments for running `program args` as `user` (no "-u" for
// root) behind a shell that prints `token` first.
std::vector<std::string> SudoArgs(const std::string& user, const std::string& token,
                                  const std::string& program, const std::vector<std::string>& args);

// Each command becomes `sudo -S -k [-u USER] -- /bin/sh -c SCRIPT` made by the
// next commander, with "PASSWORD\n" ahead of its standard input. Whatever
// comes before the start token (sudo's prompt, a remote terminal's echo of
// the password) never reaches the command's output, whether the caller sets
// an output stream or not.
CommanderMiddleware WithSudo(std::string user, std::string password);

class SudoCmd final : public WrappingCmd {
 public:
  SudoCmd(CmdPtr wrapped, std::string token)
      : WrappingCmd(std::move(wrapped)), token_(std::move(token)) {}

  // Environment variables never pass through sudo.
  void SetEnv(const std::string&, const std::string&) override {}
  // The writer gets the output after the start token.
  void SetStdout(std::shared_ptr<util::Writer> writer) override;
  // The command writes into the descriptor itself, and its reader drops the
  // start token and what precedes it.
  std::string SetDirectStdout(std::shared_ptr<util::Writer> writer) override;

  const std::string& OutputStartToken() const { return token_; }

 private:
  std::string token_;
};

}  // namespace commander

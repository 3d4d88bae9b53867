// The sudo middleware: runs each command as another user through `sudo`, with
// the password fed on standard input and the command's output starting after
// a per-process start token.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/proc/cmd.h"

namespace traskel::base::proc {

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
  // What the command runs, for handing it over on standard input.
  struct Line {
    std::string user;
    std::string password;
    std::string script;                   // the shell command sudo runs
    std::shared_ptr<core::Reader> input;  // the command's own input
    CmdInfo command;                      // the command as asked for, shown in logs
  };

  SudoCmd(CmdPtr wrapped, std::string token, Line line)
      : WrappingCmd(std::move(wrapped)), token_(std::move(token)), line_(std::move(line)) {}

  // sudo runs a shell that reads the command line after the password.
  void SetSecretArguments() override;
  // The program and its arguments run through sudo as the others do.
  void SetInfo(const std::string& program, const std::vector<std::string>& args) override;
  // The command's input follows the password (and the command line).
  void SetStdin(std::shared_ptr<core::Reader> reader) override;
  std::shared_ptr<core::Reader> GetStdin() const override;

  // Environment variables never pass through sudo.
  void SetEnv(const std::string&, const std::string&) override {}
  // The writer gets the output after the start token.
  void SetStdout(std::shared_ptr<core::Writer> writer) override;
  // The command writes into the descriptor itself, and its reader drops the
  // start token and what precedes it.
  std::string SetDirectStdout(std::shared_ptr<core::Writer> writer) override;

  const std::string& OutputStartToken() const { return token_; }

 private:
  void FillStdin();
  std::string Marker() const;

  std::string token_;
  Line line_;
  bool secret_ = false;
};

}  // namespace traskel::base::proc

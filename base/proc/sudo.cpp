#include "base/proc/sudo.h"

#include "base/crypto/uuid.h"
#include "base/fs/skip_writer.h"
#include "base/text/shellquote.h"

namespace traskel::base::proc {
namespace {

// The start-token filter, holding on to the writer behind it.
class AfterTokenWriter final : public core::Writer {
 public:
  AfterTokenWriter(std::shared_ptr<core::Writer> target, const std::string& token)
      : target_(std::move(target)), skip_(*target_, token) {}
  core::Error Write(std::string_view data) override { return skip_.Write(data); }

 private:
  std::shared_ptr<core::Writer> target_;
  traskel::base::fs::SkipWriter skip_;
};

std::shared_ptr<core::Writer> AfterToken(std::shared_ptr<core::Writer> writer, const std::string& token) {
  if (!writer) return nullptr;
  return std::make_shared<AfterTokenWriter>(std::move(writer), token);
}

}  // namespace

const std::string& SudoOutputStartToken() {
  static const std::string token = crypto::NewUUID4();
  return token;
}

namespace {

// The shell script of a sudo command: the start token, then the command.
std::string SudoScript(const std::string& token, const std::string& program, const std::vector<std::string>& args) {
  return text::Shellquote("printf") + " " + text::Shellquote(token) + " && " + text::Shellquote("exec") + " " +
         ShellCommand(program, args);
}

std::vector<std::string> SudoArgsRunning(const std::string& user, const std::string& script) {
  std::vector<std::string> out = {"-S", "-k"};
  if (user != "root") out.insert(out.end(), {"-u", user});
  out.insert(out.end(), {"--", "/bin/sh", "-c", script});
  return out;
}

}  // namespace

std::vector<std::string> SudoArgs(const std::string& user, const std::string& token,
                                  const std::string& program,
                                  const std::vector<std::string>& args) {
  return SudoArgsRunning(user, SudoScript(token, program, args));
}

CommanderMiddleware WithSudo(std::string user, std::string password) {
  return [user = std::move(user), password = std::move(password)](Commander next) -> Commander {
    return [user, password, next = std::move(next)](const core::ContextPtr& ctx, const std::string& program,
                                                    const std::vector<std::string>& args) {
      const std::string& token = SudoOutputStartToken();
      CmdPtr cmd = next(ctx, "sudo", SudoArgs(user, token, program, args));
      std::shared_ptr<core::Reader> input = cmd->GetStdin();
      cmd->SetStdin(std::make_shared<core::PrefixedReader>(password + "\n", input));
      // Output the next middleware collects for itself (an SSH command's own
      // buffer) starts at the token too.
      if (auto own = cmd->GetStdout()) cmd->SetStdout(AfterToken(own, token));
      return std::make_unique<SudoCmd>(std::move(cmd), token,
                                       SudoCmd::Line{user, password, SudoScript(token, program, args), input,
                                                     CmdInfo{program, args}});
    };
  };
}

void SudoCmd::SetSecretArguments() {
  if (secret_) return;
  secret_ = true;
  // sudo reads the password a byte at a time, so the command line that
  // follows it stays for the shell; the line is found by the start token,
  // also when sudo asked for no password.
  wrapped().SetInfo("sudo", SudoArgsRunning(line_.user, StdinCommandReader(Marker())));
  FillStdin();
  wrapped().SetHandedCommand(line_.command.program, line_.command.args);
  // Below, ssh hands its own command line over too and runs without a
  // terminal, which would echo the input and cut long lines.
  wrapped().SetSecretArguments();
}

void SudoCmd::SetInfo(const std::string& program, const std::vector<std::string>& args) {
  line_.script = SudoScript(token_, program, args);
  line_.command = CmdInfo{program, args};
  if (secret_) wrapped().SetHandedCommand(program, args);
  wrapped().SetInfo("sudo", SudoArgsRunning(line_.user, secret_ ? StdinCommandReader(Marker()) : line_.script));
  if (secret_) FillStdin();
}

void SudoCmd::SetStdin(std::shared_ptr<core::Reader> reader) {
  line_.input = std::move(reader);
  FillStdin();
}

std::shared_ptr<core::Reader> SudoCmd::GetStdin() const { return line_.input; }

void SudoCmd::FillStdin() {
  std::string head = line_.password + "\n";
  if (secret_) head += StdinCommandLine(Marker(), line_.script) + "\n";
  wrapped().SetStdin(std::make_shared<core::PrefixedReader>(std::move(head), line_.input));
}

std::string SudoCmd::Marker() const { return token_ + ":"; }

void SudoCmd::SetStdout(std::shared_ptr<core::Writer> writer) {
  wrapped().SetStdout(AfterToken(std::move(writer), token_));
}

std::string SudoCmd::SetDirectStdout(std::shared_ptr<core::Writer> writer) {
  if (writer && writer->Fd() >= 0 && wrapped().SetDirectStdout(writer).empty()) return token_;
  // No descriptor, or a command below that drops a head of its own (sudo
  // under sudo): both filters stay in this process.
  SetStdout(std::move(writer));
  return {};
}

}  // namespace traskel::base::proc

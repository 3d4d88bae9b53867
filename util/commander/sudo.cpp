/*
 * Runs a program under sudo by handing the next commander a shell script that prints a token and
 * then execs the program. The password line is put ahead of the command's own standard input, and
 * output writers go behind a filter that discards everything up to and including the token.
 * SudoArgs and SudoCmd must be given the same token, or the filters would look for text the shell
 * never prints.
 */
#include "util/commander/sudo.h"

#include "util/shellquote.h"
#include "util/skip_writer.h"
#include "util/uuid.h"

namespace commander {
namespace {

// Standard input made of a fixed head and then another reader.
class PrefixedReader final : public util::Reader {
 public:
  PrefixedReader(std::string head, std::shared_ptr<util::Reader> rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}

  util::Result<size_t> Read(char* buffer, size_t size) override {
    // The head is served first, in pieces if the buffer is small: a head of "pw\n" and a size of 2
    // give 2 bytes, then 1, and only then is rest_ read. One call never mixes the two sources.
    if (pos_ < head_.size()) {
      size_t n = std::min(size, head_.size() - pos_);
      head_.copy(buffer, n, pos_);
      pos_ += n;
      return n;
    }
    // Zero bytes is the end of input, so a command without input of its own sees just the head.
    if (!rest_) return size_t{0};
    return rest_->Read(buffer, size);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::shared_ptr<util::Reader> rest_;
};

// The start-token filter, holding on to the writer behind it.
class AfterTokenWriter final : public util::Writer {
 public:
  AfterTokenWriter(std::shared_ptr<util::Writer> target, const std::string& token)
      : target_(std::move(target)), skip_(*target_, token) {}
  util::Error Write(std::string_view data) override { return skip_.Write(data); }

 private:
  // Must stay declared before skip_, which is constructed from *target_; members are initialised
  // in declaration order.
  std::shared_ptr<util::Writer> target_;
  util::SkipWriter skip_;
};

std::shared_ptr<util::Writer> AfterToken(std::shared_ptr<util::Writer> writer,
                                         const std::string& token) {
  // AfterTokenWriter dereferences its target, so a null writer has to be passed on as null.
  if (!writer) return nullptr;
  return std::make_shared<AfterTokenWriter>(std::move(writer), token);
}

}  // namespace

const std::string& SudoOutputStartToken() {
  static const std::string token = util::NewUUID4();
  return token;
}

std::vector<std::string> SudoArgs(const std::string& user, const std::string& token,
                                  const std::string& program,
                                  const std::vector<std::string>& args) {
  // Every word is quoted so that the shell passes it on literally. `exec` replaces the shell,
  // which makes the exit status the program's own, and `&&` keeps the program from starting unless
  // the token was printed.
  std::string script = util::Shellquote("printf") + " " + util::Shellquote(token) + " && " +
                       util::Shellquote("exec") + " " + util::Shellquote(program);
  for (const auto& a : args) script += " " + util::Shellquote(a);
  // -S reads the password from standard input. -k ignores cached credentials; with them sudo would
  // leave the password line unread, and the program would get it as input.
  std::vector<std::string> out = {"-S", "-k"};
  if (user != "root") out.insert(out.end(), {"-u", user});
  out.insert(out.end(), {"--", "/bin/sh", "-c", script});
  return out;
}

CommanderMiddleware WithSudo(std::string user, std::string password) {
  return [user = std::move(user), password = std::move(password)](Commander next) -> Commander {
    return [user, password, next = std::move(next)](const util::ContextPtr& ctx,
                                                     const std::string& program,
                                                     const std::vector<std::string>& args) {
      const std::string& token = SudoOutputStartToken();
      CmdPtr cmd = next(ctx, "sudo", SudoArgs(user, token, program, args));
      cmd->SetStdin(std::make_shared<PrefixedReader>(password + "\n", cmd->GetStdin()));
      // Output the next middleware collects for itself (an SSH command's own
      // buffer) starts at the token too.
      if (auto own = cmd->GetStdout()) cmd->SetStdout(AfterToken(own, token));
      return std::make_unique<SudoCmd>(std::move(cmd), token);
    };
  };
}

void SudoCmd::SetStdout(std::shared_ptr<util::Writer> writer) {
  wrapped().SetStdout(AfterToken(std::move(writer), token_));
}

// The result says who drops the head: token_ means the descriptor's reader must, an empty string
// means AfterToken does it here. A null writer takes the second way.
std::string SudoCmd::SetDirectStdout(std::shared_ptr<util::Writer> writer) {
  if (writer && writer->Fd() >= 0 && wrapped().SetDirectStdout(writer).empty()) return token_;
  // No descriptor, or a command below that drops a head of its own (sudo
  // under sudo): both filters stay in this process.
  SetStdout(std::move(writer));
  return {};
}

}  // namespace commander

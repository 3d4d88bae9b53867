#include "util/commander_util/output.h"

#include <fmt/format.h>

#include <memory>

namespace commander_util {
namespace {

// Collects output and hands it over without a copy.
class Buffer final : public util::Writer {
 public:
  util::Error Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::string Truncate(std::string text) {
  if (text.size() <= 2000) return text;
  return text.substr(0, 1000) + "... TRUNCATED ..." + text.substr(text.size() - 1000);
}

Output RunAndGetOutput(commander::Cmd& cmd) {
  auto out = std::make_shared<Buffer>();
  auto err = std::make_shared<Buffer>();
  cmd.SetStdout(out);
  cmd.SetStderr(err);
  commander::RunResult r = cmd.Run();
  if (r.ok()) return Output{r.code, out->Take(), {}};
  std::string text = TrimSpace(out->Take()) + TrimSpace(err->Take());
  if (text.empty()) return Output{r.code, {}, r.err};
  return Output{r.code, {},
                util::WrapWithMessage(r.err, r.err.Message() + ": " + Truncate(std::move(text)))};
}

util::Result<std::string> ExecCmd(const util::ContextPtr& ctx, const commander::Commander& comm,
                                  const std::string& program,
                                  const std::vector<std::string>& args) {
  commander::CmdPtr cmd = comm(ctx, program, args);
  auto out = std::make_shared<Buffer>();
  cmd->SetStdout(out);
  commander::RunResult r = cmd->Run();
  if (r.err) return r.err;
  if (r.code != 0) {
    return util::Errorf("command '{} {}' exited with code {}", program, fmt::join(args, " "),
                        r.code);
  }
  return out->Take();
}

}  // namespace commander_util

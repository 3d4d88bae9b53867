#include "util/commander_util/output.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace commander_util {
namespace {

// Collects output in blocks and hands it over as one text, so that a large
// output is held about once: growing one string would copy it over and over
// and hold up to twice its size. Blocks are large enough to be given back to
// the system as soon as they have been moved into the result.
class Buffer final : public util::Writer {
 public:
  static constexpr size_t kBlock = 4 << 20;

  util::Error Write(std::string_view data) override {
    while (!data.empty()) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        blocks_.back().reserve(blocks_.size() == 1 ? std::min(kBlock, data.size()) : kBlock);
      }
      std::string& block = blocks_.back();
      if (block.capacity() < kBlock && block.size() + data.size() > block.capacity()) {
        block.reserve(kBlock);
      }
      size_t n = std::min(data.size(), kBlock - block.size());
      block.append(data.substr(0, n));
      data.remove_prefix(n);
      size_ += n;
    }
    return {};
  }

  std::string Take() {
    if (blocks_.size() == 1) {
      std::string only = std::move(blocks_.front());
      blocks_.clear();
      return only;
    }
    std::string all;
    all.reserve(size_);  // pages are used as they are written
    for (auto& block : blocks_) {
      all.append(block);
      std::string().swap(block);
    }
    blocks_.clear();
    size_ = 0;
    return all;
  }

 private:
  std::vector<std::string> blocks_;
  size_t size_ = 0;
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

#include "base/proc/run_output.h"

#include <fmt/format.h>

#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>

#include "base/text/shellquote.h"
#include "base/text/text_format.h"

namespace traskel::base::proc {
namespace {

// Collects output and hands it over as one text holding it about once. The
// first megabyte goes into a string; more goes into blocks mapped from the
// system, each given back as soon as it has been copied into the result, so
// that a large output never sits in memory twice (growing one string would
// copy it over and over and hold up to twice its size).
class Buffer final : public core::Writer {
 public:
  static constexpr size_t kHead = 1 << 20;
  static constexpr size_t kBlock = 4 << 20;

  // `on_full` runs once, when a write passes the bound.
  explicit Buffer(size_t limit, std::function<void()> on_full = nullptr)
      : limit_(limit), on_full_(std::move(on_full)) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() override { FreeBlocks(); }

  core::Error Write(std::string_view data) override {
    if (full_) return core::MakeError("output past its bound");
    if (data.size() > limit_ - size_) {
      data = data.substr(0, limit_ - size_);
      full_ = true;
      if (on_full_) on_full_();
    }
    size_ += data.size();
    if (blocks_.empty() && head_.size() < kHead) {
      size_t n = std::min(data.size(), kHead - head_.size());
      head_.append(data.substr(0, n));
      data.remove_prefix(n);
    }
    while (!data.empty()) {
      if (blocks_.empty() || blocks_.back().size == kBlock) {
        void* mem = mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) throw std::bad_alloc();
        blocks_.push_back(Block{static_cast<char*>(mem), 0});
      }
      Block& b = blocks_.back();
      size_t n = std::min(data.size(), kBlock - b.size);
      std::copy_n(data.data(), n, b.data + b.size);
      b.size += n;
      data.remove_prefix(n);
    }
    if (full_) return core::MakeError("output past its bound");
    return {};
  }

  bool Full() const { return full_; }

  std::string Take() {
    if (blocks_.empty()) return std::move(head_);
    size_t total = head_.size();
    for (const auto& b : blocks_) total += b.size;
    std::string all;
    all.reserve(total);  // its pages are used only as they are written
    all.append(head_);
    std::string().swap(head_);
    for (auto& b : blocks_) {
      all.append(b.data, b.size);
      munmap(b.data, kBlock);
      b.data = nullptr;
    }
    blocks_.clear();
    return all;
  }

 private:
  struct Block {
    char* data;
    size_t size;
  };
  void FreeBlocks() {
    for (auto& b : blocks_) {
      if (b.data) munmap(b.data, kBlock);
    }
    blocks_.clear();
  }

  const size_t limit_;
  std::function<void()> on_full_;
  size_t size_ = 0;
  bool full_ = false;
  std::string head_;
  std::vector<Block> blocks_;
};

// The error of a run whose output passed its bound, whatever its end.
core::Error PastBound(const proc::Cmd& cmd, std::string_view stream, size_t limit) {
  const proc::CmdInfo info = cmd.Info();
  // A script is named by its first line.
  std::string command = text::PrettyPrintCmd(info.program, info.args);
  if (size_t eol = command.find('\n'); eol != std::string::npos) command = command.substr(0, eol) + " ...";
  if (command.size() > 200) command = command.substr(0, 200) + " ...";
  return core::Errorf("`{}` printed more than {} on its {}, more than its answer may hold", command,
                      core::BoundText(limit), stream);
}

}  // namespace

std::string TrimSpace(std::string_view text) { return std::string(text::TrimSpace(text)); }

std::string Truncate(std::string text) {
  if (text.size() > 2000) text = text.substr(0, 1000) + "... TRUNCATED ..." + text.substr(text.size() - 1000);
  if (text.find('\n') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // A line that follows; not an empty one, nor the text's end.
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != '\n') out += kPeerLineIndent;
  }
  return out;
}

Output RunAndGetOutput(proc::Cmd& cmd, OutputLimits limits) {
  auto out = std::make_shared<Buffer>(limits.out, limits.on_full);
  auto err = std::make_shared<Buffer>(limits.err, limits.on_full);
  cmd.SetStdout(out);
  cmd.SetStderr(err);
  proc::RunResult r = cmd.Run();
  if (out->Full()) return Output{-1, {}, PastBound(cmd, "standard output", limits.out)};
  if (err->Full()) return Output{-1, {}, PastBound(cmd, "standard error", limits.err)};
  if (r.ok()) return Output{r.code, out->Take(), {}};
  const std::string out_text = out->Take(), err_text = err->Take();
  return Output{r.code, {}, WithOutput(r.err, out_text, err_text), Truncate(TrimSpace(out_text) + TrimSpace(err_text))};
}

core::Error WithOutput(const core::Error& err, std::string_view out, std::string_view err_text) {
  std::string text = TrimSpace(out) + TrimSpace(err_text);
  if (text.empty()) return err;
  return core::WrapWithMessage(err, err.Message() + ": " + Truncate(std::move(text)));
}

core::Result<std::string> OutputOf(const core::ContextPtr& ctx, const proc::Commander& comm, const std::string& program,
                                   const std::vector<std::string>& args, size_t limit) {
  // A run past the bound is ended there.
  auto [run_ctx, cancel] = core::WithCancel(ctx);
  proc::CmdPtr cmd = comm(run_ctx, program, args);
  auto out = std::make_shared<Buffer>(limit, cancel);
  cmd->SetStdout(out);
  proc::RunResult r = cmd->Run();
  cancel();
  if (out->Full() && !ctx->Done()) return PastBound(*cmd, "standard output", limit);
  if (r.err) return r.err;
  if (r.code != 0) {
    return core::Errorf("command '{} {}' exited with code {}", program, fmt::join(args, " "), r.code);
  }
  return out->Take();
}

}  // namespace traskel::base::proc

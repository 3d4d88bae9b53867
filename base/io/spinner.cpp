#include "base/io/spinner.h"

#include <sys/ioctl.h>

#include <utility>

namespace traskel::base::io {

namespace {

// The columns of the terminal on `fd`; 0 when it is none or does not say.
size_t TerminalColumns(int fd) {
  winsize size{};
  if (fd < 0 || ::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// `text` cut to at most `columns` characters (one column each), so that a
// frame never wraps: a wrapped frame leaves rows that erasing the line
// cannot reach.
std::string_view CutToColumns(std::string_view text, size_t columns) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (count++ == columns) return text.substr(0, i);
  }
  return text;
}

}  // namespace

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval, std::shared_ptr<core::Writer> out)
    : frames_(std::move(frames)), interval_(interval), out_(std::move(out)) {}

Spinner::~Spinner() { Stop(); }

void Spinner::SetWriter(std::shared_ptr<core::Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Spinner::SetText(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

void Spinner::SetColor(bool enabled) {
  std::lock_guard lock(mu_);
  color_ = enabled;
}

void Spinner::Start() {
  std::lock_guard control(control_mu_);
  if (running_.load() || frames_.empty()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = false;
  }
  running_.store(true);
  thread_ = std::thread([this] { Run(); });
}

void Spinner::Stop() {
  std::lock_guard control(control_mu_);
  if (!running_.load()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  {
    std::lock_guard lock(mu_);
    if (drawn_ && out_) out_->Write(kEraseLine).Ignore();
    drawn_ = false;
  }
  running_.store(false);
}

void Spinner::Run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    std::string frame;
    if (drawn_) frame += kEraseLine;
    if (color_) {
      frame += kWhite;
      frame += frames_[next_frame_];
      frame += kResetColor;
    } else {
      frame += frames_[next_frame_];
    }
    // The frame character, the text and a blank stay short of the last
    // column, where some terminals wrap at once.
    size_t columns = out_ ? TerminalColumns(out_->Fd()) : 0;
    frame += columns == 0 ? std::string_view(text_)
                          : CutToColumns(text_, columns > 3 ? columns - 3 : 0);
    frame += ' ';
    next_frame_ = (next_frame_ + 1) % frames_.size();
    // Drawing is best effort: a terminal that went away shows nothing anyway.
    if (out_) out_->Write(frame).Ignore();
    drawn_ = true;
    cv_.wait_for(lock, interval_, [this] { return stop_; });
  }
}

}  // namespace traskel::base::io

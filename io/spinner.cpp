/*
 * Draws a cycling frame and a text on a writer from a thread of its own until stopped. control_mu_
 * makes Start and Stop exclude each other, while mu_ guards what Run shares with the setters, so a
 * new text shows at the next frame.
 */
#include "io/spinner.h"

#include <utility>

namespace io {

Spinner::Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval,
                 std::shared_ptr<util::Writer> out)
    : frames_(std::move(frames)), interval_(interval), out_(std::move(out)) {}

Spinner::~Spinner() { Stop(); }

void Spinner::SetWriter(std::shared_ptr<util::Writer> out) {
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
  // mu_ must be free here: Run takes it again to leave its wait and see stop_, so joining under it
  // would deadlock.
  thread_.join();
  {
    std::lock_guard lock(mu_);
    // After the join no further frame can be drawn, so the erased line stays empty.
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
    frame += text_;
    frame += ' ';
    next_frame_ = (next_frame_ + 1) % frames_.size();
    // Drawing is best effort: a terminal that went away shows nothing anyway.
    if (out_) out_->Write(frame).Ignore();
    drawn_ = true;
    cv_.wait_for(lock, interval_, [this] { return stop_; });
  }
}

}  // namespace io

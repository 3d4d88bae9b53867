// The progress indicator drawn on a terminal while a command waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/stream.h"

namespace traskel::base::io {

// The ten frames of the spinner (`SpinnerCharset`) and its pace.
inline const std::vector<std::string> SpinnerCharset = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                        "⠴", "⠦", "⠧", "⠇", "⠏"};
inline constexpr std::chrono::milliseconds kSpinnerInterval{100};

// Terminal sequences of the spinner's drawing.
inline constexpr std::string_view kEraseLine = "\r\033[K";  // to column 0, line cleared
inline constexpr std::string_view kWhite = "\033[37m";
inline constexpr std::string_view kResetColor = "\033[0m";

// Draws from its own thread: every interval it erases its previous frame and
// draws the next frame character (white unless colour is off), its text and a
// blank, the text cut to the width of the terminal it draws on. Each frame is written under the spinner's own lock, so `Stop`
// returns only after the last frame is out and the line is erased. Start and
// Stop may be called from any thread, but not from the writer itself.
class Spinner {
 public:
  Spinner(std::vector<std::string> frames, std::chrono::milliseconds interval, std::shared_ptr<core::Writer> out);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void SetWriter(std::shared_ptr<core::Writer> out);
  // Shown from the next frame on.
  void SetText(std::string text);
  void SetColor(bool enabled);

  // Starts drawing; a running spinner keeps running.
  void Start();
  // Stops drawing and erases the spinner's line; nothing when stopped.
  void Stop();
  bool Running() const { return running_.load(); }

 private:
  void Run();

  const std::vector<std::string> frames_;
  const std::chrono::milliseconds interval_;

  std::mutex control_mu_;  // serialises Start and Stop
  std::thread thread_;
  std::atomic<bool> running_{false};

  std::mutex mu_;  // the fields below and every write to out_
  std::condition_variable cv_;
  std::shared_ptr<core::Writer> out_;
  std::string text_;
  bool color_ = true;
  bool stop_ = false;
  bool drawn_ = false;  // a frame is on the line
  size_t next_frame_ = 0;
};

}  // namespace traskel::base::io

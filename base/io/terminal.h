// Standard input switched to password entry.
#pragma once

#include <mutex>

#include "base/core/result.h"

namespace traskel::base::io {

// While active, the terminal on `fd` has echo off (the line feed still
// echoed), canonical line input, the signal keys and carriage return read as
// line feed. The saved attributes come back with `Restore` or the destructor,
// and also when an interrupt, quit, hang-up or termination signal arrives in
// between: the handler restores the terminal and then lets the signal take
// its previous course (a default action ends the process with the terminal
// as it was; a program's own handler is called, after which echo is off
// again for the rest of the read). One section at a time in the process.
class NoEchoInput {
 public:
  NoEchoInput();
  ~NoEchoInput();
  NoEchoInput(const NoEchoInput&) = delete;
  NoEchoInput& operator=(const NoEchoInput&) = delete;

  // True when the attributes were changed; false, with nothing changed, when
  // `fd` is not a terminal. Other failures leave the terminal as it was.
  core::Result<bool> Begin(int fd);
  // Puts the saved attributes back; nothing when Begin changed nothing.
  core::Error Restore();

 private:
  std::unique_lock<std::mutex> section_;
  bool active_ = false;
};

// While one exists, a NoEchoInput section that ends leaves echo off (and the
// signal handlers in place) for the next section, so that a dialogue of
// several password prompts (a wrong password checked, then asked again)
// never shows what is typed ahead between them. The last one to go puts the
// attributes saved by the first section back.
class KeepEchoOff {
 public:
  KeepEchoOff();
  ~KeepEchoOff();
  KeepEchoOff(const KeepEchoOff&) = delete;
  KeepEchoOff& operator=(const KeepEchoOff&) = delete;
};

}  // namespace traskel::base::io

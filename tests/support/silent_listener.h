// A TCP listener on loopback that never accepts: a connection completes and
// then waits for a greeting that never comes, as with a host whose
// processes are all stopped or a server that never says a word.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/loopback_listener.h"

namespace traskel::tests::support {

class SilentListener {
 public:
  SilentListener() {
    if (listener_.Port() == 0) ADD_FAILURE() << "no loopback listener";
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return listener_.Port(); }
  // Whether anything has connected.
  bool Reached() const { return listener_.Pending(); }

 private:
  LoopbackListener listener_{16};
};

}  // namespace traskel::tests::support

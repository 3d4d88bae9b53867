// A line that says which host a node-control run waits for once the run has
// taken long. A host that stopped answering (frozen, its link cut) keeps a
// run waiting until the run's deadline or the SSH keepalive ends it, minutes
// for a change of a node; the user is told which host it is meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace traskel::base::io {
class API;
}

namespace traskel::db::dravikctl::client {

// How long a run goes without its answer before its notice is printed: 30 s
// unless changed.
std::chrono::milliseconds WaitNoticeAfter();
// Changes it for every client of the program (tests shorten it).
void SetWaitNoticeAfter(std::chrono::milliseconds after);

// Prints `text` as a status line through `io` once, when the object still
// lives WaitNoticeAfter() from its making; nothing once it has gone. One
// thread of the process, made at the first use, prints every notice, so
// that a run under way costs no thread of its own. `io` must outlive the
// object.
class WaitNotice {
 public:
  WaitNotice(base::io::API* io, std::string text);
  ~WaitNotice();
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

 private:
  uint64_t id_;
};

}  // namespace traskel::db::dravikctl::client

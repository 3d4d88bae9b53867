// A change made on one host after another, which nothing undoes when the
// run is cut short (a setting, a password): which hosts took it, for the
// note of an interrupt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"

namespace traskel::base::io {

class HostByHost {
 public:
  // The note's words: "Interrupted: <subject> <done> on h1, h2; it
  // <under_way> on h3 (<may>). <rest>", e.g. "'max_connections'", "was
  // updated", "was being updated", "it may be updated there", and what the
  // other hosts keep and the command that finishes the change.
  struct Words {
    std::string subject;
    std::string done;
    std::string under_way;
    std::string may;
    std::string rest;
  };
  explicit HostByHost(Words words) : words_(std::move(words)) {}

  // `host` took the change.
  void Done(std::string host) { done_.push_back(std::move(host)); }
  const std::vector<std::string>& DoneHosts() const { return done_; }

  // `err` as it is, unless it ends the command as interrupted after a host
  // took the change or while `under_way` (a host, or empty) was taking it:
  // then the interrupt with the note that names them
  // (base::core::InterruptedLeaving).
  core::Error Interrupted(const core::Error& err, std::string_view under_way = {}) const;

 private:
  Words words_;
  std::vector<std::string> done_;
};

}  // namespace traskel::base::io

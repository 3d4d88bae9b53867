/*
 * Swaps an error that ends the run as interrupted for one whose note names the changed hosts,
 * which ExitWithError prints before "interrupted".
 */
#include "base/io/host_by_host.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/core/interrupt.h"
#include "base/io/exit.h"

namespace traskel::base::io {

core::Error HostByHost::Interrupted(const core::Error& err, std::string_view under_way) const {
  // Even an empty `err` can come back as an interrupt: EndsAsInterrupted also holds after a noted
  // interrupt without claimed completion.
  if (!EndsAsInterrupted(err) || (done_.empty() && under_way.empty())) return err;
  std::string note = fmt::format("Interrupted: {} ", words_.subject);
  if (!done_.empty()) note += fmt::format("{} on {}", words_.done, fmt::join(done_, ", "));
  if (!under_way.empty()) {
    note += fmt::format("{}{} on {} ({})", done_.empty() ? "" : "; it ", words_.under_way, under_way, words_.may);
  }
  note += ". " + words_.rest;
  return core::Make<core::InterruptedLeaving>(note);
}

}  // namespace traskel::base::io

/*
 * Builds the message texts of the typed errors, folds a list of errors into one and checks the
 * choice of hosts. Messages are composed from the stored fields at each call, so an error keeps
 * its parts for a caller that looks up its type. Combine works on pointers into the caller's list
 * and copies an error only when it hands back a lone one.
 */
#include "base/core/errors.h"

#include <fmt/format.h>

namespace traskel::base::core {

std::string IncompatibleFlagsError::Message() const {
  if (s_.empty()) return fmt::format("{}: {} and {} may not be used together", cmd_, a_, b_);
  return fmt::format("{}: {} and {} may not be used together ({})", cmd_, a_, b_, s_);
}

std::string RequiredFlagNotSetError::Message() const {
  return fmt::format("required flag \"{}\" not set", Flag);
}

std::string OneOfFlagsShouldBeSetError::Message() const {
  // The size test guards both indexes; a single flag, or none, goes through the join instead.
  if (flags_.size() == 2) return fmt::format("one of {} or {} must be set", flags_[0], flags_[1]);
  return fmt::format("one of the following must be set: {}", fmt::join(flags_, ", "));
}

std::string UnimplementedError::Message() const { return Name + " is not implemented"; }

std::string HighlightedError::Message() const { return "ERROR: " + Msg; }

Error Combine(const std::vector<Error>& errors) {
  std::vector<const Error*> set;
  for (const Error& err : errors) {
    if (err) set.push_back(&err);
  }
  if (set.empty()) return {};
  if (set.size() == 1) return *set.front();
  std::string message = set.front()->Message();
  for (size_t i = 1; i < set.size(); ++i) message += "\n" + set[i]->Message();
  return MakeError(std::move(message));
}

Error CheckAllAndHostsOptions(const std::vector<std::string>& hosts, bool all) {
  if (all && !hosts.empty()) return Make<IncompatibleFlagsError>("check-flags", "--host", "--all");
  if (!all && hosts.empty()) {
    return MakeError("use either --host or --all to specify at least one target host");
  }
  return {};
}

}  // namespace traskel::base::core

/*
 * Builds the error text from the two stored reasons: what spoiled the clean state first, why it is
 * needed last.
 */
#include "ops/setup_cluster/clean_state_error.h"

#include <fmt/format.h>

namespace traskel::ops::setup_cluster {

std::string AssertCleanStateFailedError::Message() const {
  return fmt::format(
      "could not verify Clean State: {}\nClean State is a state of cluster when no hosts are "
      "registered and no nodes exist.\nIt is required because {}",
      FailReason, AssertReason);
}

}  // namespace traskel::ops::setup_cluster

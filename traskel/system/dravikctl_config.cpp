/*
 * Words the missing-program error; a null host leaves the ID blank.
 */
#include "traskel/system/dravikctl_config.h"

namespace traskel::system {

std::string ErrDravikctlNotInstalled::Message() const {
  return "failed to find dravikctl on host " + (host_ ? host_->ID().String() : std::string());
}

}  // namespace traskel::system

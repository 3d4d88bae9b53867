/*
 * Turns a privilege level into a phrase for messages; Unprivileged and any value outside the
 * listed cases both give "from any user".
 */
#include "host/privilege/privilege.h"

namespace traskel::host::privilege {

std::string GetDescription(Privilege level) {
  switch (level) {
    case GroupDravik:
      return "from a member of $dravik group";
    case UserDravik:
      return "as the $dravik user or root";
    case UserExactDravik:
      return "as exactly the $dravik user";
    case Root:
      return "as root";
    case Unprivileged:
      break;
  }
  return "from any user";
}

}  // namespace traskel::host::privilege

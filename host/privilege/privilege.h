// Privilege levels: who may run a step's commands on a host.
#pragma once

#include <string>

namespace traskel::host::privilege {

// A level; values outside the table describe themselves as "from any user"
// and ask for no escalation.
enum Privilege : int {
  Unprivileged = 0,     // any user
  GroupDravik = 1,      // root, or a member of the dravikctl user's primary group
  UserDravik = 2,       // the dravikctl user, or root
  UserExactDravik = 3,  // exactly the dravikctl user
  Root = 4,             // root
};

// The phrase that the sudo prompt uses for the level ("as root").
std::string GetDescription(Privilege level);

}  // namespace traskel::host::privilege

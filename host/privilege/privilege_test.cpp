/*
 * Pins the exact phrase for each privilege level, and the fallback for values outside the enum.
 */
#include "host/privilege/privilege.h"

#include <gtest/gtest.h>

namespace traskel::host::privilege {
namespace {

TEST(Privilege, Descriptions) {
  struct Case {
    // Plain int lets rows hold 5 and -1; the enum's fixed underlying type keeps casting them well
    // defined.
    int level;
    const char* want;
  } cases[] = {
      {0, "from any user"},
      {1, "from a member of $dravik group"},
      {2, "as the $dravik user or root"},
      {3, "as exactly the $dravik user"},
      {4, "as root"},
      {5, "from any user"},
      {-1, "from any user"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetDescription(static_cast<Privilege>(c.level)), c.want) << c.level;
  }
}

}  // namespace
}  // namespace traskel::host::privilege

// The parts of host selection that need no host: the --host flag, repeats and
// the host list's text. Connecting, lookups and the --force paths run against
// the test world in the host commands' world programs.
#include "traskel/host_selection/host_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace traskel::host_selection {
namespace {

using ::testing::ElementsAre;

HostPtr Host(const std::string& name) {
  return traskel::system::NewRemoteHost(name, "", "", "", "", traskel::system::Credentials{22, "u", name, ""});
}

TEST(HostNamesFlag, RepeatedAndCommaSeparated) {
  std::vector<std::string> names;
  HostNamesFlag flag(&names);
  ASSERT_FALSE(flag.Set("h1"));
  ASSERT_FALSE(flag.Set("h2, h3 ,h4"));
  EXPECT_THAT(names, ElementsAre("h1", "h2", "h3", "h4"));
  EXPECT_EQ(flag.String(), "h1,h2,h3,h4");

  // Looked up, a name given twice is the same host: one target.
  HostPtr h1 = Host("h1"), h2 = Host("h2");
  EXPECT_THAT(UniqueHosts({h1, h2, h1, h2, h1}), ElementsAre(h1, h2));
}

TEST(HostListString, OneLinePerHostWithoutAFinalLineFeed) {
  EXPECT_EQ(HostListString({}), "");
  EXPECT_EQ(HostListString({traskel::system::NewLocalHost("a", "", "", "", ""),
                            traskel::system::NewLocalHost("b", "", "", "", "")}),
            "  · a\n  · b");
}

TEST(RemoveLocalHosts, KeepsTheOrderOfTheRemoteOnes) {
  HostPtr local = traskel::system::NewLocalHost("here", "", "", "", "");
  HostPtr a = Host("a"), b = Host("b");
  EXPECT_THAT(RemoveLocalHosts({a, local, b}), ElementsAre(a, b));
}

}  // namespace
}  // namespace traskel::host_selection

/*
 * Runs the environment reader over a table of small fake environments and compares either the
 * resulting settings or the exact error text, without touching the process environment.
 */
#include "fleet/brisel/release_service.h"

#include <gtest/gtest.h>

#include <map>

namespace traskel::fleet::brisel {
namespace {

TEST(ReleaseServiceFromEnv, DefaultsAndSettings) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string base, ca, error;
  };
  const std::string url_var = kReleaseServiceURLVariable;
  const std::string ca_var = kReleaseServiceCAFileVariable;
  // In an error case the base and ca columns are unused. The mirror case loses both trailing
  // slashes but keeps its port and path, and variables set to "" give the same result as an empty
  // environment.
  for (const Case& c : std::vector<Case>{
           {{}, std::string(kDefaultReleaseServiceURL), "", ""},
           {{{url_var, ""}, {ca_var, ""}}, std::string(kDefaultReleaseServiceURL), "", ""},
           {{{url_var, "https://mirror.example:8443/rel//"}}, "https://mirror.example:8443/rel", "", ""},
           {{{url_var, "https://10.0.0.1"}, {ca_var, "/etc/mirror-ca.pem"}}, "https://10.0.0.1", "/etc/mirror-ca.pem", ""},
           {{{url_var, "http://mirror.example"}}, "", "",
            "TRASKEL_RELEASE_SERVICE_URL must be an https:// address, not \"http://mirror.example\""},
           {{{url_var, "https://"}}, "", "", "TRASKEL_RELEASE_SERVICE_URL must be an https:// address, not \"https://\""},
           {{{ca_var, "ca.pem"}}, "", "", "TRASKEL_RELEASE_SERVICE_CA_FILE must be an absolute path, not \"ca.pem\""},
       }) {
    base::core::Result<ReleaseService> got =
        ReleaseServiceFromEnv([&](const std::string& name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->BaseURL, c.base);
    EXPECT_EQ(got->CAFile, c.ca);
  }
}

}  // namespace
}  // namespace traskel::fleet::brisel

/*
 * Checks the full text a version error gives through the generic error type, once with pre-release
 * and build parts and once without, and that the error's info object is no output formatter.
 */
#include "db/dravik/minimum_version_error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/io/output/formatter.h"

namespace traskel::db::dravik {
namespace {

// The version is rendered into the text: 8, 0, 2 with "rc1" and "b7" reads 8.0.2-rc1+b7, while 7,
// 1, 0 alone reads 7.1.0 with no "-" or "+" left over.
TEST(MinimumVersionError, Message) {
  struct Case {
    const char* name;
    base::core::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"minimum version with pre-release and build",
       base::core::Make<LessThanMinimumVersionError>("dump", base::text::SemVer{8, 0, 2, "rc1", "b7"}),
       "dump is not supported by the installed version of `quarneldb-server` (the minimum "
       "`quarneldb-server` version required to run this command is 8.0.2-rc1+b7; consider "
       "running `plenk-deploy upgrade`to upgrade to a newer version)"},
      {"minimum version", base::core::Make<LessThanMinimumVersionError>("create-backup", base::text::SemVer{7, 1, 0}),
       "create-backup is not supported by the installed version of `quarneldb-server` (the "
       "minimum `quarneldb-server` version required to run this command is 7.1.0; consider "
       "running `plenk-deploy upgrade`to upgrade to a newer version)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
    // A plain error for the entry point: it does not render itself.
    EXPECT_EQ(dynamic_cast<const base::io::output::Formatter*>(c.err.Info()), nullptr);
  }
}

}  // namespace
}  // namespace traskel::db::dravik

// collect's pre-run checks, in their order: the selection flags, an empty
// selection, an existing output file, the deprecated temporary directory,
// masking with merging.
#include "programs/report/collect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/fs/fs.h"
#include "base/io/io_testing.h"

namespace traskel::programs::report {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs PreRunCollect once per case on fresh options and a fresh in-memory file system, so no case
// sees another's changes. An order between two checks is proved by breaking both rules at once and
// expecting the message of the earlier one.
TEST(CollectPreRunTest, ChecksInOrder) {
  const std::string kWarning =
      "WARNING: The --remote-temp-dir key will be ignored. --temp-dir will be used to create temporary files";
  struct Case {
    const char* name;
    std::function<void(CollectOptions&)> set;
    std::string error;     // empty: passes
    std::string temp_dir;  // after the checks
    bool warned;
  };
  // Excludes each collector that is not global. The global ones stay in, and the expected "no
  // collectors selected" shows that they do not count as a selection.
  auto nothing_selected = [](CollectOptions& o) {
    o.Registry->Exclude = o.Registry->IDs().Difference(o.Registry->Global());
  };
  const std::vector<Case> cases = {
      {"defaults", [](CollectOptions&) {}, "", "", false},
      {"unknown --only", [](CollectOptions& o) { o.Registry->Only = base::text::NewStringSet({"noSuch"}); },
       "collector \"noSuch\" specified with --only flag doesn't exist", "", false},
      {"empty selection before the output path",
       [&](CollectOptions& o) {
         // The output path set next is also invalid, so the expected error holds just while the
         // selection is checked before the path.
         nothing_selected(o);
         ASSERT_FALSE(o.OutputPath.Set("/exists.tar.gz"));
       },
       "no collectors selected", "", false},
      {"existing output", [](CollectOptions& o) { ASSERT_FALSE(o.OutputPath.Set("/exists.tar.gz")); },
       "--output-path must not already exist", "", false},
      {"new output", [](CollectOptions& o) { ASSERT_FALSE(o.OutputPath.Set("/new.tar.gz")); }, "", "", false},
      {"--remote-temp-dir alone", [](CollectOptions& o) { ASSERT_FALSE(o.RemoteTempDir.Set("/remote")); }, "",
       "/remote", false},
      {"both temporary directories",
       [](CollectOptions& o) {
         ASSERT_FALSE(o.RemoteTempDir.Set("/remote"));
         // With both set, "/local" must stay and the warning must appear. In the case above,
         // "/remote" alone becomes the temporary directory without a warning.
         ASSERT_FALSE(o.TempDir.Set("/local"));
       },
       "", "/local", true},
      {"--mask-ip with --merge-path",
       [](CollectOptions& o) {
         o.Registry->MaskIP = true;
         o.MergePath = "/reports";
       },
       "collect: --mask-ip and --merge-path may not be used together", "", false},
      {"--mask-ip alone", [](CollectOptions& o) { o.Registry->MaskIP = true; }, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::io::testing::Streams streams;
    model::env::Env env;
    env.Io = std::shared_ptr<base::io::Manager>(std::move(streams.io));
    env.Fs = base::fs::NewMemFs();
    // Must exist before the checks run, since two cases point the output path at it. "/new.tar.gz"
    // is never created, so that case passes.
    ASSERT_FALSE(base::fs::WriteFile(*env.Fs, "/exists.tar.gz", "x", 0644));
    CollectOptions o;
    c.set(o);
    base::core::Error err = PreRunCollect(env, o);
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // A failing case leaves its temp_dir entry uncompared.
    if (!err) {
      EXPECT_EQ(o.TempDir.Path(), c.temp_dir);
    }
    // Joins both streams, so the test does not depend on which one carries the warning.
    const std::string printed = streams.out->str() + streams.log->str();
    if (c.warned) {
      EXPECT_THAT(printed, HasSubstr(kWarning));
    } else {
      EXPECT_THAT(printed, Not(HasSubstr(kWarning)));
    }
  }
}

}  // namespace
}  // namespace traskel::programs::report

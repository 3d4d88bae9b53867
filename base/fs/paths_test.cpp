/*
 * Pins down how a list of candidate paths is narrowed to the first that exists, and how paths are
 * joined, made relative and stripped of a suffix. The lookups run on a memory filesystem, so the
 * /etc paths never touch the host; the other helpers are given only strings. An error converts to
 * true, so ASSERT_FALSE around a filesystem call demands success.
 */
#include "base/fs/paths.h"

#include <gtest/gtest.h>

#include "base/fs/fs.h"

namespace traskel::base::fs {
namespace {

TEST(ResolveFirstPathTest, FirstExistingCandidate) {
  auto mem = traskel::base::fs::NewMemFs();
  ASSERT_FALSE(mem->MkdirAll("/etc/dravik", 0755));
  ASSERT_FALSE(fs::WriteFile(*mem, "/etc/b.hcl", "", 0644));
  // The empty candidate is passed over and /etc/a.hcl was never created, so the third one wins.
  auto found = ResolveFirstPath(*mem, {"", "/etc/a.hcl", "/etc/b.hcl"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "/etc/b.hcl");
  found = ResolveFirstPath(*mem, {"/etc/dravik", "/etc/b.hcl"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "/etc/dravik") << "a directory qualifies";

  struct Missing {
    std::vector<std::string> candidates;
    std::string listed;
  };
  // The empty string is left out of the text as well, so the second case lists two names, not
  // three.
  for (const Missing& m : {Missing{{"/a"}, "/a"},
                           Missing{{"/a", "", "/b"}, "/a and /b"},
                           Missing{{"/a", "/b", "/c"}, "/a, /b, and /c"}}) {
    auto r = ResolveFirstPath(*mem, m.candidates);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "Failed to locate the following files: " + m.listed +
                  ". Please make sure that at least one of these files exists and is accessible to "
                  "the current user.");
  }
}

TEST(PathsTest, ResolveRelativeAndExtract) {
  EXPECT_EQ(ResolvePath("/etc", "x/../y"), "/etc/y");
  EXPECT_EQ(ResolvePath("/etc", "/opt//z"), "/opt/z");
  EXPECT_EQ(ResolvePath("/etc/", ""), "/etc");
  EXPECT_EQ(ResolvePath("base", "./f"), "base/f");

  EXPECT_EQ(RelativePath("/data", "/data/inst/x"), "inst/x");
  // A path outside the base comes back unchanged, not as a climb with "..".
  EXPECT_EQ(RelativePath("/data", "/other/x"), "/other/x");
  EXPECT_EQ(RelativePath("/data", "/data"), ".");
  EXPECT_EQ(RelativePath("/data", "rel/x"), "rel/x");
  // a/b/c/../d is a/b/d, which leaves d below a/b.
  EXPECT_EQ(RelativePath("a/b", "a/b/c/../d"), "d");

  auto name = ExtractFilename("/backups/full.backup", ".backup", "backup file");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "full");
  name = ExtractFilename("/backups/full.backup", ".json", "metadata file");
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().Message(), "\"/backups/full.backup\" is not a valid metadata file");
  // Only the given suffix goes, so .tar stays.
  name = ExtractFilename("a.tar.gz", ".gz", "archive");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "a.tar");
  EXPECT_FALSE(ExtractFilename("dir.backup/", ".backup", "backup").ok());
}

}  // namespace
}  // namespace traskel::base::fs

/*
 * Checks the type names, setting a type through a flag, and the version check against a fake
 * cluster. The fake stands behind the ClusterVersions interface, compares versions itself and
 * records what it was asked, so the tests can tell a passed check from one that never reached the
 * cluster.
 */
#include "model/backup/backup_type/backup_type.h"

#include <gtest/gtest.h>

#include <tuple>

#include "base/core/errors.h"
#include "db/dravik/minimum_version_error.h"

namespace traskel::model::backup::backup_type {
namespace {

// The values 7 and -1 lie just outside the names on either side, or beyond, and have to print as
// numbers and count as not incremental.
TEST(BackupType, Names) {
  struct Case {
    int value;
    std::string name;
    bool incremental;
  } cases[] = {
      {0, "full", false},        {1, "split", false},         {2, "init", true},
      {3, "differential", true}, {7, "BackupType(7)", false}, {-1, "BackupType(-1)", false},
  };
  for (const Case& c : cases) {
    BackupType t(c.value);
    EXPECT_EQ(t.String(), c.name);
    EXPECT_EQ(t.IsIncremental(), c.incremental) << c.name;
  }
  EXPECT_EQ(BackupType().FlagValues(),
            (std::vector<std::string>{"full", "split", "init", "differential"}));
}

TEST(BackupType, FromFlag) {
  BackupType t;
  // The flag works on t through the pointer, so each Set can be checked by reading t.
  base::flags::PflagEnum flag(&t);
  EXPECT_EQ(flag.Type(), "{full, split, init, differential}");
  // An error converts to true when it is set, so success is asserted with ASSERT_FALSE.
  ASSERT_FALSE(flag.Set("split"));
  EXPECT_EQ(t, BackupType::Split);
  // Other letter case, an empty word and a trailing space are all refused, since the match is
  // exact.
  for (std::string bad : {"Split", "FULL", "", "split "}) {
    base::core::Error err = flag.Set(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), bad + " does not belong to BackupType values");
    EXPECT_EQ(t, BackupType::Split) << "a refused word leaves the value";
  }
}

// A cluster whose nodes run the given versions, or whose listing fails.
class FakeCluster final : public ClusterVersions {
 public:
  explicit FakeCluster(std::vector<base::text::SemVer> versions, base::core::Error err = {})
      : versions_(std::move(versions)), err_(std::move(err)) {}
  base::core::Result<bool> RequireMinNodeDravikVersion(const base::core::ContextPtr&,
                                                       const base::text::SemVer& min) override {
    // Counted before the error return, so that a failing cluster also records the call.
    ++calls;
    asked = min;
    if (err_) return err_;
    // Compares major, minor and patch in that order. std::tie holds references, which is fine here
    // because both versions outlive the comparison.
    auto key = [](const base::text::SemVer& v) { return std::tie(v.major, v.minor, v.patch); };
    for (const base::text::SemVer& v : versions_) {
      // One older node decides the result, and an empty list of nodes would pass.
      if (key(v) < key(min)) return false;
    }
    return true;
  }
  int calls = 0;
  base::text::SemVer asked;

 private:
  std::vector<base::text::SemVer> versions_;
  base::core::Error err_;
};

TEST(BackupType, CheckServerVersion) {
  const base::core::ContextPtr ctx = base::core::Context::Background();
  // The old version is 7.0.9 so that its high patch number cannot make up for the lower minor: (7,
  // 0, 9) sorts before (7, 1, 0).
  const base::text::SemVer v700{7, 0, 9}, v710{7, 1, 0}, v800{8, 0, 0};
  struct Case {
    BackupType type;
    std::vector<base::text::SemVer> nodes;
    std::string error;
  } cases[] = {
      {BackupType::Full, {v700}, ""},
      {BackupType::Split, {v710, v710}, ""},
      {BackupType::Init, {v800, v710}, ""},
      {BackupType::Differential, {v710}, ""},
      {BackupType::Split, {v800, v700}, "plenk-admin create-backup --backup-type split"},
      {BackupType::Differential, {v700}, "plenk-admin create-backup --backup-type differential"},
  };
  for (const Case& c : cases) {
    FakeCluster cluster(c.nodes);
    base::core::Error err = CheckServerVersion(ctx, cluster, c.type);
    // A full backup must not ask the cluster at all, and the other types must ask exactly once.
    EXPECT_EQ(cluster.calls, c.type == BackupType::Full ? 0 : 1) << c.type.String();
    if (c.type != BackupType::Full) {
      EXPECT_EQ(cluster.asked, v710);
    }
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.type.String() << ": " << err.Message();
      continue;
    }
    // Looks for the concrete error type, because the command and the minimum version are checked
    // as members as well as in the message.
    const auto* too_old = err.As<db::dravik::LessThanMinimumVersionError>();
    ASSERT_NE(too_old, nullptr) << err.Message();
    EXPECT_EQ(too_old->Command, c.error);
    EXPECT_EQ(too_old->MinVer, v710);
    EXPECT_EQ(err.Message(),
              c.error +
                  " is not supported by the installed version of `quarneldb-server` (the minimum "
                  "`quarneldb-server` version required to run this command is 7.1.0; consider "
                  "running `plenk-deploy upgrade`to upgrade to a newer version)");
  }

  // With no nodes the fake would otherwise answer true, so the message can only come from the
  // listing error being passed on unchanged.
  FakeCluster broken({}, base::core::MakeError("failed to list nodes on host h1: down"));
  EXPECT_EQ(CheckServerVersion(ctx, broken, BackupType::Init).Message(),
            "failed to list nodes on host h1: down");
}

}  // namespace
}  // namespace traskel::model::backup::backup_type

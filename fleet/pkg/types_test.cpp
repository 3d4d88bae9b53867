/*
 * Checks the format values, the flag value, detection and the prompt without touching a real host.
 * Detection runs against a fake commander that answers `which` from a list of program names, and
 * the prompt reads scripted input from in-memory streams. Both error paths are matched by message
 * as well as by outcome, so rewording those texts means changing these tests.
 */
#include "fleet/pkg/types.h"

#include <gtest/gtest.h>

#include "base/io/io_testing.h"
#include "base/proc/fake_commander_testing.h"

namespace traskel::fleet::pkg {
namespace {

TEST(Type, ValuesAndTheirTexts) {
  EXPECT_TRUE(Dpkg.EQ(Dpkg));
  EXPECT_FALSE(Dpkg.EQ(RPM));
  EXPECT_EQ(*RPM.MarshalText(), "RPM");
  EXPECT_EQ(Tar.String(), "Tar");
  EXPECT_EQ(Dpkg.String(), "Dpkg");
  EXPECT_EQ(Dpkg.GetBriselPackageName(), "quarneldb-server-deb");
  EXPECT_EQ(RPM.GetOldBriselPackageName(), "dravik-server-rpm");
  EXPECT_EQ(Tar.GetBriselPackageName(), "quarneldb-server-tar");
  EXPECT_TRUE(Dpkg.NeedsRoot());
  EXPECT_TRUE(RPM.NeedsRoot());
  EXPECT_FALSE(Tar.NeedsRoot());
}

TEST(PflagPackageType, StoresKnownFormatsInLowerCaseAndKeepsAnEarlierValueOnRefusal) {
  PflagPackageType flag;
  EXPECT_FALSE(flag.PackageManager().has_value());
  EXPECT_EQ(flag.Type(), "{deb, rpm, tar}");

  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that Set succeeded.
  ASSERT_FALSE(flag.Set("TAR"));
  EXPECT_EQ(flag.String(), "tar");
  ASSERT_TRUE(flag.PackageManager().has_value());
  EXPECT_EQ(*flag.PackageManager(), Tar);

  // Each refusal must leave the "tar" stored above in place. "debs" shows that the whole word has
  // to match, not just its start.
  for (std::string_view bad : {"", "zip", "debs"}) {
    auto err = flag.Set(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), R"(must specify one of "deb", "rpm", or "tar")");
    EXPECT_EQ(flag.String(), "tar");
  }
  ASSERT_FALSE(flag.Set("Rpm"));
  EXPECT_EQ(*flag.PackageManager(), RPM);
  ASSERT_FALSE(flag.Set("deb"));
  EXPECT_EQ(*flag.PackageManager(), Dpkg);
}

// A host whose `which` finds exactly the programs named.
base::proc::FakeCommander HostWith(std::vector<std::string> programs) {
  // `programs` is captured by copy because the returned commander outlives this function's
  // parameter.
  return base::proc::FakeCommander([programs](const base::proc::FakeCall& call) {
    // 127 is the status a shell gives for a command it cannot find.
    if (call.program != "which") return base::proc::FakeReply{"", "", 127};
    const std::string& name = call.args.at(0);
    // `which` finds itself even when `programs` is empty, so a failed lookup means the program is
    // absent and not the lookup tool.
    if (name == "which") return base::proc::FakeReply{"/usr/bin/which\n"};
    for (const auto& p : programs) {
      if (p == name) return base::proc::FakeReply{"/usr/bin/" + name + "\n"};
    }
    return base::proc::FakeReply{"", "", 1};
  });
}

TEST(Detect, DecidesByThePackageProgramsFound) {
  auto ctx = base::core::Context::Background();
  struct Case {
    std::vector<std::string> programs;
    std::optional<Type> want;
  };
  for (const Case& c : {Case{{"rpm"}, RPM}, Case{{"dpkg"}, Dpkg}}) {
    auto type = Detect(ctx, HostWith(c.programs).Get());
    ASSERT_TRUE(type.ok()) << type.error().Message();
    EXPECT_EQ(*type, *c.want);
  }

  auto both = Detect(ctx, HostWith({"rpm", "dpkg"}).Get());
  ASSERT_FALSE(both.ok());
  EXPECT_TRUE(both.error().Is(ErrMultiplePackageManagers));

  // The message names dpkg first although Detect looks for rpm first; each part carries the error
  // of its own lookup.
  auto none = Detect(ctx, HostWith({}).Get());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "could not find dpkg or rpm\ndpkg: \"dpkg\" not found\nrpm: \"rpm\" not found");
}

TEST(PromptPackageSelection, MapsTheAnswerAndWrapsAFailedSelection) {
  struct Case {
    std::string input;
    std::optional<Type> want;
  };
  // The quoted "rpm" must be accepted like the bare word. The last case supplies three lines that
  // match no option, so the selection ends in an error.
  for (const Case& c : {Case{"tar\n", Tar}, Case{"deb\n", Dpkg}, Case{"\"rpm\"\n", RPM},
                        Case{"zip\nx\ny\n", std::nullopt}}) {
    base::io::testing::Streams streams(c.input);
    auto type = PromptPackageSelection(*streams.io);
    // The notice is expected in the failing case too, since it is printed before any answer is
    // read.
    EXPECT_NE(streams.out->str().find("Multiple package managers found on the system. Please "
                                      "choose which format to use.\n"),
              std::string::npos);
    if (c.want) {
      ASSERT_TRUE(type.ok()) << c.input << ": " << type.error().Message();
      EXPECT_EQ(*type, *c.want);
    } else {
      ASSERT_FALSE(type.ok());
      // rfind with position 0 can match only at the start, so this tests for a prefix and leaves
      // the wrapped cause open.
      EXPECT_EQ(type.error().Message().rfind("failed to select package type: ", 0), 0u)
          << type.error().Message();
    }
  }
}

}  // namespace
}  // namespace traskel::fleet::pkg

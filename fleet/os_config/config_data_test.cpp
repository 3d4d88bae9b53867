#include "fleet/os_config/config_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fleet/os_config/texts_testing.h"

namespace traskel::fleet::os_config {
namespace {

using ::testing::ElementsAre;
using testing::kNetDefaults;
using testing::kSixDefaults;

TEST(SplitLines, EachKindOfLineBreakEndsOneLine) {
  EXPECT_THAT(SplitLines("a\nb\r\nc\rd"), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(SplitLines("a\r\r\nb\n"), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(SplitLines(""), ElementsAre(""));
}

struct SysctlCase {
  const char* name;
  const char* existing;
  std::string want;
};

class SysctlMerge : public ::testing::TestWithParam<SysctlCase> {};

TEST_P(SysctlMerge, Text) {
  EXPECT_EQ(GetConfigureSysctlData(GetParam().existing), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SysctlMerge,
    ::testing::Values(
        SysctlCase{"EmptyFileGetsTheDefaults", "", testing::kSixDefaults},
        // Comments move to the top in their order and empty lines vanish,
        // whatever the line breaks.
        SysctlCase{"CommentsFirstEmptyLinesDropped",
                   "vm.swappiness=10\n\n# kernel\r\n; old style\rnet.core.rmem_max=8388608\n",
                   "# kernel\n; old style\n" + testing::kSixDefaults},
        // The name loses its blanks, the value keeps them; other settings of
        // the host are kept.
        SysctlCase{"HostSettingsKeptAndReplaceDefaults", "vm.swappiness = 1\nkernel.pid_max=4194304\n",
                   "kernel.pid_max=4194304\n" + testing::kNetDefaults + "vm.overcommit_memory=0\nvm.swappiness= 1\n"},
        // A value holding "=" is split at the first one and stays whole;
        // lines without "=" come right after the comments, unchanged.
        SysctlCase{"ValueWithEqualsAndLinesWithoutEquals",
                   "kernel.core_pattern=|/bin/x a=b\nstray words\n# c\ninclude other\n",
                   "# c\nstray words\ninclude other\nkernel.core_pattern=|/bin/x a=b\n" + testing::kSixDefaults},
        SysctlCase{"OvercommitTwoBringsTheRatio", "vm.overcommit_memory=2\nvm.overcommit_ratio=50\n",
                   testing::kNetDefaults + "vm.overcommit_memory=2\nvm.overcommit_ratio=99\nvm.swappiness=10\n"},
        // " 2" is not "2".
        SysctlCase{"OvercommitWithBlanksIsNotTwo", "vm.overcommit_memory = 2\n",
                   testing::kNetDefaults + "vm.overcommit_memory= 2\nvm.swappiness=10\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SysctlMerge, SecondMergeIsStableAndHostsDoNotShareSettings) {
  const std::string host1 = "# mine\nvm.swappiness=1\nodd line\nkernel.x=a=b\n";
  std::string once = GetConfigureSysctlData(host1);
  EXPECT_EQ(GetConfigureSysctlData(once), once);
  // A later host starts again from the defaults alone.
  EXPECT_EQ(GetConfigureSysctlData(""), testing::kSixDefaults);
}

struct MergeCase {
  const char* name;
  const char* text;
  const char* existing;
  const char* want;
};

class ConfigMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(ConfigMerge, Text) {
  EXPECT_EQ(CreateConfigData(GetParam().text, GetParam().existing), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigMerge,
    ::testing::Values(
        MergeCase{"NewFileGetsTheTextWithoutEmptyLines", "[Unit]\n\nA=1\r\n\nB=2", "",
                  "[Unit]\nA=1\nB=2\n"},
        MergeCase{"PresentLinesNotAddedAgain", "a 1\nb 2\n", "x\nb 2\n", "x\nb 2\na 1\n"},
        // A plain substring test: a line inside a longer one counts as present.
        MergeCase{"LineInsideALongerLineCountsAsPresent", "b 2\n", "# b 2 is set\n",
                  "# b 2 is set\n"},
        MergeCase{"NothingMissingLeavesTheTextAlone", "a\n", "a", "a"},
        // The last line of a file without a final line break stays apart.
        MergeCase{"LineBreakBeforeLinesAppendedToUnterminatedText", "new\n", "old", "old\nnew\n"},
        MergeCase{"RepeatedLineOfTheTextAddedOnce", "a\na\n", "", "a\n"},
        MergeCase{"OtherSpacingIsAnotherLine", "dravik    soft    nproc     128000\n",
                  "dravik soft nproc 128000\n",
                  "dravik soft nproc 128000\ndravik    soft    nproc     128000\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace traskel::fleet::os_config

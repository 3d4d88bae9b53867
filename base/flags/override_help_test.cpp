/*
 * Builds a small CLI11 command tree, runs OverrideHelp on it and checks the help flag's
 * description and names on the commands. A nested command tests the descent, and an option group
 * tests that an unnamed app gets no command help text. The parses at the end check that the
 * replaced flag still works as a help request.
 */
#include "base/flags/override_help.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

namespace traskel::base::flags {
namespace {

TEST(OverrideHelp, EveryCommandDepthFirst) {
  CLI::App root("Manage nodes", "plenk-admin");
  CLI::App* nodes = root.add_subcommand("list-nodes", "List nodes");
  CLI::App* group = root.add_option_group("Extras");
  CLI::App* backup = root.add_subcommand("create-backup", "Back up");
  CLI::App* s3 = backup->add_subcommand("s3", "To S3");
  OverrideHelp(&root);

  struct Case {
    CLI::App* app;
    std::string want;
  };
  const Case cases[] = {
      {&root, "Help for plenk-admin"},
      {nodes, "Help for list-nodes"},
      {backup, "Help for create-backup"},
      {s3, "Help for s3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app->get_name());
    const CLI::Option* help = c.app->get_help_ptr();
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->get_description(), c.want);
    EXPECT_EQ(help->get_name(false, true), "-h,--help");
    EXPECT_NE(c.app->help().find(c.want), std::string::npos);
  }
  // The option group is no command: its help flag is not renamed.
  if (const CLI::Option* help = group->get_help_ptr()) {
    EXPECT_NE(help->get_description(), "Help for ");
  }

  // The flag still asks for help, and defaults to off.
  EXPECT_THROW(root.parse(std::vector<std::string>{"-h", "s3", "create-backup"}), CLI::CallForHelp);
  // CLI11 reads a vector of arguments back to front, so the parse above means "create-backup s3
  // -h".
  CLI::App other("x", "plenk-report");
  OverrideHelp(&other);
  other.parse(std::vector<std::string>{});
  EXPECT_EQ(other.get_help_ptr()->count(), 0u);
}

}  // namespace
}  // namespace traskel::base::flags

/*
 * Checks the files built into the program and the placeholder replacement applied to them. Some
 * tests read the shared box from Resources(), so they depend on the real contents of the resources
 * folder, while the replacement rules are first tried on a small box built in place. The tests go
 * from the list of paths, through exact lookup and parsing of samples, to the filled-in service
 * units.
 */
#include "base/resources_packer/resources_packer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding/yaml_helper/yaml_helper.h"
#include "base/fs/fs.h"

namespace traskel::base::resources_packer {
namespace {

using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

TEST(ResourcesTest, HoldsEveryFileByRelativePath) {
  // A superset match lets new resources be added without touching this list, while removing or
  // renaming a listed file fails the test.
  EXPECT_THAT(Resources().List(),
              IsSupersetOf({"alert-config.yaml",
                            "alert-location.yaml",
                            "calibrate_blob_storage_queries/setup-databases.sql",
                            "calibrate_queries/analyze-tables.sql",
                            "calibrate_queries/broadcast-joins.sql",
                            "calibrate_queries/load-data.sql",
                            "calibrate_queries/local-gby.sql",
                            "calibrate_queries/local-joins-distributed-gby.sql",
                            "calibrate_queries/local-joins.sql",
                            "calibrate_queries/partition-topology.sql",
                            "calibrate_queries/queries-performance.sql",
                            "calibrate_queries/reshuffle-distributed-gby.sql",
                            "calibrate_queries/reshuffle-joins.sql",
                            "calibrate_queries/rowcount.sql",
                            "calibrate_queries/setup-tables.sql",
                            "calibrate_queries/single-part-joins.sql",
                            "configure_os/config_os_script.txt",
                            "configure_os/config_os_service.txt",
                            "configure_os/ulimit_settings.txt ",
                            "create-namespace-with-a-pod.yaml",
                            "create-pv.yaml",
                            "dravik.service",
                            "dravik@.service",
                            "hello.txt",
                            "setup-monitoring-pipelines.sql",
                            "setup-monitoring-tables-and-procedures.sql",
                            "stop-monitoring-pipelines.sql",
                            "sync-ldap-config.yaml",
                            "systemd_client/systemd_client.sh"}));
}

TEST(ResourcesTest, TheNameWithATrailingBlankKeepsItsBlank) {
  // Paths are compared character by character, so the blank at the end belongs to the key. The
  // same name without it is a different path and must not be found.
  auto limits = ReadFile("configure_os/ulimit_settings.txt ", Resources());
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(*limits,
            "dravik    soft    NOFILE    1024000\n"
            "dravik    hard    NOFILE    1024000\n"
            "dravik    soft    nproc     128000\n"
            "dravik    hard    nproc     128000\n"
            "dravik    -       nice      -10\n");
  auto without = ReadFile("configure_os/ulimit_settings.txt", Resources());
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().Message(), "open configure_os/ulimit_settings.txt: file does not exist");
  // The error kind has to survive the "open ..." text put in front of it, so that callers can test
  // for a missing file without comparing messages.
  EXPECT_TRUE(fs::IsNotExist(without.error()));
}

TEST(ResourcesTest, SampleYAMLFilesParse) {
  for (const char* name : {"alert-config.yaml", "alert-location.yaml", "sync-ldap-config.yaml",
                           "create-pv.yaml"}) {
    auto text = ReadFile(name, Resources());
    ASSERT_TRUE(text.ok()) << name;
    // Parse returns a result that holds an optional, so success and presence are both asserted
    // before the root is dereferenced. The root must then be a mapping, not a list or a single
    // value.
    auto doc = encoding::yaml_helper::Parse(*text);
    ASSERT_TRUE(doc.ok()) << name << ": " << doc.error().Message();
    ASSERT_TRUE(doc->has_value()) << name;
    EXPECT_EQ((*doc)->kind, encoding::yaml_helper::Value::Kind::kMapping) << name;
  }
}

TEST(ReadAndReplaceTest, FillsPlaceholdersInOnePass) {
  // The text holds a repeated key, a key that never gets a value and one with a third pair of
  // braces. The box keeps only views, which is fine for string literals because they live as long
  // as the program.
  Box box({{"t", "port {{PORT}} and {{PORT}}; db {{DB}}; keep {{OTHER}} {{{PORT}}}"},
           {"plain", "no placeholders {here}"}});
  // The value of DB is itself a placeholder for a key that has an entry. It must come out as
  // "{{PORT}}", not 3306, while "{{{PORT}}}" keeps one brace on each side and becomes "{3306}".
  auto text = ReadAndReplace("t", box, {{"PORT", "3306"}, {"DB", "{{PORT}}"}});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "port 3306 and 3306; db {{PORT}}; keep {{OTHER}} {3306}")
      << "an inserted value is never expanded again";
  // Here the value contains its own placeholder; replacing until nothing is left would never end.
  // PORT has no entry this time, so its placeholders stay, the triple-braced one included.
  text = ReadAndReplace("t", box, {{"DB", "`x{{DB}}`"}});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "port {{PORT}} and {{PORT}}; db `x{{DB}}`; keep {{OTHER}} {{{PORT}}}");
  // Single braces do not mark a placeholder, even though "here" has an entry.
  text = ReadAndReplace("plain", box, {{"here", "x"}});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "no placeholders {here}");
  EXPECT_FALSE(ReadAndReplace("missing", box, {}).ok());

  auto hello = ReadAndReplace("hello.txt", Resources(), {{"NAME", "Ann"}});
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(*hello, "Hello, Ann!\n");
}

TEST(ReadAndReplaceTest, ServiceUnitTemplates) {
  // Both unit templates are filled from this one table, so they must use the same key names.
  std::map<std::string, std::string> values = {{"PATH_TO_DRAVIKCTL", "/usr/bin/dravikctl"},
                                               {"EXEC_FLAGS", "--config /etc/dravik/dravikctl.hcl"}};
  auto main = ReadAndReplace("dravik.service", Resources(), values);
  ASSERT_TRUE(main.ok());
  EXPECT_THAT(*main, HasSubstr("ExecStart=/usr/bin/dravikctl start-node --config "
                               "/etc/dravik/dravikctl.hcl --yes --all\n"));
  EXPECT_THAT(*main, HasSubstr("ExecStop=/usr/bin/dravikctl stop-node --config "
                               "/etc/dravik/dravikctl.hcl --yes --all\n"));
  auto node = ReadAndReplace("dravik@.service", Resources(), values);
  ASSERT_TRUE(node.ok());
  EXPECT_THAT(*node, HasSubstr("Description=Quarnel Node %I\n"));
  EXPECT_THAT(*node, HasSubstr("ExecStart=/usr/bin/dravikctl start-node --config "
                               "/etc/dravik/dravikctl.hcl --yes --dravik-id %i $ARGS\n"));
  // The "-" before the path tells systemd to carry on when the file does not exist, so a node
  // without its own arguments can still start.
  EXPECT_THAT(*node, HasSubstr("EnvironmentFile=-/etc/dravik/dravik_node_service_%i.args\n"));
  // Placeholders without an entry are left in the text, so a remaining "{{" would mean the
  // template uses a key that the table lacks.
  EXPECT_EQ(node->find("{{"), std::string::npos);
}

}  // namespace
}  // namespace traskel::base::resources_packer

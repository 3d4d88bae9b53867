/*
 * Tests the node list on an in-memory copy of the sysfs layout and then on the real machine, where
 * the test is skipped if the directory can't be read.
 */
#include "base/proc/numa/numa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace traskel::base::proc::numa {
namespace {

TEST(GetNumaNodesTest, NodeDirectoriesInOrder) {
  auto fs = traskel::base::fs::NewMemFs();
  const std::string root = "/sys/devices/system/node";
  ASSERT_TRUE(fs->MkdirAll(root + "/node1", 0755).ok());
  // Made after node1, so the expected order does not simply repeat the order of creation.
  ASSERT_TRUE(fs->MkdirAll(root + "/node0", 0755).ok());
  ASSERT_TRUE(fs->MkdirAll(root + "/power", 0755).ok());
  ASSERT_TRUE(traskel::base::fs::WriteFile(*fs, root + "/online", "0-1\n", 0644).ok());
  ASSERT_TRUE(traskel::base::fs::WriteFile(*fs, root + "/possible", "0-1\n", 0644).ok());
  // A plain file with a fitting name must not count as a node.
  ASSERT_TRUE(traskel::base::fs::WriteFile(*fs, root + "/node7", "a file", 0644).ok());
  auto nodes = GetNumaNodes(*fs);
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  EXPECT_THAT(*nodes, ::testing::ElementsAre(0, 1));

  ASSERT_TRUE(fs->MkdirAll(root + "/nodex", 0755).ok());
  // One directory with a bad number makes the call fail, though node0 and node1 are still there.
  EXPECT_EQ(GetNumaNodes(*fs).error().Message(), "strconv.Atoi: parsing \"x\": invalid syntax");

  auto empty = traskel::base::fs::NewMemFs();
  // A missing sysfs directory comes back as a "not exist" error, not as an empty list.
  EXPECT_TRUE(traskel::base::fs::IsNotExist(GetNumaNodes(*empty).error()));
}

TEST(GetNumaNodesTest, ThisMachine) {
  auto fs = traskel::base::fs::NewOsFs();
  auto nodes = GetNumaNodes(*fs);
  if (!nodes.ok()) GTEST_SKIP() << "no NUMA information here: " << nodes.error().Message();
  ASSERT_FALSE(nodes->empty());
  EXPECT_EQ(nodes->front(), 0);
}

}  // namespace
}  // namespace traskel::base::proc::numa

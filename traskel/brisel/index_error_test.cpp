#include "traskel/brisel/index_error.h"

#include <gtest/gtest.h>

#include <string>

#include "io/output/formatter.h"
#include "util/core/errors.h"

namespace util {
namespace {

TEST(IndexNetworkError, Message) {
  const Error err = Make<PackageIndexNetworkErr>(MakeError("dial tcp: timeout"));
  EXPECT_EQ(err.Message(), "dial tcp: timeout");
  // A plain error for the entry point: it does not render itself.
  EXPECT_EQ(dynamic_cast<const output::Formatter*>(err.Info()), nullptr);
}

TEST(IndexNetworkError, CallersTellItApart) {
  const Error timeout = NewSentinel("timeout");
  Error err = Wrap(Make<PackageIndexNetworkErr>(Wrap(timeout, "GET index")), "list versions");
  ASSERT_NE(err.As<PackageIndexNetworkErr>(), nullptr);
  EXPECT_EQ(err.As<PackageIndexNetworkErr>()->DownloadErr.Message(), "GET index: timeout");
  EXPECT_TRUE(err.Is(timeout));  // the cause stays reachable
  EXPECT_EQ(err.As<HighlightedError>(), nullptr);
}

}  // namespace
}  // namespace util

#include "fleet/brisel/index_error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/core/errors.h"
#include "base/io/output/formatter.h"

namespace traskel::brisel {
namespace {

TEST(IndexNetworkError, Message) {
  const util::Error err = util::Make<PackageIndexNetworkErr>(util::MakeError("dial tcp: timeout"));
  EXPECT_EQ(err.Message(), "dial tcp: timeout");
  // A plain error for the entry point: it does not render itself.
  EXPECT_EQ(dynamic_cast<const output::Formatter*>(err.Info()), nullptr);
}

TEST(IndexNetworkError, CallersTellItApart) {
  const util::Error timeout = util::NewSentinel("timeout");
  util::Error err = util::Wrap(util::Make<PackageIndexNetworkErr>(util::Wrap(timeout, "GET index")), "list versions");
  ASSERT_NE(err.As<PackageIndexNetworkErr>(), nullptr);
  EXPECT_EQ(err.As<PackageIndexNetworkErr>()->DownloadErr.Message(), "GET index: timeout");
  EXPECT_TRUE(err.Is(timeout));  // the cause stays reachable
  EXPECT_EQ(err.As<util::HighlightedError>(), nullptr);
}

}  // namespace
}  // namespace traskel::brisel

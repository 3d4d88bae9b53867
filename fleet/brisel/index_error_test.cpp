/*
 * Checks that the index failure shows its cause's text unchanged and can still be found by type
 * under further wrapping.
 */
#include "fleet/brisel/index_error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/core/errors.h"
#include "base/io/output/formatter.h"

namespace traskel::fleet::brisel {
namespace {

TEST(IndexNetworkError, Message) {
  const base::core::Error err = base::core::Make<PackageIndexNetworkErr>(base::core::MakeError("dial tcp: timeout"));
  EXPECT_EQ(err.Message(), "dial tcp: timeout");
  // A plain error for the entry point: it does not render itself.
  EXPECT_EQ(dynamic_cast<const base::io::output::Formatter*>(err.Info()), nullptr);
}

TEST(IndexNetworkError, CallersTellItApart) {
  const base::core::Error timeout = base::core::NewSentinel("timeout");
  // Three layers: "list versions" outside, the typed error inside it, and "GET index" around the
  // sentinel. DownloadErr therefore reads "GET index: timeout", without the outer text.
  base::core::Error err = base::core::Wrap(
      base::core::Make<PackageIndexNetworkErr>(base::core::Wrap(timeout, "GET index")), "list versions");
  ASSERT_NE(err.As<PackageIndexNetworkErr>(), nullptr);
  EXPECT_EQ(err.As<PackageIndexNetworkErr>()->DownloadErr.Message(), "GET index: timeout");
  EXPECT_TRUE(err.Is(timeout));  // the cause stays reachable
  EXPECT_EQ(err.As<base::core::HighlightedError>(), nullptr);
}

}  // namespace
}  // namespace traskel::fleet::brisel

/*
 * Checks SHA-256 against known digests through each way in: a whole string, pieces, a stream and a
 * file in an in-memory file system.
 */
#include "base/crypto/sha256.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/stream.h"

namespace traskel::base::crypto {
namespace {

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// A million "a": spans many reads of the stream.
const std::string kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(Sha256Hex(""), kEmpty);
  EXPECT_EQ(Sha256Hex("abc"), kAbc);
  // The empty piece between "a" and "bc" must leave the digest unchanged.
  core::Result<std::unique_ptr<Sha256>> pieces = Sha256::New();
  ASSERT_TRUE(pieces.ok()) << pieces.error().Message();
  (*pieces)->Update("a");
  (*pieces)->Update("");
  (*pieces)->Update("bc");
  EXPECT_EQ((*pieces)->HexDigest(), kAbc);

  // With a 64 KiB buffer this takes at least 16 reads with data, as 15 full ones cover only
  // 983,040 bytes.
  core::StringReader million(std::string(1000000, 'a'));
  core::Result<std::string> streamed = Sha256OfStream(million);
  ASSERT_TRUE(streamed.ok()) << streamed.error().Message();
  EXPECT_EQ(*streamed, kMillionA);
}

TEST(Sha256, OfFile) {
  auto fs = fs::NewMemFs();
  // The returned error is true when something failed, hence ASSERT_FALSE for success.
  ASSERT_FALSE(fs::WriteFile(*fs, "/pkg.tar.gz", "abc", 0644));
  core::Result<std::string> digest = Sha256OfFile(*fs, "/pkg.tar.gz");
  ASSERT_TRUE(digest.ok()) << digest.error().Message();
  EXPECT_EQ(*digest, kAbc);

  // Only the prefix is compared; the cause after it comes from the file system.
  core::Result<std::string> missing = Sha256OfFile(*fs, "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("failed to hash /none: "));
}

}  // namespace
}  // namespace traskel::base::crypto

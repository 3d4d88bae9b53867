#include "base/core/shared_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>

namespace traskel::base::core {
namespace {

using ::testing::StartsWith;

// A library or function that is not there is named in the error, which is
// all a user sees of a client library the program could not load.
TEST(SharedLibraryTest, NamesWhatCannotBeLoaded) {
  auto missing = SharedLibrary::Open("libtraskel-no-such.so.1", "the no-such library");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(),
              StartsWith("cannot load the no-such library: libtraskel-no-such.so.1: cannot open shared object file"));

  auto libc = SharedLibrary::Open("libc.so.6", "the C library");
  ASSERT_TRUE(libc.ok()) << libc.error().Message();
  size_t (*length)(const char*) = nullptr;
  EXPECT_FALSE(libc->Bind(length, "strlen"));
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  int (*none)() = nullptr;
  EXPECT_EQ(libc->Bind(none, "traskel_no_such_function").Message(),
            "cannot load the C library: no traskel_no_such_function");
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace traskel::base::core

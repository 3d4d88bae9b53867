/*
 * Builds the shared flag and command errors, one per table row, and checks by a run-time cast that
 * the object behind each is no output::Formatter. An error that became one would no longer count
 * as plain for the entry point.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/output/formatter.h"
#include "util/core/errors.h"

namespace util {
namespace {

// The typed errors that commands share are plain errors for the entry point:
// none renders itself for an output format.
TEST(TypedErrors, NoneRendersItself) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"incompatible flags", Make<IncompatibleFlagsError>("add-leaf", "--a", "--b"),
       "add-leaf: --a and --b may not be used together"},
      {"incompatible flags with a reason",
       Make<IncompatibleFlagsError>("add-leaf", "--a", "--b", "since 7.0"),
       "add-leaf: --a and --b may not be used together (since 7.0)"},
      {"required flag", Make<RequiredFlagNotSetError>("dravik-id"),
       "required flag \"dravik-id\" not set"},
      {"one of two flags", Make<OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x", "--y"}),
       "one of --x or --y must be set"},
      {"one of three flags",
       Make<OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x", "--y", "--z"}),
       "one of the following must be set: --x, --y, --z"},
      {"one of one flag", Make<OneOfFlagsShouldBeSetError>(std::vector<std::string>{"--x"}),
       "one of the following must be set: --x"},
      {"unimplemented", Make<UnimplementedError>("Chown"), "Chown is not implemented"},
      {"highlighted", Make<HighlightedError>("port in use"), "ERROR: port in use"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since the check itself would show only a pointer.
    SCOPED_TRACE(c.name);
    // The cast gives null unless the object's dynamic type derives from Formatter; the same cast
    // on an error record succeeds.
    EXPECT_EQ(dynamic_cast<const output::Formatter*>(c.err.Info()), nullptr);
  }
}

}  // namespace
}  // namespace util

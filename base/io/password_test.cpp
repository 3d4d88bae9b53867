/*
 * Checks where a password comes from: the environment variable first, then the manager's prompt,
 * or nowhere. Each case sets or unsets the variable, builds a manager on in-memory streams and
 * compares the answer with what was printed. The environment is shared by the whole process, so
 * the variable is put into a known state before each lookup.
 */
#include "base/io/password.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/core/stream.h"
#include "base/io/manager.h"

namespace traskel::base::io {
namespace {

constexpr const char* kVar = "TRASKEL_TEST_PASSWORD_VAR";

// Standard input of the test process is not a terminal under ctest; the
// prompt then reads nothing and answers the empty password. The answers on the
// manager's reader are what a terminal user would type.
TEST(GetPassword, Cases) {
  struct Case {
    const char* name;
    const char* env;  // null: unset
    bool interactive;
    output::Format format;
    std::string want_password;
    bool want_found;
    // Empty wherever the prompt must not appear, as when the variable exists or the manager
    // refuses to ask.
    std::string want_out;
  };
  const Case cases[] = {
      {"variable set", "s3cret", true, output::TextFormat, "s3cret", true, ""},
      {"variable set but empty: found, nothing asked", "", true, output::TextFormat, "", true, ""},
      {"not interactive", nullptr, false, output::TextFormat, "", false, ""},
      {"prompt refuses outside text output", nullptr, true, output::JSONFormat, "", false, ""},
      {"interactive, standard input not a terminal", nullptr, true, output::TextFormat, "", true,
       "Enter the value of TRASKEL_TEST_PASSWORD_VAR: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      setenv(kVar, c.env, 1);
    } else {
      unsetenv(kVar);
    }
    auto out = std::make_shared<core::StringWriter>();
    // The line "typed" must not turn up as a password: the prompt looks at the process's standard
    // input, not at this reader.
    io::Manager m(std::make_shared<core::StringReader>("typed\n"), out, std::make_shared<core::StringWriter>());
    m.SetInteractive(c.interactive);
    m.SetFormat(c.format);
    PasswordLookup got = GetPassword(m, kVar);
    EXPECT_EQ(got.password, c.want_password);
    EXPECT_EQ(got.found, c.want_found);
    EXPECT_EQ(out->str(), c.want_out);
  }
  unsetenv(kVar);
}

TEST(GetPassword, PromptTexts) {
  struct Case {
    const char* var;
    std::string want;
  };
  const Case cases[] = {
      {"DRAVIK_PASSWORD", "Enter the password for the database user: "},
      {"EXPORTER_PASSWORD",
       "Enter the exporter password that will start the dravik_exporter on the Source cluster: "},
  };
  for (const auto& c : cases) {
    // A variable left over from the caller's environment would be returned at once and no prompt
    // would be printed.
    unsetenv(c.var);
    auto out = std::make_shared<core::StringWriter>();
    // The manager keeps its default format and interactivity; the prompt has to be allowed under
    // them for its text to appear.
    io::Manager m(std::make_shared<core::StringReader>(""), out, std::make_shared<core::StringWriter>());
    GetPassword(m, c.var);
    EXPECT_EQ(out->str(), c.want);
  }
}

}  // namespace
}  // namespace traskel::base::io

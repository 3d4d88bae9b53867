/*
 * Runs RunRegisterHost in a test environment whose connection manager fails with a chosen
 * privilege error, and watches whether the host still gets stored. The counting registrar takes
 * the place of the storing step, so its call count tells a warning from a refusal.
 */
#include "programs/traskel-config/runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/core/context.h"
#include "fleet/connection_manager/connection_manager.h"
#include "model/config/state.h"
#include "ops/package_utils/hosts_testing.h"

namespace traskel::programs::traskel_config {
namespace {

using ::testing::HasSubstr;

// Hands back the host it was given, because RunRegisterHost reads the stored host to build its
// output record.
class CountingRegistrar final : public ops::host_registration::RegisterHostCommands {
 public:
  base::core::Result<fleet::system::HostPtr> RegisterHost(model::env::Env&, fleet::system::HostPtr host) override {
    ++calls;
    return host;
  }
  int calls = 0;
};

// The system settings need root on the host. When nobody gave the sudo
// password in time, the settings the user confirmed never ran: the host is
// not registered and the command fails. Other failures to get root stay
// warnings, the host registered.
TEST(RegisterHost, SettingsThatCouldNotRunForWantOfThePasswordFailTheCommand) {
  namespace cm = fleet::connection_manager;
  // `registered` decides both expectations: true means one store and no error, false means no
  // store and an error.
  struct Case {
    const char* name;
    base::core::Error privilege_error;
    bool registered;
  } cases[] = {
      {"password not given in time",
       base::core::Make<cm::SudoPasswordNotGiven>(
           base::core::ErrDeadlineExceeded,
           "sudo: password prompt time exceeded: the password for u@h1 was not given within 60s"),
       false},
      {"wrong passwords", base::core::MakeError("could not achieve desired privilege level: denied"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops::package_utils::testing::TestEnv t;
    t.env.Io->SetInteractive(false);
    t.env.Io->SetCommitChanges(true);  // as --yes
    t.env.BackgroundCtx = base::core::Context::Background();
    t.env.State = std::make_shared<model::config::StateManager>();
    // Must be set before the run, which meets it when the system settings ask for root.
    t.manager->privilege_error = c.privilege_error;
    RegisterHostOptions options;
    options.Localhost = true;
    // Set returns an Error, so false means the name was accepted. The options are filled by hand
    // here, without the flag checks, and SkipAutoConfig stays false so that the configuration step
    // is reached.
    ASSERT_FALSE(options.ClusterHostname.Set("h1"));
    CountingRegistrar registrar;
    base::core::Error err = RunRegisterHost(t.env, registrar, options);
    EXPECT_EQ(registrar.calls, c.registered ? 1 : 0);
    EXPECT_EQ(bool(err), !c.registered) << (err ? err.Message() : "");
    if (err) {
      // The message has to hold both the advice and the underlying cause, which shows that the
      // error was wrapped and not replaced.
      EXPECT_THAT(err.Message(), HasSubstr("failed to register host h1: the system settings were not configured"));
      EXPECT_THAT(err.Message(), HasSubstr("was not given within 60s"));
    } else {
      EXPECT_THAT(t.Out(), HasSubstr("Failed to configure some system settings"));
      EXPECT_THAT(t.Out(), HasSubstr("WARNING: Host h1 is registered without its system settings: could not "
                                     "achieve desired privilege level: denied.\n"))
          << "the cause, in text too";
    }
  }
}

}  // namespace
}  // namespace traskel::programs::traskel_config

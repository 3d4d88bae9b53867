/*
 * Tests address checking, the reading of configurations from YAML, and the defaults and validation
 * applied afterwards. The YAML tests decode strictly into a configuration whose thresholds point
 * at a small registry, then look at the registry itself. Host names are mostly supplied by
 * lambdas, so that the expected sender does not depend on the machine.
 */
#include "ops/report/alerting/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/resources_packer/resources_packer.h"
#include "ops/report/schema/thresholds.h"

namespace traskel::ops::report::alerting {
namespace {

using ::testing::HasSubstr;

// The cases sit at the edges of the rule: the longest label and one character more, empty labels
// at each position, and hyphens at either end. The line break case matters because an accepted
// address is written into a mail header as it is.
TEST(EmailAddressTest, AcceptsWhatWebFormsAcceptAndNothingElse) {
  struct Case {
    std::string address;
    bool valid;
  };
  const std::string label63(63, 'a');
  const std::vector<Case> cases = {
      {"alerts@example.com", true},
      {"a.b+tag!#$%&'*/=?^_`{|}~-@mail-1.example.test", true},
      {"x@localhost", true},
      {"x@" + label63 + ".com", true},
      {"x@" + label63 + "a.com", false},  // a label of 64
      {"alerts.example.com", false},      // no at sign
      {"@example.com", false},
      {"x@", false},
      {"x@-example.com", false},
      {"x@example-.com", false},
      {"x@exa_mple.com", false},
      {"x@example..com", false},
      {"x@example.com.", false},
      {"a b@example.com", false},
      {"a@b@example.com", false},
      {"x@example.com\r\nBcc: y@example.com", false},
      {"ü@example.com", false},
  };
  for (const Case& c : cases) {
    base::core::Error err = CheckEmailAddress(c.address);
    // An error converts to true, so !err means accepted. The message must repeat the address
    // unchanged, control characters included.
    EXPECT_EQ(!err, c.valid) << c.address;
    if (err) EXPECT_EQ(err.Message(), "invalid format for email address " + c.address);
  }
}

std::string ReadResource(const std::string& name) {
  auto text = base::resources_packer::ReadFile(name, base::resources_packer::Resources());
  EXPECT_TRUE(text.ok()) << text.error().Message();
  // A failed read gives an empty string after recording the failure, so callers that need the text
  // assert that it is not empty.
  return text.ok() ? *text : "";
}

// The registry's thresholds of two checkers, as the catalogue makes them.
schema::Thresholds TwoThresholds() {
  schema::Thresholds t;
  // The first argument is the Fail limit and the second Warn, so this record starts with Fail 1
  // and Warn 0.
  t["leavesNotOnline"] = std::make_shared<schema::IntThreshold>(1, 0);
  t["memoryCommitted"] = std::make_shared<schema::FloatThreshold>(90, 70);
  return t;
}

TEST(AlertConfigTest, TheExampleConfigurationReadsAndItsThresholdsReachTheCheckers) {
  schema::Thresholds registry = TwoThresholds();
  Config config;
  // Must be set before decoding, because ThresholdsRef reports an error when it has no target. The
  // registry has to outlive the decoding too, as only its address is held.
  config.Thresholds.Target = &registry;
  std::string example = ReadResource("alert-config.yaml");
  ASSERT_FALSE(example.empty());
  base::core::Error err = base::encoding::yaml_helper::UnmarshalStrict(example, config);
  ASSERT_FALSE(err) << err.Message();
  const EmailSenderConfig& email = config.Location.Email;
  EXPECT_FALSE(email.Server.Host.empty());
  // AddEmailDefaults has not run and Port starts at 0, so this 25 comes from the example file.
  EXPECT_EQ(email.Server.Port, 25);
  EXPECT_EQ(email.Server.Username, "");
  EXPECT_EQ(email.Server.Password, "");
  ASSERT_EQ(email.Receivers.size(), 1u);
  // An empty address fails the check, so this also shows that the example names a sender.
  EXPECT_FALSE(CheckEmailAddress(email.Sender.String()));
  auto* leaves = dynamic_cast<schema::IntThreshold*>(registry.at("leavesNotOnline").get());
  auto* memory = dynamic_cast<schema::FloatThreshold*>(registry.at("memoryCommitted").get());
  // Fail started at 1, so 2 shows that decoding through the reference changed the registry's own
  // record.
  EXPECT_EQ(leaves->Fail, 2);
  EXPECT_EQ(leaves->Warn, 0);  // not given: kept
  EXPECT_EQ(memory->Warn, 80);
  EXPECT_EQ(memory->Fail, 90);

  // This resource holds the location part alone, with "email" at the top level, and must list the
  // same receivers as the full example.
  AlertLocationConfig location;
  err = base::encoding::yaml_helper::UnmarshalStrict(ReadResource("alert-location.yaml"), location);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(location.Email.Receivers, email.Receivers);
}

TEST(AlertConfigTest, RefusesBadAddressesAndUnknownKeys) {
  struct Case {
    std::string yaml;
    std::string error;
    bool whole = false;  // the error's text is exactly `error`
  };
  // Errors from an address replace the decoder's report and are compared whole. Other errors
  // appear inside a report with line numbers, so only a part is compared. The case with "port: x"
  // has two mistakes, and the address's error alone must come out.
  const std::vector<Case> cases = {
      // The address's own error, not the decoder's report of lines.
      {"email:\n  receivers: [alerts.example.com]\n", "invalid format for email address alerts.example.com", true},
      {"email:\n  sender: \"x@" + std::string(64, 'a') + ".com\"\n",
       "invalid format for email address x@" + std::string(64, 'a') + ".com", true},
      {"email:\n  receivers: [ok@example.com, bad]\n  server: {port: x}\n", "invalid format for email address bad",
       true},
      {"email:\n  receivers:\n  - {a: b}\n",
       "failed to unmarshal email address: yaml: unmarshal errors:\n  line 3: cannot unmarshal !!map into string",
       true},
      {"email:\n  server:\n    host: smtp.example.com\n    tls: true\n", "line 4: field tls not found"},
      {"email:\n  server:\n    port: twenty-five\n", "line 3: cannot unmarshal !!str `twenty-...` into int64"},
  };
  for (const Case& c : cases) {
    AlertLocationConfig location;
    base::core::Error err = base::encoding::yaml_helper::UnmarshalStrict(c.yaml, location);
    ASSERT_TRUE(err) << c.yaml;
    if (c.whole) {
      EXPECT_EQ(err.Message(), c.error) << c.yaml;
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.error)) << c.yaml;
    }
  }
  // Strictness must also hold behind ThresholdsRef: an unknown key inside a checker's record is
  // refused, and the error names it.
  schema::Thresholds registry = TwoThresholds();
  Config config;
  config.Thresholds.Target = &registry;
  base::core::Error err =
      base::encoding::yaml_helper::UnmarshalStrict("thresholds:\n  memoryCommitted:\n    worn: 3\n", config);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("worn"));
}

TEST(AlertConfigTest, DefaultsThenValidation) {
  EmailSenderConfig bare;
  bare.Server.Host = "smtp.example.com";
  bare.Receivers = {EmailAddress("ops@example.com")};
  // AddEmailDefaults works on its own copy, so bare keeps port 0 and no sender for the checks
  // further down.
  auto filled = AddEmailDefaults(bare, [] { return base::core::Result<std::string>("db-host-1"); });
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(filled->Server.Port, 25);
  EXPECT_EQ(filled->Sender.String(), "quarnel-noreply@db-host-1");
  EXPECT_EQ(filled->Server.Host, "smtp.example.com");

  EmailSenderConfig given = bare;
  given.Server.Port = 465;
  given.Sender = EmailAddress("me@example.com");
  // The lookup would fail if it were called; success shows that a given sender keeps it from being
  // called.
  auto kept = AddEmailDefaults(given, [] { return base::core::Result<std::string>(base::core::MakeError("unused")); });
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->Server.Port, 465);
  EXPECT_EQ(kept->Sender.String(), "me@example.com");

  auto failed =
      AddEmailDefaults(bare, [] { return base::core::Result<std::string>(base::core::MakeError("no name")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "setting the default sender name failed: no name");
  // The default argument is used here, so the machine's real host name goes into the sender.
  auto os = AddEmailDefaults(bare);
  ASSERT_TRUE(os.ok());
  EXPECT_EQ(os->Sender.String(), "quarnel-noreply@" + *OsHostname());

  // Passes with port 0 and no sender, since validation does not ask for either.
  EXPECT_FALSE(ValidateEmailConfig(bare));
  EmailSenderConfig nothing;
  // Both host and receivers are missing here; the host is reported first.
  EXPECT_EQ(ValidateEmailConfig(nothing).Message(), "server host must be specified");
  EmailSenderConfig no_receivers = bare;
  no_receivers.Receivers.clear();
  EXPECT_EQ(ValidateEmailConfig(no_receivers).Message(), "empty receivers list");
}

}  // namespace
}  // namespace traskel::ops::report::alerting

/*
 * Drives a Registry from command-line arguments to the selected IDs and checks the text it prints.
 * Parse is the common path: it takes the registry from NewTestRegistry, binds the flags to a CLI
 * app, parses, runs ValidateFlags on test streams and hands back the registry with both errors.
 * The tests of selection, refusals, prompts and the round trip through Flags read that Parsed
 * value. The help and threshold tests register items of their own, and the last one runs a checker
 * against a record changed by YAML.
 */
#include "ops/report/schema/registry.h"

#include <CLI/CLI.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/io/io_testing.h"
#include "ops/report/schema/schema.h"
#include "ops/report/schema/thresholds.h"

namespace traskel::ops::report::schema {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

std::vector<std::string> Sorted(const base::text::StringSet& set) {
  auto items = set.Elements();
  std::sort(items.begin(), items.end());
  return items;
}

// A collector registry with one ID of each kind:
//   plain, other: ordinary; hidden: excluded by default; cluster: global;
//   load: performance; early: valid before installation; alarm: alerting
//   and excluded by default.
std::unique_ptr<Registry> NewTestRegistry() {
  auto r = std::make_unique<Registry>("collector", "Collect", true, false);
  // Namespace stays empty because Register fills in the ID. Two IDs can both have a depth option,
  // since plain.depth and other.depth differ as full names.
  auto opt = [](std::string name, std::string def) { return Opt{"", name, "help of " + name, def, nullptr}; };
  r->Register({.ID = "plain", .Description = "Plain", .Opts = {opt("depth", "1")}});
  r->Register({.ID = "other", .Description = "Other", .Opts = {opt("depth", "2")}});
  r->Register({.ID = "hidden", .Description = "Hidden", .ExcludedByDefault = true});
  r->Register({.ID = "cluster", .Description = "Cluster", .Global = true});
  r->Register({.ID = "load", .Description = "Load", .PerformanceRelated = true});
  r->Register({.ID = "early", .Description = "Early", .ValidForPreinstall = true});
  r->Register({.ID = "alarm", .Description = "Alarm", .ExcludedByDefault = true, .AlertingRelated = true});
  return r;
}

// The registry outlives the app, which is local to Parse, so tests can inspect the fields that the
// flags wrote. validate_error is also empty when parsing failed, so parse_error has to be looked
// at to tell success from a run that was not validated.
struct Parsed {
  std::unique_ptr<Registry> registry = NewTestRegistry();
  std::unique_ptr<base::io::testing::Streams> streams;
  base::core::Error parse_error;
  base::core::Error validate_error;
};

// Parses `args`, then validates with the given answer on standard input.
Parsed Parse(std::vector<std::string> args, std::string input = "", bool yes = false, bool json = false) {
  Parsed run;
  run.streams = std::make_unique<base::io::testing::Streams>(input);
  if (json) run.streams->io->SetFormat(base::io::output::JSONFormat);
  // A run with yes is not interactive and gets its confirmation without any input.
  run.streams->io->SetInteractive(!yes);
  CLI::App app("test");
  run.registry->AddFlags(app);
  // CLI11 takes a vector of arguments from the back. Without the reversal, --only plain would
  // arrive as plain --only.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    run.parse_error = base::core::MakeError(e.what());
    // A failed parse may leave the fields partly filled, so they are not validated.
    return run;
  }
  run.validate_error = run.registry->ValidateFlags(*run.streams->io);
  return run;
}

// The first row is the baseline: hidden and alarm are excluded by default, cluster is global and
// load is a performance ID, which leaves early, other and plain. Later rows show which rule wins:
// --include brings back even a global ID, --only passes over the default exclusion, and
// --alerting-related overrides both --exclude and --only. No row names load in --only or
// --include, so no question comes up.
TEST(RegistryTest, SelectionOverEveryAttribute) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"early", "other", "plain"}},
      {{"--include-performance"}, {"early", "load", "other", "plain"}},
      {{"--validate-env"}, {"early", "load"}},
      {{"--validate-env", "--exclude", "load"}, {"early"}},
      {{"--include", "hidden"}, {"early", "hidden", "other", "plain"}},
      {{"--include", "cluster"}, {"cluster", "early", "other", "plain"}},
      {{"--exclude", "plain,other"}, {"early"}},
      {{"--only", "hidden,plain"}, {"hidden", "plain"}},
      {{"--only", "plain", "--mask-ip", "--exclude-global"}, {"plain"}},
      {{"--alerting-related"}, {"alarm"}},
      {{"--alerting-related", "--exclude", "alarm"}, {"alarm"}},
      {{"--alerting-related", "--only", "plain"}, {"alarm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed run = Parse(c.args);
    ASSERT_FALSE(run.parse_error) << run.parse_error.Message();
    ASSERT_FALSE(run.validate_error) << run.validate_error.Message();
    EXPECT_THAT(Sorted(run.registry->Selected()), ElementsAreArray(c.want));
  }
}

// These refusals come from ValidateFlags, so parsing itself must succeed. The plural row names its
// IDs in a different order for each flag, and the message still lists them sorted.
TEST(RegistryTest, ValidateFlagsRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--only", "plain", "--include", "other"}, "--only may not be used with other flags"},
      {{"--only", "plain", "--validate-env"}, "--only may not be used with other flags"},
      {{"--only", "plain", "--include-performance"}, "--only may not be used with other flags"},
      {{"--only", "cluster"}, "--only cannot be used with global flags"},
      {{"--exclude", "cluster"},
       "--exclude cannot be used with global flags. Use --exclude-global to exclude global "
       "collectors from the report"},
      {{"--include", "plain", "--exclude", "plain"},
       "collector plain can`t be specified both in --include and --exclude"},
      {{"--include", "plain,other", "--exclude", "other,plain"},
       "collectors other, plain can`t be specified both in --include and --exclude"},
      {{"--only", "nope"}, "collector \"nope\" specified with --only flag doesn't exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed run = Parse(c.args);
    ASSERT_FALSE(run.parse_error) << run.parse_error.Message();
    EXPECT_EQ(run.validate_error.Message(), c.want);
  }
}

TEST(RegistryTest, SetFlagValuesSplitAtCommasOnly) {
  // A comma makes the value a list whose items are trimmed, and repeating the flag adds to the set
  // instead of replacing it.
  Parsed one = Parse({"--include", "plain, other"});
  Parsed two = Parse({"--include", "plain", "--include", "other"});
  EXPECT_THAT(Sorted(one.registry->Include), ElementsAre("other", "plain"));
  EXPECT_THAT(Sorted(two.registry->Include), ElementsAre("other", "plain"));
  // Without a comma the blank stays, so the value names no ID.
  Parsed blank = Parse({"--include", " plain"});
  // The unknown name is dropped with a warning, so there is no error although Include ends up
  // empty.
  EXPECT_FALSE(blank.validate_error);
  EXPECT_EQ(blank.registry->Include.Size(), 0u);
}

// nada is reported before nope although it was given second, because the names are sorted. The
// Include loop finishes before the Exclude loop starts, and plain is known and stays without a
// message.
TEST(RegistryTest, UnknownIncludeAndExcludeAreWarnedAndDropped) {
  Parsed run = Parse({"--include", "nope,nada,plain", "--exclude", "gone"});
  ASSERT_FALSE(run.validate_error) << run.validate_error.Message();
  EXPECT_THAT(Sorted(run.registry->Include), ElementsAre("plain"));
  EXPECT_EQ(run.registry->Exclude.Size(), 0u);
  EXPECT_EQ(run.streams->out->str(),
            "WARNING: \"--include nada\" flag skipped since collector doesn't exist\n"
            "WARNING: \"--include nope\" flag skipped since collector doesn't exist\n"
            "WARNING: \"--exclude gone\" flag skipped since collector doesn't exist\n");
}

TEST(RegistryTest, PerformanceQuestion) {
  const std::string question =
      "load collector will require additional load that may slow down running clusters.\n"
      "Are you sure you want to run them?";
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string input;
    bool yes, json;
    std::string want_error;
    // Checked apart from the error, because a run can succeed in different ways: with --yes the
    // question is printed and confirmed without input, while with JSON output it is not printed
    // and the default applies. Two rows expect no question but supply n, so asking after all would
    // end in an error.
    bool asked;
  } cases[] = {
      {"only, answered yes", {"--only", "load"}, "y\n", false, false, "", true},
      {"only, answered no", {"--only", "load"}, "n\n", false, false, "Canceled by user", true},
      {"include, answered no", {"--include", "load"}, "no\n", false, false, "Canceled by user", true},
      {"include with include-performance", {"--include", "load", "--include-performance"}, "n\n",
       false, false, "", false},
      {"--yes", {"--only", "load"}, "", true, false, "", true},
      {"--json takes the default", {"--only", "load"}, "", false, true, "", false},
      {"not performance", {"--only", "plain"}, "n\n", false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed run = Parse(c.args, c.input, c.yes, c.json);
    EXPECT_EQ(run.validate_error.Message(), c.want_error);
    EXPECT_EQ(run.streams->out->str().find(question) != std::string::npos, c.asked)
        << run.streams->out->str();
  }
}

// other is excluded, so its option draws the warning, while plain.depth passes quietly and takes
// effect.
TEST(RegistryTest, OptionsForCollectorsNotSelectedAreWarned) {
  Parsed run = Parse({"--exclude", "other", "--opt", "other.depth=5,plain.depth=3"});
  ASSERT_FALSE(run.validate_error) << run.validate_error.Message();
  EXPECT_EQ(run.streams->out->str(),
            "WARNING: Optional parameter for other has been specified, but the collector has not "
            "been enabled.\n");
  EXPECT_EQ(run.registry->Opts.GetValues("plain").at("depth"), "3");
  // The missing = is caught by OptSet::Set while the app parses, so it surfaces as parse_error and
  // ValidateFlags does not run.
  Parsed bad = Parse({"--opt", "plain.depth"});
  EXPECT_THAT(bad.parse_error.Message(), HasSubstr("parse error: must be a string of format namespace.key=value"));
}

// Arguments written by Flags must give the same selection when parsed by an equally built
// registry. In the --only hidden row, other is not selected; its option draws a warning rather
// than an error, and the value 9 still has to carry over.
TEST(RegistryTest, FlagsFedToAFreshRegistrySelectTheSameSet) {
  std::vector<std::vector<std::string>> lines = {
      {},
      {"--include", "hidden,cluster", "--exclude", "plain", "--mask-ip", "--exclude-global"},
      {"--validate-env", "--include-performance"},
      {"--only", "hidden", "--opt", "other.depth=9"},
      {"--alerting-related"},
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line));
    Parsed first = Parse(line);
    ASSERT_FALSE(first.validate_error) << first.validate_error.Message();
    std::vector<std::string> flags = first.registry->Flags();
    Parsed second = Parse(flags);
    ASSERT_FALSE(second.parse_error) << second.parse_error.Message();
    ASSERT_FALSE(second.validate_error) << second.validate_error.Message();
    EXPECT_THAT(Sorted(second.registry->Selected()), ElementsAreArray(Sorted(first.registry->Selected())));
    EXPECT_EQ(second.registry->Opts.String(), first.registry->Opts.String());
    EXPECT_EQ(second.registry->MaskIP, first.registry->MaskIP);
    EXPECT_EQ(second.registry->ExcludeGlobal, first.registry->ExcludeGlobal);
  }
  // A fresh registry gives exactly --opt with every default, sorted.
  Parsed fresh = Parse({});
  // No switch is set, so just the options remain. other comes before plain although it was
  // registered second.
  EXPECT_THAT(fresh.registry->Flags(), ElementsAre("--opt", "other.depth=2,plain.depth=1"));
}

// beta is registered first to show that rows are sorted by ID. Neither item is excluded or global,
// so both extra columns must be missing.
TEST(RegistryTest, HelpTable) {
  Registry r("checker", "Check", false, false);
  r.Register({.ID = "beta", .Description = "Second"});
  r.Register({.ID = "alpha", .Description = "First"});
  std::string help = r.Help();
  EXPECT_THAT(help, HasSubstr("| ID    | Description "));
  EXPECT_EQ(help.find("Excluded"), std::string::npos);
  EXPECT_EQ(help.find("Global"), std::string::npos);
  EXPECT_LT(help.find("alpha"), help.find("beta"));
  std::string first_line = help.substr(0, help.find('\n'));
  // 80 is the padded width of the description header. 8 is the length of the ID cell before it: a
  // bar, a blank, five characters for alpha and a blank.
  EXPECT_GE(first_line.size(), 80u + 8u);

  // This catalogue has excluded and global IDs, so both columns appear, and a row without the
  // attribute keeps a blank cell.
  auto full = NewTestRegistry()->Help();
  EXPECT_THAT(full, HasSubstr("| Excluded | Global | Description"));
  EXPECT_THAT(full, HasSubstr("| cluster |          | GLOBAL | Cluster"));
  EXPECT_THAT(full, HasSubstr("| hidden  | EXCLUDED |        | Hidden"));
}

TEST(RegistryTest, CheckerRegistryHasNoOptFlagAndKeepsThresholds) {
  Registry r("checker", "Check", false, false);
  auto limit = std::make_shared<schema::FloatThreshold>(0.9, 0.8);
  r.Register({.ID = "memUsage", .Description = "Memory", .Threshold = limit});
  r.Register({.ID = "noLimit", .Description = "None"});
  // noLimit has no record and therefore no entry.
  EXPECT_EQ(r.Thresholds.size(), 1u);
  EXPECT_EQ(r.Thresholds.at("memUsage"), limit);
  CLI::App app("test");
  r.AddFlags(app);
  // Written back to front for CLI11, this stands for --opt a.b=1. The third constructor argument
  // is false, so the flag was not bound and is unknown.
  EXPECT_THROW(app.parse(std::vector<std::string>{"a.b=1", "--opt"}), CLI::ParseError);
  EXPECT_TRUE(r.Flags().empty());
}

// A checker compares against the record it shares with the registry, so a
// thresholds document changes its verdict.
TEST(RegistryTest, ThresholdsDocumentChangesWhatACheckerComparesAgainst) {
  auto limit = std::make_shared<schema::FloatThreshold>(0.9, 0.8);
  Checker checker;
  checker.ID = "memUsage";
  checker.Threshold = limit;
  // The lambda holds the record that also goes into the registry and reads the limits on each
  // call, not when it is created. The fail limit is tested first, because a value that reaches
  // both limits must count as a failure.
  checker.Check = [limit](ReportReader&) {
    const double used = 0.85;
    check::Status s = used >= limit->Fail ? check::Status::Failure
                      : used >= limit->Warn ? check::Status::Warning
                                            : check::Status::Success;
    return std::vector<check::Result>{{s, "memory"}};
  };
  Registry r("checker", "Check", false, false);
  r.Register({.ID = checker.ID, .Description = "Memory", .Threshold = checker.Threshold});

  // Check needs a ReportReader, but this checker ignores it, so fixed answers are enough.
  struct NoReport final : ReportReader {
    base::core::Result<CollectorReaderPtr> Collector(const std::string&, const std::string&) override {
      return base::core::MakeError("none");
    }
    base::core::Result<bool> HasCollector(const std::string&, const std::string&) override { return false; }
    std::vector<std::string> Hosts() override { return {}; }
    std::string NodeInfo(const std::string& id) override { return id; }
  } report;
  // 0.85 lies between warn 0.8 and fail 0.9.
  EXPECT_EQ(checker.Check(report)[0].Status, check::Status::Warning);
  // Lowering fail alone is enough, since 0.85 now reaches it.
  ASSERT_FALSE(UnmarshalThresholds("memUsage:\n  fail: 0.8\n", r.Thresholds));
  EXPECT_EQ(checker.Check(report)[0].Status, check::Status::Failure);
  // Both limits have to rise: with warn still at 0.8, a use of 0.85 would give Warning again.
  ASSERT_FALSE(UnmarshalThresholds("memUsage:\n  fail: 0.95\n  warn: 0.9\n", r.Thresholds));
  EXPECT_EQ(checker.Check(report)[0].Status, check::Status::Success);
}

}  // namespace
}  // namespace traskel::ops::report::schema

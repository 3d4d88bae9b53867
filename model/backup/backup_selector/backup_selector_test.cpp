/*
 * Runs the selector the way a command does: flags are registered on a CLI11 app, arguments parsed,
 * the values validated and a fixed list of five backups filtered. The Select helper does this
 * whole path and returns the error, the chosen names and the printed text, so that a case is just
 * arguments and expected results. The last checks cover a reversed time window and a selector
 * without the latest by default.
 */
#include "model/backup/backup_selector/backup_selector.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/core/stream.h"
#include "base/io/manager.h"
#include "base/text/timestamps.h"

namespace traskel::model::backup::backup_selector {
namespace {

// The name sits in the next to last part of the path, where GetName finds it. Each backup runs
// from 10:00 to 11:00 UTC on its day in May 2024. The cluster name differs from the ID, so a
// filter that compared the wrong one would fail.
Backup B(const std::string& name, const std::string& db, const std::string& cluster, int day) {
  Backup b;
  b.BackupPath = "/r/" + name + "/" + db;
  b.DatabaseName = db;
  b.ClusterID = cluster;
  b.ClusterName = "n-" + cluster;
  b.StartTimestamp = base::text::ISOTimestamp(base::text::UTCTime(2024, 5, day, 10, 0, 0));
  b.EndTimestamp = base::text::ISOTimestamp(base::text::UTCTime(2024, 5, day, 11, 0, 0));
  return b;
}

std::vector<std::string> Names(std::vector<Backup> v) {
  std::vector<std::string> out;
  for (const Backup& b : v) out.push_back(b.GetName());
  // Sorted because getMostRecentBackups promises no order. The cases therefore check which backups
  // are chosen, not their sequence.
  std::sort(out.begin(), out.end());
  return out;
}

// When validation fails, only the error is filled and the other members stay empty.
struct Selected {
  base::core::Error invalid;
  std::vector<std::string> selected;
  std::string said;  // what the selection printed
};

Selected Select(const std::vector<std::string>& args, bool latestByDefault = true) {
  CLI::App app;
  BackupSelector s;
  s.AddFlags(app, {.SelectLatestByDefault = latestByDefault});
  // CLI11 takes a vector of arguments in reverse order, last one first, so the list is turned
  // round before parsing.
  std::vector<std::string> argv(args.rbegin(), args.rend());
  app.parse(argv);
  if (base::core::Error err = s.Validate()) return {err, {}};
  // a1 and a2 compete for the same cluster and database with different days, while b1 and b2 start
  // at the same time and test the tie. a3 is alone in cluster c2.
  const std::vector<Backup> all = {B("a1", "db1", "c1", 1), B("a2", "db1", "c1", 3), B("a3", "db1", "c2", 2),
                                   B("b1", "db2", "c1", 2), B("b2", "db2", "c1", 2)};
  auto out = std::make_shared<base::core::StringWriter>();
  auto io = base::io::NewManager(std::make_shared<base::core::StringReader>(""), out,
                                 std::make_shared<base::core::StringWriter>());
  std::vector<std::string> names = Names(s.Select(all, *io));
  return {{}, names, out->str()};
}

TEST(BackupSelector, Selections) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::vector<std::string> want;
  };
  // The window from May 2 to May 3 keeps the three backups of day 2. With both bounds at the same
  // instant the flags are still valid but nothing fits between them.
  const Case cases[] = {
      // Latest per cluster and database; the first of equal start times.
      {{}, "", {"a2", "a3", "b1"}},
      {{"--all"}, "", {"a1", "a2", "a3", "b1", "b2"}},
      {{"--all", "--database", "db1"}, "--all flag is not compatible with other conditions", {}},
      {{"--database", "db1"}, "", {"a1", "a2", "a3"}},
      {{"--database", "db1", "--latest"}, "", {"a2", "a3"}},
      {{"--backup-name", "a1, b2"}, "", {"a1", "b2"}},
      {{"--cluster-id", "c2"}, "", {"a3"}},
      {{"--cluster-name", "n-c2,n-c1", "--database", "db2"}, "", {"b1", "b2"}},
      {{"--tag", "x"}, "", {"a1", "a2", "a3", "b1", "b2"}},
      {{"--tag", "x", "--not-tag", "y,x"}, "the --tag and --not-tag flags must not specify the same tags", {}},
      {{"--after", "2024-05-02T00:00:00Z", "--before", "2024-05-03T00:00:00Z"}, "", {"a3", "b1", "b2"}},
      {{"--after", "2024-05-02T00:00:00Z", "--before", "2024-05-02T00:00:00Z"}, "", {}},
  };
  for (const Case& c : cases) {
    Selected r = Select(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // A case without an expected error compares with the empty message of an unset error.
    EXPECT_EQ(r.invalid.Message(), c.error) << joined;
    EXPECT_EQ(r.selected, c.want) << joined;
    // Only a selection without options says that it takes the latest.
    EXPECT_EQ(r.said, c.args.empty() ? "no selection options specified, selecting latest backups\n" : "") << joined;
  }
  // Here --after is one day later than --before, and the message has to quote both times.
  Selected later = Select({"--after", "2024-05-03T00:00:00Z", "--before", "2024-05-02T00:00:00Z"});
  EXPECT_EQ(later.invalid.Message(),
            "the --before flag (2024-05-02T00:00:00Z) must specify a time which is greater than the --after flag "
            "(2024-05-03T00:00:00Z)");
  // Without the latest by default, no options select every backup, silently.
  Selected every = Select({}, false);
  EXPECT_EQ(every.selected, (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2"}));
  EXPECT_EQ(every.said, "");
}

}  // namespace
}  // namespace traskel::model::backup::backup_selector

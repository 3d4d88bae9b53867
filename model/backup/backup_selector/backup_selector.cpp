/*
 * Registers the flags that choose backups, checks the parsed values against each other and filters
 * a backup list by them. The order of calls matters: AddFlags binds the members to the command,
 * parsing then fills them, Validate refuses contradictory values, and Select reads what is left.
 * Select does not call Validate itself, so that is up to the caller. An empty set or an unset time
 * puts no limit on the result.
 */
#include "model/backup/backup_selector/backup_selector.h"

#include <CLI/CLI.hpp>

#include <map>
#include <utility>

#include "base/core/textcompat.h"
#include "base/flags/value.h"

namespace traskel::model::backup::backup_selector {

namespace {

// Starts with a space because it is appended directly to the sentence of the --before and --after
// help.
constexpr const char* kTimeHelp =
    " TIME should be in the ISO 8601 format or a duration relative to the current time "
    "('2006-01-02T15:04:05-0700', '2006-01-02', '-3h30m'). Time zone is optional but recommended. If TIME is "
    "specified without the time zone, a local time zone will be used";

bool NonEmpty(const base::text::StringSet& s) { return s.Size() > 0; }

}  // namespace

// The flags write into this object's own members, so the selector has to stay alive until the
// command has been parsed.
void BackupSelector::AddFlags(CLI::App& cmd, const AddFlagsOptions& options) {
  selectLatestByDefault_ = options.SelectLatestByDefault;
  if (!options.HideBackupNameFlag) {
    base::flags::AddFlag(cmd, "--backup-name", backupNameFlag_,
                         "Select backup by a name. Can be provided multiple times");
  }
  base::flags::AddFlag(cmd, "--before", before_,
                       std::string("Select backups created before the specified TIME.") + kTimeHelp);
  base::flags::AddFlag(cmd, "--after", after_,
                       std::string("Select backups created after the specified TIME.") + kTimeHelp);
  // The empty group name keeps the option out of CLI11's help output while it still parses.
  base::flags::AddFlag(cmd, "-t,--tag", tagFlag_,
                       "Select backups that match the specified tag(s). This flag can be provided multiple times")
      ->group("");
  base::flags::AddFlag(cmd, "--not-tag", notTagFlag_,
                       "Select backups that DO NOT match the specified tag(s). Can be provided multiple times")
      ->group("");
  base::flags::AddFlag(cmd, "--database", databaseFlag_,
                       "Select backups for the specified database(s). This flag can be provided multiple times");
  base::flags::AddFlag(cmd, "--cluster-name", clusterNameFlag_,
                       "Select backups with the specified cluster name. This flag can be provided multiple times");
  base::flags::AddFlag(cmd, "--cluster-id", clusterIDFlag_,
                       "Select backups with the specified cluster id. This flag can be provided multiple times");
  // A flag left out here is never registered, so its member keeps the default false and later
  // checks treat it as not given.
  if (!options.HideAllFlag) {
    cmd.add_flag("--all", all_, "Select all backups, not compatible with other selection flags");
  }
  if (!options.HideLatestFlag) {
    cmd.add_flag("-l,--latest", latest_, "Select only the latest backups for each <cluster id>, <database name>");
  }
}

// Counts all_ as an option too, so that --all turns off the default of taking only the latest
// backups.
bool BackupSelector::selectionOptionsSpecified() const {
  return NonEmpty(backupName_) || NonEmpty(tag_) || NonEmpty(notTag_) || NonEmpty(database_) ||
         NonEmpty(clusterName_) || NonEmpty(clusterID_) || before_.IsSet() || after_.IsSet() || latest_ || all_;
}

base::core::Error BackupSelector::Validate() const {
  // The same conditions as in selectionOptionsSpecified but without all_, which is compared with
  // them. A new selection flag has to be added to both lists.
  bool others = NonEmpty(backupName_) || NonEmpty(tag_) || NonEmpty(notTag_) || NonEmpty(database_) ||
                NonEmpty(clusterName_) || NonEmpty(clusterID_) || before_.IsSet() || after_.IsSet() || latest_;
  if (all_ && others) return base::core::MakeError("--all flag is not compatible with other conditions");
  // Equal times pass, as only a later --after is refused.
  if (before_.IsSet() && after_.IsSet() && after_.Time() > before_.Time()) {
    return base::core::Errorf("the --before flag ({}) must specify a time which is greater than the --after flag ({})",
                              base::flags::FormatLocalRFC3339(before_.Time()),
                              base::flags::FormatLocalRFC3339(after_.Time()));
  }
  // One shared tag is enough for a refusal: --tag x with --not-tag y,x fails on x.
  for (const std::string& t : tag_.Elements()) {
    if (notTag_.Has(t)) return base::core::MakeError("the --tag and --not-tag flags must not specify the same tags");
  }
  return {};
}

// The filters are joined by "and", while the values within one set are alternatives. The end is
// compared with --before and the start with --after, so a backup that was running across either
// bound is left out.
bool BackupSelector::doesSelect(const Backup& b) const {
  if (before_.IsSet() && !b.EndTimestamp.Before(before_.Time())) return false;
  if (after_.IsSet() && !b.StartTimestamp.After(after_.Time())) return false;
  if (NonEmpty(backupName_)) {
    std::string name = b.GetName();
    // A path that gives no name cannot match a name filter, even if the set holds an empty string.
    if (name.empty() || !backupName_.Has(name)) return false;
  }
  if (NonEmpty(database_) && !database_.Has(b.DatabaseName)) return false;
  if (NonEmpty(clusterName_) && !clusterName_.Has(b.ClusterName)) return false;
  if (NonEmpty(clusterID_) && !clusterID_.Has(b.ClusterID)) return false;
  return true;
}

std::vector<Backup> BackupSelector::Select(const std::vector<Backup>& backups, base::io::API& io) const {
  std::vector<Backup> kept;
  for (const Backup& b : backups) {
    if (doesSelect(b)) kept.push_back(b);
  }
  // The latest are taken after filtering, so --before with --latest gives the newest backups
  // within the window, not the newest overall that also happen to match.
  if (latest_) return getMostRecentBackups(kept);
  if (selectLatestByDefault_ && !selectionOptionsSpecified()) {
    io.Println("no selection options specified, selecting latest backups").Ignore();
    return getMostRecentBackups(kept);
  }
  return kept;
}

// Keeps one input index per pair of cluster ID and database, and copies the backups only at the
// end.
std::vector<Backup> getMostRecentBackups(const std::vector<Backup>& backups) {
  std::map<std::pair<std::string, std::string>, size_t> chosen;
  for (size_t i = 0; i < backups.size(); ++i) {
    auto key = std::make_pair(backups[i].ClusterID, backups[i].DatabaseName);
    auto [it, inserted] = chosen.emplace(key, i);
    // The strict comparison keeps the earlier index on a tie. With starts on days 1, 3 and 3 for
    // one key, the index goes 0, 1 and stays at 1.
    if (!inserted && backups[it->second].StartTimestamp.time < backups[i].StartTimestamp.time) it->second = i;
  }
  std::vector<Backup> out;
  // Runs in key order, by cluster ID and then database, and so does not keep the input order.
  for (const auto& [key, i] : chosen) out.push_back(backups[i]);
  return out;
}

}  // namespace traskel::model::backup::backup_selector

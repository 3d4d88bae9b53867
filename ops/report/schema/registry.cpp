/*
 * Turns registered IDs and parsed selection flags into the set of IDs to run, and back into
 * arguments. Register files an ID into one set for each attribute it has, and AddFlags binds the
 * public fields so that parsing fills them. Selected and Flags work out their results afresh from
 * those sets and fields, with no cached selection. ValidateFlags belongs between parsing and those
 * two, since it drops unknown IDs from Include and Exclude.
 */
#include "ops/report/schema/registry.h"

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>

#include "base/core/invariant.h"
#include "base/core/stream.h"
#include "base/core/textcompat.h"
#include "base/io/api.h"
#include "base/io/output/table.h"
#include "base/text/text_format.h"

namespace traskel::ops::report::schema {

namespace {

// Gives messages, help rows and warnings the same order on each run, whatever order the set
// yields.
std::vector<std::string> Sorted(const base::text::StringSet& set) {
  std::vector<std::string> items = set.Elements();
  std::sort(items.begin(), items.end());
  return items;
}

std::string Joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

}  // namespace

Registry::Registry(std::string collection_name, std::string collection_action,
                   bool need_opts_flag, bool need_threshold_flag)
    : collection_name_(std::move(collection_name)),
      collection_action_(std::move(collection_action)),
      need_opts_flag_(need_opts_flag),
      need_threshold_flag_(need_threshold_flag) {}

// The ID and description are checked before the first set changes. An ID needs at least two
// characters, letters throughout, so neither x nor a1 passes. The attributes are independent: one
// ID can be both excluded by default and alerting.
void Registry::Register(Registration item) {
  const std::string& id = item.ID;
  base::core::Invariant(!id.empty(), "ID must be defined");
  base::core::Invariant(IsCamelCase(id), "{} must be camelCase", id);
  base::core::Invariant(!item.Description.empty(), "Description must be defined for ID {}", id);
  base::core::Invariant(!ids_.Has(id), "ID {} is not unique", id);
  ids_.Add(id);
  descriptions_[id] = item.Description;
  if (item.ExcludedByDefault) excluded_by_default_ids_.Add(id);
  if (item.Global) global_ids_.Add(id);
  if (item.ValidForPreinstall) preinstall_ids_.Add(id);
  if (item.PerformanceRelated) performance_ids_.Add(id);
  if (item.AlertingRelated) alerting_ids_.Add(id);
  for (Opt& opt : item.Opts) {
    // Add refuses an option without a namespace, so the ID has to be filled in first. Option depth
    // of ID plain becomes plain.depth.
    opt.SetNamespace(id);
    base::core::Error err = Opts.Add(std::move(opt));
    base::core::Invariant(!err, "{}", err.Message());
  }
  // An item without a record gets no entry, and a thresholds document that names it is then
  // refused.
  if (item.Threshold) Thresholds[id] = std::move(item.Threshold);
}

// Precedence runs from top to bottom: alerting, then Only, then a base set with subtractions and
// Include. If plain is ordinary and hidden is excluded by default, no flags give plain, and
// --include hidden gives both.
base::text::StringSet Registry::Selected() const {
  // An alerting run takes the alerting IDs whatever else was chosen.
  if (AlertingRelatedOnly) return alerting_ids_.Copy();
  // The excluded-by-default and performance sets are not consulted, so naming such an ID here is
  // enough to select it. Unknown names fall out in the intersection.
  if (Only.Size() > 0) return ids_.Intersect(Only).Difference(global_ids_);
  base::text::StringSet selected;
  if (ValidateEnv) {
    selected = preinstall_ids_.Union(performance_ids_);
  } else {
    selected = ids_.Copy();
    if (!IncludePerformanceChecks) selected = selected.Difference(performance_ids_);
  }
  selected = selected.Difference(excluded_by_default_ids_).Difference(Exclude).Difference(global_ids_);
  // Include comes after the subtractions, so it can bring back an ID that is excluded by default,
  // performance-related or global. Moved up, it would lose those again.
  for (const std::string& id : Include.Elements()) {
    if (ids_.Has(id)) selected.Add(id);
  }
  return selected;
}

std::vector<std::string> Registry::Flags() const {
  std::vector<std::string> flags;
  if (ValidateEnv) flags.push_back("--validate-env");
  if (IncludePerformanceChecks) flags.push_back("--include-performance");
  if (AlertingRelatedOnly) flags.push_back("--alerting-related");
  if (MaskIP) flags.push_back("--mask-ip");
  for (const std::string& f : base::text::StringSetToFlags(Include, "--include")) flags.push_back(f);
  for (const std::string& f : base::text::StringSetToFlags(Exclude, "--exclude")) flags.push_back(f);
  if (ExcludeGlobal) flags.push_back("--exclude-global");
  for (const std::string& f : base::text::StringSetToFlags(Only, "--only")) flags.push_back(f);
  std::string opts = Opts.String();
  // OptSet::Set rejects an empty text as a parse error, so a registry without options has to leave
  // the flag out.
  if (!opts.empty()) {
    flags.push_back("--opt");
    flags.push_back(opts);
  }
  return flags;
}

// The boolean fields are reset to false here, so a value assigned before the call is lost.
void Registry::AddFlags(CLI::App& app) {
  const std::string& name = collection_name_;
  all_ = false;
  // CLI11 leaves an option with an empty group out of its help text. The callback ignores a failed
  // write to standard error, so the notice can't stop the parse.
  app.add_flag("--all", all_, fmt::format("{} everything", collection_action_))
      ->group("")
      ->each([](const std::string&) {
        base::core::FdWriter(2).Write("Flag --all has been deprecated, it currently has no effect\n").Ignore();
      });
  ValidateEnv = false;
  app.add_flag("--validate-env", ValidateEnv,
               fmt::format("Run {}s that do not require Quarnel DB installation (performance {}s "
                           "included)",
                           name, name));
  IncludePerformanceChecks = false;
  app.add_flag("--include-performance", IncludePerformanceChecks,
               fmt::format("Include {}s that create load on cluster (not recommended for active "
                           "clusters)",
                           name));
  MaskIP = false;
  app.add_flag("--mask-ip", MaskIP,
               fmt::format("Mask usernames, hostnames, IP and MAC addresses in the report file {}",
                           name));
  ExcludeGlobal = false;
  app.add_flag("--exclude-global", ExcludeGlobal,
               fmt::format("Exclude global collectors from the report file {}", name));
  auto add_set = [&](const char* flag, base::text::StringSet& set, const std::string& help) {
    // The wrapper must still exist when the app parses, after this function has returned. The
    // unique_ptr keeps its address fixed while the vector grows.
    set_flags_.push_back(std::make_unique<base::flags::PflagStringSet>(set));
    base::flags::AddFlag(app, flag, *set_flags_.back(), help);
  };
  add_set("--include", Include, fmt::format("Include the specified {}s", name));
  add_set("--exclude", Exclude, fmt::format("Exclude the specified {}s", name));
  add_set("--only", Only, fmt::format("Only run the specified {}s", name));
  AlertingRelatedOnly = false;
  app.add_flag("--alerting-related", AlertingRelatedOnly, "Only run the alerting related checkers")
      ->group("");
  // Without this binding --opt is an unknown argument and parsing fails.
  if (need_opts_flag_) base::flags::AddFlag(app, "--opt", Opts, fmt::format("Specify {} options", name));
}

std::string Registry::Help() const {
  std::vector<std::string> ids = Sorted(ids_);
  bool with_excluded = excluded_by_default_ids_.Size() > 0;
  bool with_global = global_ids_.Size() > 0;
  // The description column is at least 80 characters wide.
  std::string description_header = "Description";
  description_header.resize(80, ' ');
  std::vector<std::string> header = {"ID"};
  if (with_excluded) header.push_back("Excluded");
  if (with_global) header.push_back("Global");
  header.push_back(description_header);
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetLeftAlignment();
  table.SetHeader(header);
  for (const std::string& id : ids) {
    // The cells follow the same conditions and order as the header; otherwise they would land
    // under the wrong column.
    std::vector<std::string> row = {id};
    if (with_excluded) row.push_back(excluded_by_default_ids_.Has(id) ? "EXCLUDED" : "");
    if (with_global) row.push_back(global_ids_.Has(id) ? "GLOBAL" : "");
    row.push_back(descriptions_.at(id));
    table.Append(row);
  }
  auto text = table.Format(base::io::output::TextFormat);
  return text.ok() ? *text : "";
}

base::core::Error Registry::ConfirmPerformance(base::io::API& io, const base::text::StringSet& ids) {
  std::vector<std::string> sorted = Sorted(ids);
  std::string question = fmt::format(
      "{} {} will require additional load that may slow down running clusters.\nAre you sure you "
      "want to run them?",
      Joined(sorted), base::text::Pluralize(collection_name_, sorted.size()));
  // The true is the default answer, which applies when the question is not put, as with JSON
  // output. A failed prompt passes its error on, and a refusal becomes an error that ends
  // validation.
  auto answer = io.Confirm(question, true);
  if (!answer.ok()) return answer.error();
  if (!*answer) return base::core::MakeError("Canceled by user");
  return {};
}

// Refusals come first and change nothing; then unknown IDs are dropped, the user may be asked, and
// option warnings come last.
base::core::Error Registry::ValidateFlags(base::io::API& io) {
  if (Only.Size() > 0 &&
      (Include.Size() > 0 || Exclude.Size() > 0 || ValidateEnv || IncludePerformanceChecks)) {
    return base::core::MakeError("--only may not be used with other flags");
  }
  // Selected strips global IDs from Only, so without this check such a name would vanish silently.
  if (Only.Intersect(global_ids_).Size() > 0) {
    return base::core::MakeError("--only cannot be used with global flags");
  }
  if (Exclude.Intersect(global_ids_).Size() > 0) {
    return base::core::MakeError(
        "--exclude cannot be used with global flags. Use --exclude-global to exclude global "
        "collectors from the report");
  }
  // Runs before unknown IDs are dropped, so an unknown ID given to both flags is an error rather
  // than two warnings.
  std::vector<std::string> both = Sorted(Include.Intersect(Exclude));
  if (!both.empty()) {
    return base::core::Errorf("{} {} can`t be specified both in --include and --exclude",
                              base::text::Pluralize(collection_name_, both.size()), Joined(both));
  }
  for (const std::string& id : Sorted(Only)) {
    if (!ids_.Has(id)) {
      return base::core::Errorf("{} {} specified with --only flag doesn't exist", collection_name_,
                                base::core::Quote(id));
    }
  }
  // The loop walks a sorted copy, so removing from Include does not disturb the iteration.
  for (const std::string& id : Sorted(Include)) {
    if (ids_.Has(id)) continue;
    Include.Remove(id);
    if (base::core::Error err = io.Println(
            fmt::format("WARNING: \"--include {}\" flag skipped since {} doesn't exist", id, collection_name_))) {
      return err;
    }
  }
  for (const std::string& id : Sorted(Exclude)) {
    if (ids_.Has(id)) continue;
    Exclude.Remove(id);
    if (base::core::Error err = io.Println(
            fmt::format("WARNING: \"--exclude {}\" flag skipped since {} doesn't exist", id, collection_name_))) {
      return err;
    }
  }
  // Only and Include can't both be filled at this point, so the question comes up at most once.
  base::text::StringSet only_performance = Only.Intersect(performance_ids_);
  if (only_performance.Size() > 0) {
    if (base::core::Error err = ConfirmPerformance(io, only_performance)) return err;
  }
  base::text::StringSet include_performance = Include.Intersect(performance_ids_);
  // --include-performance already counts as consent, so naming a performance ID beside it asks
  // nothing.
  if (include_performance.Size() > 0 && !IncludePerformanceChecks) {
    if (base::core::Error err = ConfirmPerformance(io, include_performance)) return err;
  }
  if (need_opts_flag_) {
    // An option for an unselected ID draws a warning, not an error: with --exclude other and --opt
    // other.depth=5 the value is stored and validation goes on.
    base::text::StringSet selected = Selected();
    std::vector<std::string> used = Opts.GetUsedNamespaces();
    std::sort(used.begin(), used.end());
    for (const std::string& ns : used) {
      if (selected.Has(ns)) continue;
      if (base::core::Error err =
              io.Warn(fmt::format("Optional parameter for {} has been specified, but the collector has not been "
                                  "enabled.",
                                  ns))) {
        return err;
      }
    }
  }
  return {};
}

}  // namespace traskel::ops::report::schema

// The registry of one kind of plug-in (collectors or checkers): IDs with
// their selection attributes, the selection flags of one run, the options
// and thresholds. A command registers its catalogue, binds the flags,
// validates them after parsing and asks which IDs to run; `Flags` turns the
// settings back into a command line for the copies on remote hosts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "base/flags/text.h"
#include "base/text/string_set.h"
#include "ops/report/schema/options.h"

namespace CLI {
class App;
}
namespace traskel::base::io {
class API;
}

namespace traskel::ops::report::schema {

// One item of a catalogue as a registry selects it.
struct Registration {
  std::string ID;
  std::string Description;
  // Left out of a run that does not name it.
  bool ExcludedByDefault = false;
  // Part of an environment validation.
  bool ValidForPreinstall = false;
  // Left out unless performance items are asked for; an environment
  // validation runs them too.
  bool PerformanceRelated = false;
  // What an alerting run selects.
  bool AlertingRelated = false;
  // Never among the selected IDs: the global ones (Global()) run apart.
  bool Global = false;
  std::vector<Opt> Opts;
  schema::Threshold Threshold;
};

class Registry {
 public:
  // collection_name: "collector" or "checker"; collection_action: "Collect"
  // or "Check"; need_opts_flag: offer --opt.
  Registry(std::string collection_name, std::string collection_action, bool need_opts_flag,
           bool need_threshold_flag);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void Register(Registration item);

  // The IDs to run.
  base::text::StringSet Selected() const;
  const base::text::StringSet& Global() const { return global_ids_; }
  // The arguments that reproduce the current settings.
  std::vector<std::string> Flags() const;
  // Binds the selection flags (and --opt) to `app`; the registry must
  // outlive the app.
  void AddFlags(CLI::App& app);
  // The table of every ID, sorted.
  std::string Help() const;
  // Checks and normalises the settings after parsing; may ask the user.
  base::core::Error ValidateFlags(base::io::API& io);

  const std::string& CollectionName() const { return collection_name_; }
  const std::map<std::string, std::string>& Descriptions() const { return descriptions_; }
  const base::text::StringSet& IDs() const { return ids_; }

  bool ValidateEnv = false;
  bool IncludePerformanceChecks = false;
  bool AlertingRelatedOnly = false;
  bool MaskIP = false;
  bool ExcludeGlobal = false;
  base::text::StringSet Include = base::text::NewStringSet({});
  base::text::StringSet Exclude = base::text::NewStringSet({});
  base::text::StringSet Only = base::text::NewStringSet({});
  OptSet Opts;
  schema::Thresholds Thresholds;

 private:
  base::core::Error ConfirmPerformance(base::io::API& io, const base::text::StringSet& ids);

  base::text::StringSet ids_ = base::text::NewStringSet({});
  base::text::StringSet excluded_by_default_ids_ = base::text::NewStringSet({});
  base::text::StringSet global_ids_ = base::text::NewStringSet({});
  base::text::StringSet preinstall_ids_ = base::text::NewStringSet({});
  base::text::StringSet performance_ids_ = base::text::NewStringSet({});
  base::text::StringSet alerting_ids_ = base::text::NewStringSet({});
  std::map<std::string, std::string> descriptions_;
  std::string collection_name_;
  std::string collection_action_;
  bool need_opts_flag_;
  bool need_threshold_flag_;
  bool all_ = false;
  // The flag values bound by AddFlags.
  std::vector<std::unique_ptr<base::flags::PflagStringSet>> set_flags_;
};

}  // namespace traskel::ops::report::schema

// The checker catalogue of plenk-report: every checker's ID, description,
// selection flags and default threshold, the index of the checkers this
// program registers, the registries built from it, and the patterns and
// settings that the checks read. Everything here is built once, on first
// use, and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ops/report/schema/registry.h"
#include "ops/report/schema/schema.h"

namespace re2 {
class RE2;
}

namespace traskel::ops::report::checkers {

enum class ThresholdKind { kNone, kFloat, kInt, kOutputLevel };

// One row of the catalogue.
struct CatalogueEntry {
  std::string ID;
  // The name of the checker's record ("MaxMapCount").
  std::string Variable;
  std::string Description;
  bool ValidForPreinstall = false;
  bool PerformanceRelated = false;
  bool AlertingRelated = false;
  ThresholdKind Kind = ThresholdKind::kNone;
  // Fail and warn of a numeric default; Fail holds the output level (0 fail, 1 warn).
  double Fail = 0;
  double Warn = 0;
  // A check of the hosts (the others judge the cluster and its workload).
  bool HostChecker = false;
};

// All 80 rows, in registration order.
const std::vector<CatalogueEntry>& Catalogue();
// The row of `id`, or null.
const CatalogueEntry* FindEntry(const std::string& id);

// A documentation link: the documentation base followed by `path`.
std::string Doc(const std::string& path);

// A new threshold record holding the row's default, or none.
schema::Threshold NewThreshold(const CatalogueEntry& entry);

using CheckFn = std::function<std::vector<check::Result>(schema::ReportReader&)>;

// A check bound to its checker's threshold record (null for checkers
// without one).
using CheckFactory = std::function<CheckFn(const schema::Threshold&)>;
// The checker record of a row: ID, description, flags, a new threshold
// record and the check bound to it.
schema::Checker NewChecker(const CatalogueEntry& entry, const CheckFactory& factory);

// The checks this program has, by checker ID.
const std::map<std::string, CheckFactory>& CheckFactories();

using IndexMap = std::map<std::string, std::shared_ptr<schema::Checker>>;
// Every registered checker by ID; the records hold the shared threshold
// records.
const IndexMap& Index();

// A new registry of every checker of the index; registries built by two
// calls select independently but share the threshold records.
std::unique_ptr<schema::Registry> Registry();

// Patterns and settings that the checks read.
const re2::RE2& SseRe();
const re2::RE2& AvxRe();
const re2::RE2& CpuModelNameRe();
const re2::RE2& DefunctProcessesRe();
const re2::RE2& KernelVersionRe();
const re2::RE2& MaxOpenFilesRe();
const re2::RE2& MemTotalRe();
const re2::RE2& NumaBindingsRe();
const re2::RE2& OrchestratorProcessesRe();
const re2::RE2& DateFormat();
const re2::RE2& TransparentHugepageRe();
const re2::RE2& CommitLimitRe();
// Engine variables and the value each should have on every node.
const std::map<std::string, std::string>& FailureDetectionRecommendedSettings();

}  // namespace traskel::ops::report::checkers

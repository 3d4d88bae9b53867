/*
 * Hands out the checker registry and index from one of two sources, chosen by a process-wide flag
 * that is read on each call. A single table feeds both test versions, so their IDs agree: the
 * index is built once and shared, while each registry is new and copies its metadata from that
 * index. A switch affects later calls only, so a registry and an index meant to work together
 * should be fetched on the same side of it.
 */
#include "ops/report/driver/checker_registry.h"

#include <fmt/format.h>

#include <atomic>

#include "ops/report/check/check.h"
#include "ops/report/checkers/catalogue.h"

namespace traskel::ops::report::driver {
namespace {

// A checker that gives `status` on every host.
std::shared_ptr<schema::Checker> TestChecker(const std::string& id, check::Status status, bool preinstall,
                                             bool alerting) {
  auto c = std::make_shared<schema::Checker>();
  c->ID = id;
  c->Description = fmt::format("Test checker that reports {} on every host", check::String(status));
  c->ValidForPreinstall = preinstall;
  c->AlertingRelated = alerting;
  // Captures by value, since the function outlives the arguments. It gives one result per host, so
  // a report without hosts yields an empty list.
  c->Check = [status, id](schema::ReportReader& report) {
    std::vector<check::Result> results;
    for (const std::string& host : report.Hosts()) {
      if (status == check::Status::Unavailable) {
        results.push_back(check::UnavailableForHost("test data", host, "not collected"));
      } else {
        results.push_back({status, fmt::format("{} on host {}", check::String(status), host)});
      }
    }
    return results;
  };
  return c;
}

// `excluded` goes into the registry alone; the index holds the excluded checkers too, so they can
// still be looked up.
struct Entry {
  const char* id;
  check::Status status;
  bool excluded;
};
// Failure and error checkers are excluded by default, so that a plain check
// of a healthy report passes.
constexpr Entry kEntries[] = {
    {"testNote", check::Status::Note, false},           {"testSkip", check::Status::SkipHost, false},
    {"testSuccess", check::Status::Success, false},     {"testUnavailable", check::Status::Unavailable, false},
    {"testWarning", check::Status::Warning, false},     {"testFailure", check::Status::Failure, true},
    {"testError", check::Status::Error, true},
};

std::atomic<bool> g_test_checkers{false};

const CheckerIndexMap& TestCheckerIndex() {
  // Initialized on first use, once even with concurrent callers, and never changed afterwards, so
  // references into it stay valid.
  static const CheckerIndexMap index = [] {
    CheckerIndexMap m;
    for (const Entry& e : kEntries) m[e.id] = TestChecker(e.id, e.status, true, true);
    return m;
  }();
  return index;
}

std::unique_ptr<schema::Registry> TestCheckerRegistry() {
  auto registry = std::make_unique<schema::Registry>("checker", "Check", false, false);
  for (const Entry& e : kEntries) {
    // at() would throw for an unknown ID, but the index is filled from the same table.
    const schema::Checker& c = *TestCheckerIndex().at(e.id);
    registry->Register({.ID = c.ID,
                        .Description = c.Description,
                        .ExcludedByDefault = e.excluded,
                        .ValidForPreinstall = c.ValidForPreinstall,
                        .PerformanceRelated = c.PerformanceRelated,
                        .AlertingRelated = c.AlertingRelated,
                        .Threshold = c.Threshold});
  }
  return registry;
}

}  // namespace

const CheckerIndexMap& CheckerIndex() {
  return g_test_checkers ? TestCheckerIndex() : checkers::Index();
}

std::unique_ptr<schema::Registry> CheckerRegistry() {
  return g_test_checkers ? TestCheckerRegistry() : checkers::Registry();
}

void UseTestCheckers(bool on) { g_test_checkers = on; }

}  // namespace traskel::ops::report::driver

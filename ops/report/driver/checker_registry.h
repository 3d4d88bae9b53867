// The checkers that `check`, `collect-and-check`, `send-alert` and the
// environment validation run: their registry and their index, the checker
// catalogue's, or the test checkers after UseTestCheckers.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ops/report/schema/registry.h"
#include "ops/report/schema/schema.h"

namespace traskel::ops::report::driver {

using CheckerIndexMap = std::map<std::string, std::shared_ptr<schema::Checker>>;

// A new registry of every checker of the index ("checker", "Check", no --opt).
std::unique_ptr<schema::Registry> CheckerRegistry();
const CheckerIndexMap& CheckerIndex();

// For tests of the drivers and commands: from now on this process's registry
// and index hold test checkers, one per status, each giving its status on
// every host of the report ("testNote" … "testError"; "testFailure" and
// "testError" are excluded by default); false brings the catalogue back.
void UseTestCheckers(bool on = true);

}  // namespace traskel::ops::report::driver

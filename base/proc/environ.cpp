/*
 * Environ copies the whole environ block and parses it, so one entry without "=" fails it;
 * ProcessEnv asks getenv for one name and parses nothing.
 */
#include "base/proc/environ.h"

#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace traskel::base::proc {

core::Result<EnvMap> Environ() {
  std::vector<std::string> entries;
  // environ itself is null after clearenv; the map is then empty.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return ParseOsEnvironOutput(entries);
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied, since a later setenv may invalidate getenv's pointer.
  return std::string(value);
}

core::Result<EnvMap> ParseOsEnvironOutput(const std::vector<std::string>& entries) {
  EnvMap out;
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) return core::Errorf("expected string ({}) to contain '='", entry);
    // "A=b=c" stores "b=c" under "A"; "=x" gets an empty name.
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

}  // namespace traskel::base::proc

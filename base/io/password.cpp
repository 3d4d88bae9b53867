#include "base/io/password.h"

#include <cstdlib>

#include "base/io/api.h"

namespace traskel::base::io {

namespace {

std::string PromptFor(std::string_view env_name) {
  if (env_name == "DRAVIK_PASSWORD") return "Enter the password for the database user";
  if (env_name == "EXPORTER_PASSWORD") {
    return "Enter the exporter password that will start the dravik_exporter on the Source cluster";
  }
  return "Enter the value of " + std::string(env_name);
}

std::string_view TrimLineFeeds(std::string_view s) {
  size_t first = s.find_first_not_of('\n');
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of('\n');
  return s.substr(first, last + 1 - first);
}

}  // namespace

PasswordLookup GetPassword(io::API& m, std::string_view env_name) {
  if (const char* value = std::getenv(std::string(env_name).c_str())) return {value, true};
  if (!m.IsInteractive()) return {};
  auto answer = m.PromptPassword(PromptFor(env_name));
  if (!answer.ok()) return {};
  // A line read keeps its line feed: only the prompt that had no terminal
  // to read answers nothing at all.
  return {std::string(TrimLineFeeds(*answer)), true, !answer->empty()};
}

}  // namespace traskel::base::io

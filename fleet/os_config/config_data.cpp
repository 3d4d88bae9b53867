/*
 * Merges new settings into the text of a host's configuration files, working on strings alone.
 * Both merges take their input apart with SplitLines: one rebuilds a sysctl file around a sorted
 * map of settings, the other appends the lines that are missing.
 */
#include "fleet/os_config/config_data.h"

#include <map>

#include "base/proc/run_output.h"
#include "fleet/os_config/sysctl_defaults.h"

namespace traskel::fleet::os_config {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Steps over the "\n" of a "\r\n", which would otherwise count as a second break and yield an
    // extra empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

std::string GetConfigureSysctlData(std::string_view existing) {
  std::map<std::string, std::string> settings = os_config::ConfigureSysctlValuesMap();
  std::string comments;
  std::string others;
  for (const std::string& line : SplitLines(existing)) {
    if (line.empty()) continue;
    if (line[0] == '#' || line[0] == ';') {
      comments += line + "\n";
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      others += line + "\n";
      continue;
    }
    // A later line with the same name wins. The map also sorts the output by name, whatever the
    // order in the file.
    settings[base::proc::TrimSpace(std::string_view(line).substr(0, eq))] = line.substr(eq + 1);
  }
  auto overcommit = settings.find("vm.overcommit_memory");
  if (overcommit != settings.end() && overcommit->second == "2") {
    // Replaces a ratio the file already had, such as 50, because it runs after all lines are
    // merged.
    settings["vm.overcommit_ratio"] = "99";
  }
  std::string out = comments + others;
  for (const auto& [name, value] : settings) out += name + "=" + value + "\n";
  return out;
}

std::string CreateConfigData(std::string_view text, std::string_view existing) {
  std::string out(existing);
  bool needs_break = !out.empty() && out.back() != '\n' && out.back() != '\r';
  for (const std::string& line : SplitLines(text)) {
    // `out` grows as lines are added, so a line repeated in `text` goes in once.
    if (line.empty() || out.find(line) != std::string::npos) continue;
    if (needs_break) {
      out += '\n';
      needs_break = false;
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace traskel::fleet::os_config

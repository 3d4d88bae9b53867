/*
 * Extracts named groups from text, and blanks out addresses and drops secret settings by pattern.
 * The two cleaning functions edit a copy of their input, and their patterns are static, so each is
 * compiled once, on first use.
 */
#include "base/text/redact.h"

#include <re2/re2.h>

#include <vector>

namespace traskel::base::text {

std::string FindCapturingGroup(std::string_view text, std::string_view group, const re2::RE2& re) {
  int n = re.NumberOfCapturingGroups();
  if (n <= 0) return "";
  // Slot 0 receives the whole match, so n groups need n + 1 slots and a group's number is also its
  // index.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  if (!re.Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups.data(), n + 1)) return "";
  // RE2 refuses duplicate group names, so a name has one index.
  const auto& names = re.NamedCapturingGroups();
  auto it = names.find(std::string(group));
  int index = it == names.end() ? 0 : it->second;
  // Groups are numbered from 1, which leaves 0 free to mean an unknown name. A null pointer marks
  // a group that took no part in the match.
  if (index == 0 || groups[static_cast<size_t>(index)].data() == nullptr) return "";
  return std::string(groups[static_cast<size_t>(index)]);
}

std::string MaskAddressesInFile(std::string_view content) {
  static const re2::RE2 ip(R"(\b(?:[0-9]{1,3}(?:\.[0-9]{1,3}){3})\b)");
  static const re2::RE2 mac(
      R"(([0-9A-Fa-f]{2}[:-]){5}([0-9A-Fa-f]{2})|([0-9a-fA-F]{4}\.[0-9a-fA-F]{4}\.[0-9a-fA-F]{4}))");
  std::string out(content);
  re2::RE2::GlobalReplace(&out, ip, "[**Masked IP**]");
  re2::RE2::GlobalReplace(&out, mac, "[**Masked MAC Address**]");
  return out;
}

std::string RemoveSecureKey(std::string_view content) {
  // (?m) lets ^ and $ match at each line. The leading [\s]* can cross line breaks and so takes
  // preceding blank lines along.
  static const re2::RE2 secure(R"((?m)^[\s]*secure[\s]*=.*$[\r\n]*)");
  std::string out(content);
  re2::RE2::GlobalReplace(&out, secure, "");
  return out;
}

}  // namespace traskel::base::text

// Regular-expression helpers over collected text: named groups, and the
// removal of addresses and secrets from files that go into reports.
#pragma once

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace traskel::base::text {

// What the first capturing group named `group` took in the leftmost match of
// `re` in `text`; empty when there is no match, no such group, or the group
// did not take part.
std::string FindCapturingGroup(std::string_view text, std::string_view group, const re2::RE2& re);

// Every four dotted numbers of one to three digits become "[**Masked IP**]"
// (version strings among them: the numbers are not range-checked), then every
// MAC address (six hex pairs joined by ":" or "-", or three groups of four hex
// digits joined by ".") becomes "[**Masked MAC Address**]".
std::string MaskAddressesInFile(std::string_view content);

// Deletes every "secure = ..." line with the line breaks after it (and any
// blank lines before it); keys that merely contain the word stay.
std::string RemoveSecureKey(std::string_view content);

}  // namespace traskel::base::text

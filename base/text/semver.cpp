/*
 * Parsing peels the text from the right: the build part goes at the first "+", then the
 * pre-release at the first "-", and the rest must split into three numbers. A failure at any step
 * returns an error that quotes the whole input, not just the piece at fault. Comparison works on
 * the parsed fields and relies on what the parser enforced, above all on numeric identifiers
 * having no leading zeros. A SemVer filled in by hand has to keep the same rules to rank
 * correctly.
 */
#include "base/text/semver.h"

#include <fmt/format.h>

#include <vector>

#include "base/core/textcompat.h"

namespace traskel::base::text {
namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and "" gives one empty piece, so stray dots
// reach the callers' checks and are rejected there. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

core::Error Invalid(std::string_view text, std::string_view why) {
  return core::Errorf("invalid semantic version {}: {}", core::Quote(text), why);
}

// Dot-separated identifiers: numeric ones compare as numbers and rank below
// alphanumeric ones; a shorter list that agrees so far ranks below.
int ComparePrerelease(std::string_view a, std::string_view b) {
  auto x = Split(a, '.');
  auto y = Split(b, '.');
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    bool xn = IsDigits(x[i]);
    bool yn = IsDigits(y[i]);
    if (xn && yn) {
      // Without leading zeros the longer digit string is the larger number, so "2" ranks below
      // "11" by length alone. At equal length text order is numeric order, and no conversion can
      // overflow.
      if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
      if (int c = x[i].compare(y[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (int c = x[i].compare(y[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

}  // namespace

core::Result<SemVer> ParseSemVer(std::string_view text) {
  if (text.empty()) return Invalid(text, "empty version");
  std::string_view rest = text;
  SemVer v;
  // The build part has to come off first because it may hold a "-" itself: in "1.0.0+a-b" the dash
  // belongs to the build.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (std::string_view id : Split(build, '.')) {
      if (!IsIdentifier(id)) return Invalid(text, "invalid build part");
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    for (std::string_view id : Split(pre, '.')) {
      if (!IsIdentifier(id)) return Invalid(text, "invalid pre-release part");
      // "0" passes and so does "0a", which is not all digits; "01" fails.
      if (IsDigits(id) && id.size() > 1 && id[0] == '0') {
        return Invalid(text, "leading zero in a numeric pre-release identifier");
      }
    }
    v.prerelease = std::string(pre);
    rest = rest.substr(0, dash);
  }
  auto parts = Split(rest, '.');
  if (parts.size() != 3) return Invalid(text, "expected major.minor.patch");
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  const char* names[3] = {"major", "minor", "patch"};
  for (size_t i = 0; i < 3; ++i) {
    if (!IsDigits(parts[i])) return Invalid(text, fmt::format("{} version is not a number", names[i]));
    if (parts[i].size() > 1 && parts[i][0] == '0') {
      return Invalid(text, fmt::format("leading zero in {} version", names[i]));
    }
    auto n = core::ParseUint(parts[i]);
    // Only digits get this far, so a failed conversion is reported as a range error, as for
    // 99999999999999999999, which exceeds 64 bits.
    if (!n.ok()) return Invalid(text, fmt::format("{} version out of range", names[i]));
    *fields[i] = *n;
  }
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // An empty pre-release means a release, which outranks any pre-release of the same three
  // numbers; two releases tie.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  return ComparePrerelease(a.prerelease, b.prerelease);
}

}  // namespace traskel::base::text

// The checks of a host before it is registered: no second local host, no
// second host of one hostname, and no second registration of one machine,
// recognised by the fingerprint of its SSH host keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/core/context.h"
#include "base/core/docs.h"
#include "base/core/error.h"
#include "base/proc/cmd.h"
#include "fleet/system/host.h"

namespace traskel::base::io {
class API;
}

namespace traskel::fleet::system {

// The documentation page that the duplicate-fingerprint refusal names.
inline constexpr std::string_view kDuplicateFingerprintDocsURL =
    TRASKEL_DOCS_BASE "/db/latest/reference/traskel-reference/duplicate-host-fingerprints/";

// The first conflict of `host` with `hosts`, or none. The keyscans run on
// this machine through `exec`, at most `workers` at a time; a host whose
// fingerprint cannot be computed only gets a warning line. With no
// registered hosts nothing runs.
base::core::Error CheckHostForConflicts(const base::core::ContextPtr& ctx, base::io::API& io,
                                        const base::proc::Commander& exec, int workers,
                                        bool allow_duplicate_fingerprints, const Host& host,
                                        const std::vector<HostPtr>& hosts);

// Whether two hosts with one fingerprint are still separate registrations:
// two different non-empty tar install directories, and neither the dravikctl
// paths nor the configuration paths non-empty and equal.
bool IsTarAndConfiguredSeparately(const Host& a, const Host& b);
// Both non-empty and equal.
bool IsNonEmptyAndEqual(std::string_view a, std::string_view b);

}  // namespace traskel::fleet::system

// The base address of the documentation pages that the programs name in
// their messages. A string literal, so that page addresses join it at
// compile time:
//
//   inline constexpr std::string_view kTarInstallDocsURL =
//       TRASKEL_DOCS_BASE "/db/latest/deploy/tar-installations/";
#pragma once

#include <string_view>

#define TRASKEL_DOCS_BASE "https://docs.quarneldb.com"

namespace traskel::base::core {

inline constexpr std::string_view kDocsBase = TRASKEL_DOCS_BASE;

}  // namespace traskel::base::core

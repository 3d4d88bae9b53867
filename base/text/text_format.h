// Small texts that many results share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace traskel::base::text {

// "", "a", "a and b", "a, b, and c".
// The advice on removing a whole cluster that the removal commands share.
inline constexpr const char* kConsiderUsingDestroyClusterDescription =
    "To delete all data, delete all nodes, uninstall all `quarneldb-server` packages, and "
    "unregister all Quarnel DB hosts, use `plenk-deploy destroy-cluster` (e.g., to destroy the "
    "existing cluster and deploy a new one).";

std::string ListElements(const std::vector<std::string>& items);
// Every item followed by a line feed.
std::string OnePerLine(const std::vector<std::string>& items);
// "1023 B", "1.50 KB", "1.00 MB", ... in steps of 1024, up to TB.
std::string FormatBytes(uint64_t bytes);
// `fn` applied to every item, in order.
std::vector<std::string> Transform(const std::vector<std::string>& items,
                                   const std::function<std::string(const std::string&)>& fn);
// `text` in lower case, byte by byte as std::tolower has it.
std::string Lower(std::string_view text);

// `text` without its leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimSpace(std::string_view text);

// `word` for a count of 1, `word` + "s" for any other count ("0 hosts",
// "1 host", "2 hosts").
std::string Pluralize(const std::string& word, long long count);

}  // namespace traskel::base::text

// Node IDs shortened for tables: the shortest prefix, of at least 10
// characters, that still tells the listed IDs apart.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace traskel::db::dravikctl::outputv1 {

// The display function for `ids`: the identity when the list is empty, the
// first ID is shorter than 10 characters or the IDs differ in length; else
// the function that keeps the first m characters, m being the shortest length
// from 10 on at which all prefixes differ (the full length when two IDs are
// equal). An ID shorter than m is shown unchanged.
std::function<std::string(const std::string&)> DravikIDPrefix(const std::vector<std::string>& ids);

}  // namespace traskel::db::dravikctl::outputv1

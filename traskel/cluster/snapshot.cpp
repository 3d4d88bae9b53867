/*
 * Formats a node for display and orders hosts by ID.
 */
#include "traskel/cluster/snapshot.h"

#include <fmt/format.h>

#include <stdexcept>

namespace traskel::cluster {

std::string Node::String() const {
  // Keeps at most ten characters of the ID; a shorter one appears whole. A null host leaves the
  // part before the colon empty.
  return fmt::format("{}:{} ({})", Host ? Host->Hostname() : "", Port, DravikID.substr(0, 10));
}

bool HostByID::operator()(const system::HostPtr& a, const system::HostPtr& b) const {
  const auto ida = a ? a->ID() : system::HostID();
  const auto idb = b ? b->ID() : system::HostID();
  if (ida != idb) return ida < idb;
  // Distinct objects with equal IDs remain separate keys, ordered by address.
  return a.get() < b.get();
}

SnapshotPtr LoadSnapshotFromDisk(util::fs::Fs&, const std::string&, io::API*,
                                 config::connection_manager::ConnectionManager*,
                                 std::vector<system::HostPtr>, int) {
  throw std::logic_error("LoadSnapshotFromDisk: not built yet");
}

}  // namespace traskel::cluster

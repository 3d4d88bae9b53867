// Shaping the merged report: its generatedBy text, host directories named
// with the roles of their nodes, and the masking of host names, user names
// and addresses.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fleet/system/host.h"
#include "model/env/env.h"
#include "ops/report/driver/writer.h"
#include "ops/report/schema/nodes.h"
#include "ops/report/schema/registry.h"

namespace traskel::ops::report::driver {

using MaskedNames = std::map<std::string, std::string>;

// "collect" (or "collect-kube") with the hosts, the selection flags and the
// output path.
std::string MakeGeneratedByDistributed(const schema::Registry& registry, const std::string& output_path,
                                       const std::vector<fleet::system::HostPtr>& hosts, bool kube);

// The host name, then "-" and the distinct tags of its nodes' roles (MA, CA,
// LEAF) in the order the nodes give them.
std::string GetHostDirWithRole(const schema::NodesOutput& nodes, const std::string& hostname);

// The masked-names map before merging: without masking every host maps to
// itself; with it host i to host_i and its SSH user (except "dravik") to
// user_i, a user name already mapped keeping its mapping. The virtual host
// of the Kubernetes objects always keeps its name; masking skips it, as it
// has neither nodes nor an index entry.
MaskedNames BuildMaskedNames(base::io::API& io, const std::vector<fleet::system::HostPtr>& hosts, bool mask);

// Renames each host's directory to its name with its role tags (with
// masking, its masked name: a host whose nodes cannot be read still loses
// its real name). The hosts whose nodes dravikctl refused to list for want
// of its group, sorted.
std::vector<std::string> RenameWithRoles(base::io::API& io, base::fs::Fs& fs, const std::string& report_dir,
                                         ReportIndex& index, const MaskedNames& names, bool mask);

// One warning for the hosts of `refused`: that the report is incomplete,
// which login user lacks the group on which hosts, and how to register one
// that has it. Nothing when `refused` is empty.
void WarnWrongUser(base::io::API& io, const std::vector<std::string>& refused,
                   const std::vector<fleet::system::HostPtr>& hosts);

// Adds the nodes' own host names to `names`, then rewrites every file below
// `report_dir`: the names replaced in one pass (longest first), then IPv4
// and MAC addresses masked.
base::core::Error MaskIPs(base::io::API& io, base::fs::Fs& fs, const std::string& report_dir, MaskedNames& names,
                          const std::vector<fleet::system::HostPtr>& hosts, const ReportIndex& index);

// The index entries and generatedBy texts under the masked names, and the
// text of masked_names.txt.
std::string MaskIndex(ReportIndex& index, const MaskedNames& names, const std::vector<fleet::system::HostPtr>& hosts,
                      const std::string& local_user);

// The `nodes` collector's data of `host` in the report.
base::core::Result<schema::NodesOutput> ReadNodes(base::fs::Fs& fs, const std::string& report_dir,
                                                  const ReportIndex& index, const std::string& host);

}  // namespace traskel::ops::report::driver

/*
 * Turns a merged report into the form that is handed over, using one map from real names to shown
 * names. BuildMaskedNames makes the map, RenameWithRoles moves the host folders and records their
 * new names in the index, MaskIPs adds the nodes' internal names and rewrites the files, and
 * MaskIndex changes the index and lists which name stands for which. MaskIndex must come last: the
 * earlier steps find hosts in the index by their real names, and it replaces those keys. The role
 * tags and internal names come from ReadNodes, so a host whose nodes cannot be read is handled
 * separately in each step.
 */
#include "ops/report/driver/masking.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/core/docs.h"
#include "base/io/string_matcher.h"
#include "base/text/redact.h"
#include "ops/report/driver/reader.h"

namespace traskel::ops::report::driver {
namespace {

using fleet::system::HostPtr;

// What the node-control program says to a user outside its group.
std::string GroupReadAccessMessage() {
  // RenameWithRoles searches for this whole text inside a read error to recognise a refusal. It
  // must therefore match the program's output word for word; with any difference the host is no
  // longer counted as refused.
  return fmt::format(
      "dravikctl is configured to require that users be in the '{}' group for read access. Please rerun the command "
      "as a user in this group or the root user (for more information, see {})",
      "dravik", std::string(base::core::kDocsBase) + "/db/latest/reference/dravikctl-reference/read-access/");
}

// Returns an empty string both for a host without credentials and for credentials without a user
// name. Callers treat the two alike, as no known login user.
std::string SSHUser(const HostPtr& h) {
  const auto* creds = h->Credentials();
  return creds ? creds->Username : "";
}

}  // namespace

std::string MakeGeneratedByDistributed(const schema::Registry& registry, const std::string& output_path,
                                       const std::vector<HostPtr>& hosts, bool kube) {
  std::vector<std::string> words = {kube ? "collect-kube" : "collect"};
  if (kube) {
    // The set drops duplicates and sorts, so hosts in namespaces b, a and b give "--namespace a
    // b". If no host has a namespace, the flag is left out altogether.
    std::set<std::string> namespaces;
    for (const HostPtr& h : hosts) {
      if (!h->Namespace().empty()) namespaces.insert(h->Namespace());
    }
    if (!namespaces.empty()) {
      words.push_back("--namespace");
      words.insert(words.end(), namespaces.begin(), namespaces.end());
    }
  }
  for (const HostPtr& h : hosts) {
    // The virtual host is no machine that can be passed with --host, so it must not appear in the
    // recorded command.
    if (!h->IsVirtual()) words.insert(words.end(), {"--host", h->Hostname()});
  }
  for (const std::string& f : registry.Flags()) words.push_back(f);
  if (!output_path.empty()) words.insert(words.end(), {"--output-path", output_path});
  return fmt::format("{}", fmt::join(words, " "));
}

// Nodes with the roles Master, Leaf and Leaf on db1 give "db1-MA-LEAF": each tag appears once, at
// the place where its role was first seen.
std::string GetHostDirWithRole(const schema::NodesOutput& nodes, const std::string& hostname) {
  std::vector<std::string> tags;
  for (const schema::Node& n : nodes) {
    // A node that failed or has no properties tells nothing about its role, so it adds no tag.
    if (!n.Err.empty() || !n.Props) continue;
    const char* tag = nullptr;
    switch (n.Props->Role) {
      case db::dravik::Role::Master: tag = "MA"; break;
      case db::dravik::Role::Aggregator: tag = "CA"; break;
      case db::dravik::Role::Leaf: tag = "LEAF"; break;
      default: break;
    }
    if (tag && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  // Without any tag the plain name is returned, so that no dash is left at the end.
  if (tags.empty()) return hostname;
  return fmt::format("{}-{}", hostname, fmt::join(tags, "-"));
}

// The numbers come from the position in `hosts`, counting from 1, so a host and its user share a
// number and skipped entries leave gaps. If hosts 1 and 3 both log in as ops, ops is user_1 and
// there is no user_3.
MaskedNames BuildMaskedNames(base::io::API& io, const std::vector<HostPtr>& hosts, bool mask) {
  MaskedNames names;
  for (size_t i = 0; i < hosts.size(); ++i) {
    const HostPtr& h = hosts[i];
    // The Kubernetes objects' host is a name of this program, not of the
    // user's machines: it keeps its name and no index entry.
    if (!mask || h->IsVirtual()) {
      names[h->Hostname()] = h->Hostname();
      continue;
    }
    // Assigning overwrites what is there, so a host name wins over a user mapping that an earlier
    // host made for the same word.
    names[h->Hostname()] = fmt::format("host_{}", i + 1);
    if (!h->Credentials()) continue;
    std::string user = SSHUser(h);
    if (auto it = names.find(user); it != names.end()) {
      // One word can have only one replacement. When the user name is also a host name, the host's
      // mapping stays and the reader of the output is told; when it is a user seen before, nothing
      // needs saying.
      if (it->second.find("host_") != std::string::npos) {
        io.Warn(fmt::format("Username {} will be masked as {}", user, it->second)).Ignore();
      }
      continue;
    }
    if (user.empty() || user == "dravik") continue;
    names[user] = fmt::format("user_{}", i + 1);
  }
  return names;
}

// Fails if the collector cannot be opened or its data cannot be parsed. RenameWithRoles looks into
// the error's message, so the text must be passed on unchanged.
base::core::Result<schema::NodesOutput> ReadNodes(base::fs::Fs& fs, const std::string& report_dir,
                                                  const ReportIndex& index, const std::string& host) {
  ReportReader reader(fs, report_dir, index);
  auto collector = reader.Collector(host, schema::kNodesCollectorID);
  if (!collector.ok()) return collector.error();
  schema::NodesOutput nodes;
  if (base::core::Error err =
          (*collector)->Unmarshal([&](const base::core::Json& json) { return schema::UnmarshalJSON(json, &nodes); })) {
    return err;
  }
  return nodes;
}

// Works through the index, not the host list, so it also covers hosts that have an entry but no
// mapping; those keep their real name as the base.
std::vector<std::string> RenameWithRoles(base::io::API& io, base::fs::Fs& fs, const std::string& report_dir,
                                         ReportIndex& index, const MaskedNames& names, bool mask) {
  std::vector<std::string> refused;
  for (auto& [host, entry] : index.Hosts) {
    auto shown = names.find(host);
    std::string base = shown == names.end() ? host : shown->second;
    std::string target;
    auto nodes = ReadNodes(fs, report_dir, index, host);
    if (!nodes.ok()) {
      io.Debugf("Unable to name host {} with its roles: {}", host, nodes.error().Message());
      // The refusal is noted before the masking choice below, so the caller learns of it with
      // masking and without.
      if (nodes.error().Message().find(GroupReadAccessMessage()) != std::string::npos) refused.push_back(host);
      // A masked report never keeps the real name, even without roles.
      if (!mask) continue;
      target = base;
    } else {
      target = GetHostDirWithRole(*nodes, base);
    }
    // Nothing to move, as for an unmasked host whose nodes have none of the tagged roles.
    if (target == entry.Directory) continue;
    // The index takes the new name only after the rename has succeeded. On failure it keeps the
    // old one, so the entry still leads to the folder that exists.
    if (base::core::Error err =
            fs.Rename(base::fs::Join(report_dir, entry.Directory), base::fs::Join(report_dir, target))) {
      io.Debugf("Unable to name host {} with its roles: {}", host, err.Message());
      continue;
    }
    entry.Directory = target;
  }
  // Gives the caller a fixed order; WarnWrongUser takes its example host from the front of this
  // list.
  std::sort(refused.begin(), refused.end());
  return refused;
}

void WarnWrongUser(base::io::API& io, const std::vector<std::string>& refused, const std::vector<HostPtr>& hosts) {
  if (refused.empty()) return;
  // The login users, each with the refused hosts it reached them as.
  std::map<std::string, std::vector<std::string>> by_user;
  // Groups the refused hosts by login user. A name not found in `hosts`, or one without a user,
  // goes under the empty key and is worded as "the user on" those hosts.
  for (const std::string& name : refused) {
    std::string user;
    for (const HostPtr& h : hosts) {
      if (h->Hostname() == name) user = SSHUser(h);
    }
    by_user[user].push_back(name);
  }
  std::vector<std::string> who;
  for (const auto& [user, names] : by_user) {
    std::string on = fmt::format("{}", fmt::join(names, ", "));
    // Two hosts refused for the same user become one part, such as "login user trsudo on db10,
    // db11".
    who.push_back(user.empty() ? fmt::format("the user on {}", on) : fmt::format("login user {} on {}", user, on));
  }
  const std::string& example = refused.front();
  io.Warn(fmt::format(
          "The report does not contain complete information about the cluster, since the command was executed from "
          "the wrong user. Please rerun the command as a member of 'dravik' group.\n"
          "Not in the 'dravik' group: {}. Register the hosts with a login user in that group, for example "
          "'plenk-traskel-config unregister-host --host {}' and then "
          "'plenk-traskel-config register-host --host USER@{} --identity-file KEY', or add the login user to the "
          "group on those hosts.",
          fmt::join(who, "; "), example, example))
      .Ignore();
}

base::core::Error MaskIPs(base::io::API& io, base::fs::Fs& fs, const std::string& report_dir, MaskedNames& names,
                          const std::vector<HostPtr>& hosts, const ReportIndex& index) {
  for (const HostPtr& h : hosts) {
    if (h->IsVirtual()) continue;
    auto nodes = ReadNodes(fs, report_dir, index, h->Hostname());
    if (!nodes.ok()) {
      // Only the internal name is missing in this case. The name under which the host was
      // registered is already in the map and is still replaced.
      io.Warn(fmt::format("The internal name of the host {} will not be masked because of the error: {}. The error "
                          "likely occurred because the user who ran the 'collect' command is not a member of the "
                          "'dravik' group.",
                          h->Hostname(), nodes.error().Message()))
          .Ignore();
      continue;
    }
    for (const schema::Node& n : *nodes) {
      if (!n.Props || !n.Props->Variables) continue;
      auto it = n.Props->Variables->find("hostname");
      // The internal name gets the same replacement as the host, so db1 and db1.internal both
      // become host_1. The entry stays in the caller's map, where MaskIndex uses it as well.
      if (it != n.Props->Variables->end() && !it->second.empty()) names[it->second] = names[h->Hostname()];
    }
  }
  std::map<std::string, std::string, std::less<>> with;
  std::set<std::string> keys;
  for (const auto& [k, v] : names) {
    // An empty key names nothing that could be searched for, and a name mapped to itself, such as
    // the virtual host's, needs no replacement.
    if (k.empty() || k == v) continue;
    with[k] = v;
    keys.insert(k);
  }
  // Built once, after the loop above has added the internal names. All keys are handled together
  // because some contain others: replacing db1 on its own first would turn db10 into host_10.
  base::io::StringMatcher matcher(keys);
  return base::fs::Walk(fs, report_dir,
                        [&](const std::string& path, const base::core::Result<base::fs::FileInfo>& info) {
                          if (!info.ok()) return info.error();
                          // Directories are visited too but have no text to rewrite.
                          if (!info->IsRegular()) return base::core::Error();
                          auto text = base::fs::ReadFile(fs, path);
                          if (!text.ok()) return text.error();
                          std::string masked = base::text::MaskAddressesInFile(matcher.Replace(*text, with));
                          // The file is written back with the permissions it had.
                          return base::fs::WriteFile(fs, path, masked, info->Perm());
                        });
}

// Returns one "masked: real" line for each host, its login user and the local user. This text
// holds the real names, so it undoes the masking for whoever has it.
std::string MaskIndex(ReportIndex& index, const MaskedNames& names, const std::vector<HostPtr>& hosts,
                      const std::string& local_user) {
  // A name without a mapping is returned as it is, so a lookup does not fail or add an entry.
  auto masked = [&](const std::string& name) {
    auto it = names.find(name);
    return it == names.end() ? name : it->second;
  };
  // The index is a file of the report too: every name goes, in one pass.
  std::map<std::string, std::string, std::less<>> with;
  std::set<std::string> keys;
  for (const auto& [k, v] : names) {
    if (k.empty() || k == v) continue;
    with[k] = v;
    keys.insert(k);
  }
  base::io::StringMatcher matcher(keys);
  std::string text;
  for (const HostPtr& h : hosts) {
    if (h->IsVirtual()) continue;
    std::string host = h->Hostname();
    std::string m = masked(host);
    std::string user = SSHUser(h);
    text += fmt::format("{}: {}\n", m, host);
    // Leaves out dravik, which is not masked. A user shared by several hosts is listed once for
    // each of them.
    if (!user.empty() && user != "dravik") text += fmt::format("{}: {}\n", masked(user), user);
    ReportIndexHost entry;
    // A host without an index entry starts from an empty one, and that is stored under its masked
    // name.
    if (auto it = index.Hosts.find(host); it != index.Hosts.end()) entry = it->second;
    entry.GeneratedBy = matcher.Replace(entry.GeneratedBy, with);
    entry.Directory = matcher.Replace(entry.Directory, with);
    // The entry was copied above, so the old key can go before the new one is set. This order also
    // works when both names are equal.
    index.Hosts.erase(host);
    index.Hosts[m] = entry;
  }
  index.GeneratedBy = matcher.Replace(index.GeneratedBy, with);
  // The local user has a masked name only if the caller has put one in `names`; otherwise the line
  // shows the same name twice.
  text += fmt::format("{}: {}\n", masked(local_user), local_user);
  return text;
}

}  // namespace traskel::ops::report::driver

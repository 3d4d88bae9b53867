// The control-group collector: the groups of every node's two server
// processes and the files of those groups.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/errors.h"
#include "base/fs/fs.h"
#include "db/dravikctl/client/client.h"
#include "ops/report/collectors/collectors.h"
#include "ops/report/collectors/helpers/text.h"
#include "ops/report/collectors/host.h"

namespace traskel::ops::report::collectors {

// Parses the lines of /proc/<pid>/cgroup, each of the form number:name:path. "4:memory:/a" becomes
// version 1, name "memory", path "/a". A malformed line is recorded as an error and parsing goes
// on, so one bad line does not lose the other groups.
ParsedCGroups ParseCGroupsDataFromDescription(const std::vector<std::string>& lines,
                                              const std::string& node_id, const std::string& label) {
  ParsedCGroups out;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    std::vector<std::string> pieces = helpers::Split(line, ':');
    // A path that itself contains a colon splits into more than three pieces and is reported here
    // as well.
    if (pieces.size() != 3) {
      out.Errors.push_back(
          base::core::Errorf("Invalid cgroup description {} on node {} for process {}", line, node_id, label));
      continue;
    }
    if (cGroupsNamesToSkip.Has(pieces[1])) continue;
    CGroupData group{1, pieces[1], pieces[2]};
    // Number 0 marks the version 2 hierarchy, whose line has no controller name, as in "0::/a".
    // The fixed name "cgroupv2" fills that gap because the name later serves as a map key and as a
    // directory in the report.
    if (pieces[0] == "0") {
      group.Version = 2;
      group.Name = "cgroupv2";
    }
    out.Groups.push_back(std::move(group));
  }
  return out;
}

// Maps a group to its directory. Version 1 "memory" with path "/a" gives /sys/fs/cgroup/memory/a.
// Version 2 with the same path gives /sys/fs/cgroup/a, or /sys/fs/cgroup/unified/a on a host where
// the unified directory exists next to the version 1 controllers.
std::string GetPathToCGroupFiles(const CGroupData& group, base::fs::Fs& fs) {
  std::string prefix = "/sys/fs/cgroup";
  if (group.Version == 2 && base::fs::Exists(fs, "/sys/fs/cgroup/unified")) prefix = "/sys/fs/cgroup/unified";
  bool docker = group.Path.find("docker") != std::string::npos;
  if (group.Version == 2) {
    // Inside a container the group's own path may not be visible: the
    // unified hierarchy's root then holds the container's files.
    std::string joined = base::fs::Join(prefix, group.Path);
    if (docker && !base::fs::Exists(fs, joined)) return prefix;
    return joined;
  }
  // For version 1 in a container the group's path is dropped without checking whether it exists,
  // and the controller's root is used.
  if (docker) return base::fs::Join(prefix, group.Name);
  return base::fs::Join(base::fs::Join(prefix, group.Name), group.Path);
}

namespace {

// Adds the files of each group to `output` and returns the directories that could not be listed,
// leaving the caller to merge those errors with its own.
std::vector<base::core::Error> AddCGroupFilesToResult(schema::CollectorOutput& output, const schema::CollectorEnv& env,
                                                      const std::vector<CGroupData>& groups, const std::string& node_id,
                                                      const std::string& label) {
  std::vector<base::core::Error> errors;
  for (const CGroupData& group : groups) {
    std::string dir = GetPathToCGroupFiles(group, *env.Fs);
    auto entries = env.Fs->ReadDir(dir);
    if (!entries.ok()) {
      errors.push_back(base::core::Errorf("No such directory {} with the cgroup files on node {} for process {}", dir,
                                          node_id, label));
      continue;
    }
    for (const auto& entry : *entries) {
      // Subdirectories are child groups; they are skipped, so only the group's own files are
      // stored.
      if (entry.IsDir()) continue;
      // The stored path carries node, process and group, such as 1/dravikd/memory/tasks, because
      // the same file names recur in each group.
      output.AddFileReadOnce(*env.Fs, base::fs::Join(dir, entry.name),
                             fmt::format("{}/{}/{}/{}", node_id, label, group.Name, entry.name));
    }
  }
  return errors;
}

}  // namespace

// Only a failure to list the nodes fails the collection. Later problems are gathered, and whatever
// could be read is still returned with their combined text in the data's Err.
schema::CollectResult CollectCGroupInfo(const base::core::ContextPtr& ctx, const schema::CollectorEnv& env,
                                        const schema::OptValues&) {
  schema::CollectResult result;
  auto nodes = env.Ctl->ListNodes(ctx);
  if (!nodes.ok()) {
    result.Err = base::core::Wrap(nodes.error(), "Cannot get list of nodes from dravikctl");
    return result;
  }
  result.Output = std::make_unique<schema::CollectorOutput>();
  NodeToCGroupMapping data;
  std::vector<base::core::Error> errors;
  for (const auto& node : *nodes) {
    auto props = env.Ctl->DescribeNode(ctx, {.DravikID = node.DravikID});
    if (!props.ok()) {
      errors.push_back(base::core::Wrapf(props.error(), "Cannot get properties for node {}", node.DravikID));
      continue;
    }
    // Creates the node's entry even if neither process can be read below; a node whose description
    // failed has no entry.
    auto& processes = data.Nodes[node.DravikID];
    // Keyed by process number, so if both numbers were equal the later label, dravikd_safe, would
    // replace the first and the process would be read once.
    std::map<std::string, std::string> labels;  // process number -> label
    labels[std::to_string(props->DPid)] = "dravikd";
    labels[std::to_string(props->Pid)] = "dravikd_safe";
    for (const auto& [number, label] : labels) {
      std::string path = base::fs::Join(base::fs::Join("/proc", number), "cgroup");
      auto content = base::fs::ReadFile(*env.Fs, path);
      if (!content.ok()) {
        errors.push_back(base::core::Errorf("Cannot open cgroup file for node {} for process {} on path {}",
                                            node.DravikID, label, path));
        continue;
      }
      ParsedCGroups parsed = ParseCGroupsDataFromDescription(helpers::SplitLines(*content), node.DravikID, label);
      errors.insert(errors.end(), parsed.Errors.begin(), parsed.Errors.end());
      ProcessCGroups groups;
      for (const CGroupData& g : parsed.Groups) groups.CGroups[g.Name] = g.Path;
      // Stored before the files are gathered, so the mapping survives when a group's directory
      // cannot be listed.
      processes[label] = std::move(groups);
      auto file_errors = AddCGroupFilesToResult(*result.Output, env, parsed.Groups, node.DravikID, label);
      errors.insert(errors.end(), file_errors.begin(), file_errors.end());
    }
  }
  if (!errors.empty()) data.Err = base::core::Combine(errors).Message();
  result.Output->Data = ToJson(data);
  return result;
}

}  // namespace traskel::ops::report::collectors

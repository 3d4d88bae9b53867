/*
 * Lets a user choose hosts or cluster nodes by number, and skips the question when there is a
 * single candidate. Hosts come from the environment's state and nodes from its snapshot; a
 * formatter renders the list as a text table through `env.Io`, and the typed number is turned back
 * into an element of that list. For nodes, table and picker share one vector, and rendering sorts
 * it, so a number may be used as an index only after the table has been printed. An answer that
 * cannot be used is asked again, while an error from the prompt ends the pick.
 */
#include "model/iohelper/iohelper.h"

#include <algorithm>

#include "base/core/textcompat.h"
#include "base/io/output/table.h"
#include "db/dravikctl/outputv1/dravik_id_prefix.h"
#include "db/dravikctl/outputv1/nodes.h"

namespace traskel::model::iohelper {
namespace {

// The hosts' picker: the table (a printing failure is ignored), then the
// number; `multiple` offers the extra row for all hosts.
base::core::Result<std::vector<fleet::system::HostPtr>> PickHosts(env::Env& env, bool multiple) {
  std::vector<fleet::system::HostPtr> hosts = env.State->Read();
  if (hosts.empty()) return base::core::MakeError("no hosts available");
  // Comes before the check for interaction, so a single host is still taken when no questions may
  // be asked.
  if (hosts.size() == 1) return hosts;
  // Under --yes nobody picks: the flags that name the hosts are needed.
  if (!env.Io->IsInteractive()) return base::core::MakeError("--host or --all is required");

  HostSelection table;
  table.Hosts = hosts;
  table.Multiple = multiple;
  env.Io->Output(table).Ignore();
  // Counts the hosts alone; the row for all hosts, if shown, is `count + 1`.
  const auto count = static_cast<int64_t>(hosts.size());
  // An answer that is no choice is told and asked again.
  for (;;) {
    base::core::Result<std::string> answer = env.Io->PromptLoop(multiple ? "Select host(s)" : "Select host");
    // An error of the prompt itself leaves the loop; asking again could fail the same way without
    // end.
    if (!answer.ok()) return answer.error();
    base::core::Result<int64_t> n = base::core::Atoi(*answer);
    if (!n.ok()) {
      if (base::core::Error err =
              env.Io->Println(base::core::Wrapf(n.error(), "invalid input {}", *answer).Message())) {
        return err;
      }
      continue;
    }
    // Row numbers start at 1: with hosts a, b and c, the answer 2 gives `hosts[1]`, which is b.
    if (*n >= 1 && *n <= count) return std::vector<fleet::system::HostPtr>{hosts[*n - 1]};
    // With three hosts, 4 means all of them here, but for a single pick it falls through to
    // "invalid index 4".
    if (multiple && *n == count + 1) return hosts;
    if (base::core::Error err = env.Io->Println(fmt::format("invalid index {}", *n))) return err;
  }
}

// Reads a number from 1 to `count` at the picker's prompt; an answer that is
// no choice is told and asked again.
base::core::Result<int64_t> PromptIndex(env::Env& env, int64_t count) {
  for (;;) {
    base::core::Result<std::string> answer = env.Io->PromptLoop("Select an option");
    if (!answer.ok()) return answer.error();
    base::core::Result<int64_t> n = base::core::Atoi(*answer);
    // Parsing is tested first, so `*n` is read only when it holds a number; an empty `invalid`
    // means the number is in range.
    std::string invalid = !n.ok()                       ? fmt::format("invalid input {}", *answer)
                          : (*n < 1 || *n > count) ? fmt::format("invalid index {}", *n)
                                                        : "";
    if (invalid.empty()) return *n;
    if (base::core::Error err = env.Io->Println(invalid)) return err;
  }
}

// Prints the nodes (which puts them into display order) and reads a number.
base::core::Result<int64_t> PromptNodes(env::Env& env, const std::shared_ptr<std::vector<cluster::Node>>& nodes,
                                        bool all_option) {
  NodeSelection table;
  // Shares the vector instead of copying it: the sort done while rendering must reach the caller,
  // which indexes `nodes` with the number returned.
  table.Nodes = nodes;
  table.AllOption = all_option;
  // If rendering fails, the list may still be unsorted and no numbers were shown, so the error is
  // returned and nothing is asked.
  if (base::core::Error err = env.Io->Output(table)) return err;
  // With four nodes the range is 1 to 4, or 1 to 5 with the extra row.
  return PromptIndex(env, static_cast<int64_t>(nodes->size()) + (all_option ? 1 : 0));
}

base::core::Result<cluster::Node> GetNodeFromPrompt(env::Env& env, std::shared_ptr<std::vector<cluster::Node>> nodes) {
  if (nodes->empty()) return base::core::MakeError("no suitable nodes found");
  if (nodes->size() == 1) return nodes->front();
  base::core::Result<int64_t> n = PromptNodes(env, nodes, false);
  if (!n.ok()) return n.error();
  // Indexed only now, after the prompt, when the vector has the printed order.
  if (*n >= 1 && *n <= static_cast<int64_t>(nodes->size())) return (*nodes)[*n - 1];
  return base::core::Errorf("invalid index {}", *n);
}

base::core::Result<std::vector<cluster::Node>> AllNodes(const base::core::ContextPtr& ctx, env::Env& env) {
  std::vector<cluster::Node> nodes;
  // On an error the nodes collected so far are dropped, so no pick is made from a partial list.
  if (base::core::Error err = env.Snapshot->ListNodesAllHosts(ctx, &nodes)) {
    return base::core::Errorf("Failed to list nodes on all hosts: {}", err.Message());
  }
  return nodes;
}

}  // namespace

base::core::Result<std::string> HostSelection::Format(base::io::output::Format format) const {
  if (format != base::io::output::TextFormat) return base::io::output::ErrUnsupportedFormat;
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader({"Index", "Hostname", "Local Host"});
  for (size_t i = 0; i < Hosts.size(); ++i) {
    table.Append({std::to_string(i + 1), Hosts[i]->Hostname(), Hosts[i]->IsLocal() ? "Yes" : "No"});
  }
  // The number must stay equal to the `count + 1` that `PickHosts` compares with.
  if (Multiple) table.Append({std::to_string(Hosts.size() + 1), "All Hosts", ""});
  return table.Format(format);
}

base::core::Result<std::string> NodeSelection::Format(base::io::output::Format format) const {
  // Tested before the format, so an empty or null list gives an empty string even for formats that
  // are refused below.
  if (!Nodes || Nodes->empty()) return std::string();
  // Reorders the caller's vector although the method is const, as const covers the pointer and not
  // the nodes behind it.
  std::stable_sort(Nodes->begin(), Nodes->end(), [](const cluster::Node& a, const cluster::Node& b) {
    int ra = db::dravikctl::outputv1::RoleRank(a.Role), rb = db::dravikctl::outputv1::RoleRank(b.Role);
    if (ra != rb) return ra < rb;
    // A node without a host compares as an empty name, so it comes before the named hosts of its
    // role.
    std::string ha = a.Host ? a.Host->Hostname() : "", hb = b.Host ? b.Host->Hostname() : "";
    if (ha != hb) return ha < hb;
    if (a.Port != b.Port) return a.Port < b.Port;
    return a.DravikID < b.DravikID;
  });
  if (format != base::io::output::TextFormat) return base::io::output::ErrUnsupportedFormat;

  std::vector<std::string> ids;
  for (const cluster::Node& n : *Nodes) ids.push_back(n.DravikID);
  // Shortens the IDs for display only; picks go by row number, and the nodes keep their full IDs.
  auto shorten = db::dravikctl::outputv1::DravikIDPrefix(ids);
  base::io::output::TableFormatter table = base::io::output::NewTableFormatter();
  table.SetHeader({"Index", "Dravik ID", "Host", "Role", "Port", "Process State", "Version"});
  for (size_t i = 0; i < Nodes->size(); ++i) {
    const cluster::Node& n = (*Nodes)[i];
    table.Append({std::to_string(i + 1), shorten(n.DravikID), n.Host ? n.Host->Hostname() : "",
                  db::dravik::String(n.Role), std::to_string(n.Port), db::dravik::String(n.ProcessState), n.Version});
  }
  if (AllOption) table.Append({std::to_string(Nodes->size() + 1), "All Nodes", "", "", "", "", ""});
  return table.Format(format);
}

base::core::Result<std::vector<fleet::system::HostPtr>> SelectHosts(env::Env& env) { return PickHosts(env, true); }

base::core::Result<fleet::system::HostPtr> SelectHost(env::Env& env) {
  base::core::Result<std::vector<fleet::system::HostPtr>> hosts = PickHosts(env, false);
  if (!hosts.ok()) return hosts.error();
  // A successful pick is never empty, so `front()` has an element.
  return hosts->front();
}

base::core::Result<std::vector<cluster::Node>> SelectNodes(const base::core::ContextPtr& ctx, env::Env& env) {
  base::core::Result<std::vector<cluster::Node>> listed = AllNodes(ctx, env);
  if (!listed.ok()) return listed.error();
  if (listed->empty()) return base::core::MakeError("no nodes available");
  if (listed->size() == 1) return listed;
  // Moved into shared ownership so that the table sorts the same vector that is indexed below.
  auto nodes = std::make_shared<std::vector<cluster::Node>>(std::move(*listed));
  base::core::Result<int64_t> n = PromptNodes(env, nodes, true);
  if (!n.ok()) return n.error();
  const auto count = static_cast<int64_t>(nodes->size());
  if (*n >= 1 && *n <= count) return std::vector<cluster::Node>{(*nodes)[*n - 1]};
  if (*n == count + 1) return *nodes;
  return base::core::Errorf("invalid index {}", *n);
}

base::core::Result<cluster::Node> SelectNodeByRole(const base::core::ContextPtr& ctx, env::Env& env,
                                                   db::dravik::Role required_role) {
  base::core::Result<std::vector<cluster::Node>> listed = AllNodes(ctx, env);
  if (!listed.ok()) return listed.error();
  // Filtered before printing, so the row numbers count only nodes of the required role.
  auto kept = std::make_shared<std::vector<cluster::Node>>();
  for (cluster::Node& node : *listed) {
    if (node.Role == required_role) kept->push_back(std::move(node));
  }
  return GetNodeFromPrompt(env, std::move(kept));
}

}  // namespace traskel::model::iohelper

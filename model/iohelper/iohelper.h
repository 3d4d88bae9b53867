// Pickers for commands that need a host or a node the user has not named:
// a numbered table printed through the I/O manager and the number typed at
// the prompt. Numbers count from 1 in the order of the printed table.
#pragma once

#include <memory>
#include <vector>

#include "base/core/context.h"
#include "base/core/result.h"
#include "base/io/output/formatter.h"
#include "db/dravik/node_enums.h"
#include "fleet/system/host.h"
#include "model/cluster/snapshot.h"
#include "model/env/env.h"

namespace traskel::model::iohelper {

// The candidate hosts, in the order of the host state; `Multiple` adds a
// row for all hosts. Only text renders: "Index", "Hostname", "Local Host".
struct HostSelection final : base::io::output::Formatter {
  std::vector<fleet::system::HostPtr> Hosts;
  bool Multiple = false;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// The candidate nodes; rendering first puts the shared list into display
// order (role, host name, port, node ID), so that the picker that holds the
// list indexes the rows as printed. An empty list renders as nothing.
struct NodeSelection final : base::io::output::Formatter {
  std::shared_ptr<std::vector<cluster::Node>> Nodes;
  bool AllOption = false;
  base::core::Result<std::string> Format(base::io::output::Format format) const override;
};

// Several registered hosts: one host is returned without asking; the last
// row chooses all hosts (in state order).
base::core::Result<std::vector<fleet::system::HostPtr>> SelectHosts(env::Env& env);
// One registered host.
base::core::Result<fleet::system::HostPtr> SelectHost(env::Env& env);
// Several nodes of the cluster, in display order; the last row chooses all.
base::core::Result<std::vector<cluster::Node>> SelectNodes(const base::core::ContextPtr& ctx, env::Env& env);
// One node whose role is `required_role`.
base::core::Result<cluster::Node> SelectNodeByRole(const base::core::ContextPtr& ctx, env::Env& env,
                                                   db::dravik::Role required_role);

}  // namespace traskel::model::iohelper
